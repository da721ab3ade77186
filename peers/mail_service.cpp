/*
 * Runs a mail server for tests: one thread drives an asio loop that accepts connections, reads
 * command lines and answers log-ons, uploads and downloads of compressed batches. A connection
 * queues its replies, writes them in pieces and takes the next command when its queue is empty.
 * Accounts, ordered faults, records and open connections share one state behind a single mutex,
 * taken by the loop's handlers and by the public calls. Mails from an accepted upload land in
 * their recipients' queues, and a download packs a queue into a batch that is kept until the
 * client acknowledges it.
 */
#include "peers/mail_service.h"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "peers/bz2.h"

namespace zintar::peers {

using asio::ip::tcp;

// Adds up the bytes and folds the sum towards 16 bits twice. A sum of 70000 becomes 4464 + 1.068,
// cut to 4465, and the second fold leaves it at 4465. Empty input gives 0.
int csum(std::string_view bytes) {
    std::uint32_t sum = 0;
    for (unsigned char c : bytes) sum += c;
    // The client reads the sum as a signed 32-bit number and folds it with
    // exact division; the same arithmetic here so both sides agree on every sum.
    double s = static_cast<double>(static_cast<std::int32_t>(sum));
    double t = std::trunc(std::fmod(s, 65536.0) + s / 65536.0);
    // The second fold takes in the carry of the first: a sum of 131071 folds to 65535 + 1.99998,
    // cut to 65536, and that folds to 0 + 1 = 1.
    return static_cast<int>(std::trunc(std::fmod(t, 65536.0) + t / 65536.0));
}

// The names go into log lines and close reasons. They are string literals, so the pointer stays
// valid for callers that keep it; a value without a case gives "?".
const char* phaseName(Phase phase) {
    switch (phase) {
        case Phase::LogonLine:
            return "log-on line";
        case Phase::LogonReply:
            return "log-on reply";
        case Phase::ResetLine:
            return "xsvrrst line";
        case Phase::ResetReply:
            return "xsvrrst reply";
        case Phase::IniLine:
            return "xini line";
        case Phase::IniReply:
            return "xini reply";
        case Phase::UploadHeader:
            return "upload header";
        case Phase::UploadBody:
            return "upload body";
        case Phase::UploadReply:
            return "upload reply";
        case Phase::XackLine:
            return "xack line";
        case Phase::XgetLine:
            return "xget line";
        case Phase::DownloadHeader:
            return "download header";
        case Phase::DownloadBody:
            return "download body";
        case Phase::AckLine:
            return "ACK line";
        case Phase::ByeLine:
            return "BYE line";
        case Phase::ByeReply:
            return "BYE reply";
    }
    return "?";
}

namespace {

// Counts the whole line with its line end: pump compares this with nl + 1.
constexpr std::size_t kMaxLine = 1024;
// What a header line may hold besides its CRLF.
constexpr std::size_t kMaxHeaderLine = 998;
// The protocol treats 39 bytes or less as no batch at all.
constexpr std::size_t kMinBatchBytes = 40;
// How long a closing connection waits for the client to acknowledge what was sent.
constexpr auto kLingerLimit = std::chrono::seconds(5);
// Acknowledgements arrive without an event that asio reports, so a lingering connection has to
// look at the socket's send queue again at this interval.
constexpr auto kLingerPoll = std::chrono::milliseconds(5);
// Tested before a read starts, so the buffered input can pass this mark by up to one read buffer
// of 64 KiB.
constexpr std::size_t kMaxPendingInput = 4u << 20;  // read no further until handled
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kMaxHeaderBlock = 256 * 1024;
constexpr std::uintmax_t kMaxMailDirFile = 16u << 20;
constexpr std::size_t kMaxMailDirFiles = 1000;
// The gap between the pieces of a split reply, so that they tend to reach the client in separate
// reads.
constexpr auto kSplitPause = std::chrono::milliseconds(2);
// The connection index of the web log-on, which opens the web proxy.
constexpr long long kWebLogonIndex = 99;

// Splits at single blanks and keeps empty parts: "a  b" gives "a", "" and "b", which lets handlers
// refuse a doubled blank by the count of parts. The result has at least one part even for an empty
// line. The parts are views into the line and are valid as long as its text is.
std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t sp = line.find(' ', start);
        parts.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    return parts;
}

// Succeeds when the whole text is one number that fits the type; "12x", "" and an overflow fail. A
// minus sign is accepted for signed types, so callers that want plain digits test digitsOnly
// first. After a failure the value may have been changed.
template <typename Int>
bool parseInt(std::string_view s, Int& value) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && p == s.data() + s.size();
}

bool digitsOnly(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A user name or password the log-on line can carry: no blanks, no control bytes.
bool validCredential(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    // Read as unsigned, bytes above 0x7f stay large and pass; as negative chars they would fall
    // under the 0x20 test.
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// The client turns message ids into file names: keep them to safe characters.
bool validMailId(std::string_view id) {
    // The ban on a leading dot rules out ids such as "..", which the character test alone would
    // let through.
    if (id.size() < 2 || id.size() > 128 || id[0] == '.') return false;
    for (unsigned char c : id)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != '@' && c != '+')
            return false;
    return true;
}

// The offsets refer to the text given to parseHeaders, so a caller can cut the field out of the
// mail or look at its raw lines, which the unfolded value no longer shows.
struct HeaderField {
    std::string name;
    std::string value;               // unfolded
    std::size_t begin = 0, end = 0;  // the field's bytes, line ends included
};

// The header block of a mail file, up to its first empty line (CRLF or LF).
std::vector<HeaderField> parseHeaders(std::string_view mail) {
    std::vector<HeaderField> fields;
    std::size_t pos = 0;
    // The limit applies to where a line begins. A line that begins before it is still read to its
    // end.
    std::size_t limit = std::min(mail.size(), kMaxHeaderBlock);
    while (pos < limit) {
        std::size_t nl = mail.find('\n', pos);
        // A last line without a line end runs to the end of the text; the min below then keeps the
        // next position from passing it.
        if (nl == std::string_view::npos) nl = mail.size();
        std::string_view line = mail.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t next = std::min(nl + 1, mail.size());
        if (line.empty()) break;
        // A line that begins with a blank continues the field before it: its text is joined on
        // with the blank kept, and the field's range grows to cover it. As the very first line it
        // has nothing to continue and becomes a field of its own.
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().value += std::string(line);
            fields.back().end = next;
        } else {
            std::size_t colon = line.find(':');
            HeaderField f;
            f.begin = pos;
            f.end = next;
            if (colon != std::string_view::npos) {
                f.name.assign(line.substr(0, colon));
                f.value.assign(line.substr(colon + 1));
            } else {
                // Without a colon the whole line becomes the name and the value stays empty, so
                // callers that look for a header by name pass over it.
                f.name.assign(line);
            }
            fields.push_back(std::move(f));
        }
        pos = next;
    }
    return fields;
}

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// A mailbox the service can read: printable ASCII without blanks or the
// characters that delimit addresses, one "@" with text on both sides. (Whether
// mail to it can be delivered is the relay's business, not the batch's.)
bool validAddress(std::string_view a) {
    // The tests on the "@" want exactly one, neither first nor last: "a@b" passes, "@b", "a@" and
    // "a@b@c" do not.
    std::size_t at = a.find('@');
    if (a.size() > 254 || at == 0 || at == std::string_view::npos || at + 1 == a.size() ||
        a.find('@', at + 1) != std::string_view::npos)
        return false;
    // The range test has to come before strchr, which would also find a zero byte, at the end of
    // its own string.
    for (unsigned char c : a)
        if (c <= 0x20 || c >= 0x7f || std::strchr("<>,;:\"()[]\\", c)) return false;
    return true;
}

// Every recipient of a mail file, from its one "Forward-Path": a list of
// "<address>" items separated by commas (blanks around them, a folded line, and
// one comma at its end are allowed). Nothing, with the reason in `why`, when the
// header is missing, repeated, encoded, on an overlong line, empty or anything
// else: the service could not deliver such a mail to anyone.
std::optional<std::vector<std::string>> forwardPathOf(std::string_view mail, std::string& why) {
    // Points into the fields vector below, which must not change while the pointer is in use.
    const HeaderField* field = nullptr;
    auto fields = parseHeaders(mail);
    for (const auto& f : fields) {
        if (lower(f.name) != "forward-path") continue;
        // The comma expression stores the reason and yields nullopt in one return; the same form
        // is used for the other refusals here.
        if (field) return (why = "two Forward-Path headers", std::nullopt);
        field = &f;
    }
    if (!field) return (why = "no Forward-Path", std::nullopt);
    // The length rule is about the lines as sent, so it is tested on the raw bytes. In the
    // unfolded value a long folded list would look like one overlong line.
    std::string_view raw = mail.substr(field->begin, field->end - field->begin);
    for (std::size_t pos = 0; pos < raw.size();) {
        std::size_t nl = raw.find('\n', pos);
        std::string_view line = raw.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMaxHeaderLine)
            return (why = "a Forward-Path line longer than 998 characters", std::nullopt);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    const std::string& value = field->value;
    // "=?" opens a MIME encoded word. The list is read as plain text, so an encoded one is refused
    // as a whole.
    if (value.find("=?") != std::string::npos)
        return (why = "an encoded Forward-Path", std::nullopt);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        // Traced for "<a@x>, <b@x>,": the items are "<a@x>", "<b@x>" and an empty last one, which
        // ends the list. For ",<a@x>" the first item is empty but not the last, so the header is
        // refused.
        std::size_t comma = value.find(',', start);
        bool last = comma == std::string::npos;
        std::string item =
            trim(std::string_view(value).substr(start, last ? comma : comma - start));
        if (item.empty()) {
            if (last && !out.empty()) break;  // the list may end in a comma
            return (why = out.empty() && last ? "an empty Forward-Path"
                                              : "an empty item in Forward-Path",
                    std::nullopt);
        }
        if (item.size() < 3 || item.front() != '<' || item.back() != '>' ||
            !validAddress(std::string_view(item).substr(1, item.size() - 2)))
            return (why = "an unreadable Forward-Path item", std::nullopt);
        out.push_back(item.substr(1, item.size() - 2));
        if (last) break;
        start = comma + 1;
    }
    // Reaching this point means at least one address was read, since an empty list was refused in
    // the loop.
    return out;
}

