#include "transfer/outbound_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/dispatch.h"
#include "platform/fd_io.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "store/email_address.h"
#include "store/social_credentials.h"
#include "transfer/outbound_bz2.h"
#include "transfer/outbound_files.h"
#include "transfer/tweet_mail.h"

namespace zintar {

namespace {

constexpr std::size_t kCopyChunk = 1 << 16;
constexpr std::size_t kMaxEntryLine = 4096;
constexpr unsigned long long kMaxPlainBatch = 64ull << 30;

std::string errnoText() {
    return std::strerror(errno);
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name the batch can carry on its entry line: one component, no blank or control
// character (the line is "<name> <size>\n").
bool isEntryName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

// One path component that names a file inside the attachment folder.
bool isSingleComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\0') return false;
    }
    return true;
}

// A text fit for one status line.
std::string printable(const std::string& s) {
    std::string out;
    for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    return out;
}

// The mail file's number: temp<i>.eml, i from -1 up.
int messageFileNumber(const std::string& name) {
    int n = 0;
    const char* b = name.data() + 4;
    std::from_chars(b, name.data() + name.size(), n);
    return n;
}

bool hasEnclosingQuotes(const std::string& s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"';
}

std::string stripEnclosingQuotes(std::string s) {
    if (hasEnclosingQuotes(s)) s = s.substr(1, s.size() - 2);
    return s;
}

// Appends to "outbound.Mail". A new file is written under a temporary name and renamed
// into place once whole; the file of this build grows in place and is cut back to its old
// length when an append fails. A crash in the middle of an append leaves at most a damaged
// tail, which the next build's recovery reads up to (putting the control messages back)
// before it drops the file.
class BatchAppender {
  public:
    explicit BatchAppender(std::string dir)
        : dir_(std::move(dir)), path_(dir_ + "/" + kOutboundMailFileName) {}
    ~BatchAppender() { abandon(); }

    bool open(std::string& error) {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                error = std::string(kOutboundMailFileName) + " is not a regular file";
                return false;
            }
            existed_ = true;
            fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        } else {
            tmp_ = outbound::temporaryPath(dir_);
            fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd_ < 0) tmp_.clear();
        }
        if (fd_ < 0) {
            error = "cannot open the batch file: " + errnoText();
            return false;
        }
        struct stat now {};
        if (::fstat(fd_, &now) != 0) {
            error = "cannot read the batch file: " + errnoText();
            abandon();
            return false;
        }
        startLength_ = now.st_size;
        return true;
    }
    bool existed() const { return existed_; }

    bool appendBytes(std::string_view bytes, std::string& error) {
        if (!writeAll(fd_, bytes.data(), bytes.size())) {
            error = "cannot write the batch file: " + errnoText();
            return false;
        }
        return true;
    }

    // The entry line for the file and exactly as many bytes as the line announces.
    bool appendFile(const std::string& path, const std::string& name, std::string& error) {
        int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in < 0) {
            error = "cannot open " + name + ": " + errnoText();
            return false;
        }
        struct stat st {};
        if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(in);
            error = name + " is not a regular file";
            return false;
        }
        auto size = static_cast<std::uint64_t>(st.st_size);
        bool ok = appendBytes(fmt::format("{} {}\n", name, size), error);
        std::vector<char> buf(kCopyChunk);
        std::uint64_t left = size;
        while (ok && left > 0) {
            ssize_t r = ::read(in, buf.data(), std::min<std::uint64_t>(buf.size(), left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                error = "cannot read " + name + (r < 0 ? ": " + errnoText() : ": it got shorter");
                ok = false;
                break;
            }
            ok = appendBytes(std::string_view(buf.data(), static_cast<std::size_t>(r)), error);
            left -= static_cast<std::uint64_t>(r);
        }
        ::close(in);
        return ok;
    }

    // `durable`: flushed to the disk (with its name) before this returns, for a batch that
    // holds what exists nowhere else once its files are removed. The rest can be made again
    // from the store if the machine stops, and only the finished batch is flushed.
    bool commit(std::string& error, bool durable) {
        if (durable && ::fsync(fd_) != 0) {
            error = "cannot sync the batch file: " + errnoText();
            return false;
        }
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            error = "cannot close the batch file: " + errnoText();
            // Opened again so that abandon() can cut it back.
            fd_ = ::open((existed_ ? path_ : tmp_).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            return false;
        }
        if (!existed_) {
            if (!outbound::publish(tmp_, path_, &error, durable)) return false;
            tmp_.clear();
        }
        return true;
    }

    void abandon() {
        if (fd_ >= 0) {
            if (existed_ && ::ftruncate(fd_, startLength_) == 0) ::fsync(fd_);
            ::close(fd_);
            fd_ = -1;
        }
        if (!tmp_.empty()) {
            ::unlink(tmp_.c_str());
            tmp_.clear();
        }
    }

  private:
    std::string dir_, path_, tmp_;
    int fd_ = -1;
    bool existed_ = false;
    off_t startLength_ = 0;
};

// Reads "outbound.Mail" entry by entry (our own format, written above).
class BatchReader {
  public:
    explicit BatchReader(const std::string& path) : f_(std::fopen(path.c_str(), "rbe")) {}
    ~BatchReader() {
        if (f_) std::fclose(f_);
    }
    bool ok() const { return f_ != nullptr; }

