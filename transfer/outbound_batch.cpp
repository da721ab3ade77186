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
// A request to the service is a few hundred bytes; an entry of that name claiming more is
// no request of ours.
constexpr std::uint64_t kMaxRequestBytes = 1u << 20;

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

// What one step of reading a batch met.
enum class Step {
    Ok,
    End,         // the batch ends here
    Truncated,   // the batch ends inside an entry
    Damaged,     // its bytes are no batch: nothing more can be read
    Unreadable,  // the file cannot be read now (errno in error())
    NotWritten,  // a file could not be written (errno in error())
};

// Reads a batch in our own format (written above) entry by entry, from "outbound.Mail" or,
// decompressing as it goes, from a compressed batch, which is never written out whole.
class BatchReader {
  public:
    BatchReader(const std::string& path, bool compressed) {
        if (compressed) {
            bz_ = std::make_unique<Bzip2FileReader>(path);
            if (!bz_->isOpen()) {
                error_ = bz_->readError();
                bz_.reset();
            }
        } else {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd_ < 0) error_ = errno;
        }
    }
    ~BatchReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    bool ok() const { return fd_ >= 0 || bz_ != nullptr; }
    // errno of a failed open or of the last Unreadable or NotWritten step.
    int error() const { return error_; }

    // The next header line split at blanks.
    Step nextHeader(std::vector<std::string>& fields) {
        std::string line;
        for (;;) {
            Step s = fill();
            if (s == Step::End) return line.empty() ? Step::End : Step::Truncated;
            if (s != Step::Ok) return s;
            const char* begin = buf_.data() + pos_;
            const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', len_ - pos_));
            const std::size_t take = nl ? static_cast<std::size_t>(nl - begin) : len_ - pos_;
            if (line.size() + take > kMaxEntryLine) return Step::Damaged;
            line.append(begin, take);
            pos_ += take;
            if (nl) {
                ++pos_;
                break;
            }
        }
        fields.clear();
        std::size_t start = 0;
        for (;;) {
            std::size_t sp = line.find(' ', start);
            fields.push_back(line.substr(start, sp == std::string::npos ? sp : sp - start));
            if (sp == std::string::npos) break;
            start = sp + 1;
        }
        return Step::Ok;
    }

    // Reads past `n` bytes.
    Step skip(std::uint64_t n) {
        while (n > 0) {
            Step s = fill();
            if (s != Step::Ok) return s == Step::End ? Step::Truncated : s;
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
            pos_ += take;
            n -= take;
        }
        return Step::Ok;
    }

    // Copies the next `n` bytes to the new file `path` (flushed to the disk); the file is
    // removed again when they cannot all be copied.
    Step copyTo(std::uint64_t n, const std::string& path) {
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0) {
            error_ = errno;
            return Step::NotWritten;
        }
        Step result = Step::Ok;
        while (result == Step::Ok && n > 0) {
            Step s = fill();
            if (s != Step::Ok) {
                result = s == Step::End ? Step::Truncated : s;
                break;
            }
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
            if (!writeAll(out, buf_.data() + pos_, take)) {
                error_ = errno;
                result = Step::NotWritten;
                break;
            }
            pos_ += take;
            n -= take;
        }
        if (result == Step::Ok && ::fsync(out) != 0) {
            error_ = errno;
            result = Step::NotWritten;
        }
        if (::close(out) != 0 && result == Step::Ok) {
            error_ = errno;
            result = Step::NotWritten;
        }
        if (result != Step::Ok) ::unlink(path.c_str());
        return result;
    }

  private:
    // Makes bytes available: Ok when there are some, End at the end of the batch. A fault
    // stays: nothing after it is read.
    Step fill() {
        if (pos_ < len_) return Step::Ok;
        if (fault_ != Step::Ok) return fault_;
        long got = 0;
        if (bz_) {
            got = bz_->read(buf_.data(), buf_.size());
            if (got < 0) {
                error_ = bz_->readError();
                fault_ = error_ != 0 ? Step::Unreadable : Step::Damaged;
            }
        } else {
            do {
                got = ::read(fd_, buf_.data(), buf_.size());
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                error_ = errno;
                fault_ = Step::Unreadable;
            }
        }
        if (got == 0) fault_ = Step::End;
        if (got <= 0) return fault_;
        pos_ = 0;
        len_ = static_cast<std::size_t>(got);
        return Step::Ok;
    }

    int fd_ = -1;
    std::unique_ptr<Bzip2FileReader> bz_;
    std::vector<char> buf_ = std::vector<char>(kCopyChunk);
    std::size_t pos_ = 0, len_ = 0;
    Step fault_ = Step::Ok;
    int error_ = 0;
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
    BatchReader reader(outboundMailPath, false);
    if (!reader.ok()) return false;
    std::vector<std::string> fields;
    while (reader.nextHeader(fields) == Step::Ok) {
        std::uint64_t size = 0;
        if (fields.size() == 6 && fields[2] == "fetch") return true;
        if (fields.size() != 2 || !parseSize(fields[1], size) || reader.skip(size) != Step::Ok)
            return false;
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

namespace {

bool isControlEntry(const std::string& name) {
    return isEntryName(name) && name.find(".eml") != std::string::npos &&
           !outbound::isMessageFileName(name) && !outbound::isTemporaryName(name);
}

bool isDiskFull(int error) {
    return error == ENOSPC || error == EDQUOT;
}

std::string reasonText(int error) {
    return isDiskFull(error) ? "the disk is full" : std::strerror(error);
}

// Puts the requests of the batch at `path` back into `dir`. Each is first copied to a
// temporary file; only when every one could be read and written are they linked into
// place, so a put-back that fails half way leaves nothing that would go now and again
// after the next try. A request of the same kind that is in the folder now was written
// since, is newer and stays (a link never replaces); within the batch a later entry is the
// newer one. Ok: all are back. Truncated and Damaged: those before the damage are back.
// Unreadable and NotWritten: none is back, `error` says why.
Step putBackRequests(const std::string& dir, const std::string& path, bool compressed, int& error) {
    BatchReader reader(path, compressed);
    if (!reader.ok()) {
        error = reader.error();
        return Step::Unreadable;
    }
    std::vector<std::pair<std::string, std::string>> staged;  // name, temporary file
    auto discardStaged = [&] {
        for (const auto& [name, tmp] : staged) outbound::removeFile(tmp);
    };
    Step outcome = Step::Ok;
    std::vector<std::string> fields;
    for (;;) {
        Step s = reader.nextHeader(fields);
        if (s == Step::End) break;
        std::uint64_t size = 0;
        if (s == Step::Ok) {
            const bool poll = fields.size() == 6 && fields[2] == "fetch";
            if ((!poll && fields.size() != 2) || !parseSize(fields[1], size) ||
                (!poll && isControlEntry(fields[0]) && size > kMaxRequestBytes)) {
                s = Step::Damaged;
            } else if (poll || !isControlEntry(fields[0])) {
                s = reader.skip(size);
            } else {
                std::string tmp = outbound::temporaryPath(dir);
                s = reader.copyTo(size, tmp);
                auto same = std::find_if(staged.begin(), staged.end(),
                                         [&](const auto& e) { return e.first == fields[0]; });
                if (s == Step::Ok && same != staged.end()) {
                    outbound::removeFile(same->second);
                    same->second = tmp;
                } else if (s == Step::Ok) {
                    staged.emplace_back(fields[0], tmp);
                }
            }
        }
        if (s != Step::Ok) {
            outcome = s;
            break;
        }
    }
    if (outcome == Step::Unreadable || outcome == Step::NotWritten) {
        error = reader.error();
        discardStaged();
        return outcome;
    }
    std::vector<std::pair<std::string, ino_t>> placed;
    for (const auto& [name, tmp] : staged) {
        const std::string to = dir + "/" + name;
        struct stat st {};
        if (::lstat(tmp.c_str(), &st) == 0 && ::link(tmp.c_str(), to.c_str()) == 0) {
            placed.emplace_back(to, st.st_ino);
            continue;
        }
        if (errno == EEXIST) continue;
        error = errno;
        // All or nothing: what this put-back placed goes again (only the very files it
        // placed, never a request written since under the same name).
        for (const auto& [p, ino] : placed) {
            struct stat now {};
            if (::lstat(p.c_str(), &now) == 0 && now.st_ino == ino) ::unlink(p.c_str());
        }
        discardStaged();
        return Step::NotWritten;
    }
    discardStaged();  // the temporary names only: the placed requests keep theirs
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return outcome;
}

}  // namespace

PutBackResult putBackRequestsAndRemove(const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string name = lastComponent(path);
    const bool held = outbound::isHeldRequestsName(name);
    const bool compressed = held ? !outbound::isPlainHeldName(name) : name != kOutboundMailFileName;
    PutBackResult result;
    result.what = held ? "a batch kept from an earlier session" : name;
    result.compressed = compressed;
    std::string source = path;
    if (!held) {
        // Set aside first: under its own name the file would be built on or sent, with
        // its messages queued again.
        auto moved = outbound::holdForPutBack(path, compressed, &result.error);
        if (!moved && result.error == ENOENT) {
            result.error = 0;  // already taken (a refused upload and a reset meet)
            return result;
        }
        if (!moved) {
            result.outcome = PutBackOutcome::KeptInPlace;
            log::f("{} cannot be set aside to put its requests back: {}", name,
                   std::strerror(result.error));
            return result;
        }
        source = *moved;
    }
    Step s = putBackRequests(dir, source, compressed, result.error);
    if (s == Step::Unreadable || s == Step::NotWritten) {
        result.outcome = PutBackOutcome::Held;
        log::f("the requests in {} cannot be put back now ({}); kept as {}", name,
               std::strerror(result.error), lastComponent(source));
        return result;
    }
    std::string why;
    if (!outbound::removeFile(source, &why))
        log::f("failed to remove file {}, error {}", lastComponent(source), why);
    if (s == Step::Truncated && !compressed) {
        // The tail of an append that was cut off: the files it was copying from were not
        // removed yet, so nothing is missing.
        log::f("{} ends inside an entry; the entries before it are back", name);
        s = Step::Ok;
    }
    if (s != Step::Ok) {
        result.outcome = PutBackOutcome::Damaged;
        log::f("{} is damaged: the requests after the damage could not be read", name);
    } else {
        result.outcome = PutBackOutcome::Done;
    }
    return result;
}

std::optional<std::string> putBackStatusLine(const PutBackResult& r) {
    switch (r.outcome) {
        case PutBackOutcome::Done:
            return std::nullopt;
        case PutBackOutcome::Held:
            return fmt::format(
                "--> the requests to the service in {} could not be put back ({}); they are "
                "kept and tried again at the next session",
                r.what, reasonText(r.error));
        case PutBackOutcome::Damaged:
            return fmt::format(
                "--> part of {} could not be read: requests to the service in it (size limit, "
                "SMS notices, big-mail requests) may be lost; please make them again",
                r.what);
        case PutBackOutcome::KeptInPlace:
            if (r.compressed)
                return fmt::format(
                    "--> {} could not be set aside ({}); it stays with its messages and is "
                    "sent as it is",
                    r.what, reasonText(r.error));
            return fmt::format("--> {} could not be set aside ({}); no mail is sent until it can",
                               r.what, reasonText(r.error));
    }
    return std::nullopt;
}

void OutboundBatchBuilder::requeueMessagesOfGoneBatches(const Mailbox& outbox) {
    bool changed = false;
    for (const auto& m : outbox.messagesWithStatus(MessageStatus::kInBatch)) {
        std::int64_t num = m.fileNum();
        // A batch that is still there carries its messages (one that waits for its upload,
        // or one that could not be set aside); the others carry nothing any more.
        if (num >= 0 && outbound::exists(batchPath(num))) continue;
        m.setStatus(MessageStatus::kNotQueued);
        m.setFileNum(-1);
        changed = true;
    }
    if (changed) save("moc failed to save?");
}

void OutboundBatchBuilder::cleanupOutboundFiles() {
    const std::string dir = outboundDirectory();
    const std::string mailPath = dir + "/" + kOutboundMailFileName;
    const std::int32_t N = outboundIndex_.load();
    // The requests inside this session's batch (framed, or already compressed) go back to
    // the folder, to leave with the next batch, before the batch goes.
    std::vector<std::string> files;
    for (const auto& path : {mailPath, N != -1 ? batchPath(N) : std::string()}) {
        if (outbound::isRegularFile(path)) {
            if (auto line = putBackStatusLine(putBackRequestsAndRemove(path))) statusLine(*line);
        } else if (!path.empty()) {
            files.push_back(path);  // a link or the like in its place holds no request
        }
    }

    std::vector<BigMailEntry> entries;
    {
        std::lock_guard lk(mutex_);
        files.insert(files.end(), tempFiles_.begin(), tempFiles_.end());
        entries = bigMail_;
    }
    for (const auto& e : entries) files.push_back(e.Path);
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
        requeueMessagesOfGoneBatches(outbox);
    });
    // While "outbound.Mail" stays, the next recovery must know it for what it is.
    if (!outbound::exists(mailPath)) endBuildRecord();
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