// The unfolded, trimmed value of the first header of that name ("" when none).
std::string headerOf(std::string_view mail, std::string_view name) {
    // The field's name is put in lower case before the comparison, so the name asked for must be
    // given in lower case.
    for (const auto& f : parseHeaders(mail))
        if (lower(f.name) == name) return trim(f.value);
    return {};
}

// The text after the header block.
std::string_view bodyOf(std::string_view mail) {
    // Takes whichever empty line comes first, so a mail with LF line ends and a later CR LF pair
    // in its text is still split at the right place. Without an empty line the body is empty.
    std::size_t crlf = mail.find("\r\n\r\n"), lf = mail.find("\n\n");
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf))
        return mail.substr(crlf + 4);
    return lf == std::string_view::npos ? std::string_view() : mail.substr(lf + 2);
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A mail's date as a notice writes it ("05 Mar 2024 10:20:30 +0000"), from its
// "Date" header; the current time when that cannot be read.
std::string noticeDate(std::string_view dateHeader) {
    // Traced for "Tue, 5 Mar 2024 10:20 +0100": the text up to the comma is dropped, five words
    // remain, the day is padded and seconds are added, which gives "05 Mar 2024 10:20:00 +0100".
    std::string text(dateHeader);
    if (auto comma = text.find(','); comma != std::string::npos) text = text.substr(comma + 1);
    std::vector<std::string> w;
    text = trim(text);
    // Empty parts from doubled blanks are dropped, so that the words keep their fixed places
    // below.
    for (auto part : splitSpaces(text))
        if (!part.empty()) w.emplace_back(part);
    int day = 0, year = 0;
    bool month = false;
    // The count of words is tested first, and lengths before single characters, so no index goes
    // past its end. Words after the zone, such as "(CET)", are ignored.
    if (w.size() >= 5 && parseInt(w[0], day) && day >= 1 && day <= 31 && parseInt(w[2], year) &&
        year >= 1900 && w[3].size() >= 5 && w[3][2] == ':' &&
        (w[4].size() == 5 && (w[4][0] == '+' || w[4][0] == '-') && digitsOnly(w[4].substr(1)))) {
        for (const char* m : kMonths) month = month || w[1] == m;
        std::string time = w[3].size() == 5 ? w[3] + ":00" : w[3];
        if (month && time.size() == 8)
            return fmt::format("{:02} {} {} {} {}", day, w[1], year, time, w[4]);
    }
    // The fallback is written in UTC, which is why its zone is the fixed "+0000".
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:02} {} {} {:02}:{:02}:{:02} +0000", tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The first such header counts. Without one the result is empty, which validMailId refuses, so
// callers need no separate test.
std::string existingMailId(std::string_view mail) {
    for (const auto& f : parseHeaders(mail))
        if (lower(f.name) == "x-qzm-id") return trim(f.value);
    return {};
}

// Copies the stretches between the matching fields, relying on parseHeaders giving the fields in
// file order. Repeated id headers and their folded lines go too, so a caller that puts a new id in
// front leaves the parsed header block with one.
std::string withoutMailIdHeaders(std::string_view mail) {
    std::string out;
    std::size_t copied = 0;
    for (const auto& f : parseHeaders(mail)) {
        if (lower(f.name) != "x-qzm-id") continue;
        out.append(mail.substr(copied, f.begin - copied));
        copied = f.end;
    }
    out.append(mail.substr(copied));
    return out;
}

// Mixes in each byte by xor and a multiplication that wraps at 64 bits. Equal bytes give equal
// text, and the zero padding fixes its length at 16 digits. This names files and is no protection
// against made-up collisions.
std::string fnvHex(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return fmt::format("{:016x}", h);
}

// A mail moves from queue to inBatch when a batch is built, and its id to delivered when the
// client acknowledges the batch. A mail above the limit waits in held until a robot request moves
// or drops it. The state belongs to the user, not to a connection, so a broken transfer can go on
// after a new log-on.
struct Account {
    std::string password;
    bool webAccessRefused = false;
    // Upload bytes that have arrived but do not yet make a whole batch. The log-on reply tells
    // their number, and "xsend" with restart 1 appends to them.
    std::string partial;
    int lastChecksum = 0;
    std::deque<InboundMail> queue;
    std::vector<InboundMail> inBatch;
    std::string batch;
    bool hasBatch = false;
    // How many bytes of the batch count as received by the client; ACK and xack retire the batch
    // when this equals its size.
    std::uint64_t sent = 0;
    std::uint64_t generation = 0;  // changes whenever the batch or its progress is reset
    std::vector<std::string> delivered;
    bool mailDirOffered = false;
    std::optional<std::int64_t> inboundLimit;  // bytes; the server's default until "size"
    std::vector<InboundMail> held;             // above the limit, waiting for a request
    // Runs parallel to held: index i here belongs to held[i], so both must be changed together.
    std::vector<std::string> heldNotices;      // the notice of each held mail
    std::vector<std::string> pendingNotices;   // notices for the next batch
};

// Replaces the whole text of one reply. Occurrence 0 matches the next reply of that phase; another
// number matches that count within a single connection.
struct ReplyOverride {
    Phase phase;
    std::string bytes;
    int occurrence;
};

// Declared ahead because Impl keeps shared pointers to connections, while Connection's own code
// needs Impl complete.
class Connection;

}  // namespace

// The state shared by the loop thread and the callers. Members are destroyed in reverse order, so
// io, declared first, outlives the acceptor and the connections, whose sockets and timers refer to
// it.
struct MailService::Impl {
    asio::io_context io;
    // Keeps io.run from returning while no handler is pending; stop releases it so that the thread
    // can end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t boundPort = 0;

    // Mutable, so that the const queries can lock it and waitUntil can wait.
    mutable std::mutex m;
    mutable std::condition_variable cv;
    MailServiceConfig config;
    std::map<std::string, Account> accounts;
    std::string netIniBz2;
    int netIniSum = 0;
    std::vector<InboundMail> mailDirFiles;
    std::vector<Fault> faults;
    std::vector<ReplyOverride> overrides;
    int uploadsToRefuse = 0;
    int connectionsToRefuse = 0;
    bool serveSuperseded = false;
    std::size_t splitSegment = 0;
    std::size_t tricklePiece = 0;
    std::chrono::milliseconds tricklePause{0};
    // Used for one download header: xget clears it after putting it in place of the true size.
    std::optional<std::uint64_t> claimedDownloadSize;
    std::vector<ReceivedBatch> batches;
    std::vector<Delivery> deliveries;
    std::vector<Transcript> transcripts;  // connection id - 1
    std::set<std::shared_ptr<Connection>> connections;
    MailServiceCounters counters;
    std::uint64_t nextConnection = 1;
    std::uint64_t nextMail = 1;
    std::string idPrefix;

