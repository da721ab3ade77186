// The import run and the converter up to the message record: headers,
// addresses, duplicates, big-mail notices and their summaries.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "transfer/eml_converter.h"

namespace fs = std::filesystem;

namespace zintar {

namespace {

// Names from outside go into the log only as one printable line.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s.substr(0, 200)) out.push_back(c < 0x20 || c == 0x7F ? '?' : c);
    return out;
}

std::string trim(const std::string& s) {
    std::size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    std::size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

std::vector<std::string> splitAt(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t cut = s.find(sep, start);
        out.push_back(s.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        if (cut == std::string::npos) return out;
        start = cut + 1;
    }
}

std::string withoutChar(std::string s, char c) {
    s.erase(std::remove(s.begin(), s.end(), c), s.end());
    return s;
}

bool allDigits(const std::string& s, std::size_t minLen, std::size_t maxLen) {
    if (s.size() < minLen || s.size() > maxLen) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void moveToFailed(AppDelegate_Shared& hub, const std::string& path) {
    std::string dir = failedInboundDirectory(hub);
    std::string name = fs::path(path).filename().string();
    if (!paths::ensureDirectory(dir)) {
        log::f("the mail file {} stays in the inbound folder", printable(name));
        return;
    }
    std::string target = dir + "/" + name;
    struct stat st {};
    for (int n = 2; ::lstat(target.c_str(), &st) == 0 && n < 10000; ++n) {
        target = dir + "/" + std::to_string(n) + "-" + name;
    }
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) {
        log::f("the mail file {} stays in the inbound folder: {}", printable(name), ec.message());
    } else {
        log::f("the mail file {} was moved to inbound/failed", printable(name));
    }
}

void removeImported(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);  // imported (or a duplicate): a removal error is ignored
}

// A record whose file is gone has done its work: a later file of the same name and bytes
// is new mail. Done at the end of each run, and at the start of each run for a run that
// was stopped before its end.
void forgetRecordsOfRemovedFiles(AppDelegate_Shared& hub) {
    Store* moc = hub.managedObjectContext();
    if (!moc) return;
    const std::string inbound = hub.applicationSupportDirectory() + "/inbound/";
    bool changed = false;
    for (const auto& m : moc->messagesNamingASourceFile()) {
        std::string key = m.sourceFile().value_or("");
        std::string name = key.substr(std::min(key.size(), key.find(':') + 1));
        struct stat st {};
        if (name.empty() || ::lstat((inbound + name).c_str(), &st) != 0) {
            m.setSourceFile(std::nullopt);
            changed = true;
        }
    }
    std::string error;
    if (changed && !moc->save(&error)) {
        log::f("save error {}", error);
        moc->rollback();
    }
}

std::mutex gLimitsMutex;
ImportGroupLimits gLimits;

ImportGroupLimits groupLimits() {
    std::lock_guard lk(gLimitsMutex);
    return gLimits;
}

// Folder names recorded by runs under way and not yet filed or let go (main thread).
std::unordered_set<std::string> gFoldersInUse;

class ImportRun;

// The recorded names one received file's folders may take.
class RecordedFolders : public FolderNameSource {
  public:
    RecordedFolders(std::weak_ptr<ImportRun> run, std::optional<std::string> own)
        : run_(std::move(run)), own_(std::move(own)) {
        if (own_) names.push_back(*own_);
    }
    std::optional<std::string> folderForFile() override { return own_; }
    std::optional<std::string> folderForAttachedMessage() override;
    int failure() const override { return failure_; }

    std::vector<std::string> names;  // every recorded name handed to this file

  private:
    std::weak_ptr<ImportRun> run_;
    std::optional<std::string> own_;
    int failure_ = 0;
};

// One received file as the run's queue leaves it for the main thread.
struct PreparedFile {
    std::string path;
    std::string key;                          // receivedFileKey
    std::unique_ptr<emlConverter> converter;  // none: it could not be loaded, or is gone
    std::shared_ptr<RecordedFolders> folders;
    bool gone = false;  // taken by an import run that was started before this one
};

struct Group {
    std::vector<PreparedFile> files;
};

// One import run. Its queue lists, reads, parses and unpacks the files and hands them to
// the main thread in groups, at most kGroupsAhead waiting there at a time, so that memory
// stays bounded however many files wait; the main thread files each group with one save.
class ImportRun : public std::enable_shared_from_this<ImportRun> {
  public:
    ImportRun(AppDelegate_Shared& hub, std::function<void(const ImportReport&)> done)
        : hub_(&hub),
          alive_(hub.lifetime()),
          inbound_(hub.applicationSupportDirectory() + "/inbound"),
          queue_(makeSerialQueue("com.zintar.processEMLQueue")),
          limits_(groupLimits()),
          done_(std::move(done)) {}