bool OutboundBatchBuilder::recoverInterruptedWork(
    AppDelegate_Shared& app, const std::function<void(const std::string&)>& report) {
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
    // its messages are converted again. Batches whose requests could not be put back
    // earlier are tried again. The newest requests go back first: a request already back
    // is newer than any of the same kind still to come.
    const std::string mailPath = dir + "/" + kOutboundMailFileName;
    std::optional<std::int64_t> building = outbound::batchInProgress();
    std::vector<std::string> toPutBack;
    if (outbound::isRegularFile(mailPath)) {
        std::string why;
        if (!building || !outbound::exists(batchFile(*building))) {
            toPutBack.push_back(mailPath);
        } else if (!outbound::removeFile(mailPath, &why)) {
            log::f("failed to remove file {}, error {}", kOutboundMailFileName, why);
            if (report)
                report(fmt::format("--> {} could not be removed ({}); no mail is sent until it can",
                                   kOutboundMailFileName, why));
        } else {
            log::line("the outbound file of an interrupted build was taken apart");
        }
    }
    for (const auto& name : outbound::regularFiles(dir)) {
        if (outbound::isHeldRequestsName(name)) toPutBack.push_back(dir + "/" + name);
    }
    auto modified = [](const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::pair<time_t, long>{0, 0};
        return std::pair<time_t, long>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    };
    std::stable_sort(
        toPutBack.begin(), toPutBack.end(),
        [&](const std::string& a, const std::string& b) { return modified(a) > modified(b); });
    for (const auto& path : toPutBack) {
        PutBackResult r = putBackRequestsAndRemove(path);
        if (r.outcome == PutBackOutcome::Done && path == mailPath)
            log::line("the outbound file of an interrupted build was taken apart");
        if (auto line = putBackStatusLine(r); line && report) report(*line);
    }
    for (const auto& name : outbound::regularFiles(dir)) {
        if (outbound::isMessageFileName(name)) outbound::removeFile(dir + "/" + name);
    }
    // While "outbound.Mail" stays, its contents must never be read as new: the record
    // stays with it, and no batch is built on it.
    const bool settled = !outbound::exists(mailPath);
    if (building && settled) outbound::setBatchInProgress(std::nullopt);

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
    return settled;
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
    requeueMessagesOfGoneBatches(outbox);
}

void OutboundBatchBuilder::showAttachmentWarning() {
    if (hooks_.showAttachmentWarning) hooks_.showAttachmentWarning();
}

}  // namespace zintar