    // Everything below runs with m held.
    void notify() { cv.notify_all(); }
    // The handlers call this with m held, so a log callback that calls a locking method of the
    // service would block on its own thread's lock.
    void log(const std::string& text) {
        if (config.log) config.log(text);
    }
    // Takes the first fault in order of adding that fits the phase and the count, and removes it,
    // so a fault strikes once. Occurrence 0 fits any count; a fault for occurrence 2 stays in the
    // list while a connection is at its first.
    std::optional<Fault> takeFault(Phase phase, int occurrence) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->phase == phase && (it->occurrence == 0 || it->occurrence == occurrence)) {
                Fault f = *it;
                faults.erase(it);
                return f;
            }
        }
        return std::nullopt;
    }
    std::optional<std::string> takeOverride(Phase phase, int occurrence) {
        for (auto it = overrides.begin(); it != overrides.end(); ++it) {
            if (it->phase == phase && (it->occurrence == 0 || it->occurrence == occurrence)) {
                std::string bytes = std::move(it->bytes);
                overrides.erase(it);
                return bytes;
            }
        }
        return std::nullopt;
    }
    // The pointer stays valid when other accounts are added, since a map does not move its
    // elements.
    Account* findAccount(const std::string& user) {
        auto it = accounts.find(user);
        return it == accounts.end() ? nullptr : &it->second;
    }
    // With keepOwnId a valid id in the file is used and the bytes stay as they are. Otherwise a
    // new numbered id goes in front and the old id headers are taken out, so the header and the id
    // in the batch list agree.
    InboundMail makeMail(std::string_view file, bool keepOwnId) {
        if (keepOwnId) {
            std::string own = existingMailId(file);
            if (validMailId(own)) return {own, std::string(file)};
        }
        std::string id = fmt::format("{}-{}", idPrefix, nextMail++);
        return {id, "X-QZM-ID: " + id + "\r\n" + withoutMailIdHeaders(file)};
    }
    std::int64_t limitOf(const Account& a) const {
        return a.inboundLimit.value_or(std::int64_t{config.inboundLimitKB} * 1024);
    }
    // Mail for an account: waits in its queue, or is held when it is above the limit.
    void enqueue(Account& a, const std::string& user, InboundMail mail,
                 std::optional<std::int64_t> limit = std::nullopt) {
        // A limit passed in counts for this call alone, as the robot's "move" needs; otherwise the
        // account's applies. Zero or less means no limit.
        std::int64_t bytes = limit.value_or(limitOf(a));
        if (bytes <= 0 || static_cast<std::int64_t>(mail.bytes.size()) <= bytes) {
            a.queue.push_back(std::move(mail));
            return;
        }
        std::string from = headerOf(mail.bytes, "from");
        // The fields of a notice are separated by semicolons, so those in the sender's text are
        // replaced. The subject may keep its own because it comes last.
        std::replace(from.begin(), from.end(), ';', ',');
        std::string notice =
            fmt::format("{};{}@{};{};{};{};", mail.id, user, config.domain, from, mail.bytes.size(),
                        noticeDate(headerOf(mail.bytes, "date")));
        // The whole header line stays within a line's limit; the subject gives way.
        std::string subject = headerOf(mail.bytes, "subject");
        std::size_t room =
            kMaxHeaderLine > notice.size() + 10 ? kMaxHeaderLine - notice.size() - 10 : 0;
        notice += subject.substr(0, room);
        log(fmt::format("mail {} for {} held: {} bytes above the limit of {}", mail.id, user,
                        mail.bytes.size(), bytes));
        // The copy for the next batch is made first, because the text is then moved into
        // heldNotices.
        a.pendingNotices.push_back(notice);
        a.heldNotices.push_back(std::move(notice));
        a.held.push_back(std::move(mail));
    }
    // Gives the folder's mails to an account once, at its first log-on that is not a web log-on;
    // the flag keeps later log-ons from queueing them again. The mails still pass through enqueue,
    // so large ones are held.
    void offerMailDir(Account& a, const std::string& user) {
        if (a.mailDirOffered) return;
        a.mailDirOffered = true;
        for (const auto& mail : mailDirFiles) enqueue(a, user, mail);
    }
    // Whether the batch holds only valid mail files; the reason when not.
    static std::string unreadableMail(const DecodedBatch& batch) {
        // An empty result means that the batch can be delivered. Entries that are not mail files
        // are passed over, and the first bad one decides the reason.
        for (const auto& e : batch.entries) {
            if (!isMailFile(e.name)) continue;
            std::string why;
            if (!forwardPathOf(e.bytes, why)) return fmt::format("{}: {}", e.name, why);
        }
        return {};
    }
    static bool isMailFile(const std::string& name) {
        // The length test keeps a bare ".eml" without a name from counting.
        return name.size() > 4 && (name.ends_with(".eml") || name.ends_with(".xeml"));
    }
    // One copy of each mail file to each recipient; the count of copies queued for accounts.
    int deliver(std::uint64_t connection, const std::string& from, const DecodedBatch& batch) {
        // finishUpload calls this after unreadableMail has passed the batch, so each mail file has
        // a readable Forward-Path; the empty list is just a fallback. An address is handled as the
        // robot's first, then as a local account's, and otherwise as relayed, which is recorded
        // but goes nowhere.
        int count = 0;
        const std::string robot = "mailbot@" + lower(config.domain);
        for (const auto& e : batch.entries) {
            if (!isMailFile(e.name)) continue;
            std::string why;
            // One copy per address, whatever the case it is written in.
            std::map<std::string, std::string> to;
            for (const auto& address :
                 forwardPathOf(e.bytes, why).value_or(std::vector<std::string>{}))
                to.emplace(lower(address), address);
            for (const auto& [key, address] : to) {
                Delivery d{connection, from, address, Delivery::To::Relayed, {}};
                std::size_t at = address.rfind('@');
                std::string local = address.substr(0, at);
                // An account with the exact spelling is preferred; failing that, the lower-case
                // form is tried, so "Ann@..." reaches the account "ann".
                if (!accounts.count(local)) local = lower(local);
                // Tested before the accounts, so an account of the same name would not get the
                // robot's mail.
                if (key == robot) {
                    d.to = Delivery::To::Robot;
                    robotRequest(from, e.bytes);
                } else if (key.substr(at + 1) == lower(config.domain) && accounts.count(local)) {
                    // Recipients of one file get copies with different ids, since the ids come
                    // from a counter. An id given by the sender is not kept.
                    InboundMail mail = makeMail(e.bytes, false);
                    d.to = Delivery::To::Account;
                    d.mailId = mail.id;
                    log(fmt::format("mail {} from {} delivered to {}", mail.id, from, local));
                    enqueue(accounts[local], local, std::move(mail));
                    ++count;
                } else {
                    log(fmt::format("mail from {} relayed to {}", from, address));
                }
                if (config.keepRecords) deliveries.push_back(std::move(d));
            }
        }
        return count;
    }
    // A notice carrier for the account's pending notices; its id is the first one's.
    InboundMail noticeCarrier(const std::string& user, Account& a) {
        // Needs at least one pending notice, because the id is taken from the first; buildBatch
        // tests this before the call.
        InboundMail carrier;
        carrier.notices = std::move(a.pendingNotices);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        a.pendingNotices.clear();
        carrier.id = carrier.notices.front().substr(0, carrier.notices.front().find(';'));
        std::string mail = fmt::format(
            "X-QZM-ID: {}\r\nFrom: Mail robot <mailbot@{}>\r\nTo: <{}@{}>\r\n"
            "Subject: Mail held on the server\r\nDate: {}\r\n",
            carrier.id, config.domain, user, config.domain, noticeDate(""));
        // These notices are also kept in carrier.notices, which is how dissolveBatch tells a
        // carrier from an ordinary mail.
        for (const auto& n : carrier.notices) mail += "X-BigMail: " + n + "\r\n";
        mail += fmt::format(
            "Mime-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
            "{} message(s) above your incoming size limit wait on the server.\r\n",
            carrier.notices.size());
        carrier.bytes = std::move(mail);
        return carrier;
    }
    // The account's unacknowledged batch goes back into its queue (its notices wait again).
    void dissolveBatch(Account& a) {
        // Undoes buildBatch. Ordinary mails return to the front of the queue in their old order. A
        // carrier is dropped and its notices wait again, since the next batch makes a new carrier
        // from whatever is pending then.
        if (!a.hasBatch) return;
        std::deque<InboundMail> back;
        for (auto& mail : a.inBatch) {
            if (mail.notices.empty())
                back.push_back(std::move(mail));
            else
                a.pendingNotices.insert(a.pendingNotices.begin(), mail.notices.begin(),
                                        mail.notices.end());
        }
        a.queue.insert(a.queue.begin(), back.begin(), back.end());
        a.inBatch.clear();
        a.batch.clear();
        a.hasBatch = false;
        a.sent = 0;
        // A download still on its way holds the old number, so its bytes no longer count towards
        // sent.
        ++a.generation;
    }
    // Pending notices count as one mail however many there are, because one carrier takes them
    // all.
    std::size_t waiting(const Account& a) const {
        return a.inBatch.size() + a.queue.size() + (a.pendingNotices.empty() ? 0 : 1);
    }
    // Gives an index and not an iterator, as it is used on both held and heldNotices.
    std::optional<std::size_t> heldIndex(const Account& a, const std::string& id) const {
        for (std::size_t i = 0; i < a.held.size(); ++i)
            if (a.held[i].id == id) return i;
        return std::nullopt;
    }
    // A notice begins with the mail's id up to the first semicolon, so that part is compared.
    void dropPendingNotice(Account& a, const std::string& id) {
        std::erase_if(a.pendingNotices,
                      [&](const std::string& n) { return n.substr(0, n.find(';')) == id; });
    }
    // A mail to the robot: a request of the account that uploaded it.
    void robotRequest(const std::string& user, std::string_view mail) {
        Account& a = accounts[user];
        std::string encoding = lower(headerOf(mail, "content-transfer-encoding"));
        std::string_view body = bodyOf(mail);
        // The request is the first line of the body; a signature or other text below it is
        // ignored.
        std::string line = trim(body.substr(0, body.find('\n')));
        auto words = splitSpaces(line);
        // Even an empty line splits into one empty word, so words[0] exists and falls through to
        // "not understood".
        std::string command = lower(words[0]);
        std::string subject = headerOf(mail, "subject");
        std::int64_t kb = 0;
        // Seven digits at most keep kb * 1024 near 10 billion, well inside 64 bits. Zero is
        // refused because a limit of 0 would mean no limit.
        bool sized = words.size() == 2 && digitsOnly(words[1]) && words[1].size() <= 7 &&
                     parseInt(words[1], kb) && kb > 0;
        // A body in another encoding, such as base64, would not show the command as plain text.
        if (!encoding.empty() && encoding != "7bit" && encoding != "8bit") {
            log(fmt::format("robot: a request of {} in {} is not read", user, encoding));
            return;
        }
        if ((command == "size" || command == "move") && sized) {
            // "size" sets the limit for mail that comes later and leaves the queue alone. "move"
            // applies its limit once to the mail already waiting and leaves the account's limit
            // alone.
            if (command == "size") {
                a.inboundLimit = kb * 1024;
            } else {
                // Done first, so that mails already packed into an unacknowledged batch are sorted
                // by the limit too.
                dissolveBatch(a);
                // The queue is taken out before the loop, since enqueue adds to a.queue and would
                // otherwise disturb the deque being walked.
                std::deque<InboundMail> queue = std::move(a.queue);
                a.queue.clear();
                for (auto& m : queue) enqueue(a, user, std::move(m), kb * 1024);
            }
            log(fmt::format("robot: {} {} kB for {}", command, kb, user));
        } else if ((command == "delete" || command == "retrieve") && words.size() == 1) {
            // The id of the held mail is given in the subject.
            auto i = heldIndex(a, subject);
            if (!i) {
                log(fmt::format("robot: {} {} for {}: no such held mail", command, subject, user));
                return;
            }
            // Goes straight into the queue. Through enqueue the limit would hold the mail again.
            if (command == "retrieve") a.queue.push_back(std::move(a.held[*i]));
            a.held.erase(a.held.begin() + static_cast<std::ptrdiff_t>(*i));
            a.heldNotices.erase(a.heldNotices.begin() + static_cast<std::ptrdiff_t>(*i));
            // If the notice has not gone out yet, it is withdrawn, as the mail is no longer held.
            dropPendingNotice(a, subject);
            log(fmt::format("robot: {} {} for {}", command, subject, user));
        } else if (command == "sync" && words.size() == 1) {
            // Replaces the pending notices and does not add to them, so a notice already waiting
            // is not sent twice.
            a.pendingNotices = a.heldNotices;
            log(fmt::format("robot: sync for {}: {} notice(s)", user, a.pendingNotices.size()));
        } else if (command == "purge" && words.size() == 1) {
            log(fmt::format("robot: purge for {}: {} held mail(s) dropped", user, a.held.size()));
            a.held.clear();
            a.heldNotices.clear();
            a.pendingNotices.clear();
        } else if (command == "sms") {
            log(fmt::format("robot: SMS notices request of {}", user));
        } else {
            log(fmt::format("robot: a request of {} not understood", user));
            return;
        }
        // Unread, unknown and unmatched requests have returned above and are not counted.
        ++counters.robotRequests;
    }
    // Ends an acknowledged batch: its ids, a carrier's included, are noted as delivered, and the
    // new generation keeps a download that is still running from changing sent.
    void retireBatch(Account& a) {
        for (const auto& mail : a.inBatch) a.delivered.push_back(mail.id);
        a.inBatch.clear();
        a.batch.clear();
        a.hasBatch = false;
        a.sent = 0;
        ++a.generation;
    }
    // True means that a batch stands ready. One that is not yet acknowledged is used again
    // unchanged, so a client can resume it by position; mail queued since then waits for the next.
    // The plain text is a list of "id size" lines, an empty line, and the mails end to end: for
    // sizes 120 and 80 the list is followed by 200 bytes.
    bool buildBatch(Account& a, const std::string& user) {
        if (a.hasBatch) return true;
        // The carrier goes in front, so it is the first mail of the batch.
        if (!a.pendingNotices.empty()) a.queue.push_front(noticeCarrier(user, a));
        if (a.queue.empty()) return false;
        std::string list, bodies;
        for (auto& mail : a.queue) {
            if (!list.empty()) list += "\r\n";
            list += fmt::format("{} {}", mail.id, mail.bytes.size());
            bodies += mail.bytes;
        }
        // Compressed before the queue is touched, so a failure leaves the mails waiting.
        auto compressed = bz2Compress(list + "\r\n\r\n" + bodies);
        if (!compressed) {
            log("cannot compress an inbound batch");
            return false;
        }
        a.inBatch.assign(a.queue.begin(), a.queue.end());
        a.queue.clear();
        a.batch = std::move(*compressed);
        a.hasBatch = true;
        a.sent = 0;
        ++a.generation;
        return true;
    }
    void accept();
    // Counts what the client's host has acknowledged of downloads to the account.
    void refreshAcked(const std::string& user);
};

