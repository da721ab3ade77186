#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

namespace fs = std::filesystem;

namespace zintar::paths {

namespace {
std::mutex gMutex;
std::string gDataDir;

std::string homeBase() {
    std::lock_guard lk(gMutex);
    if (!gDataDir.empty()) return gDataDir;
    if (const char* h = std::getenv("ZINTAR_HOME"); h && *h) return h;
    return "";
}

std::string xdg(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/" + fallback;
}
}  // namespace

void setDataDir(const std::string& dir) {
    std::lock_guard lk(gMutex);
    gDataDir = dir;
}

bool ensureDirectory(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    std::string cur;
    for (const auto& part : fs::path(path)) {
        cur = (fs::path(cur) / part).string();
        if (cur == "/" || cur.empty()) continue;
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return fs::is_directory(path, ec);
}

std::string applicationSupportDirectory() {
    std::string base = homeBase();
    std::string dir = base.empty() ? xdg("XDG_DATA_HOME", ".local/share") + "/zintar" : base + "/data";
    ensureDirectory(dir);
    return dir;
}

std::string configDirectory() {
    std::string base = homeBase();
    std::string dir = base.empty() ? xdg("XDG_CONFIG_HOME", ".config") + "/zintar" : base + "/config";
    ensureDirectory(dir);
    return dir;
}

std::string defaultsFile() { return configDirectory() + "/defaults.plist"; }
std::string logFile() { return applicationSupportDirectory() + "/zintar.log"; }

bool atomicWriteFile(const std::string& path, std::string_view bytes, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        return false;
    };
    static std::atomic<unsigned> counter{0};
    fs::path target(path);
    std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".tmp-" +
                                                std::to_string(::getpid()) + "-" +
                                                std::to_string(counter.fetch_add(1))))
                          .string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create " + tmp);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return fail("cannot write " + tmp);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = e;
        return fail("cannot sync " + tmp);
    }
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return fail("cannot close " + tmp);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return fail("cannot rename to " + path);
    }
    return true;
}

bool readFile(const std::string& path, std::string& out, std::size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool isStrictlyInside(const std::string& path, const std::string& dir) {
    std::error_code ec;
    fs::path base = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto bi = base.begin(), pi = p.begin();
    for (; bi != base.end(); ++bi, ++pi) {
        if (pi == p.end() || *bi != *pi) return false;
    }
    // Strictly: at least one more component, and not an empty trailing one.
    for (; pi != p.end(); ++pi)
        if (!pi->empty()) return true;
    return false;
}

}  // namespace zintar::paths
