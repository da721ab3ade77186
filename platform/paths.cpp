/*
 * Works out the program's folders and reads, writes and copies files. Each folder getter asks
 * homeBase() for a single root, falls back to the XDG locations, and returns its path even if
 * creating the folder failed. Both writers pass a callback for the contents to
 * writeThroughTemporary(), so the target name shows either the old entry or the finished new file.
 * A failing step leaves its reason in errno until fail() turns it into text, so the clean-up in
 * between has to preserve errno.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>

#include "platform/fd_io.h"

namespace fs = std::filesystem;

namespace zintar::paths {

namespace {
std::mutex gMutex;
std::string gDataDir;

// The folder from setDataDir() wins over ZINTAR_HOME. An empty result tells the caller to use the
// XDG locations.
std::string homeBase() {
    std::lock_guard lk(gMutex);
    if (!gDataDir.empty()) return gDataDir;
    if (const char* h = std::getenv("ZINTAR_HOME"); h && *h) return h;
    return "";
}

std::string xdg(const char* var, const char* fallback) {
    // A relative value is ignored. With HOME unset as well, the fallback ".config" gives
    // "/tmp/.config".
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
    // For "/a/b" cur becomes "/", "/a" and "/a/b" in turn, and the root is skipped.
    for (const auto& part : fs::path(path)) {
        cur = (fs::path(cur) / part).string();
        if (cur == "/" || cur.empty()) continue;
        // EEXIST is normal for the parents and when another process creates the folder first. A
        // plain file of that name gives it too, which is why the end result is checked once more
        // below.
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

namespace {
// The documents folder by the XDG user-dirs rules: XDG_DOCUMENTS_DIR in
// $XDG_CONFIG_HOME/user-dirs.dirs, as "$HOME/..." or an absolute path; a value that
// is the home folder itself means "not set".
std::string xdgDocumentsDirectory() {
    const char* h = std::getenv("HOME");
    const std::string home = h && *h ? h : "/tmp";
    std::string text;
    // A file above 64 KiB makes readFile() fail and so counts as missing.
    if (readFile(xdg("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs", text, 64 * 1024)) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(start, nl - start);
            start = nl + 1;
            std::size_t b = line.find_first_not_of(" \t");
            static const std::string kKey = "XDG_DOCUMENTS_DIR=";
            if (b == std::string::npos || line.compare(b, kKey.size(), kKey) != 0) continue;
            std::string raw = line.substr(b + kKey.size());
            while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r'))
                raw.pop_back();
            // The length check stops a lone quote from passing as both the opening and the closing
            // one.
            if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') continue;
            std::string value;
            for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
                // A backslash is dropped and the character after it is taken literally. One
                // directly before the closing quote has nothing to escape and stays.
                if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
                value.push_back(raw[i]);
            }
            std::string dir;
            // Only "$HOME" is cut off, so the slash stays: "$HOME/Docs" with home "/home/u" gives
            // "/home/u/Docs".
            if (value.rfind("$HOME/", 0) == 0)
                dir = home + value.substr(5);
            else if (!value.empty() && value.front() == '/')
                dir = value;
            else
                continue;
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            // "$HOME/" ends up here: it expands to the home folder with a slash, which the loop
            // above strips. The search goes on, so a later usable line still counts.
            if (dir == home) continue;
            return dir;
        }
    }
    return home + "/Documents";
}
}  // namespace

std::string documentsDirectory() {
    std::string base = homeBase();
    std::string dir = base.empty() ? xdgDocumentsDirectory() : base + "/Documents";
    ensureDirectory(dir);
    return dir;
}

std::string logFile() { return applicationSupportDirectory() + "/zintar.log"; }

std::string temporaryFolderFor(const std::string& dir) {
    const std::string support = applicationSupportDirectory();
    // The comparison is on the text alone: "/x/./data" equals "/x/data", but symlinks are not
    // resolved. A folder below Application Support does not match and keeps its temporary files
    // beside their targets.
    if (fs::path(dir).lexically_normal() != fs::path(support).lexically_normal()) return dir;
    const std::string staging = support + "/" + kStagingFolderName;
    // Without it the temporary file goes beside its target, as anywhere else.
    return ensureDirectory(staging) ? staging : dir;
}

namespace {
// Moves the finished temporary file to its name; without `replace` an entry already
// there wins and the move fails with EEXIST.
bool moveIntoPlace(const std::string& tmp, const std::string& path, bool replace) {
    if (replace) return ::rename(tmp.c_str(), path.c_str()) == 0;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two errors mean that the flag is unsupported. Any other, EEXIST included, is the
    // final answer and stays in errno for the caller.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: link() refuses an existing name too.
    if (::link(tmp.c_str(), path.c_str()) != 0) return false;
    ::unlink(tmp.c_str());
    // The file already has its final name here, so a failed unlink() only leaves a second name
    // behind.
    return true;
}

// Writes what `fill` writes (false with errno set on failure) under a temporary name in
// the same folder, fsyncs and renames it into place. The file is 0600.
bool writeThroughTemporary(const std::string& path, bool replace,
                           const std::function<bool(int fd, std::string& what)>& fill,
                           std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        return false;
    };
    // The process id separates processes and the counter separates calls within one: "/d/a.txt"
    // may be written as "/d/.a.txt.tmp-41-0", the next as "/d/.a.txt.tmp-41-1".
    static std::atomic<unsigned> counter{0};
    fs::path target(path);
    const std::string folder = temporaryFolderFor(target.parent_path().string());
    std::string tmp = (fs::path(folder) / ("." + target.filename().string() + ".tmp-" +
                                           std::to_string(::getpid()) + "-" +
                                           std::to_string(counter.fetch_add(1))))
                          .string();
    // O_EXCL refuses a name that exists, even as a symlink, so a leftover file is never written
    // into.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create " + tmp);
    auto abandon = [&](const std::string& what) {
        // close() and unlink() may overwrite errno, and fail() needs the original reason.
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = e;
        return fail(what);
    };
    // The default message; fill may replace it when something other than writing failed.
    std::string what = "cannot write " + tmp;
    if (!fill(fd, what)) return abandon(what);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) return abandon("cannot sync " + tmp);
    // close() can still report a write error. It is not called again, because the descriptor
    // number may already belong to another thread's file.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return fail("cannot close " + tmp);
    }
    if (!moveIntoPlace(tmp, path, replace)) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return fail("cannot rename to " + path);
    }
    return true;
}
}  // namespace

bool atomicWriteFile(const std::string& path, std::string_view bytes, std::string* error) {
    return writeThroughTemporary(
        path, true,
        [&](int fd, std::string&) { return writeAll(fd, bytes.data(), bytes.size()); }, error);
}

bool atomicCopyFile(const std::string& source, const std::string& dest, bool replace,
                    std::string* error) {
    // Non-blocking, so that a FIFO in place of the file cannot hold the caller.
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        if (error) *error = "cannot open " + source + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The check uses the open descriptor, so it holds for the very file that is read below, even
    // if the name is replaced meanwhile.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = source + " is not a regular file";
        ::close(in);
        return false;
    }
    bool ok = writeThroughTemporary(
        dest, replace,
        [&](int fd, std::string& what) {
            char buf[65536];
            while (true) {
                ssize_t n = ::read(in, buf, sizeof buf);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    // Replaces the default message, since it is the source that failed. A failed
                    // writeAll() below keeps the default.
                    what = "cannot read " + source;
                    return false;
                }
                // End of file is the only way to succeed; a partial copy never gets renamed.
                if (n == 0) return true;
                if (!writeAll(fd, buf, static_cast<std::size_t>(n))) return false;
            }
        },
        error);
    ::close(in);
    return ok;
}

bool readFile(const std::string& path, std::string& out, std::size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // When the open fails, out keeps its old contents. After a later failure it holds the part
    // read so far.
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
        // Checked before appending, so out never exceeds maxBytes; a file of exactly that size
        // still passes.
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
        // Whole components are compared, not characters: "/a/bc" is not inside "/a/b", though its
        // text begins the same way.
        if (pi == p.end() || *bi != *pi) return false;
    }
    // Strictly: at least one more component, and not an empty trailing one.
    for (; pi != p.end(); ++pi)
        if (!pi->empty()) return true;
    return false;
}

}  // namespace zintar::paths