    void start() {
        queue_->async([self = shared_from_this()] { self->list(); });
    }

  private:
    static constexpr int kGroupsAhead = 2;

    // --- The run's queue: files only, never the store -------------------------------------

    void list() {
        std::error_code ec;
        for (fs::directory_iterator it(inbound_, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            // Only the split's own files: regular files, never links.
            if (!fs::is_regular_file(it->symlink_status(sec))) continue;
            std::string name = it->path().filename().string();
            if (name.find(".eml") != std::string::npos) names_.push_back(name);
        }
        std::sort(names_.begin(), names_.end());
        onMain([](ImportRun& run) {
            forgetRecordsOfRemovedFiles(*run.hub_);
            run.queue_->async([self = run.shared_from_this()] { self->prepare(); });
        });
    }

  public:
    // A recorded fresh name for an attached message's folder (the run's queue).
    std::optional<std::string> takeRecordedFolder(int& failure) {
        if (pool_.empty() && !recordFolders({}, kPoolSize)) {
            failure = recordingFailure_;
            return std::nullopt;
        }
        std::string name = std::move(pool_.back());
        pool_.pop_back();
        return name;
    }

  private:
    static constexpr std::size_t kPoolSize = 8;
    static constexpr std::size_t kGroupsRecordedAhead = 5;

    // Records, in one save, a folder name for each of `files` (its file name without
    // ".eml", with "-2", "-3" and so on when that is taken; none when every try is taken)
    // and `fresh` new names for attached messages. Nothing is unpacked under a name that is
    // not recorded: false when the save failed.
    bool recordFolders(const std::vector<std::string>& files, std::size_t fresh) {
        bool ok = false;
        bool full = false;
        std::vector<std::pair<std::string, std::optional<std::string>>> chosen;
        std::vector<std::string> freshNames;
        mainQueue().sync([&] {
            Store* moc = alive_.expired() ? nullptr : hub_->managedObjectContext();
            if (!moc) return;
            const std::string support = hub_->applicationSupportDirectory();
            std::vector<std::string> recorded;
            auto free = [&](const std::string& name) {
                struct stat st {};
                return !gFoldersInUse.count(name) &&
                       ::lstat((support + "/" + name).c_str(), &st) != 0 && errno == ENOENT;
            };
            auto take = [&](const std::string& name) {
                gFoldersInUse.insert(name);
                recorded.push_back(name);
            };
            for (const auto& file : files) {
                std::optional<std::string> folder;
                for (int attempt = 1; attempt <= kReceivedFolderAttempts && !folder; ++attempt) {
                    // A name that is not one safe component becomes a UUID.
                    std::string name = fs::path(hub_->createUUIDDirectory(
                                                    receivedFileFolderName(file, attempt)))
                                           .filename()
                                           .string();
                    if (free(name)) folder = name;
                }
                if (folder) take(*folder);
                chosen.emplace_back(file, folder);
            }
            while (freshNames.size() < fresh) {
                std::string name = fs::path(hub_->createUUIDDirectory()).filename().string();
                if (!free(name)) continue;
                take(name);
                freshNames.push_back(name);
            }
            std::string error;
            ok = moc->recordUnfinishedFolders(recorded, &error);
            if (!ok) {
                full = moc->lastFailureWasDiskFull();
                log::f("cannot record the folders of received mail: {}", error);
                for (const auto& name : recorded) gFoldersInUse.erase(name);
            }
        });
        if (!ok) {
            recordingFailure_ = full ? ENOSPC : EIO;
            return false;
        }
        for (auto& [file, folder] : chosen) fileFolders_[file] = std::move(folder);
        for (auto& name : freshNames) pool_.push_back(std::move(name));
        return true;
    }

    // Records the folders of the next group's files before any of them is unpacked. Each
    // recording waits for the main thread, which may be filing a group: done for several
    // groups at once, the queue seldom waits.
    bool recordFoldersAhead() {
        const std::size_t groupEnd = std::min(names_.size(), next_ + limits_.files);
        bool recorded = true;
        for (std::size_t i = next_; i < groupEnd && recorded; ++i)
            recorded = fileFolders_.count(names_[i]) > 0;
        if (recorded) return true;
        std::vector<std::string> files;
        for (std::size_t i = next_;
             i < names_.size() && files.size() < limits_.files * kGroupsRecordedAhead; ++i) {
            if (!fileFolders_.count(names_[i])) files.push_back(names_[i]);
        }
        return recordFolders(files, 0);
    }

    void prepare() {
        while (next_ < names_.size()) {
            if (alive_.expired()) return;
            {
                std::lock_guard lk(mutex_);
                if (waiting_ >= kGroupsAhead) {
                    paused_ = true;  // the main thread starts it again
                    return;
                }
            }
            if (!recordFoldersAhead()) {
                // Nothing can be unpacked: the files wait in "inbound" for the next import.
                const int left = static_cast<int>(names_.size() - next_);
                next_ = names_.size();
                onMain([left, full = recordingFailure_ == ENOSPC](ImportRun& run) {
                    run.report_.notFiled += left;
                    run.report_.diskFull = run.report_.diskFull || full;
                });
                break;
            }
            auto group = std::make_shared<Group>(prepareGroup());
            {
                std::lock_guard lk(mutex_);
                ++waiting_;
            }
            onMain([group](ImportRun& run) { run.file(*group); });
        }
        // Runs after every group queued above (the main queue keeps its order).
        onMain([](ImportRun& run) { run.finish(); });
    }

    Group prepareGroup() {
        Group group;
        std::size_t bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        while (next_ < names_.size() && group.files.size() < limits_.files &&
               bytes < limits_.bytes &&
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
                   limits_.seconds) {
            std::size_t size = 0;
            if (auto file = prepareFile(inbound_ + "/" + names_[next_++], size)) {
                bytes += size;
                group.files.push_back(std::move(*file));
            }
        }
        return group;
    }

    std::optional<PreparedFile> prepareFile(const std::string& path, std::size_t& size) {
        const std::string name = fs::path(path).filename().string();
        std::optional<std::string> own;
        if (auto it = fileFolders_.find(name); it != fileFolders_.end()) {
            own = std::move(it->second);
            fileFolders_.erase(it);
        }
        PreparedFile file{path, {}, nullptr,
                          std::make_shared<RecordedFolders>(weak_from_this(), std::move(own))};
        struct stat st {};
        // Taken by an import run that was started before this one.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
            file.gone = true;
            return file;
        }
        std::string bytes, error;
        if (!S_ISREG(st.st_mode) ||
            static_cast<std::size_t>(st.st_size) > MailMessage::kMaxFileBytes ||
            !paths::readFile(path, bytes, MailMessage::kMaxFileBytes + 1)) {
            error = "cannot read the mail file";
        } else if (auto mail = MailMessage::parse(bytes, &error)) {
            size = bytes.size();
            file.key = receivedFileKey(name, bytes);
            bytes = std::string();
            file.converter = emlConverter::initWithMail(*hub_, path, std::move(mail));
            file.converter->setSourceFile(file.key);
            file.converter->setFolderNames(file.folders);
            file.converter->unpack();
            return file;
        }
        // Taken by that other run while this one read it: not an unreadable file.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
            file.gone = true;
            return file;
        }
        log::f("cannot load the mail file {}: {}", printable(name), error);
        moveToFailed(*hub_, path);
        return file;
    }

