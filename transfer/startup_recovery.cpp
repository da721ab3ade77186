#include "transfer/startup_recovery.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <unordered_set>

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

}  // namespace

std::size_t removeStaleTemporaryFiles(const std::vector<std::string>& folders) {
    std::size_t removed = 0;
    for (const auto& dir : folders) {
        // Only the names are read; only a temporary one is looked at further.
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        while (const dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            auto pid = writerOf(name);
            if (!pid) continue;
            const std::string path = dir + "/" + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (writtenByALiveProcessOfOurs(*pid)) continue;
            if (::unlink(path.c_str()) == 0) {
                ++removed;
                log::f("removed the temporary file {} left by process {}", name, *pid);
            }
        }
        ::closedir(d);
    }
    return removed;
}

std::size_t removeUnfinishedFolders(AppDelegate_Shared& hub) {
    Store* store = hub.managedObjectContext();
    auto outcome = hub.storeOpenOutcome();
    // A store made new (the old one set aside) has no records to go by.
    if (!store || !outcome ||
        (*outcome != Store::OpenOutcome::Opened && *outcome != Store::OpenOutcome::Migrated))
        return 0;
    const std::vector<std::string> records = store->unfinishedFolders();
    if (records.empty()) return 0;
    const std::string support = hub.applicationSupportDirectory();
    if (Store::setAsideStoreIn(support)) {
        // Until the user has dealt with it, everything here may still be its mail.
        log::line("a set-aside mail store is in the data folder: no folder is removed");
        return 0;
    }
    // The names the attachment folder records use (a folder with related parts is recorded
    // as its "parts"), by name so that a data folder that moved as a whole still counts.
    std::unordered_set<std::string> used;
    for (const auto& filePath : store->attachmentFolderPaths()) {
        fs::path p(filePath);
        used.insert((p.filename() == "parts" ? p.parent_path() : p).filename().string());
    }
    std::size_t removed = 0;
    for (const auto& name : records) {
        const std::string path = support + "/" + name;
        struct stat st {};
        // Only a name the program itself could have given, only a real folder (links are
        // never followed), and never one a message's record uses after all.
        const bool ours = hub.createUUIDDirectory(name) == path &&
                          ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                          !used.count(name);
        if (ours) {
            std::error_code ec;
            fs::remove_all(path, ec);
            if (ec) {
                log::f("cannot remove the folder {} of a message never saved: {}", name,
                       ec.message());
                continue;  // the record stays for the next start
            }
            ++removed;
            log::f("removed the folder {} of a message that was never saved", name);
        }
        store->forgetUnfinishedFolder(name);
    }
    std::string error;
    if (!store->save(&error)) {
        log::f("moc failed to save, error {}", error);
        store->rollback();
    }
    return removed;
}

void recoverAtStartup(AppDelegate_Shared& hub) {
    const std::string support = hub.applicationSupportDirectory();
    // Where the program writes under temporary names; Application Support itself is never
    // listed (its files are written through its staging folder).
    removeStaleTemporaryFiles({support + "/" + paths::kStagingFolderName, support + "/outbound",
                               support + "/inbound", support + "/inbound/failed",
                               paths::configDirectory()});
    if (!hub.managedObjectContext()) return;
    removeUnfinishedFolders(hub);
    OutboundBatchBuilder::recoverInterruptedWork(hub);
    // Received mail that a kill (or a store that could not be saved) left for later.
    hub.processEMLFiles();
}

}  // namespace zintar
