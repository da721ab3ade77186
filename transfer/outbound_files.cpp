/*
 * Gives the batch build and the upload their file names, renames and crash records. A writer takes
 * a name from temporaryPath, fills the file and calls publish to put it under its real name;
 * holdForPutBack moves a batch aside under a free name instead. The name tests decide which step
 * may pick a file up, so they have to stay in line with the names made here. The records live in
 * the user defaults, and changes to the list of acknowledged batches go through one mutex.
 */
#include "transfer/outbound_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/user_defaults.h"

namespace zintar::outbound {

namespace {
constexpr const char* kTempPrefix = ".zpart-";

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}
}  // namespace

std::string temporaryPath(const std::string& dir) {
    // The process id keeps two processes apart and the atomic counter two threads of one process;
    // the first name made by process 4711 is .zpart-4711-0.
    static std::atomic<unsigned> counter{0};
    return dir + "/" + kTempPrefix + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
}

bool isTemporaryName(const std::string& name) {
    return name.rfind(kTempPrefix, 0) == 0;
}

bool publish(const std::string& from, const std::string& to, std::string* error, bool syncFolder) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        if (error) *error = "cannot rename to " + to + ": " + std::strerror(errno);
        return false;
    }
    if (!syncFolder) return true;
    // The rename is done by now, so a folder that cannot be opened or flushed does not change the
    // result.
    int dfd = ::open(parentOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

std::vector<std::string> regularFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened gives the same empty list as an empty one.
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (isRegularFile(dir + "/" + name)) names.push_back(std::move(name));
    }
    ::closedir(d);
    // readdir has no fixed order. This is byte order, so temp10.eml comes before temp2.eml.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::uint64_t> regularFileSize(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool isRegularFile(const std::string& path) {
    return regularFileSize(path).has_value();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool removeFile(const std::string& path, std::string* error) {
    // A file that is already gone counts as removed, so a clean-up can be repeated after an
    // interruption.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    return true;
}

// temp-3.xeml loses temp, the minus and the digit, and the remaining .xeml matches; temp.eml fails
// for want of a digit, and temp3.eml.bak because the rest must match exactly.
bool isMessageFileName(const std::string& name) {
    std::string_view s = name;
    if (s.substr(0, 4) != "temp") return false;
    s.remove_prefix(4);
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0) return false;
    s.remove_prefix(digits);
    return s == ".eml" || s == ".xeml";
}

namespace {
constexpr std::string_view kHeldPrefix = "held-requests-";
constexpr std::string_view kHeldPlain = ".Mail";
constexpr std::string_view kHeldCompressed = ".bzip2";

bool endsWith(std::string_view s, std::string_view end) {
    // The length test comes first because the subtraction would wrap round for a shorter name.
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}
}  // namespace

bool isHeldRequestsName(const std::string& name) {
    return name.rfind(kHeldPrefix, 0) == 0 &&
           (endsWith(name, kHeldPlain) || endsWith(name, kHeldCompressed));
}

bool isPlainHeldName(const std::string& name) {
    return isHeldRequestsName(name) && endsWith(name, kHeldPlain);
}

// Tries numbers from 0 up until a name is free. The exists test merely saves a call; where the
// file system supports it, RENAME_NOREPLACE keeps a file made in between from being replaced, and
// EEXIST then moves on to the next number.
std::optional<std::string> holdForPutBack(const std::string& path, bool compressed, int* error) {
    const std::string dir = parentOf(path);
    for (unsigned n = 0; n < 100000; ++n) {
        std::string held = dir + "/" + std::string(kHeldPrefix) + std::to_string(n) +
                           std::string(compressed ? kHeldCompressed : kHeldPlain);
        if (exists(held)) continue;
        int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, held.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: the name was free a moment ago.
            rc = ::rename(path.c_str(), held.c_str());
        }
        if (rc == 0) {
            int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0) {
                ::fsync(dfd);
                ::close(dfd);
            }
            return held;
        }
        if (errno == EEXIST) continue;
        if (error) *error = errno;
        return std::nullopt;
    }
    if (error) *error = EEXIST;
    return std::nullopt;
}

namespace {
// Held over a whole read, change and write of the list; otherwise two threads could each store a
// list without the other's number.
std::mutex& journalMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::optional<std::int64_t> batchInProgress() {
    Value v = UserDefaults::standard().objectForKey(kBatchInProgressKey);
    // A missing key means that no build is recorded, which keeps 0 usable as a batch number.
    if (v.isNull()) return std::nullopt;
    return v.toInt();
}

void setBatchInProgress(std::optional<std::int64_t> number) {
    auto& defaults = UserDefaults::standard();
    if (number)
        defaults.setInteger(kBatchInProgressKey, *number);
    else
        defaults.removeObjectForKey(kBatchInProgressKey);
    defaults.synchronize();
}

std::vector<std::int64_t> acknowledgedBatches() {
    std::lock_guard lk(journalMutex());
    std::vector<std::int64_t> out;
    for (const auto& v : UserDefaults::standard().arrayForKey(kAcknowledgedBatchesKey))
        out.push_back(v.toInt());
    return out;
}

void recordAcknowledgedBatch(std::int64_t number) {
    std::lock_guard lk(journalMutex());
    auto& defaults = UserDefaults::standard();
    Array list = defaults.arrayForKey(kAcknowledgedBatchesKey);
    for (const auto& v : list) {
        // A number already in the list is left alone and nothing is written.
        if (v.toInt() == number) return;
    }
    list.emplace_back(static_cast<long long>(number));
    defaults.setObject(kAcknowledgedBatchesKey, Value(list));
    defaults.synchronize();
}

void forgetAcknowledgedBatch(std::int64_t number) {
    std::lock_guard lk(journalMutex());
    auto& defaults = UserDefaults::standard();
    Array list = defaults.arrayForKey(kAcknowledgedBatchesKey);
    Array kept;
    for (const auto& v : list) {
        if (v.toInt() != number) kept.push_back(v);
    }
    if (kept.size() == list.size()) return;
    if (kept.empty())
        defaults.removeObjectForKey(kAcknowledgedBatchesKey);
    else
        defaults.setObject(kAcknowledgedBatchesKey, Value(kept));
    defaults.synchronize();
}

}  // namespace zintar::outbound