    // --- The main thread -----------------------------------------------------------------

    template <typename F>
    void onMain(F f) {
        mainQueue().async([self = shared_from_this(), f = std::move(f)] {
            if (!self->alive_.expired()) f(*self);
        });
    }

    // Files one group and saves it once; the files go only after that save.
    void file(Group& group) {
        fileGroup(group);
        bool resume = false;
        {
            std::lock_guard lk(mutex_);
            --waiting_;
            resume = std::exchange(paused_, false);
        }
        if (resume) queue_->async([self = shared_from_this()] { self->prepare(); });
    }

    void fileGroup(Group& group) {
        Store* moc = hub_->managedObjectContext();
        // Every recorded name of the group is let go once its save is done: the folders
        // then belong to filed messages or are gone.
        struct LetGo {
            Group& group;
            ~LetGo() {
                for (auto& f : group.files)
                    for (const auto& name : f.folders->names) gFoldersInUse.erase(name);
            }
        } letGo{group};
        auto dropUnpacked = [&] {
            for (auto& f : group.files)
                if (f.converter) f.converter->removeCreatedFolders();
        };
        if (!moc) {
            log::line("no mail store: the received mail stays for the next import");
            dropUnpacked();
            return;
        }
        // The records of the group's folders go in the save that files their messages.
        for (auto& f : group.files)
            for (const auto& name : f.folders->names) moc->forgetUnfinishedFolder(name);
        // The files of the group before are gone: their records are done.
        for (RowId id : recordsToClear_) {
            auto m = moc->object<Message_zintar>(id);
            if (moc->exists(m)) m.setSourceFile(std::nullopt);
        }
        recordsToClear_.clear();

        std::vector<const PreparedFile*> filed, done;
        for (auto& f : group.files) {
            if (!f.converter) {
                if (!f.gone) ++report_.failed;
                continue;
            }
            struct stat st {};
            if (::lstat(f.path.c_str(), &st) != 0 && errno == ENOENT) {
                // Taken by an import run that was started before this one.
                f.converter->removeCreatedFolders();
                continue;
            }
            if (int error = f.converter->writeError()) {
                // Filed, it would lack what could not be written: it waits in "inbound".
                log::f("the mail file {} stays for the next import: its files cannot be "
                       "written ({})",
                       printable(fs::path(f.path).filename().string()), std::strerror(error));
                f.converter->removeCreatedFolders();
                ++report_.notFiled;
                report_.diskFull = report_.diskFull || isDiskFullError(error);
                continue;
            }
            if (!moc->messagesWithSourceFile(f.key).empty()) {
                // Its message was saved just before the program stopped.
                log::f("the mail file {} was imported already",
                       printable(fs::path(f.path).filename().string()));
                f.converter->removeCreatedFolders();
                done.push_back(&f);
                continue;
            }
            f.converter->setMoc(moc);
            f.converter->processEML();
            f.converter->setMoc(nullptr);
            filed.push_back(&f);
        }
        std::string error;
        if (moc->hasChanges() && !moc->save(&error)) {
            log::f("save error {}", error);
            report_.notFiled += static_cast<int>(filed.size() + done.size());
            report_.diskFull = report_.diskFull || moc->lastFailureWasDiskFull();
            moc->rollback();
            dropUnpacked();
            return;  // the files stay for the next import
        }
        for (const PreparedFile* f : filed) {
            removeImported(f->path);
            if (Message_zintar m = f->converter->message()) recordsToClear_.push_back(m.rowId());
        }
        for (const PreparedFile* f : done) removeImported(f->path);
        report_.imported += static_cast<int>(filed.size());
        // What the groups before held (mail, pages, the texts of the store's work) was freed
        // on two threads in pieces that the allocator keeps otherwise: handed back group by
        // group, they do not add up to a large resident set over a long import.
        ::malloc_trim(0);
    }