namespace {

// Serves one client. The service's set of connections owns the object, and each pending handler
// holds a shared pointer as well, so it outlives its own closing until the last handler has run.
// Handlers take svc_.m themselves; the other methods expect it to be held. Input flows from onRead
// through pump to a command's method, replies from send through writeNext and onWritten back to
// pump.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(MailService::Impl& svc, tcp::socket socket, std::uint64_t id)
        : svc_(svc),
          socket_(std::move(socket)),
          timer_(svc.io),
          idleTimer_(svc.io),
          deadline_(svc.io),
          id_(id) {}

    void start() {
        std::error_code ec;
        // Sends small writes at once. With the usual delay the kernel could join the pieces of a
        // split or trickled reply.
        socket_.set_option(tcp::no_delay(true), ec);
        lastActivity_ = std::chrono::steady_clock::now();
        watchIdle(svc_.config.idleTimeout);
        readMore();
    }

    bool stalled() const { return stalled_; }
    // With svc_.m held.
    void resume(std::optional<std::size_t> thenPauseAfter) {
        // Does nothing unless a Pause fault is holding back a reply, so it can be called on every
        // connection. The next pause counts from here: with 1000 bytes done, a value of 500 pauses
        // at 1500.
        if (!paused_ || closed_ || outq_.empty()) return;
        paused_ = false;
        Out& o = outq_.front();
        o.pauseAt = thenPauseAfter ? std::optional<std::size_t>(o.done + *thenPauseAfter)
                                   : std::nullopt;
        writeNext();
        updateDeadline();
    }
    std::uint64_t id() const { return id_; }
    // The account this connection serves, once logged on (also while it waits to close).
    std::optional<std::string> servedUser() const {
        // A lingering connection still counts, so that its late acknowledgements reach the
        // account.
        return loggedOn_ && (!closed_ || lingering_) ? std::optional<std::string>(user_)
                                                     : std::nullopt;
    }

    // With svc_.m held. The download's bytes that the client's host has acknowledged are
    // all the server can know it received: the bytes written less those that the socket's
    // send queue still holds unacknowledged. They become the account's checkpoint.
    void refreshAcked() {
        if (!body_ || !socket_.is_open()) return;
        Account* a = svc_.findAccount(user_);
        int unacked = 0;
        // A different generation means that the batch was reset, retired or taken over by a newer
        // download, and these bytes say nothing about it any more.
        if (!a || a->generation != body_->generation ||
            ::ioctl(socket_.native_handle(), SIOCOUTQ, &unacked) != 0 || unacked < 0)
            return;
        // With 1200 bytes written and 300 unacknowledged, 900 have arrived. If 100 of them came
        // before a body that begins at 5000 in the batch, sent becomes 5800. The min covers bytes
        // that the kernel already holds but whose handler has not yet added them to written_.
        std::uint64_t acked = written_ - std::min<std::uint64_t>(written_, unacked);
        std::uint64_t ofBody = acked > body_->start ? acked - body_->start : 0;
        // Capped at the body's length, because later replies on the same connection add to the
        // acknowledged bytes.
        a->sent = body_->offset + std::min(ofBody, body_->length);
    }

    // With svc_.m held. Stops serving at once; while the client's host has not yet
    // acknowledged download bytes that it may still get, the socket stays open (up to
    // kLingerLimit) so that they are counted when they are. `linger` false: no wait.
    void close(const char* why, bool linger = true) {
        if (closed_) {
            // A second close during the wait ends the wait at once, whatever its reason.
            if (lingering_) finishClose();
            return;
        }
        refreshAcked();
        // Set before the cancels below: the handlers they release then see a closed connection and
        // return.
        closed_ = true;
        std::error_code ec;
        socket_.cancel(ec);
        // timer_ may hold the pause of a trickled reply; it has to be free, because pollLinger
        // uses the same timer.
        timer_.cancel();
        idleTimer_.cancel();
        deadline_.cancel();
        transcript().open = false;
        svc_.log(fmt::format("connection {} closed ({})", id_, why));
        if (linger && waitsForAcknowledgement()) {
            lingering_ = true;
            lingerUntil_ = std::chrono::steady_clock::now() + kLingerLimit;
            pollLinger();
            return;
        }
        finishClose();
    }

  private:
    // Links byte counts of the connection to places in the batch. It is filled when the first byte
    // of a download is written.
    struct Body {
        std::uint64_t offset = 0;      // of its first byte in the batch
        std::uint64_t generation = 0;  // of the account's batch progress it counts for
        std::uint64_t start = 0;       // bytes written on the connection before it
        std::uint64_t length = 0;
    };