    // The next header line split at blanks; false at the end or on a damaged line.
    bool nextHeader(std::vector<std::string>& fields) {
        std::string line;
        int c;
        while ((c = std::fgetc(f_)) != EOF && c != '\n') {
            if (line.size() >= kMaxEntryLine) return false;
            line.push_back(static_cast<char>(c));
        }
        if (c == EOF) return false;
        fields.clear();
        std::size_t start = 0;
        for (;;) {
            std::size_t sp = line.find(' ', start);
            fields.push_back(line.substr(start, sp == std::string::npos ? sp : sp - start));
            if (sp == std::string::npos) break;
            start = sp + 1;
        }
        return true;
    }

    bool skip(std::uint64_t n) { return std::fseek(f_, static_cast<long>(n), SEEK_CUR) == 0; }

    // Copies n bytes to a new file; false when the batch ends early or the file fails.
    bool copyTo(std::uint64_t n, const std::string& path) {
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0) return false;
        std::vector<char> buf(kCopyChunk);
        bool ok = true;
        while (ok && n > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n));
            std::size_t got = std::fread(buf.data(), 1, want, f_);
            if (got == 0) {
                ok = false;
                break;
            }
            ok = writeAll(out, buf.data(), got);
            n -= got;
        }
        if (ok) ok = ::fsync(out) == 0;
        if (::close(out) != 0) ok = false;
        if (!ok) ::unlink(path.c_str());
        return ok;
    }

  private:
    FILE* f_;
};

bool parseSize(const std::string& s, std::uint64_t& v) {
    if (s.empty() || s.size() > 19) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

// A remote account's names and password must not be able to break out of their place in
// the poll line: a blank ends a bare word, and the service reads the quoted strings with
// backslash escapes.
bool fitsPollLine(const std::string& s, bool quoted) {
    for (unsigned char c : s) {
        if (c == '"' || c == '\r' || c == '\n' || c == '\0') return false;
        if (quoted && c == '\\') return false;
        if (!quoted && (c == ' ' || c == '\t')) return false;
    }
    return true;
}

}  // namespace

Dict BigMailEntry::toDictionary() const {
    return Dict{{"Subject", Value(Subject)},
                {"Size", Value(static_cast<long long>(Size))},
                {"Path", Value(Path)},
                {"ID", Value(static_cast<long long>(ID))}};
}

struct OutboundBatchBuilder::MessageWork {
    RowId id = 0;
    std::string subject;
    std::string body;
    std::optional<Date> dateReceived;
    std::vector<MailAddress> to;
    struct Cc {
        MailAddress address;
        bool bcc = false;
    };
    std::vector<Cc> cc;
    std::string folderPath;
    std::vector<std::pair<std::string, std::string>> attachments;  // name, type
    bool exists = false;
};

OutboundBatchBuilder::OutboundBatchBuilder(AppDelegate_Shared& app,
                                           std::weak_ptr<socketCommandDelegate> commander,
                                           bool showDiagnostics, Hooks hooks)
    : app_(app),
      commander_(std::move(commander)),
      showDiagnostics_(showDiagnostics),
      hooks_(std::move(hooks)) {}

std::vector<BigMailEntry> OutboundBatchBuilder::bigMailArray() const {
    std::lock_guard lk(mutex_);
    return bigMail_;
}