    void finish() {
        // Names recorded for attached messages and not used.
        if (Store* moc = hub_->managedObjectContext(); moc && !pool_.empty()) {
            for (const auto& name : pool_) {
                moc->forgetUnfinishedFolder(name);
                gFoldersInUse.erase(name);
            }
            pool_.clear();
            std::string error;
            if (!moc->save(&error)) {
                log::f("save error {}", error);
                moc->rollback();
            }
        }
        forgetRecordsOfRemovedFiles(*hub_);
        incomingMailProcessed(*hub_);
        // What the run read stays in the store's page cache otherwise.
        if (Store* s = hub_->managedObjectContext()) s->releaseMemory();
        if (done_) done_(report_);
    }

    AppDelegate_Shared* hub_;
    std::weak_ptr<const void> alive_;  // the hub is reached only while it lives
    const std::string inbound_;
    std::shared_ptr<Queue> queue_;
    const ImportGroupLimits limits_;
    std::function<void(const ImportReport&)> done_;

    // The run's queue.
    std::vector<std::string> names_;
    std::size_t next_ = 0;
    // The recorded folder names of files not yet prepared, and fresh ones for attached
    // messages (handed to the main thread at the run's end).
    std::unordered_map<std::string, std::optional<std::string>> fileFolders_;
    std::vector<std::string> pool_;
    int recordingFailure_ = 0;
    // Both.
    std::mutex mutex_;
    int waiting_ = 0;  // groups handed to the main thread and not yet filed
    bool paused_ = false;
    // The main thread.
    ImportReport report_;
    std::vector<RowId> recordsToClear_;
};