    // Says whether waiting can still change the checkpoint: a download that counts for the current
    // batch, an open socket with unacknowledged bytes, and a peer that has not gone. An error of
    // either system call ends the wait.
    bool waitsForAcknowledgement() {
        Account* a = svc_.findAccount(user_);
        if (!body_ || !a || a->generation != body_->generation || !socket_.is_open()) return false;
        int unacked = 0;
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacked) != 0 || unacked <= 0) return false;
        // A connection the client reset acknowledges nothing more.
        return ::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
               info.tcpi_state != TCP_CLOSE;
    }

    void pollLinger() {
        auto self = shared_from_this();
        timer_.expires_after(kLingerPoll);
        // The error code is ignored on purpose: when finishClose cancels the timer, lingering_ is
        // already false and the handler stops there.
        timer_.async_wait([self](std::error_code) {
            std::lock_guard lock(self->svc_.m);
            if (!self->lingering_) return;
            if (self->waitsForAcknowledgement() &&
                std::chrono::steady_clock::now() < self->lingerUntil_)
                self->pollLinger();
            else
                self->finishClose();
        });
    }

    void finishClose() {
        lingering_ = false;
        // The last count has to be taken here, since it asks the open socket.
        refreshAcked();
        // Keeps the object alive through the erase below, which may drop the last other reference.
        auto self = shared_from_this();
        std::error_code ec;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        svc_.connections.erase(self);
        svc_.notify();
    }

    // A deadline for what the connection waits on now: a command line, an upload body or
    // the replies being written, keyed so that each gets its own.
    void updateDeadline() {
        std::uint64_t key = 0, bytes = 0;
        const char* what = "";
        // Key 0 means no deadline. In a stall or a pause the service itself holds things up, so
        // the client is not timed.
        if (closed_ || stalled_ || paused_) {
            key = 0;
        } else if (!outq_.empty()) {
            key = outq_.front().serial;
            bytes = outq_.front().bytes.size();
            what = "reply";
        } else if (inUpload_) {
            key = uploadSerial_;
            bytes = uploadSize_;
            what = "upload";
        } else if (!input_.empty()) {
            key = lineSerial_;
            what = "command line";
        }
        // The same key keeps the deadline that is running. A client that sends one byte at a time
        // therefore cannot push it back.
        if (key == deadlineKey_) return;
        deadlineKey_ = key;
        deadline_.cancel();
        if (key == 0) return;
        // The base time plus the time that the bytes take at the slowest allowed rate: 1,000,000
        // bytes at 10,000 per second add 100,000 ms. The lower bound on the rate avoids a division
        // by zero.
        auto wait =
            svc_.config.lineTimeout +
            std::chrono::milliseconds(static_cast<std::int64_t>(
                static_cast<double>(bytes) * 1000.0 / std::max(svc_.config.minTransferRate, 1e-3)));
        auto self = shared_from_this();
        deadline_.expires_after(wait);
        deadline_.async_wait([self, key, what](std::error_code ec) {
            if (ec) return;
            std::lock_guard lock(self->svc_.m);
            // A timer that had already expired when it was cancelled still runs without an error,
            // so the key is compared again to pass over an outdated deadline.
            if (self->closed_ || self->deadlineKey_ != key) return;
            self->close(fmt::format("{} too slow", what).c_str());
        });
    }

    // One queued reply with the way it is to be written. A cut reply has been shortened when it
    // was queued, and the action in after follows once its bytes are gone.
    struct Out {
        Phase phase;
        std::string bytes;
        std::size_t piece = 0;  // 0: all at once
        std::chrono::milliseconds pause{0};
        std::size_t done = 0;
        Fault::Action after = Fault::Action::Close;
        bool cut = false;
        bool isBody = false;
        std::uint64_t bodyOffset = 0;
        std::uint64_t generation = 0;
        std::optional<std::size_t> pauseAt;  // held back from here (a Pause fault)
        std::uint64_t serial = 0;
    };

    // Ids start at 1 and accept adds one transcript per id, so the id gives the index.
    Transcript& transcript() { return svc_.transcripts[id_ - 1]; }
    // Null before a log-on. The command methods other than logon are reached only after one and
    // use the result without a test.
    Account* account() { return loggedOn_ ? svc_.findAccount(user_) : nullptr; }

    void readMore() {
        // One read runs at a time, because reads share readBuffer_. At the input limit reading
        // stops, so TCP slows the sender down until pump has used up some bytes.
        if (reading_ || closed_ || stopReading_ || eof_ || input_.size() >= kMaxPendingInput)
            return;
        reading_ = true;
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(readBuffer_),
                                [self](std::error_code ec, std::size_t n) {
                                    std::lock_guard lock(self->svc_.m);
                                    self->reading_ = false;
                                    self->onRead(ec, n);
                                });
    }

    // Closes the connection once no byte has moved either way for the time-out.
    void watchIdle(std::chrono::steady_clock::duration wait) {
        auto self = shared_from_this();
        idleTimer_.expires_after(wait);
        idleTimer_.async_wait([self](std::error_code ec) {
            if (ec) return;
            std::lock_guard lock(self->svc_.m);
            if (self->closed_) return;
            auto idle = std::chrono::steady_clock::now() - self->lastActivity_;
            // The timer is not restarted for each byte; it looks back when it fires. With a
            // time-out of 60 s and the last byte 20 s ago, it is set again for 40 s.
            if (idle >= self->svc_.config.idleTimeout)
                self->close("idle for too long");
            else
                self->watchIdle(self->svc_.config.idleTimeout - idle);
        });
    }

    void onRead(std::error_code ec, std::size_t n) {
        if (closed_) return;
        if (n > 0) lastActivity_ = std::chrono::steady_clock::now();
        if (n > 0) {
            if (svc_.config.keepRecords) transcript().received.append(readBuffer_.data(), n);
            // A stalled connection may still read, but what arrives is thrown away.
            if (!stalled_) input_.append(readBuffer_.data(), n);
            svc_.notify();
        }
        // An error counts as the end of input. Bytes that came before it are still handled by
        // pump, so a last command is not lost.
        if (ec) eof_ = true;
        pump();
        if (closed_) return;
        // With a write still running the close is left to writeNext, so that the reply can go out
        // first.
        if (eof_ && !writing_)
            close("closed by the client");
        else
            readMore();
    }

    // Makes the connection go silent without closing it. No deadline runs then; releaseStalled,
    // the idle time-out or another close ends it.
    void stall(const char* where) {
        stalled_ = true;
        updateDeadline();
        // Stalled while receiving: stop reading so the client's writes back up.
        // Stalled while sending: keep reading (and discarding) to see the client give up.
        stopReading_ = receiving_;
        outq_.clear();
        svc_.log(fmt::format("connection {} stalled in the {}", id_, where));
        svc_.notify();
    }

    void applyCut(Fault::Action action, Phase phase) {
        // Drops what is queued, then ends the connection or leaves it hanging, as the fault asks.
        if (action == Fault::Action::Close) {
            outq_.clear();
            close(fmt::format("fault in the {}", phaseName(phase)).c_str());
        } else {
            stall(phaseName(phase));
        }
    }

    // Handles what has arrived, one command at a time, while no reply is pending.
    void pump() {
        // The loop stops as soon as a reply is queued, so commands sent ahead wait in input_ until
        // it is written. Commands without a reply, such as ACK, let it go straight on to the next
        // line.
        while (!closed_ && !stalled_ && !writing_ && outq_.empty()) {
            // Tells stall that a fault struck while receiving.
            receiving_ = true;
            if (inUpload_) {
                if (!uploadStep()) break;
                continue;
            }
            std::size_t nl = input_.find('\n');
            if (nl == std::string::npos) {
                // No line end yet, but already too much for a line: refused now, since more input
                // could not make it valid.
                if (input_.size() > kMaxLine) refuse("ERR line too long\r\n\r\n", "line too long");
                break;
            }
            if (nl + 1 > kMaxLine) {
                refuse("ERR line too long\r\n\r\n", "line too long");
                break;
            }
            std::string line = input_.substr(0, nl + 1);
            input_.erase(0, nl + 1);
            // A new serial gives whatever follows in the input a deadline of its own.
            lineSerial_ = ++nextSerial_;
            refreshAcked();  // "ACK" and "xack" judge by what has arrived
            handleLine(line);
        }
        receiving_ = false;
        // Nothing left to write and a close on order means that the work is done; otherwise the
        // first reply starts here, after the command was handled in full.
        if (!closed_ && !stalled_ && !writing_) {
            if (!outq_.empty())
                writeNext();
            else if (closeAfterWrites_)
                close("done");
        }
        if (!closed_) readMore();
        updateDeadline();
    }

    // One step of an upload body; false when it waits for more bytes.
    bool uploadStep() {
        Account* a = account();
        // This case is for a cut inside the body. One at or past its end is met below, when the
        // body is complete.
        if (bodyCut_ && uploadDone_ >= bodyCut_->afterBytes && uploadRemaining_ > 0) {
            svc_.log(fmt::format("connection {}: upload cut after {} bytes", id_, uploadDone_));
            Fault f = *bodyCut_;
            bodyCut_.reset();
            applyCut(f.action, Phase::UploadBody);
            return false;
        }
        if (uploadRemaining_ == 0) {
            inUpload_ = false;
            std::optional<Fault> cut = std::move(bodyCut_);
            bodyCut_.reset();
            finishUpload();
            // The body arrived whole, so the batch has been judged and perhaps delivered. The
            // fault then drops the reply, and the client cannot tell whether the upload counted.
            if (cut) {
                outq_.clear();
                applyCut(cut->action, Phase::UploadBody);
            }
            return true;
        }
        if (input_.empty() || !a) return false;
        std::uint64_t take = std::min<std::uint64_t>(input_.size(), uploadRemaining_);
        // Stops exactly at the cut: for a cut after 100 bytes with 70 done, at most 30 are taken.
        // The difference cannot go below zero, because a cut already reached has returned above.
        if (bodyCut_) take = std::min<std::uint64_t>(take, bodyCut_->afterBytes - uploadDone_);
        // Kept in the account and not in the connection, so an upload that breaks off can be
        // continued on another.
        a->partial.append(input_, 0, take);
        input_.erase(0, take);
        uploadRemaining_ -= take;
        uploadDone_ += take;
        return true;
    }

    void handleLine(const std::string& line) {
        // The line still has its LF, so the CR must be the last character but one.
        if (line.size() < 2 || line[line.size() - 2] != '\r') {
            refuse("ERR malformed command\r\n\r\n", "line without CR LF");
            return;
        }
        // The parts are views into the line and are good for this call only; what must last, such
        // as the user name, is copied.
        std::string_view text(line.data(), line.size() - 2);
        auto parts = splitSpaces(text);
        std::string_view word = parts[0];
        // Stays empty for an unknown word. The comparison is by exact case, so "ack" is not "ACK".
        std::optional<Phase> phase;
        if (word == "login")
            phase = Phase::LogonLine;
        else if (word == "xsvrrst")
            phase = Phase::ResetLine;
        else if (word == "xini")
            phase = Phase::IniLine;
        else if (word == "xsend")
            phase = Phase::UploadHeader;
        else if (word == "xack")
            phase = Phase::XackLine;
        else if (word == "xget")
            phase = Phase::XgetLine;
        else if (word == "ACK")
            phase = Phase::AckLine;
        else if (word == "BYE")
            phase = Phase::ByeLine;

        std::optional<Fault> cut;
        if (phase) {
            cut = svc_.takeFault(*phase, ++occurrences_[*phase]);
            // A cut inside the line acts as if the rest had not arrived, so the command is not
            // carried out. From the full length on, the command runs first and the cut follows
            // below.
            if (cut && cut->afterBytes < line.size()) {
                svc_.log(fmt::format("connection {}: {} cut after {} bytes", id_, phaseName(*phase),
                                     cut->afterBytes));
                applyCut(cut->action, *phase);
                return;
            }
        }
        if (!phase) {
            refuse(loggedOn_ ? "ERR unknown command\r\n\r\n" : "ERR log on first\r\n\r\n",
                   "unknown command");
        } else if (*phase == Phase::LogonLine) {
            logon(parts);
        } else if (!loggedOn_) {
            refuse("ERR log on first\r\n\r\n", "command before the log-on");
        } else {
            switch (*phase) {
                case Phase::ResetLine:
                    serverReset(parts);
                    break;
                case Phase::IniLine:
                    sendIni(parts);
                    break;
                case Phase::UploadHeader:
                    beginUpload(parts);
                    break;
                case Phase::XackLine:
                    xack(parts);
                    break;
                case Phase::XgetLine:
                    xget(parts);
                    break;
                case Phase::AckLine:
                    ack(parts);
                    break;
                case Phase::ByeLine:
                    bye(parts);
                    break;
                default:
                    break;
            }
        }
        // The command has done its work on the account, but its replies are still in the queue, as
        // pump starts the writing, and so they can be dropped.
        if (cut && !closed_) {
            svc_.log(fmt::format("connection {}: cut after the {}", id_, phaseName(*phase)));
            outq_.clear();
            applyCut(cut->action, *phase);
        }
        svc_.notify();
    }

    // Sends the reply without a phase, so ordered faults and overrides do not touch it, and closes
    // the connection once it is written.
    void refuse(const std::string& reply, const char* why) {
        svc_.log(fmt::format("connection {}: {}", id_, why));
        send(std::nullopt, reply);
        closeAfterWrites_ = true;
    }

    void logon(const std::vector<std::string_view>& parts) {
        long long index = 0;
        // Six words are needed, the fourth beginning with "i" and the last being "0", as in "login
        // ann pw i1 3 0". The fifth is the connection index.
        if (parts.size() != 6 || parts[3].empty() || parts[3][0] != 'i' ||
            !parseInt(parts[4], index) || parts[5] != "0") {
            ++svc_.counters.failedLogons;
            refuse("ERR malformed log-on\r\n\r\n", "malformed log-on line");
            return;
        }
        std::string user(parts[1]), password(parts[2]);
        Account* a = svc_.findAccount(user);
        // Enrols unknown names. A known name with a wrong password goes on to the refusal.
        if (!a && svc_.config.enrollOnFirstLogon && validCredential(user) &&
            validCredential(password)) {
            a = &svc_.accounts[user];
            a->password = password;
            svc_.log(fmt::format("account {} enrolled", user));
        }
        if (!a || a->password != password) {
            ++svc_.counters.failedLogons;
            // A failed log-on on a connection that was logged on before also takes that away.
            loggedOn_ = false;
            refuse("ERR invalid user name or password\r\n\r\n",
                   fmt::format("log-on refused for {}", user).c_str());
            return;
        }
        const bool web = index == kWebLogonIndex;
        if (web && a->webAccessRefused) {
            ++svc_.counters.webAccessRefused;
            refuse("ERR web access denied\r\n\r\n",
                   fmt::format("web access refused for {}", user).c_str());
            return;
        }
        user_ = user;
        loggedOn_ = true;
        transcript().user = user;
        // Done before the reply is made up: closing an older connection stores its last
        // checkpoint, which the reply then tells.
        if (!svc_.serveSuperseded) closeOlderConnectionsOf(user);
        if (web) {
            ++svc_.counters.webAccessGranted;
            svc_.log(fmt::format("connection {}: web proxy opened for {}", id_, user));
        } else {
            svc_.offerMailDir(*a, user);
        }
        ++svc_.counters.logons;
        // Connections that are still served may have had bytes acknowledged since their last
        // write, and the reply has to give the current position.
        svc_.refreshAcked(user);
        std::size_t waiting = svc_.waiting(*a);
        svc_.log(fmt::format("connection {}: {} logged on (client {}, connection index {})", id_,
                             user, parts[3], parts[4]));
        // The five numbers are the confirmed bytes of the batch, the upload bytes held, the mails
        // waiting, the checksum of the last accepted upload and that of the Net.Ini text. With no
        // batch the first is 0.
        send(Phase::LogonReply,
             fmt::format("chk {} {} {} {} {}\r\n\r\n", a->hasBatch ? a->sent : 0, a->partial.size(),
                         waiting, a->lastChecksum, svc_.netIniSum));
    }

    // A client that logs on again has given up its older connections; whatever
    // still arrives on them (a dead link delivering late) must not be served.
    void closeOlderConnectionsOf(const std::string& user) {
        // A copy of the set is walked, because close removes the connection from the original.
        auto all = svc_.connections;
        for (const auto& c : all) {
            // Passes over itself, newer connections and those of other users.
            if (c.get() == this || c->id() > id_ || c->servedUser() != user) continue;
            // Closed without the wait for acknowledgements, as this log-on is about to report the
            // position.
            c->close(fmt::format("superseded by connection {}", id_).c_str(), false);
        }
    }

    void serverReset(const std::vector<std::string_view>& parts) {
        if (parts.size() != 1) return refuse("ERR malformed command\r\n\r\n", "bad xsvrrst");
        Account* a = account();
        // The batch itself is kept and its progress starts again. The new generation stops a
        // running download from raising the count again; a held upload is left as it is.
        a->sent = 0;
        ++a->generation;
        svc_.log(fmt::format("connection {}: server reset for {}", id_, user_));
        send(Phase::ResetReply, "OK\r\n");
    }

    void sendIni(const std::vector<std::string_view>& parts) {
        if (parts.size() != 1) return refuse("ERR malformed command\r\n\r\n", "bad xini");
        svc_.log(fmt::format("connection {}: Net.Ini requested ({} bytes compressed)", id_,
                             svc_.netIniBz2.size()));
        // The compressed size, an empty line and the bytes themselves. Without a Net.Ini text this
        // is "0" with nothing after it.
        send(Phase::IniReply, fmt::format("{}\r\n\r\n", svc_.netIniBz2.size()) + svc_.netIniBz2);
    }

    void beginUpload(const std::vector<std::string_view>& parts) {
        std::uint64_t size = 0;
        if (parts.size() != 4 || !digitsOnly(parts[2]) || !parseInt(parts[2], size) ||
            (parts[3] != "0" && parts[3] != "1"))
            return refuse("ERR malformed command\r\n\r\n", "bad xsend");
        Account* a = account();
        // Restart 1 adds to the bytes held from an earlier try; 0 throws them away first. The size
        // in the command is that of the bytes still to come.
        bool restart = parts[3] == "1";
        if (!restart) a->partial.clear();
        if (a->partial.size() + size > svc_.config.maxUploadBytes) {
            a->partial.clear();
            ++svc_.counters.uploadsRefused;
            return refuse("NAK batch too large\r\n\r\n", "upload above the size limit");
        }
        svc_.log(fmt::format("connection {}: upload of {} bytes (restart {}, {} held)", id_, size,
                             parts[3], a->partial.size()));
        // From now on pump hands the input to uploadStep and not to handleLine. The reply comes
        // when the body is complete.
        inUpload_ = true;
        uploadRemaining_ = size;
        uploadDone_ = 0;
        uploadSize_ = size;
        uploadSerial_ = ++nextSerial_;
        // Taken at the start, so that the fault's bytes are counted from the beginning of this
        // body and not from what was held before.
        bodyCut_ = svc_.takeFault(Phase::UploadBody, ++occurrences_[Phase::UploadBody]);
    }

    // Judges the complete batch, delivers it or refuses it, keeps a record if asked and queues the
    // reply.
    void finishUpload() {
        Account* a = account();
        ReceivedBatch record;
        record.connection = id_;
        record.user = user_;
        record.raw = std::move(a->partial);
        // The held bytes are used up even when the batch is refused, so the client has to send it
        // again whole.
        a->partial.clear();
        record.decoded = decodeBatch(record.raw);
        // An ordered refusal comes before the other tests. The batch has been decoded already, so
        // the record shows its content all the same.
        if (svc_.uploadsToRefuse > 0) {
            --svc_.uploadsToRefuse;
            record.refusal = "refusal ordered";
        } else if (record.raw.size() < kMinBatchBytes) {
            record.refusal = "39 bytes or less is no batch";
        } else if (!record.decoded.ok) {
            record.refusal = record.decoded.error;
        } else {
            // A mail the service could not deliver is never acknowledged and dropped.
            record.refusal = MailService::Impl::unreadableMail(record.decoded.batch);
        }
        record.accepted = record.refusal.empty();
        std::string reply;
        if (record.accepted) {
            // Taken over the bytes as received. The next log-on reply carries it, so a client that
            // lost the ACK can compare it with its own batch.
            a->lastChecksum = csum(record.raw);
            ++svc_.counters.uploadsAccepted;
            int delivered = svc_.deliver(id_, user_, record.decoded.batch);
            svc_.counters.mailsDelivered += delivered;
            const auto& batch = record.decoded.batch;
            svc_.log(
                fmt::format("connection {}: batch of {} bytes accepted: {} entries, {} poll "
                            "block(s), {} mail(s) delivered here",
                            id_, record.raw.size(), batch.entries.size(),
                            (batch.poll ? 1 : 0) + batch.laterPolls.size(), delivered));
            reply = "ACK\r\n\r\n";
        } else {
            ++svc_.counters.uploadsRefused;
            svc_.log(fmt::format("connection {}: batch of {} bytes refused: {}", id_,
                                 record.raw.size(), record.refusal));
            reply = "NAK batch refused\r\n\r\n";
        }
        // The record is moved away here, so everything that reads the batch has to come before.
        if (svc_.config.keepRecords) svc_.batches.push_back(std::move(record));
        send(Phase::UploadReply, reply);
    }

    void xack(const std::vector<std::string_view>& parts) {
        long long n = 0;
        if (parts.size() != 2 || !digitsOnly(parts[1]) || !parseInt(parts[1], n))
            return refuse("ERR malformed command\r\n\r\n", "bad xack");
        Account* a = account();
        // Set even when the number does not match, so that the next xget starts from the
        // beginning.
        afterXack_ = true;
        // The client's number and the service's own count must both equal the batch size. No reply
        // is sent, and a mismatch leaves the batch for another download.
        if (a->hasBatch && a->sent == a->batch.size() &&
            n == static_cast<long long>(a->batch.size())) {
            svc_.log(fmt::format("connection {}: xack {}: batch of {} mail(s) delivered", id_, n,
                                 a->inBatch.size()));
            ++svc_.counters.xacksAccepted;
            svc_.retireBatch(*a);
        } else {
            svc_.log(
                fmt::format("connection {}: xack {} does not match the current batch", id_, n));
        }
    }

    void xget(const std::vector<std::string_view>& parts) {
        long long p = 0;
        if (parts.size() != 2 || !digitsOnly(parts[1]) || !parseInt(parts[1], p))
            return refuse("ERR malformed command\r\n\r\n", "bad xget");
        Account* a = account();
        // The mark counts for one xget; a second on the same connection may resume by position
        // again.
        bool fresh = afterXack_;
        afterXack_ = false;
        if (!svc_.buildBatch(*a, user_)) {
            svc_.log(fmt::format("connection {}: xget {}: no mail", id_, p));
            send(Phase::DownloadHeader, "inbound.bz2 0 0\r\n\r\n");
            return;
        }
        std::uint64_t size = a->batch.size();
        std::uint64_t offset = 0;
        std::string header;
        // A position inside the batch resumes it: for 10,000 bytes, "xget 4000" gives the header
        // "inbound.bz2 6000 -1" and the bytes from 4000 on. The -1 stands where a whole download
        // gives the number of mails.
        if (!fresh && p > 0 && static_cast<std::uint64_t>(p) < size) {
            offset = static_cast<std::uint64_t>(p);
            header = fmt::format("inbound.bz2 {} -1\r\n\r\n", size - offset);
        } else {
            if (!fresh && p != 0)
                svc_.log(
                    fmt::format("connection {}: xget {} outside the batch; sent whole", id_, p));
            header = fmt::format("inbound.bz2 {} {}\r\n\r\n", size, a->inBatch.size());
        }
        // Changes the header alone; the body that follows keeps its true length.
        if (svc_.claimedDownloadSize) {
            header = fmt::format("inbound.bz2 {} {}\r\n\r\n", *svc_.claimedDownloadSize,
                                 a->inBatch.size());
            svc_.claimedDownloadSize.reset();
        }
        svc_.log(fmt::format("connection {}: xget {}: batch of {} bytes, {} mail(s), from {}", id_,
                             p, size, a->inBatch.size(), offset));
        // A client that asks from a position is taken to hold what lies before it.
        a->sent = offset;
        // This connection now owns the batch's progress: an earlier one that is
        // still writing (its client gone) must not count its bytes any more.
        ++a->generation;
        send(Phase::DownloadHeader, header);
        // The body is a copy, so the batch can be retired or rebuilt while this is still being
        // written.
        send(Phase::DownloadBody, a->batch.substr(offset), true, offset, a->generation);
    }

    void ack(const std::vector<std::string_view>& parts) {
        if (parts.size() != 1) return refuse("ERR malformed command\r\n\r\n", "bad ACK");
        Account* a = account();
        // ACK names no size, so the service relies on its own count of acknowledged bytes. An
        // early ACK is ignored without a reply, and the batch stays.
        if (a->hasBatch && a->sent == a->batch.size()) {
            svc_.log(fmt::format("connection {}: ACK: batch of {} mail(s) delivered", id_,
                                 a->inBatch.size()));
            ++svc_.counters.downloadsAcknowledged;
            svc_.retireBatch(*a);
        } else {
            svc_.log(fmt::format("connection {}: ACK without a batch sent whole; ignored", id_));
        }
    }

    void bye(const std::vector<std::string_view>& parts) {
        ++svc_.counters.byes;
        svc_.log(fmt::format("connection {}: BYE", id_));
        send(Phase::ByeReply, "BYE\r\n");
        // Commands that arrived after BYE are not handled, since writeNext closes the connection
        // before it would return to pump.
        closeAfterWrites_ = true;
    }

    // Queues a reply, applying an ordered override or cut, and starts writing.
    void send(std::optional<Phase> phase, std::string bytes, bool isBody = false,
              std::uint64_t bodyOffset = 0, std::uint64_t generation = 0) {
        if (closed_ || stalled_) return;
        // After a cut download header, for example, the body must not follow, because the client
        // would then see more than the fault allows.
        if (!outq_.empty() && outq_.back().cut) return;  // the connection ends before this
        Out o;
        // Without a phase this value merely fills the field; no fault or override is looked up for
        // it.
        o.phase = phase.value_or(Phase::ByeReply);
        o.isBody = isBody;
        o.bodyOffset = bodyOffset;
        o.generation = generation;
        if (phase) {
            int occurrence = ++occurrences_[*phase];
            // The override comes before the fault, so a cut counts bytes of the text that is
            // really sent.
            if (auto replaced = svc_.takeOverride(*phase, occurrence)) bytes = std::move(*replaced);
            if (auto f = svc_.takeFault(*phase, occurrence); f && f->action == Fault::Action::Pause) {
                // A pause leaves the reply whole and holds the rest back until resumePaused.
                o.pauseAt = f->afterBytes;
            } else if (f) {
                o.cut = true;
                o.after = f->action;
                // A cut at or beyond the end leaves the reply whole, and the action follows after
                // its last byte. A cut at 0 sends nothing.
                if (bytes.size() > f->afterBytes) bytes.resize(f->afterBytes);
            }
        }
        o.bytes = std::move(bytes);
        o.serial = ++nextSerial_;
        // Large replies are trickled when that is set, and this comes before splitting. Other
        // replies are split if asked and otherwise written with piece 0, in one go.
        bool bulk = isBody || o.phase == Phase::IniReply;
        if (bulk && svc_.tricklePiece > 0) {
            o.piece = svc_.tricklePiece;
            o.pause = svc_.tricklePause;
        } else if (svc_.splitSegment > 0) {
            o.piece = svc_.splitSegment;
            o.pause = kSplitPause;
        } else if (bulk) {
            o.piece = kBodyChunk;
        }
        // Written once the command is handled (pump), so a cut can still drop it.
        outq_.push_back(std::move(o));
    }

    // Takes the queue one step further: it starts a write, finishes an item or stops at a pause.
    // With the queue empty it closes if that was ordered and otherwise lets pump handle commands
    // that came in meanwhile.
    void writeNext() {
        if (closed_) return;
        if (outq_.empty()) {
            writing_ = false;
            if (closeAfterWrites_) {
                close("done");
                return;
            }
            pump();
            // Makes up for the close that onRead put off while a reply was being written.
            if (!closed_ && eof_ && !writing_) close("closed by the client");
            return;
        }
        Out& o = outq_.front();
        std::size_t left = o.bytes.size() - o.done;
        // Tested before the pause, so a pause at or past the end of a reply does not hold it. An
        // empty reply finishes here as well.
        if (left == 0) {
            finishItem();
            return;
        }
        if (o.pauseAt && o.done >= *o.pauseAt) {
            // Input that arrives during the pause brings pump back here, and the test keeps the
            // pause from being logged again. The item stays queued, so no new command is taken.
            if (!paused_) {
                paused_ = true;
                svc_.log(fmt::format("connection {}: {} paused after {} bytes", id_,
                                     phaseName(o.phase), o.done));
                svc_.notify();
            }
            writing_ = false;
            return;
        }
        std::size_t n = o.piece ? std::min(o.piece, left) : left;
        // Shortens the piece to stop exactly at the pause.
        if (o.pauseAt) n = std::min(n, *o.pauseAt - o.done);
        // At this moment written_ is the count of bytes before the body, which refreshAcked
        // subtracts later.
        if (o.isBody && o.done == 0)
            body_ = Body{o.bodyOffset, o.generation, written_, o.bytes.size()};
        writing_ = true;
        // The buffer points into the first queued item, which has to stay in place until the
        // handler has run. Adding replies at the back does not move it.
        auto self = shared_from_this();
        // One write at a time, so that every byte the kernel took is counted as it goes.
        socket_.async_write_some(asio::buffer(o.bytes.data() + o.done, n),
                                 [self](std::error_code ec, std::size_t written) {
                                     std::lock_guard lock(self->svc_.m);
                                     self->onWritten(ec, written);
                                 });
    }

    void onWritten(std::error_code ec, std::size_t written) {
        // Counted before the test for closed_, because a lingering connection still works out its
        // acknowledged bytes from this number.
        written_ += written;
        if (closed_) return;
        if (written > 0) lastActivity_ = std::chrono::steady_clock::now();
        Out& o = outq_.front();
        if (svc_.config.keepRecords) transcript().sent.append(o.bytes, o.done, written);
        o.done += written;
        if (o.isBody) refreshAcked();
        svc_.notify();
        if (ec) {
            close("write failed");
            return;
        }
        // writing_ stays true during the pause between pieces, so no command is handled in the
        // middle of a reply.
        if (o.done < o.bytes.size() && o.pause.count() > 0) {
            auto self = shared_from_this();
            timer_.expires_after(o.pause);
            timer_.async_wait([self](std::error_code ec) {
                std::lock_guard lock(self->svc_.m);
                if (!ec) self->writeNext();
            });
            return;
        }
        writeNext();
        updateDeadline();
    }

    void finishItem() {
        // Moved out of the queue first, since the cut's details are still needed after the item is
        // gone.
        Out o = std::move(outq_.front());
        outq_.pop_front();
        if (o.cut) {
            svc_.log(fmt::format("connection {}: {} cut after {} bytes", id_, phaseName(o.phase),
                                 o.bytes.size()));
            writing_ = false;
            applyCut(o.after, o.phase);
            // After a stall while sending, reading goes on so that the client's close is noticed.
            if (!closed_) readMore();
            return;
        }
        writeNext();
    }

    MailService::Impl& svc_;
    tcp::socket socket_;
    // Serves the pause between pieces and, after close, the polling of a lingering connection.
    asio::steady_timer timer_;
    asio::steady_timer idleTimer_;
    asio::steady_timer deadline_;
    std::chrono::steady_clock::time_point lastActivity_;
    std::uint64_t written_ = 0;  // bytes the kernel took on this connection
    std::optional<Body> body_;   // the download being sent, or last sent
    bool lingering_ = false;
    std::chrono::steady_clock::time_point lingerUntil_;
    // Keys of the deadline: every command line, upload and reply gets its own serial.
    std::uint64_t nextSerial_ = 1, lineSerial_ = 1, uploadSerial_ = 0, uploadSize_ = 0;
    std::uint64_t deadlineKey_ = 0;
    std::uint64_t id_;
    std::array<char, 64 * 1024> readBuffer_{};
    std::string input_;
    bool reading_ = false, eof_ = false, closed_ = false, stalled_ = false, stopReading_ = false;
    bool receiving_ = false, writing_ = false, closeAfterWrites_ = false, paused_ = false;
    bool loggedOn_ = false, afterXack_ = false;
    std::string user_;
    bool inUpload_ = false;
    std::uint64_t uploadRemaining_ = 0, uploadDone_ = 0;
    std::optional<Fault> bodyCut_;
    // Counts lines and replies by phase for this connection, so the occurrence of a fault or
    // override starts anew with the next one.
    std::map<Phase, int> occurrences_;
    std::deque<Out> outq_;
};

}  // namespace