bool OutboundBatchBuilder::removeBigMailEntry(std::size_t index) {
    std::lock_guard lk(mutex_);
    if (index >= bigMail_.size()) return false;
    bigMail_.erase(bigMail_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

std::string OutboundBatchBuilder::outboundDirectory() const {
    return app_.applicationSupportDirectory() + "/outbound";
}

std::string OutboundBatchBuilder::batchPath(std::int64_t N) const {
    return fmt::format("{}/outbound{}.bz2", outboundDirectory(), N);
}

// --- Reports --------------------------------------------------------------------------

bool OutboundBatchBuilder::isCancelled() {
    auto c = commander_.lock();
    return !c || c->isCancelled();
}

void OutboundBatchBuilder::statusLine(const std::string& line) {
    mainQueue().async([weak = commander_, line] {
        if (auto c = weak.lock()) c->addStringToStatus(line);
    });
}

void OutboundBatchBuilder::diagnostic(const std::string& line) {
    if (showDiagnostics_) statusLine(line);
}

void OutboundBatchBuilder::progress(float fraction, const std::string& label) {
    mainQueue().async([weak = commander_, fraction, label] {
        if (auto c = weak.lock()) {
            c->setProgress(fraction);
            if (!label.empty()) c->setProgressLabel(label);
        }
    });
}

// --- Store helpers (main thread) ------------------------------------------------------

bool OutboundBatchBuilder::save(const char* failureLine) {
    if (app_.mocSave()) return true;
    log::line(failureLine);
    if (Store* s = app_.managedObjectContext(); s && s->lastFailureWasDiskFull())
        diskFull_.store(true);
    return false;
}

void OutboundBatchBuilder::noteWriteFailure(const std::string& error) {
    for (int code : {ENOSPC, EDQUOT}) {
        if (error.find(std::strerror(code)) != std::string::npos) diskFull_.store(true);
    }
}

bool OutboundBatchBuilder::saveStatuses(std::vector<StatusChange>& changes) {
    if (changes.empty()) return true;
    bool saved = false;
    mainQueue().sync([&] {
        Store* s = app_.managedObjectContext();
        if (!s) return;
        for (auto& c : changes) {
            auto m = s->object<Message_zintar>(c.id);
            if (!s->exists(m)) {
                // Deleted while the batch was being built: its file must not travel.
                if (!c.file.empty()) outbound::removeFile(c.file);
                c.file.clear();
                forgetBigMail(c.id);
                continue;
            }
            m.setStatus(c.status);
            m.setFileNum(c.fileNum);
        }
        saved = save("moc failed to save?");
        if (saved) return;
        // A file whose message does not say it travels would travel again with the next
        // build: none of them goes into this one, and the messages stay queued.
        for (auto& c : changes) {
            if (!c.file.empty()) outbound::removeFile(c.file);
            forgetBigMail(c.id);
            auto m = s->object<Message_zintar>(c.id);
            if (!s->exists(m)) continue;
            m.setStatus(MessageStatus::kNotQueued);
            m.setFileNum(-1);
        }
        save("moc failed to save?");
    });
    changes.clear();
    return saved;
}

void OutboundBatchBuilder::forgetBigMail(RowId id) {
    std::lock_guard lk(mutex_);
    bigMail_.erase(std::remove_if(bigMail_.begin(), bigMail_.end(),
                                  [&](const BigMailEntry& e) { return e.ID == id; }),
                   bigMail_.end());
}

// --- Batch number ---------------------------------------------------------------------

std::int32_t OutboundBatchBuilder::findOutboundIndex(bool advance) {
    auto& defaults = UserDefaults::standard();
    std::int64_t value = defaults.integerForKey("nextOutboundFileIndex");
    if (value < 0 || value >= INT32_MAX) value = 0;
    // A number whose batch still waits for its upload is never given out again.
    while (value < INT32_MAX - 1 && outbound::exists(batchPath(value))) ++value;
    if (advance) {
        defaults.setInteger("nextOutboundFileIndex", value + 1);
        defaults.synchronize();
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t OutboundBatchBuilder::batchNumber() {
    std::int32_t n = outboundIndex_.load();
    if (n != -1) return n;
    n = findOutboundIndex(true);
    outboundIndex_.store(n);
    // From here until the batch is whole, a crash leaves files and statuses of this build
    // that the next build must recognise by this number.
    outbound::setBatchInProgress(n);
    return n;
}

void OutboundBatchBuilder::endBuildRecord() {
    const std::int32_t n = outboundIndex_.load();
    if (n != -1 && outbound::batchInProgress() == n) outbound::setBatchInProgress(std::nullopt);
}

// --- Conversion -----------------------------------------------------------------------

bool OutboundBatchBuilder::convertOutboxMessages() {
    log::line("converting outbox messages");
    diagnostic("converting any outbox messages to eml format");
    std::int64_t limitKB = UserDefaults::standard().integerForKey("outboundSizeLimit");

    struct Item {
        RowId id;
        int priority;
    };
    std::vector<Item> items;
    mainQueue().sync([&] {
        Mailbox outbox = app_.fetchMailboxAtIndex(MailboxIndex::kOutbox);
        if (!outbox) return;
        for (const auto& m : outbox.messagesSortedByDateSent()) {
            if (m.status() == MessageStatus::kInBatch) {
                log::f("skipping over message with subject {}, status is {}",
                       printable(m.subjectLine()), m.status());
                continue;
            }
            items.push_back({m.rowId(), m.priority()});
        }
    });

    if (items.empty()) {
        log::line("no messages to send from outbox, process any server control messages");
        diagnostic("no messages to process");
        if (!concatenateEMLFiles() && diskFull_.load()) statusLine(kDiskFullBuildLine);
        return false;
    }

    const int n = static_cast<int>(items.size());
    statusLine(fmt::format("converting {} outbox messages", n));
    batchNumber();
    const std::int64_t byteLimit = limitKB * 1024;

    int k = 0;
    int nameCounter = -1;
    bool attachmentFailed = false;
    bool bigMailFound = false;
    std::vector<StatusChange> changes;  // saved together once every file is written
    for (int pass = 2; pass >= 0; --pass) {
        for (const auto& item : items) {
            if (item.priority != pass) continue;
            if (isCancelled()) {
                cancelConversion();
                return false;
            }
            progress(static_cast<float>(k) / static_cast<float>(n),
                     fmt::format("converting {} of {}", k + 1, n));
            ++k;

            MessageWork work;
            mainQueue().sync([&] {
                Store* s = app_.managedObjectContext();
                if (!s) return;
                auto m = s->object<Message_zintar>(item.id);
                if (!s->exists(m)) return;
                work.exists = true;
                work.id = item.id;
                work.subject = m.subjectLine();
                work.body = m.messageBody();
                work.dateReceived = m.dateReceived();
                for (const auto& a : m.addresses())
                    work.to.push_back({stripEnclosingQuotes(a.name()), a.emailAddress()});
                // A cc name is stored in quotes: the mail writes it as a quoted string,
                // once.
                for (const auto& a : m.ccAddresses())
                    work.cc.push_back({{stripEnclosingQuotes(a.name()), a.emailAddress(),
                                        hasEnclosingQuotes(a.name())},
                                       a.isBCCAddress().has_value()});
                if (auto folder = m.theAttachmentFolder()) {
                    work.folderPath = folder.filePath();
                    for (const auto& a : folder.attachments())
                        work.attachments.emplace_back(a.name(), a.type());
                }
            });
            if (!work.exists) continue;  // deleted while the batch was being built
            bool cancelled = false;
            convertOne(work, nameCounter, byteLimit, changes, attachmentFailed, cancelled);
            if (cancelled) {
                cancelConversion();
                return false;
            }
        }
    }

    // The messages say which batch carries them before any batch file holds them.
    saveStatuses(changes);
    if (diskFull_.load()) {
        // No batch can be made: what this build made is settled by the next session.
        statusLine(kDiskFullBuildLine);
        return false;
    }
    bigMailFound = !bigMailArray().empty();
    progress(1.0f, {});
    if (!concatenateEMLFiles()) {
        if (diskFull_.load()) {
            statusLine(kDiskFullBuildLine);
            return false;
        }
        // The messages of this session cannot travel: they go back to the queue whole.
        statusLine("--> can't write the outbound batch; the messages stay in the outbox");
        cleanupOutboundFiles();
        return false;
    }
    if (attachmentFailed) {
        mainQueue().async([hook = hooks_.showAttachmentWarning] {
            if (hook) hook();
        });
    }
    return bigMailFound;
}

bool OutboundBatchBuilder::convertOne(const MessageWork& work, int& nameCounter,
                                      std::int64_t byteLimit, std::vector<StatusChange>& changes,
                                      bool& attachmentFailed, bool& cancelled) {
    const std::string dir = outboundDirectory();
    auto giveUp = [&] {
        changes.push_back({work.id, MessageStatus::kNotQueued, -1, {}});
        return false;
    };

    // Every recipient must be exactly one address: the service routes by Forward-Path.
    OutgoingMail mail;
    std::string forwardPath;
    auto recipient = [&](const MailAddress& a) -> std::optional<MailAddress> {
        if (!isSingleEmailAddress(a.address)) {
            statusLine(
                fmt::format("--> message \"{}\" stays in the outbox: \"{}\" is not a valid address",
                            printable(work.subject), printable(a.address)));
            return std::nullopt;
        }
        MailAddress clean = a;
        clean.address = std::string(trimWhitespace(a.address));
        forwardPath += "<" + clean.address + ">,";
        return clean;
    };
    for (const auto& a : work.to) {
        auto r = recipient(a);
        if (!r) return giveUp();
        mail.to.push_back(*r);
    }
    for (const auto& c : work.cc) {
        auto r = recipient(c.address);
        if (!r) return giveUp();
        if (!c.bcc) mail.cc.push_back(*r);  // Bcc recipients travel in Forward-Path only
    }
    if (forwardPath.empty()) {
        // The service delivers by Forward-Path and refuses a batch with an empty one, which
        // would take the other messages of the batch down with it.
        statusLine(fmt::format("--> message \"{}\" stays in the outbox: it has no recipients",
                               printable(work.subject)));
        return giveUp();
    }
    forwardPath.pop_back();
    mail.from = {app_.accountName().value_or(""),
                 app_.accountEmail().value_or("") + "@" + app_.theDomain()};
    mail.headers.emplace_back("Forward-Path", forwardPath);
    mail.headers.emplace_back("Mime-Version", "1.0");
    mail.subject = work.subject;
    mail.date = work.dateReceived ? *work.dateReceived : Date::now();
    mail.body = work.body;
    std::vector<std::string> toAddresses;
    for (const auto& a : mail.to) toAddresses.push_back(a.address);
    if (isStoredTweet(toAddresses, work.cc.size(), work.subject, work.body, app_.theDomain())) {
        // The account's token and secret go into this mail file only; without them the
        // robot could not post, so the tweet waits in the outbox. Signed out, a token that
        // the keyring may still hold is never used.
        std::optional<std::string> filled;
        if (UserDefaults::standard().boolForKey(kTwitterConnectKey)) {
            if (auto tokens = loadTwitterTokens()) filled = fillTweetBody(work.body, *tokens);
        }
        if (!filled) {
            log::line("tweet stays in the outbox: no usable Twitter sign-in");
            statusLine(
                "--> a tweet stays in the outbox: sign in to Twitter in the Social Media "
                "settings");
            return giveUp();
        }
        mail.body = std::move(*filled);
    }
    if (isCancelled()) return (cancelled = true), false;

    for (const auto& [name, type] : work.attachments) {
        if (isCancelled()) return (cancelled = true), false;
        std::string path = work.folderPath + "/" + name;
        std::string why;
        if (!isSingleComponent(name))
            why = "the name is not a single file name";
        else if (!outbound::isRegularFile(path) || ::access(path.c_str(), R_OK) != 0)
            why = "no readable file " + name;
        if (!why.empty()) {
            log::f("failed to add attachment, error is {}", why);
            attachmentFailed = true;
            return giveUp();
        }
        mail.attachments.push_back({path, name, type});
    }

    std::string fileName;
    do {
        fileName = fmt::format("temp{}.eml", nameCounter++);
    } while (outbound::exists(dir + "/" + fileName));
    const std::string filePath = dir + "/" + fileName;
    std::string tmp = outbound::temporaryPath(dir);
    std::string error;
    // Not flushed: until the finished batch is, a stop of the machine only means that the
    // message is converted again.
    if (!writeMailFile(mail, tmp, &error, false) ||
        !outbound::publish(tmp, filePath, &error, false)) {
        outbound::removeFile(tmp);
        log::f("save eml failed, error is {}", error);
        noteWriteFailure(error);
        if (error.rfind("cannot open attachment", 0) == 0) attachmentFailed = true;
        return giveUp();
    }
    {
        std::lock_guard lk(mutex_);
        tempFiles_.push_back(filePath);
    }
    const std::int32_t N = batchNumber();
    auto size = outbound::regularFileSize(filePath).value_or(0);
    if (static_cast<std::int64_t>(size) <= byteLimit) {
        changes.push_back({work.id, MessageStatus::kInBatch, N, filePath});
        return true;
    }
    int number = messageFileNumber(fileName);
    std::string bigPath;
    do {
        bigPath = fmt::format("{}/temp{}.xeml", dir, number++);
    } while (outbound::exists(bigPath));
    std::string heldAt = bigPath;
    if (::rename(filePath.c_str(), bigPath.c_str()) != 0) {
        log::f("couldn't move the file {} to {}?", filePath, bigPath);
        heldAt = filePath;
    }
    {
        std::lock_guard lk(mutex_);
        bigMail_.push_back({work.subject, size, bigPath, work.id});
    }
    changes.push_back({work.id, MessageStatus::kTooLarge, N, heldAt});
    return true;
}

void OutboundBatchBuilder::cancelConversion() {
    cleanupOutboundFiles();
    mainQueue().sync([&] {
        if (Store* s = app_.managedObjectContext()) s->rollback();
    });
}

// --- Assembling the batch ----------------------------------------------------------

bool OutboundBatchBuilder::concatenateEMLFiles() {
    const std::string dir = outboundDirectory();
    std::vector<std::string> messages, others;
    for (const auto& name : outbound::regularFiles(dir)) {
        if (name.find(".eml") == std::string::npos || outbound::isTemporaryName(name)) continue;
        if (!isEntryName(name)) {
            log::f("left {} out of the batch: its name cannot be framed", printable(name));
            continue;
        }
        (outbound::isMessageFileName(name) ? messages : others).push_back(name);
    }
    if (messages.empty() && others.empty()) return true;
    // The converted messages in the order they were made, then the control messages.
    std::sort(messages.begin(), messages.end(), [](const std::string& a, const std::string& b) {
        return messageFileNumber(a) < messageFileNumber(b);
    });
    messages.insert(messages.end(), others.begin(), others.end());

    batchNumber();  // recorded before "outbound.Mail" exists
    BatchAppender batch(dir);
    std::string error;
    bool ok = batch.open(error);
    for (std::size_t i = 0; ok && i < messages.size(); ++i)
        ok = batch.appendFile(dir + "/" + messages[i], messages[i], error);
    // A control message lives nowhere else once its file is removed below.
    if (ok) ok = batch.commit(error, !others.empty());
    if (!ok) {
        batch.abandon();
        log::f("couldn't write {}: {}", kOutboundMailFileName, error);
        noteWriteFailure(error);
        return false;
    }
    for (const auto& name : messages) {
        std::string why;
        if (!outbound::removeFile(dir + "/" + name, &why))
            log::f("failed to remove file {}, error {}", name, why);
    }
    return true;
}

bool OutboundBatchBuilder::concatenateBigMailFiles() {
    const std::string dir = outboundDirectory();
    const std::int32_t N = batchNumber();
    std::vector<BigMailEntry> entries = bigMailArray();
    Store* s = app_.managedObjectContext();

    std::vector<BigMailEntry> sending;
    for (const auto& e : entries) {
        auto m = s ? s->object<Message_zintar>(e.ID) : Message_zintar();
        if (!s || !s->exists(m)) {
            // Deleted while the user decided: nothing to send, nothing to keep.
            outbound::removeFile(e.Path);
            continue;
        }
        sending.push_back(e);
    }
    if (sending.empty()) return true;

    BatchAppender batch(dir);
    std::string error;
    bool ok = batch.open(error);
    for (std::size_t i = 0; ok && i < sending.size(); ++i)
        ok = batch.appendFile(sending[i].Path, lastComponent(sending[i].Path), error);
    if (ok) ok = batch.commit(error, false);
    if (!ok) {
        batch.abandon();
        log::f("couldn't add the big mail to {}: {}", kOutboundMailFileName, error);
        statusLine("--> can't add the big mail to the outbound batch; it stays in the outbox");
        for (const auto& e : sending) {
            outbound::removeFile(e.Path);
            auto m = s->object<Message_zintar>(e.ID);
            m.setStatus(MessageStatus::kNotQueued);
            m.setFileNum(-1);
        }
        save("moc failed to save");
        return false;
    }
    for (const auto& e : sending) {
        auto m = s->object<Message_zintar>(e.ID);
        m.setStatus(MessageStatus::kInBatch);
        m.setFileNum(N);
    }
    save("moc failed to save");
    for (const auto& e : sending) {
        std::string why;
        if (!outbound::removeFile(e.Path, &why)) log::f("failed to remove file at {}", e.Path);
    }
    return true;
}

void OutboundBatchBuilder::removeBigFiles() {
    const std::string dir = outboundDirectory();
    for (const auto& name : outbound::regularFiles(dir)) {
        if (name.find(".xeml") != std::string::npos) outbound::removeFile(dir + "/" + name);
    }
    Store* s = app_.managedObjectContext();
    if (!s) return;
    for (const auto& e : bigMailArray()) {
        auto m = s->object<Message_zintar>(e.ID);
        if (!s->exists(m)) continue;
        m.setStatus(MessageStatus::kNotQueued);
        m.setFileNum(-1);
    }
    save("moc failed to save?");
}

// --- Poll requests and compression -------------------------------------------------

// Whether the batch already carries a poll block.
static bool holdsPollBlock(const std::string& outboundMailPath) {
    if (!outbound::isRegularFile(outboundMailPath)) return false;
    BatchReader reader(outboundMailPath);
    if (!reader.ok()) return false;
    std::vector<std::string> fields;
    while (reader.nextHeader(fields)) {
        std::uint64_t size = 0;
        if (fields.size() == 6 && fields[2] == "fetch") return true;
        if (fields.size() != 2 || !parseSize(fields[1], size) || !reader.skip(size)) return false;
    }
    return false;
}

bool OutboundBatchBuilder::addFetchedAccounts(const std::string& outboundMailPath) {
    auto& defaults = UserDefaults::standard();
    if (!defaults.boolForKey("remoteFetchEnabled")) return true;
    const bool debugMode = defaults.boolForKey("remoteFetchDebugMode");
    const bool asyncMode = defaults.boolForKey("remoteFetchAsyncMode");

    const std::string address = app_.accountEmail().value_or("") + "@" + app_.theDomain();
    struct Remote {
        std::string server, user;
        std::int64_t port = 0, type = 0;
        bool ssl = false;
        PasswordSource password;
    };
    std::vector<Remote> remotes;
    mainQueue().sync([&] {
        Mail account = app_.mailAccount();
        if (!account) return;
        for (const auto& r : account.fetchServerAccounts()) {
            if (!r.isEnabled()) continue;
            remotes.push_back({r.serverName(), r.accountName(), r.port(), r.type(), r.usingSSL(),
                               r.passwordSource()});
        }
    });
    std::string text;
    for (const Remote& r : remotes) {
        // The keyring is asked here, off the main thread, once per account.
        const SecretRead password = r.password.read();
        const std::string who = printable(r.user) + " on " + printable(r.server);
        if (password.unavailable()) {
            // With an empty password the service would only log on in vain.
            statusLine("--> remote account " + who +
                       " is left out of the collection requests: its password could not be "
                       "read from the desktop's keyring (locked or not running)");
            continue;
        }
        if (r.server.empty() || !fitsPollLine(r.server, false) || !fitsPollLine(r.user, true) ||
            !fitsPollLine(password.value, true) || r.port < 0 || r.port > 65535) {
            statusLine("--> remote account " + who +
                       " is left out of the collection requests: its server, user name or "
                       "password holds a quote, a backslash or a line break");
            continue;
        }
        const char* protocol = (r.type == 1 || r.type == 3 || r.type == 4) ? "IMAP" : "POP3";
        text += fmt::format("poll {} protocol {} port {} username \"{}\" password \"{}\" to {}",
                            r.server, protocol, r.port, r.user, password.value, address);
        if (r.ssl) text += " ssl";
        text += "\n";
    }
    if (text.empty()) return true;
    if (holdsPollBlock(outboundMailPath)) {
        // Left by a session whose compression failed: its requests still travel, and the
        // service takes one poll block per batch.
        log::line("the outbound batch already holds collection requests");
        return true;
    }

    // The header is blank-separated: an address with a blank or control character in it
    // would make the whole batch unreadable for the service.
    for (unsigned char c : address) {
        if (c <= 0x20 || c == 0x7f) {
            statusLine(
                "--> the collection requests were left out: the account name is not a "
                "mail address");
            return true;
        }
    }
    std::int64_t fetchNumber =
        std::clamp<std::int64_t>(defaults.integerForKey("fetchNumber"), 0, 255);
    std::string header = fmt::format("{} {} fetch {} {} {}\n", address, text.size(),
                                     asyncMode ? 1 : 0, debugMode ? 1 : 0, fetchNumber);

    batchNumber();  // recorded before "outbound.Mail" exists
    BatchAppender batch(outboundMailPath.substr(0, outboundMailPath.rfind('/')));
    std::string error;
    bool ok = batch.open(error);
    const bool created = ok && !batch.existed();
    if (ok) ok = batch.appendBytes(header, error) && batch.appendBytes(text, error);
    if (ok) ok = batch.commit(error, false);
    if (!ok) {
        batch.abandon();
        log::f("couldn't add the collection requests to {}: {}", kOutboundMailFileName, error);
        noteWriteFailure(error);
        return false;
    }
    if (created) setSkipACKCheck(true);  // the batch carries poll requests only
    defaults.setBool("ServerCommandPending", true);
    return true;
}

bool OutboundBatchBuilder::compressFile(const std::string& from, const std::string& to) {
    std::string dir = to.substr(0, to.rfind('/'));
    std::string tmp = outbound::temporaryPath(dir);
    std::string error;
    if (!bzip2CompressFile(from, tmp, &error) || !outbound::publish(tmp, to, &error)) {
        outbound::removeFile(tmp);
        log::f("compression failed: {}", error);
        noteWriteFailure(error);
        return false;
    }
    return true;
}

void OutboundBatchBuilder::processMail() {
    diagnostic("processing eml files into compressed file");
    if (isCancelled()) return;
    // Nothing more is written to a full disk, and the session does not go on the air.
    auto endForFullDisk = [&] {
        if (!diskFull_.load()) return false;
        if (hooks_.endWithoutConnecting) hooks_.endWithoutConnecting();
        return true;
    };
    if (endForFullDisk()) return;
    const std::string dir = outboundDirectory();
    const std::string mailPath = dir + "/" + kOutboundMailFileName;

    bool waitingBatch = false;
    for (const auto& name : outbound::regularFiles(dir)) {
        if (name.find(".bz2") != std::string::npos && !outbound::isTemporaryName(name))
            waitingBatch = true;
    }
    if (waitingBatch) {
        log::line("bzfile(s) exists, don't create/append new fetch mail requests");
        setSkipACKCheck(true);
    } else if (!addFetchedAccounts(mailPath) && diskFull_.load()) {
        statusLine(kDiskFullBuildLine);
        endForFullDisk();
        return;
    }

    if (outbound::exists(mailPath)) {
        const std::int32_t N = batchNumber();
        if (!compressFile(mailPath, batchPath(N))) {
            statusLine("can't compress the outbound file! Aborting");
            if (diskFull_.load()) statusLine(kDiskFullBuildLine);
            endForFullDisk();
            return;
        }
        std::string why;
        if (!outbound::removeFile(mailPath, &why)) {
            // The next build finds it beside its whole batch and drops it.
            log::f("failed to remove file {}, error {}", kOutboundMailFileName, why);
        } else {
            endBuildRecord();
        }
        diagnostic("compressed file created");
    } else {
        endBuildRecord();
    }
    if (!isCancelled() && hooks_.startConnectionProcess) hooks_.startConnectionProcess();
}

// --- Clean-up, acknowledgement and reset --------------------------------------------

void OutboundBatchBuilder::restoreControlMessages(const std::string& outboundMailPath) {
    restoreControlMessagesFromFile(outboundDirectory(), outboundMailPath);
}

void restoreControlMessagesFromBatch(const std::string& dir, const std::string& batchFile) {
    std::string plain = outbound::temporaryPath(dir);
    std::string error;
    if (bzip2DecompressFile(batchFile, plain, kMaxPlainBatch, &error))
        restoreControlMessagesFromFile(dir, plain);
    else
        log::f("couldn't open batch {} again: {}", lastComponent(batchFile), error);
    outbound::removeFile(plain);
}

void restoreControlMessagesFromFile(const std::string& dir, const std::string& outboundMailPath) {
    BatchReader reader(outboundMailPath);
    if (!reader.ok()) return;
    std::vector<std::string> fields;
    std::set<std::string> restored;
    while (reader.nextHeader(fields)) {
        std::uint64_t size = 0;
        if (fields.size() == 6 && fields[2] == "fetch") {
            if (!parseSize(fields[1], size) || !reader.skip(size)) return;
            continue;
        }
        if (fields.size() != 2 || !parseSize(fields[1], size)) return;  // damaged: stop here
        const std::string& name = fields[0];
        bool control = isEntryName(name) && name.find(".eml") != std::string::npos &&
                       !outbound::isMessageFileName(name) && !outbound::isTemporaryName(name);
        // A request of the same kind written since the append is newer and wins; within the
        // batch a later entry is the newer one.
        if (!control || (outbound::exists(dir + "/" + name) && !restored.count(name))) {
            if (!reader.skip(size)) return;
            continue;
        }
        std::string tmp = outbound::temporaryPath(dir);
        std::string error;
        if (!reader.copyTo(size, tmp) || !outbound::publish(tmp, dir + "/" + name, &error)) {
            outbound::removeFile(tmp);
            log::f("couldn't put the control message {} back: {}", name, error);
            return;
        }
        restored.insert(name);
    }
}

void OutboundBatchBuilder::requeueBatchMessages(const Mailbox& outbox, std::int64_t N) {
    bool changed = false;
    for (const auto& m : outbox.messagesWithStatus(MessageStatus::kInBatch)) {
        std::int64_t num = m.fileNum();
        // Batches that still wait keep their messages; messages of batch N, and of batches
        // whose file is gone, are queued again, as nothing will carry them any more.
        if (num != N && num >= 0 && outbound::exists(batchPath(num))) continue;
        m.setStatus(MessageStatus::kNotQueued);
        m.setFileNum(-1);
        changed = true;
    }
    if (changed) save("moc failed to save?");
}

void OutboundBatchBuilder::cleanupOutboundFiles() {
    const std::string dir = outboundDirectory();
    const std::string mailPath = dir + "/" + kOutboundMailFileName;
    if (outbound::isRegularFile(mailPath)) restoreControlMessages(mailPath);
    const std::int32_t N = outboundIndex_.load();
    if (N != -1 && outbound::isRegularFile(batchPath(N))) {
        // Already compressed: the control messages are inside this session's batch.
        restoreControlMessagesFromBatch(dir, batchPath(N));
    }

    std::vector<std::string> files;
    std::vector<BigMailEntry> entries;
    {
        std::lock_guard lk(mutex_);
        files = tempFiles_;
        entries = bigMail_;
    }
    for (const auto& e : entries) files.push_back(e.Path);
    files.push_back(mailPath);
    if (N != -1) files.push_back(batchPath(N));
    for (const auto& f : files) {
        std::string why;
        if (!outbound::removeFile(f, &why)) log::f("failed to remove file {}, error {}", f, why);
    }

    mainQueue().sync([&] {
        Store* s = app_.managedObjectContext();
        if (!s) return;
        for (const auto& e : entries) {
            auto m = s->object<Message_zintar>(e.ID);
            if (!s->exists(m)) continue;
            m.setStatus(MessageStatus::kNotQueued);
            m.setFileNum(-1);
        }
        if (!entries.empty()) save("moc failed to save?");
        Mailbox outbox = app_.fetchMailboxAtIndex(MailboxIndex::kOutbox);
        if (!outbox) return;
        requeueBatchMessages(outbox, N);
    });
    endBuildRecord();
}

void OutboundBatchBuilder::moveMessagesToSentFolder(std::int32_t N) {
    log::f("target messages have id {}", N);
    Mailbox outbox = app_.fetchMailboxAtIndex(MailboxIndex::kOutbox);
    Mailbox sent = app_.fetchMailboxAtIndex(MailboxIndex::kSentMail);
    if (!outbox || !sent) {
        log::line("can't fetch mailboxes?");
        return;
    }
    // The whole acknowledgement is saved at once.
    for (const auto& m : outbox.messages()) {
        int status = m.status();
        if (status == MessageStatus::kInBatch) {
            std::int64_t num = m.fileNum();
            if (num < 0 || num > N) continue;
            // An earlier batch whose file still waits has not been acknowledged yet.
            if (num != N && outbound::exists(batchPath(num))) continue;
            m.setStatus(MessageStatus::kSent);
            m.setMailbox(sent);
        } else if (status == MessageStatus::kTooLarge) {
            m.setStatus(MessageStatus::kNotQueued);
            m.setFileNum(-1);
            log::f("reset bigmail to notSet, id {}", m.rowId());
        }
    }
    // The acknowledgement is settled in the store; until then its record stays.
    if (save("moc failed to save?")) outbound::forgetAcknowledgedBatch(N);
    log::line("done with moving messages to sent mail folder");
}

void OutboundBatchBuilder::recoverInterruptedWork(AppDelegate_Shared& app) {
    const std::string dir = app.applicationSupportDirectory() + "/outbound";
    auto batchFile = [&](std::int64_t n) { return fmt::format("{}/outbound{}.bz2", dir, n); };

    // Acknowledged batches whose messages were not saved as sent.
    for (std::int64_t n : outbound::acknowledgedBatches()) {
        bool saved = false;
        mainQueue().sync([&] {
            Mailbox outbox = app.fetchMailboxAtIndex(MailboxIndex::kOutbox);
            Mailbox sent = app.fetchMailboxAtIndex(MailboxIndex::kSentMail);
            if (!outbox || !sent) return;
            for (const auto& m : outbox.messagesWithStatus(MessageStatus::kInBatch)) {
                if (m.fileNum() != n) continue;
                m.setStatus(MessageStatus::kSent);
                m.setMailbox(sent);
            }
            saved = app.mocSave();
        });
        if (!saved) {
            log::f("batch {} stays to be settled: its messages cannot be moved", n);
            continue;
        }
        outbound::removeFile(batchFile(n));
        outbound::forgetAcknowledgedBatch(n);
        log::f("acknowledged batch {} settled", n);
    }

    // A build that stopped: its whole batch stands and what led to it goes; short of a
    // whole batch, everything it made goes, its control messages back to their files, and
    // its messages are converted again.
    const std::string mailPath = dir + "/" + kOutboundMailFileName;
    std::optional<std::int64_t> building = outbound::batchInProgress();
    if (outbound::isRegularFile(mailPath)) {
        if (!building || !outbound::exists(batchFile(*building)))
            restoreControlMessagesFromFile(dir, mailPath);
        std::string why;
        if (!outbound::removeFile(mailPath, &why))
            log::f("failed to remove file {}, error {}", kOutboundMailFileName, why);
        else
            log::line("the outbound file of an interrupted build was taken apart");
    }
    for (const auto& name : outbound::regularFiles(dir)) {
        if (outbound::isMessageFileName(name)) outbound::removeFile(dir + "/" + name);
    }
    // Kept while "outbound.Mail" stays, so that its contents are never read as new.
    if (building && !outbound::exists(mailPath)) outbound::setBatchInProgress(std::nullopt);

    // Messages marked as travelling in a batch that is gone travel in none.
    mainQueue().sync([&] {
        Mailbox outbox = app.fetchMailboxAtIndex(MailboxIndex::kOutbox);
        if (!outbox) return;
        bool changed = false;
        for (const auto& m : outbox.messagesWithStatus(MessageStatus::kInBatch)) {
            std::int64_t n = m.fileNum();
            if (n >= 0 && outbound::exists(batchFile(n))) continue;
            m.setStatus(MessageStatus::kNotQueued);
            m.setFileNum(-1);
            changed = true;
        }
        if (changed && !app.mocSave()) log::line("moc failed to save?");
    });
}

void OutboundBatchBuilder::resetOutboundQueue(const std::string& batchFileName) {
    std::string name = lastComponent(batchFileName);
    std::int64_t N = -1;
    if (name.size() > 12 && name.rfind("outbound", 0) == 0 &&
        name.compare(name.size() - 4, 4, ".bz2") == 0) {
        std::string digits = name.substr(8, name.size() - 12);
        std::uint64_t v = 0;
        if (digits.size() <= 10 &&
            std::all_of(digits.begin(), digits.end(),
                        [](char c) { return c >= '0' && c <= '9'; }) &&
            parseSize(digits, v) && v < INT32_MAX)
            N = static_cast<std::int64_t>(v);
    }
    if (N < 0) {
        log::f("invalid range for path {}", printable(batchFileName));
        return;
    }
    Mailbox outbox = app_.fetchMailboxAtIndex(MailboxIndex::kOutbox);
    if (!outbox) return;
    requeueBatchMessages(outbox, N);
}

void OutboundBatchBuilder::showAttachmentWarning() {
    if (hooks_.showAttachmentWarning) hooks_.showAttachmentWarning();
}

}  // namespace zintar