std::optional<std::string> RecordedFolders::folderForAttachedMessage() {
    auto run = run_.lock();
    if (!run) return std::nullopt;
    auto name = run->takeRecordedFolder(failure_);
    if (name) names.push_back(*name);
    return name;
}

}  // namespace

bool isDiskFullError(int error) {
    return error == ENOSPC || error == EDQUOT;
}

std::optional<std::string> notFiledMailLine(const ImportReport& report) {
    if (report.notFiled <= 0) return std::nullopt;
    if (report.diskFull)
        return fmt::format(
            "--> the disk is full: {} received mail file(s) could not be filed; they stay in "
            "the inbound folder and are imported once there is space again",
            report.notFiled);
    return fmt::format(
        "--> {} received mail file(s) could not be filed; they stay in the inbound folder for "
        "the next import",
        report.notFiled);
}

std::optional<Date> parseBigMailDate(const std::string& text) {
    std::vector<std::string> t;
    for (const auto& piece : splitAt(trim(text), ' ')) {
        if (!piece.empty()) t.push_back(piece);
    }
    if (t.size() != 5 || !allDigits(t[0], 1, 2) || !allDigits(t[2], 4, 4)) return std::nullopt;
    static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string mon = t[1];
    for (char& c : mon) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i) {
        if (mon == months[i]) month = i + 1;
    }
    auto hms = splitAt(t[3], ':');
    if (month == 0 || hms.size() != 3) return std::nullopt;
    for (const auto& f : hms) {
        if (!allDigits(f, 2, 2)) return std::nullopt;
    }
    long long day = std::stoll(t[0]), year = std::stoll(t[2]);
    int h = std::stoi(hms[0]), m = std::stoi(hms[1]), s = std::stoi(hms[2]);
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int maxDay = month == 2 && !leap ? 28 : monthDays[month - 1];
    if (day < 1 || day > maxDay || h > 23 || m > 59 || s > 60) return std::nullopt;
    const std::string& z = t[4];
    long long offset = 0;
    if (z == "GMT" || z == "UTC") {
        offset = 0;
    } else if (z.size() == 5 && (z[0] == '+' || z[0] == '-') && allDigits(z.substr(1), 4, 4)) {
        int zh = std::stoi(z.substr(1, 2)), zm = std::stoi(z.substr(3, 2));
        if (zh > 23 || zm > 59) return std::nullopt;
        offset = (zh * 3600 + zm * 60) * (z[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    long long secs = daysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + h * 3600 +
                     m * 60 + s - offset;
    return Date{static_cast<double>(secs)};
}

std::optional<BigMailNotice> parseBigMailNotice(const std::string& text) {
    auto f = splitAt(text, ';');
    if (f.size() < 6) return std::nullopt;
    BigMailNotice n;
    n.xid = f[0];
    n.recipient = f[1];
    auto sender = splitAt(f[2], '<');
    n.senderName = trim(sender[0]);
    n.senderAddress = trim(withoutChar(sender.size() == 2 ? sender[1] : sender[0], '>'));
    std::string size = trim(f[3]);
    char* end = nullptr;
    double v = std::strtod(size.c_str(), &end);
    n.size = end && end != size.c_str() && std::isfinite(v) ? v : 0;
    n.dateSent = parseBigMailDate(f[4]);
    n.subject = f[5];
    for (std::size_t i = 6; i < f.size(); ++i) n.subject += ";" + f[i];
    return n;
}

std::string failedInboundDirectory(AppDelegate_Shared& hub) {
    return hub.applicationSupportDirectory() + "/inbound/failed";
}

void incomingMailProcessed(AppDelegate_Shared& hub) {
    NotificationCenter::defaultCenter().post(kIncomingMailNotification, &hub);
}

void importReceivedMail(AppDelegate_Shared& hub, std::function<void(const ImportReport&)> done) {
    std::make_shared<ImportRun>(hub, std::move(done))->start();
}

void setImportGroupLimits(const ImportGroupLimits& limits) {
    std::lock_guard lk(gLimitsMutex);
    gLimits = limits;
}

void AppDelegate_Shared::processEMLFiles() {
    importReceivedMail(*this);
}

std::size_t failedInboundFileCount(AppDelegate_Shared& hub) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(failedInboundDirectory(hub), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code sec;
        if (fs::is_regular_file(it->symlink_status(sec))) ++n;
    }
    return n;
}

std::string unreadableMailLine(std::size_t count, const std::string& failedDirectory) {
    return fmt::format("--> {} received mail file(s) could not be read; they are kept in {}/",
                       count, failedDirectory);
}

std::string receivedFileKey(const std::string& fileName, std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string hex;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1) {
        for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    }
    return hex + ":" + fileName;
}

