#include "transfer/startup_recovery.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include "platform/log.h"
#include "platform/paths.h"
#include "transfer/eml_converter.h"
#include "transfer/outbound_batch.h"

namespace fs = std::filesystem;

namespace zintar {

namespace {

// The process id in a temporary name: the digits of "<prefix><pid>-<n>" or, for
// ".<name>.tmp-<pid>-<n>", after the last ".tmp-". None for any other name.
std::optional<pid_t> writerOf(const std::string& name) {
    std::string_view rest;
    if (name.rfind(".zpart-", 0) == 0 || name.rfind(".zsplit-", 0) == 0) {
        rest = std::string_view(name).substr(name.find('-') + 1);
    } else if (name.size() > 1 && name[0] == '.') {
        std::size_t tmp = name.rfind(".tmp-");
        if (tmp == std::string::npos || tmp == 0) return std::nullopt;
        rest = std::string_view(name).substr(tmp + 5);
    } else {
        return std::nullopt;
    }
    std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
    for (std::size_t i = dash + 1; i < rest.size(); ++i) {
        if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    }
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (ec != std::errc() || p != rest.data() + dash || pid <= 0) return std::nullopt;
    return pid;
}

std::string executableOf(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Another running process of this program (a process id reused by some other program
// does not count). This process writes nothing while the start-up runs.
bool writtenByALiveProcessOfOurs(pid_t pid) {
    if (pid == ::getpid()) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::string theirs = executableOf(pid), ours = executableOf(::getpid());
    return theirs.empty() || theirs == ours;  // unknown: kept, to be safe
}

std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The name of the Application Support folder that a stored folder path lies in: its last
// component, or the one before "parts". By name, so that a data folder that moved as a
// whole still counts.
std::string folderNameOf(const std::string& filePath) {
    std::string name = lastComponent(filePath);
    if (name == "parts") {
        std::string parent = filePath.substr(0, filePath.rfind('/'));
        name = lastComponent(parent);
    }
    return name;
}

// What createUUIDDirectory may have made: nothing reserved, nothing hidden.
bool mayBeAnAttachmentFolder(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "outbound" || lower == "inbound" || lower == "parts") return false;
    return lower.rfind("zintar", 0) != 0 && lower.rfind("net.", 0) != 0 &&
           lower.rfind("net_", 0) != 0;
}

}  // namespace

std::size_t removeStaleTemporaryFiles(const std::vector<std::string>& folders) {
    std::size_t removed = 0;
    for (const auto& dir : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            if (!fs::is_regular_file(it->symlink_status(sec))) continue;
            const std::string name = it->path().filename().string();
            auto pid = writerOf(name);
            if (!pid || writtenByALiveProcessOfOurs(*pid)) continue;
            if (::unlink(it->path().c_str()) == 0) {
                ++removed;
                log::f("removed the temporary file {} left by process {}", name, *pid);
            }
        }
    }
    return removed;
}

std::size_t removeOrphanAttachmentFolders(AppDelegate_Shared& hub) {
    Store* store = hub.managedObjectContext();
    auto outcome = hub.storeOpenOutcome();
    // A store made new (the old one set aside) knows none of the folders that are there.
    if (!store || !outcome ||
        (*outcome != Store::OpenOutcome::Opened && *outcome != Store::OpenOutcome::Migrated))
        return 0;
    std::set<std::string> referenced;
    for (const auto& folder : store->fetchAllAttachmentFolders())
        referenced.insert(folderNameOf(folder.filePath()));

    const std::string support = hub.applicationSupportDirectory();
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(support, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!fs::is_directory(it->symlink_status(sec))) continue;  // links are never followed
        const std::string name = it->path().filename().string();
        if (!mayBeAnAttachmentFolder(name) || referenced.count(name)) continue;
        std::error_code rec;
        fs::remove_all(it->path(), rec);
        if (!rec) {
            ++removed;
            log::f("removed the attachment folder {}, which no message refers to", name);
        }
    }
    return removed;
}

void recoverAtStartup(AppDelegate_Shared& hub) {
    const std::string support = hub.applicationSupportDirectory();
    removeStaleTemporaryFiles({support, support + "/outbound", support + "/inbound",
                               support + "/inbound/failed", paths::configDirectory()});
    if (!hub.managedObjectContext()) return;
    removeOrphanAttachmentFolders(hub);
    OutboundBatchBuilder::recoverInterruptedWork(hub);
    // Received mail that a kill (or a store that could not be saved) left for later.
    hub.processEMLFiles();
}

}  // namespace zintar
