// The import run and the converter up to the message record: headers,
// addresses, duplicates, big-mail notices and their summaries.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>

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

void convertOne(AppDelegate_Shared& hub, const std::string& path, ImportReport* report) {
    const std::string name = fs::path(path).filename().string();
    struct stat st {};
    // Taken by an import run that was queued before this one.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
    Store* moc = hub.managedObjectContext();
    if (!moc) {
        log::line("no mail store: the received mail stays for the next import");
        return;
    }
    std::string bytes, error;
    std::shared_ptr<MailMessage> mail;
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > MailMessage::kMaxFileBytes ||
        !paths::readFile(path, bytes, MailMessage::kMaxFileBytes + 1)) {
        error = "cannot read the mail file";
    } else {
        const std::string key = receivedFileKey(name, bytes);
        if (!moc->messagesWithSourceFile(key).empty()) {
            // Its message was saved just before the program stopped.
            log::f("the mail file {} was imported already", printable(name));
            removeImported(path);
            return;
        }
        mail = MailMessage::parse(bytes, &error);
        if (mail) {
            auto converter = emlConverter::initWithMail(hub, path, std::move(mail));
            converter->setMoc(moc);
            converter->setSourceFile(key);
            if (converter->processEML()) {
                removeImported(path);
                if (report) ++report->imported;
            }
            converter->setMoc(nullptr);
            return;
        }
    }
    log::f("cannot load the mail file {}: {}", printable(name), error);
    moveToFailed(hub, path);
    if (report) ++report->failed;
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

}  // namespace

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

namespace {
// The hub is reached on the main queue only, and only while it lives.
void queueConversion(AppDelegate_Shared* h, std::weak_ptr<const void> alive, std::string path,
                     std::shared_ptr<ImportReport> report) {
    mainQueue().async([h, alive = std::move(alive), path = std::move(path), report] {
        if (!alive.expired()) convertOne(*h, path, report.get());
    });
}
}  // namespace

void convertEML(AppDelegate_Shared& hub, const std::string& path,
                std::shared_ptr<ImportReport> report) {
    queueConversion(&hub, hub.lifetime(), path, std::move(report));
}

void importReceivedMail(AppDelegate_Shared& hub, std::function<void(const ImportReport&)> done) {
    AppDelegate_Shared* h = &hub;
    std::weak_ptr<const void> alive = hub.lifetime();
    std::string inbound = hub.applicationSupportDirectory() + "/inbound";
    makeSerialQueue("com.zintar.processEMLQueue")
        ->async([h, alive, inbound, done = std::move(done)] {
            std::vector<std::string> names;
            std::error_code ec;
            for (fs::directory_iterator it(inbound, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code sec;
                // Only the split's own files: regular files, never links.
                if (!fs::is_regular_file(it->symlink_status(sec))) continue;
                std::string name = it->path().filename().string();
                if (name.find(".eml") != std::string::npos) names.push_back(name);
            }
            std::sort(names.begin(), names.end());
            auto report = std::make_shared<ImportReport>();
            mainQueue().async([h, alive] {
                if (!alive.expired()) forgetRecordsOfRemovedFiles(*h);
            });
            for (const auto& name : names) queueConversion(h, alive, inbound + "/" + name, report);
            // Runs after every conversion queued above (the main queue keeps its order).
            mainQueue().async([h, alive, report, done] {
                if (alive.expired()) return;
                forgetRecordsOfRemovedFiles(*h);
                incomingMailProcessed(*h);
                // What the run read stays in the store's page cache otherwise.
                if (Store* s = h->managedObjectContext()) s->releaseMemory();
                if (done) done(*report);
            });
        });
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

bool emlConverter::processEML() {
    if (!moc_ || !email_) return false;
    if (isAttachedMessage_) {
        message_ = createMessage();  // the importing parent saves
        return true;
    }
    std::optional<std::string> xid = ownXID(*email_);
    std::vector<std::string> notices;
    for (const auto& h : email_->headers()) {
        if (h.name.find("X-BigMail") != std::string::npos) notices.push_back(h.value);
    }
    // A message that names itself in one of its notices only carries notices.
    bool carrier = false;
    for (const auto& n : notices) {
        if (xid && n.substr(0, n.find(';')) == *xid) carrier = true;
    }
    if (!carrier) message_ = createMessage();
    // The summaries follow their message, each checked against the store as it stands
    // (unsaved changes included).
    for (const auto& n : notices) processBigMailHeader(n);

    std::string error;
    if (moc_->hasChanges() && !moc_->save(&error)) {
        log::f("save error {}", error);
        moc_->rollback();
        removeCreatedFolders();
        message_ = Message_zintar();
        return false;
    }
    return true;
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
        xid = ownXID(*email_);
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
    m.setDateSent(email_->emailDate());
    m.setDateReceived(Date::now());
    m.setSubjectLine(email_->subject());

    fromAddress sender = moc_->insertFromAddress();
    const auto& from = email_->from();
    std::string fromEmail =
        from && !from->address.empty() ? from->address : "No from email address specified";
    sender.setEmailAddress(fromEmail);
    sender.setName(!from ? "No from name found" : from->name.empty() ? fromEmail : from->name);
    m.setFromAddressee(sender);

    for (const auto& a : email_->to()) {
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
    for (const auto& a : email_->cc()) addCc(a, "no cc address specified", false);
    for (const auto& a : email_->bcc()) addCc(a, "no cc address specified", true);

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