// --- emlConverter -------------------------------------------------------------------------

std::unique_ptr<emlConverter> emlConverter::initWithPath(AppDelegate_Shared& hub,
                                                         const std::string& path) {
    std::string error;
    auto mail = MailMessage::loadEml(path, &error);
    if (!mail) {
        log::f("cannot load the mail file {}: {}", printable(fs::path(path).filename().string()),
               error);
        return nullptr;
    }
    return initWithMail(hub, path, std::move(mail));
}

std::unique_ptr<emlConverter> emlConverter::initWithMail(AppDelegate_Shared& hub,
                                                         const std::string& path,
                                                         std::shared_ptr<MailMessage> mail) {
    if (!mail) return nullptr;
    std::unique_ptr<emlConverter> c(new emlConverter(hub));
    c->owned_ = std::move(mail);
    c->email_ = c->owned_.get();
    c->filePath_ = path;
    return c;
}

std::unique_ptr<emlConverter> emlConverter::initWithEMail(AppDelegate_Shared& hub,
                                                          const MailMessage* mail) {
    if (!mail) return nullptr;
    std::unique_ptr<emlConverter> c(new emlConverter(hub));
    c->email_ = mail;
    c->isAttachedMessage_ = true;
    return c;
}

namespace {
std::optional<std::string> ownXID(const MailMessage& mail) {
    auto v = mail.header("X-QZM-ID");
    if (!v) return std::nullopt;
    std::string t = trim(*v);
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
}
}  // namespace

void emlConverter::unpack() {
    if (!email_) return;
    envelope_ = Envelope{email_->emailDate(), email_->subject(), email_->from(),
                         email_->to(),        email_->cc(),      email_->bcc()};
    if (!isAttachedMessage_) {
        xid_ = ownXID(*email_);
        for (const auto& h : email_->headers()) {
            if (h.name.find("X-BigMail") != std::string::npos) notices_.push_back(h.value);
        }
        // A message that names itself in one of its notices only carries notices.
        for (const auto& n : notices_) {
            if (xid_ && n.substr(0, n.find(';')) == *xid_) onlyCarriesNotices_ = true;
        }
    }
    if (!onlyCarriesNotices_) buildBody();
    if (!isAttachedMessage_) releaseMail();
}

void emlConverter::releaseMail() {
    for (const auto& child : attached_) child->releaseMail();
    names_ = SavedPartNames();
    email_ = nullptr;
    owned_.reset();
}

void emlConverter::processEML() {
    if (!moc_ || !envelope_) return;
    if (isAttachedMessage_) {
        message_ = createMessage();  // the importing parent saves
        return;
    }
    if (!onlyCarriesNotices_) message_ = createMessage();
    // The summaries follow their message, each checked against the store as it stands
    // (unsaved changes included).
    for (const auto& n : notices_) processBigMailHeader(n);
}