void MailService::Impl::refreshAcked(const std::string& user) {
    for (const auto& c : connections)
        if (c->servedUser() == user) c->refreshAcked();
}

void MailService::Impl::accept() {
    acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
        if (ec) {
            // stop closes the acceptor, which ends the chain of accepts here. After other errors
            // the next accept is started, so that one failed connection does not end the service.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            accept();
            return;
        }
        std::lock_guard lock(m);
        if (connectionsToRefuse > 0) {
            --connectionsToRefuse;
            ++counters.refusedConnections;
            std::error_code ignored;
            // A linger time of zero makes the close send a reset, so the client sees its
            // connection broken off and not ended in order.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            log("connection refused (ordered)");
            notify();
            accept();
            return;
        }
        // The id is given out and its transcript added in the same locked step, which keeps the
        // index id - 1 right. Refused connections get no id.
        std::uint64_t id = nextConnection++;
        Transcript t;
        t.connection = id;
        int segment = 0;
        socklen_t length = sizeof segment;
        if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, &length) == 0)
            t.maxSegment = segment;
        transcripts.push_back(std::move(t));
        ++counters.connections;
        // The client may be gone already; with an error code the call does not throw, and the log
        // shows an empty address.
        std::error_code ignored;
        auto remote = socket.remote_endpoint(ignored);
        log(fmt::format("connection {} from {}:{}", id, remote.address().to_string(),
                        remote.port()));
        auto c = std::make_shared<Connection>(*this, std::move(socket), id);
        // Stored before start, so that the set owns the connection from its first read on.
        connections.insert(c);
        c->start();
        notify();
        accept();
    });
}