void emlConverter::processBigMailHeader(const std::string& text) {
    auto n = parseBigMailNotice(text);
    if (!n) return;
    if (messageDoesExist(n->xid)) {
        log::line("bigmail header already exists");
        return;
    }
    Mailbox bigMail = hub_.fetchMailboxAtIndex(MailboxIndex::kBigMail, moc_);
    Message_zintar m = moc_->insertMessage();
    m.setStatus(MessageStatus::kUnread);
    m.setXID(n->xid);
    addressee to = moc_->insertAddressee();
    to.setName(n->recipient);
    to.setEmailAddress(n->recipient);
    m.addAddressesObject(to);
    fromAddress from = moc_->insertFromAddress();
    from.setName(n->senderName);
    from.setEmailAddress(n->senderAddress);
    m.setFromAddressee(from);
    m.setMessageSize(n->size);
    m.setDateSent(n->dateSent);
    m.setDateReceived(Date::now());
    m.setSubjectLine(n->subject);
    if (bigMail) bigMail.addMessagesObject(m);
}

bool emlConverter::messageDoesExist(const std::string& xid) {
    auto found = moc_->messagesWithXID(xid);
    if (found.empty()) return false;
    log::f("message exists in {} copies", found.size());
    Mailbox inbox;
    for (const auto& m : found) {
        if (m.mailbox()) continue;
        if (!inbox) inbox = hub_.fetchMailboxAtIndex(MailboxIndex::kInbox, moc_);
        if (inbox) inbox.addMessagesObject(m);
    }
    return true;
}

Message_zintar emlConverter::createMessage() {
    std::optional<std::string> xid;
    if (!isAttachedMessage_) {
        xid = xid_;
        if (!xid) {
            log::f("no X-QZM-ID for {}", printable(fs::path(filePath_).filename().string()));
        } else {
            // A summary still in "Big Mail" gives way to the full message.
            std::vector<Message_zintar> summaries;
            bool stored = false;
            for (const auto& m : moc_->messagesWithXID(*xid)) {
                Mailbox box = m.mailbox();
                if (box && box.index() == MailboxIndex::kBigMail) {
                    summaries.push_back(m);
                } else {
                    stored = true;
                }
            }
            if (stored) {
                messageDoesExist(*xid);
                removeCreatedFolders();
                return Message_zintar();
            }
            for (const auto& s : summaries) {
                s.deleteAttachmentFiles(*moc_);
                moc_->deleteObject(s);
            }
        }
    }
    Message_zintar m = moc_->insertMessage();
    if (isAttachedMessage_) {
        m.setStatus(MessageStatus::kRead);
    } else {
        m.setStatus(MessageStatus::kUnread);
        Mailbox inbox = hub_.fetchMailboxAtIndex(MailboxIndex::kInbox, moc_);
        if (inbox) inbox.addMessagesObject(m);
    }
    if (xid) m.setXID(*xid);
    if (!isAttachedMessage_ && !sourceFile_.empty()) m.setSourceFile(sourceFile_);
    m.setDateSent(envelope_->date);
    m.setDateReceived(Date::now());
    m.setSubjectLine(envelope_->subject);

    fromAddress sender = moc_->insertFromAddress();
    const auto& from = envelope_->from;
    std::string fromEmail =
        from && !from->address.empty() ? from->address : "No from email address specified";
    sender.setEmailAddress(fromEmail);
    sender.setName(!from ? "No from name found" : from->name.empty() ? fromEmail : from->name);
    m.setFromAddressee(sender);

    for (const auto& a : envelope_->to) {
        addressee to = moc_->insertAddressee();
        std::string email = a.address.empty() ? "no to address specified" : a.address;
        to.setEmailAddress(email);
        to.setName(a.name.empty() ? email : a.name);
        m.addAddressesObject(to);
    }
    auto addCc = [&](const MailboxAddress& a, const char* noAddress, bool bcc) {
        ccAddressee cc = moc_->insertCcAddressee();
        std::string email = a.address.empty() ? noAddress : a.address;
        cc.setEmailAddress(email);
        cc.setName(a.name.empty() ? email : a.name);
        if (bcc) cc.setIsBCCAddress(true);
        m.addCcAddressesObject(cc);
    };
    for (const auto& a : envelope_->cc) addCc(a, "no cc address specified", false);
    for (const auto& a : envelope_->bcc) addCc(a, "no cc address specified", true);

    addBodyTo(m);
    return m;
}

void emlConverter::removeCreatedFolders() {
    std::string support = hub_.applicationSupportDirectory();
    for (const auto& dir : *createdFolders_) {
        if (!paths::isStrictlyInside(dir, support)) continue;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    createdFolders_->clear();
}

}  // namespace zintar