MailService::MailService(MailServiceConfig config) : impl_(std::make_shared<Impl>()) {
    impl_->config = std::move(config);
    for (const auto& a : impl_->config.accounts) impl_->accounts[a.user].password = a.password;
    // Without a given prefix the start time is used, so runs begun in different seconds give out
    // different ids.
    impl_->idPrefix =
        impl_->config.idPrefix.empty()
            ? fmt::format("z{:x}", static_cast<unsigned long long>(std::time(nullptr)))
            : impl_->config.idPrefix;
    setNetIni(impl_->config.netIni);
}

MailService::~MailService() {
    // Joins the loop thread while the state it works on still exists.
    stop();
}

// Checks the address, loads the mail folder, opens the port and then starts the thread. A failure
// puts its reason in error and in the log and returns false, with no thread running.
bool MailService::start(std::string* error) {
    Impl& s = *impl_;
    auto fail = [&](std::string why) {
        if (error) *error = why;
        s.log(why);
        return false;
    };
    if (s.thread.joinable()) return fail("already started");
    std::error_code ec;
    // Takes a numeric address; a name such as "localhost" is not looked up and fails here.
    auto address = asio::ip::make_address(s.config.host, ec);
    if (ec) return fail(fmt::format("not an address: {}", s.config.host));
    if (!address.is_loopback() && !s.config.beyondLoopback)
        return fail("the mail service listens on loopback only");
    // Reachable from elsewhere, it must not make an account for whoever knocks.
    if (!address.is_loopback() && s.config.enrollOnFirstLogon)
        return fail("beyond loopback the mail service needs its accounts given");

    if (!s.config.mailDir.empty()) {
        namespace fs = std::filesystem;
        std::vector<fs::path> files;
        // The error-code forms do not throw. If the folder cannot be read to its end, the loop
        // stops and the files found so far are still offered.
        for (fs::directory_iterator it(s.config.mailDir, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code fe;
            std::string name = it->path().filename().string();
            if (name.empty() || name[0] == '.' || !it->is_regular_file(fe)) continue;
            // On an error file_size gives the largest value, so a file whose size cannot be read
            // is skipped here too.
            if (it->file_size(fe) > kMaxMailDirFile) {
                s.log(fmt::format("mail folder: {} is too large, skipped", name));
                continue;
            }
            files.push_back(it->path());
        }
        if (ec)
            s.log(fmt::format("mail folder {} cannot be read: {}", s.config.mailDir, ec.message()));
        // A folder is listed in no fixed order; sorted, the mails and the cut at the file limit
        // are the same on each start.
        std::sort(files.begin(), files.end());
        if (files.size() > kMaxMailDirFiles) files.resize(kMaxMailDirFiles);
        for (const auto& path : files) {
            std::ifstream in(path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            // A file that cannot be opened sets the stream's fail bit and is left out.
            if (!in.good() && !in.eof()) continue;
            std::string own = existingMailId(bytes);
            if (validMailId(own)) {
                s.mailDirFiles.push_back({own, bytes});
            } else {
                // A stable id, so a restarted server offers the same mail under the same id.
                std::string id = "demo-" + fnvHex(bytes);
                s.mailDirFiles.push_back(
                    {id, "X-QZM-ID: " + id + "\r\n" + withoutMailIdHeaders(bytes)});
            }
        }
        s.log(
            fmt::format("mail folder: {} file(s) offered to every account", s.mailDirFiles.size()));
    }

    tcp::endpoint endpoint(address, s.config.port);
    // Each step runs if the ones before it succeeded, so ec holds the first error for the message
    // below.
    s.acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted service bind its port while old connections still wait out their time in
    // the kernel.
    if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Set before listening, because accepted sockets take the size over from the listening one.
    if (!ec && s.config.receiveBufferSize > 0)
        s.acceptor.set_option(asio::socket_base::receive_buffer_size(s.config.receiveBufferSize),
                              ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        s.acceptor.close(ignored);
        return fail(
            fmt::format("cannot listen on {}:{}: {}", s.config.host, s.config.port, ec.message()));
    }
    // With port 0 the system picks one, so the real number is read back.
    s.boundPort = s.acceptor.local_endpoint(ec).port();
    s.log(fmt::format("mail service listening on {}:{} (domain {})", s.config.host, s.boundPort,
                      s.config.domain));
    s.work.emplace(s.io.get_executor());
    // The first accept is pending before the thread runs, so a client can connect as soon as start
    // returns.
    s.accept();
    s.thread = std::thread([&s] { s.io.run(); });
    return true;
}

void MailService::stop() {
    Impl& s = *impl_;
    // Covers a service that was not started and a second call, since a joined thread is no longer
    // joinable.
    if (!s.thread.joinable()) return;
    // The sockets are closed on the loop thread, where their handlers run. No linger is allowed,
    // so the join below does not wait for clients to acknowledge.
    asio::post(s.io, [&s] {
        std::lock_guard lock(s.m);
        std::error_code ec;
        s.acceptor.close(ec);
        auto all = s.connections;
        for (const auto& c : all) c->close("server stopped", false);
    });
    s.work.reset();
    // m must not be held here: the handlers that still have to finish need it. The call must not
    // come from the loop thread either, as a thread cannot join itself.
    s.thread.join();
    std::lock_guard lock(s.m);
    s.connections.clear();
}

// 0 until start has succeeded.
std::uint16_t MailService::port() const {
    return impl_->boundPort;
}

void MailService::addAccount(const std::string& user, const std::string& password) {
    std::lock_guard lock(impl_->m);
    // For an existing account this changes the password and keeps its mail.
    impl_->accounts[user].password = password;
}

void MailService::serveSupersededConnections(bool on) {
    std::lock_guard lock(impl_->m);
    impl_->serveSuperseded = on;
}

void MailService::setNetIni(const std::string& text) {
    std::lock_guard lock(impl_->m);
    impl_->netIniBz2.clear();
    impl_->netIniSum = 0;
    if (text.empty()) return;
    // The checksum is that of the plain text and not of the compressed bytes. If compression
    // fails, both stay empty as for no text.
    if (auto compressed = bz2Compress(text)) {
        impl_->netIniBz2 = std::move(*compressed);
        impl_->netIniSum = csum(text);
    }
}

std::string MailService::queueMail(const std::string& user, const std::string& mailFile) {
    std::lock_guard lock(impl_->m);
    InboundMail mail = impl_->makeMail(mailFile, true);
    std::string id = mail.id;
    // Creates the account if it does not exist, so mail can be queued ahead of addAccount. The id
    // was copied before, because the mail is moved away here.
    impl_->enqueue(impl_->accounts[user], user, std::move(mail));
    impl_->notify();
    return id;
}

void MailService::setPartialUpload(const std::string& user, const std::string& bytes) {
    std::lock_guard lock(impl_->m);
    impl_->accounts[user].partial = bytes;
}

void MailService::refuseWebAccess(const std::string& user, bool refuse) {
    std::lock_guard lock(impl_->m);
    impl_->accounts[user].webAccessRefused = refuse;
}

void MailService::addFault(const Fault& fault) {
    std::lock_guard lock(impl_->m);
    impl_->faults.push_back(fault);
}

// Withdraws what is still on order. Faults that a connection has already taken up go on, and the
// trickle pause may stay, as it has no effect with a piece size of 0.
void MailService::clearFaults() {
    std::lock_guard lock(impl_->m);
    impl_->faults.clear();
    impl_->overrides.clear();
    impl_->uploadsToRefuse = 0;
    impl_->connectionsToRefuse = 0;
    impl_->splitSegment = 0;
    impl_->tricklePiece = 0;
    impl_->claimedDownloadSize.reset();
}

void MailService::loseNextUploadAck() {
    // Cuts the next upload reply at 0 bytes. The batch has been judged by then, so an accepted one
    // is delivered although the client sees just a closed connection.
    addFault({Phase::UploadReply, 0, 0, Fault::Action::Close});
}

void MailService::refuseNextUploads(int n) {
    std::lock_guard lock(impl_->m);
    // Replaces the number still open and does not add to it.
    impl_->uploadsToRefuse = n;
}

void MailService::overrideReply(Phase phase, std::string bytes, int occurrence) {
    std::lock_guard lock(impl_->m);
    impl_->overrides.push_back({phase, std::move(bytes), occurrence});
}

void MailService::setSplitReplies(std::size_t segmentBytes) {
    std::lock_guard lock(impl_->m);
    // 0 turns splitting off. The sizes apply to replies queued from now on, not to one being
    // written.
    impl_->splitSegment = segmentBytes;
}

void MailService::claimDownloadSize(std::uint64_t bytes) {
    std::lock_guard lock(impl_->m);
    impl_->claimedDownloadSize = bytes;
}

void MailService::setTrickle(std::size_t pieceBytes, std::chrono::milliseconds pause) {
    std::lock_guard lock(impl_->m);
    impl_->tricklePiece = pieceBytes;
    impl_->tricklePause = pause;
}

void MailService::refuseConnections(int n) {
    std::lock_guard lock(impl_->m);
    impl_->connectionsToRefuse = n;
}

void MailService::releaseStalled() {
    Impl& s = *impl_;
    if (!s.thread.joinable()) return;
    // Posted to the loop thread, so the connections may still be open when this returns;
    // openConnections tells when they are gone.
    asio::post(s.io, [&s] {
        std::lock_guard lock(s.m);
        auto all = s.connections;
        for (const auto& c : all)
            if (c->stalled()) c->close("stall released");
    });
}

void MailService::resumePaused(std::optional<std::size_t> thenPauseAfter) {
    Impl& s = *impl_;
    if (!s.thread.joinable()) return;
    // Also carried out later on the loop thread. The copy of the set is needed because a resumed
    // connection may close and remove itself.
    asio::post(s.io, [&s, thenPauseAfter] {
        std::lock_guard lock(s.m);
        auto all = s.connections;
        for (const auto& c : all) c->resume(thenPauseAfter);
    });
}

std::vector<Delivery> MailService::deliveries() const {
    std::lock_guard lock(impl_->m);
    return impl_->deliveries;
}

std::vector<ReceivedBatch> MailService::receivedBatches() const {
    std::lock_guard lock(impl_->m);
    return impl_->batches;
}

std::vector<Transcript> MailService::transcripts() const {
    std::lock_guard lock(impl_->m);
    return impl_->transcripts;
}

AccountState MailService::account(const std::string& user) const {
    std::lock_guard lock(impl_->m);
    // Asks the sockets first, so the progress shown includes what was acknowledged since the last
    // write.
    impl_->refreshAcked(user);
    AccountState out;
    auto it = impl_->accounts.find(user);
    // For an unknown user the result is a fresh AccountState, and no account is created by asking.
    if (it == impl_->accounts.end()) return out;
    const Account& a = it->second;
    out.exists = true;
    out.webAccessRefused = a.webAccessRefused;
    out.partialUpload = a.partial;
    out.lastBatchChecksum = a.lastChecksum;
    out.queued.assign(a.queue.begin(), a.queue.end());
    out.inBatch = a.inBatch;
    out.batch = a.batch;
    out.batchSent = a.hasBatch ? a.sent : 0;
    out.delivered = a.delivered;
    // The limit in force in bytes, the server's default included.
    out.inboundLimit = impl_->limitOf(a);
    out.held = a.held;
    out.pendingNotices = a.pendingNotices;
    return out;
}

MailServiceCounters MailService::counters() const {
    std::lock_guard lock(impl_->m);
    return impl_->counters;
}

int MailService::openConnections() const {
    std::lock_guard lock(impl_->m);
    // Counts lingering connections too, since they leave the set in finishClose.
    return static_cast<int>(impl_->connections.size());
}

bool MailService::waitUntil(const std::function<bool()>& pred,
                            std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Called without the lock, because the queries a condition uses take it and the mutex
        // cannot be locked twice. It is tried once even with a time-out of 0.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // pred() takes the lock itself; re-check on every event or every 20 ms.
        std::unique_lock lock(impl_->m);
        // An event between the test and this wait would be missed, and the short limit makes up
        // for that. The whole wait can run past the time-out by about one such step.
        impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
}

}  // namespace zintar::peers
