#include "peers/mail_service.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

int csum(std::string_view bytes) {
    std::uint32_t sum = 0;
    for (unsigned char c : bytes) sum += c;
    // The client reads the sum as a signed 32-bit number and folds it with
    // exact division; the same arithmetic here so both sides agree on every sum.
    double s = static_cast<double>(static_cast<std::int32_t>(sum));
    double t = std::trunc(std::fmod(s, 65536.0) + s / 65536.0);
    return static_cast<int>(std::trunc(std::fmod(t, 65536.0) + t / 65536.0));
}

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

constexpr std::size_t kMaxLine = 1024;
constexpr std::size_t kMaxPendingInput = 4u << 20;  // read no further until handled
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kMaxHeaderBlock = 256 * 1024;
constexpr std::uintmax_t kMaxMailDirFile = 16u << 20;
constexpr std::size_t kMaxMailDirFiles = 1000;
constexpr auto kSplitPause = std::chrono::milliseconds(2);
// The connection index of the web log-on, which opens the web proxy.
constexpr long long kWebLogonIndex = 99;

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
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// The client turns message ids into file names: keep them to safe characters.
bool validMailId(std::string_view id) {
    if (id.size() < 2 || id.size() > 128 || id[0] == '.') return false;
    for (unsigned char c : id)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != '@' && c != '+')
            return false;
    return true;
}

struct HeaderField {
    std::string name;
    std::string value;               // unfolded
    std::size_t begin = 0, end = 0;  // the field's bytes, line ends included
};

// The header block of a mail file, up to its first empty line (CRLF or LF).
std::vector<HeaderField> parseHeaders(std::string_view mail) {
    std::vector<HeaderField> fields;
    std::size_t pos = 0;
    std::size_t limit = std::min(mail.size(), kMaxHeaderBlock);
    while (pos < limit) {
        std::size_t nl = mail.find('\n', pos);
        if (nl == std::string_view::npos) nl = mail.size();
        std::string_view line = mail.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t next = std::min(nl + 1, mail.size());
        if (line.empty()) break;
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

// Addresses of a header value: the text inside each <...>, or, with none, the
// comma-separated parts.
void addressesOf(std::string_view value, std::vector<std::string>& out) {
    if (value.find('<') != std::string_view::npos) {
        std::size_t pos = 0;
        while ((pos = value.find('<', pos)) != std::string_view::npos) {
            std::size_t close = value.find('>', pos);
            if (close == std::string_view::npos) break;
            out.push_back(trim(value.substr(pos + 1, close - pos - 1)));
            pos = close + 1;
        }
        return;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = value.find(',', start);
        std::string part = trim(value.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!part.empty()) out.push_back(part);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

// Every recipient of a mail file: "Forward-Path" carries them all; without it,
// To, Cc and Bcc.
std::vector<std::string> recipientsOf(std::string_view mail) {
    auto fields = parseHeaders(mail);
    std::vector<std::string> out;
    for (const auto& f : fields)
        if (lower(f.name) == "forward-path") addressesOf(f.value, out);
    if (!out.empty()) return out;
    for (const auto& f : fields) {
        std::string n = lower(f.name);
        if (n == "to" || n == "cc" || n == "bcc") addressesOf(f.value, out);
    }
    return out;
}

std::string existingMailId(std::string_view mail) {
    for (const auto& f : parseHeaders(mail))
        if (lower(f.name) == "x-qzm-id") return trim(f.value);
    return {};
}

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

std::string fnvHex(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return fmt::format("{:016x}", h);
}

struct Account {
    std::string password;
    bool webAccessRefused = false;
    std::string partial;
    int lastChecksum = 0;
    std::deque<InboundMail> queue;
    std::vector<InboundMail> inBatch;
    std::string batch;
    bool hasBatch = false;
    std::uint64_t sent = 0;
    std::uint64_t generation = 0;  // changes whenever the batch or its progress is reset
    std::vector<std::string> delivered;
    bool mailDirOffered = false;
};

struct ReplyOverride {
    Phase phase;
    std::string bytes;
    int occurrence;
};

class Connection;

}  // namespace

struct MailService::Impl {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t boundPort = 0;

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
    std::optional<std::uint64_t> claimedDownloadSize;
    std::vector<ReceivedBatch> batches;
    std::vector<Transcript> transcripts;  // connection id - 1
    std::set<std::shared_ptr<Connection>> connections;
    MailServiceCounters counters;
    std::uint64_t nextConnection = 1;
    std::uint64_t nextMail = 1;
    std::string idPrefix;

    // Everything below runs with m held.
    void notify() { cv.notify_all(); }
    void log(const std::string& text) {
        if (config.log) config.log(text);
    }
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
    Account* findAccount(const std::string& user) {
        auto it = accounts.find(user);
        return it == accounts.end() ? nullptr : &it->second;
    }
    InboundMail makeMail(std::string_view file, bool keepOwnId) {
        if (keepOwnId) {
            std::string own = existingMailId(file);
            if (validMailId(own)) return {own, std::string(file)};
        }
        std::string id = fmt::format("{}-{}", idPrefix, nextMail++);
        return {id, "X-QZM-ID: " + id + "\r\n" + withoutMailIdHeaders(file)};
    }
    void offerMailDir(Account& a) {
        if (a.mailDirOffered) return;
        a.mailDirOffered = true;
        for (const auto& mail : mailDirFiles) a.queue.push_back(mail);
    }
    int deliver(const std::string& from, const DecodedBatch& batch) {
        int count = 0;
        for (const auto& e : batch.entries) {
            bool mailFile =
                e.name.size() > 4 && (e.name.ends_with(".eml") || e.name.ends_with(".xeml"));
            if (!mailFile) continue;
            std::set<std::string> to;
            for (const auto& address : recipientsOf(e.bytes)) {
                std::size_t at = address.rfind('@');
                if (at == std::string::npos ||
                    lower(address.substr(at + 1)) != lower(config.domain))
                    continue;
                std::string local = address.substr(0, at);
                if (accounts.count(local))
                    to.insert(local);
                else if (accounts.count(lower(local)))
                    to.insert(lower(local));
            }
            for (const auto& user : to) {
                InboundMail mail = makeMail(e.bytes, false);
                log(fmt::format("mail {} from {} delivered to {}", mail.id, from, user));
                accounts[user].queue.push_back(std::move(mail));
                ++count;
            }
        }
        return count;
    }
    void retireBatch(Account& a) {
        for (const auto& mail : a.inBatch) a.delivered.push_back(mail.id);
        a.inBatch.clear();
        a.batch.clear();
        a.hasBatch = false;
        a.sent = 0;
        ++a.generation;
    }
    bool buildBatch(Account& a) {
        if (a.hasBatch) return true;
        if (a.queue.empty()) return false;
        std::string list, bodies;
        for (auto& mail : a.queue) {
            if (!list.empty()) list += "\r\n";
            list += fmt::format("{} {}", mail.id, mail.bytes.size());
            bodies += mail.bytes;
        }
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
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(MailService::Impl& svc, tcp::socket socket, std::uint64_t id)
        : svc_(svc), socket_(std::move(socket)), timer_(svc.io), idleTimer_(svc.io), id_(id) {}

    void start() {
        std::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        lastActivity_ = std::chrono::steady_clock::now();
        watchIdle(svc_.config.idleTimeout);
        readMore();
    }

    bool stalled() const { return stalled_; }
    // With svc_.m held.
    void resume(std::optional<std::size_t> thenPauseAfter) {
        if (!paused_ || closed_ || outq_.empty()) return;
        paused_ = false;
        Out& o = outq_.front();
        o.pauseAt = thenPauseAfter ? std::optional<std::size_t>(o.done + *thenPauseAfter)
                                   : std::nullopt;
        writeNext();
    }
    std::uint64_t id() const { return id_; }
    // The account this connection serves, once logged on.
    std::optional<std::string> servedUser() const {
        return loggedOn_ && !closed_ ? std::optional<std::string>(user_) : std::nullopt;
    }

    // With svc_.m held.
    void close(const char* why) {
        if (closed_) return;
        closed_ = true;
        auto self = shared_from_this();
        std::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        timer_.cancel();
        idleTimer_.cancel();
        transcript().open = false;
        svc_.log(fmt::format("connection {} closed ({})", id_, why));
        svc_.connections.erase(self);
        svc_.notify();
    }

  private:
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
    };

    Transcript& transcript() { return svc_.transcripts[id_ - 1]; }
    Account* account() { return loggedOn_ ? svc_.findAccount(user_) : nullptr; }

    void readMore() {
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
            if (!stalled_) input_.append(readBuffer_.data(), n);
            svc_.notify();
        }
        if (ec) eof_ = true;
        pump();
        if (closed_) return;
        if (eof_ && !writing_)
            close("closed by the client");
        else
            readMore();
    }

    void stall(const char* where) {
        stalled_ = true;
        // Stalled while receiving: stop reading so the client's writes back up.
        // Stalled while sending: keep reading (and discarding) to see the client give up.
        stopReading_ = receiving_;
        outq_.clear();
        svc_.log(fmt::format("connection {} stalled in the {}", id_, where));
        svc_.notify();
    }

    void applyCut(Fault::Action action, Phase phase) {
        if (action == Fault::Action::Close) {
            outq_.clear();
            close(fmt::format("fault in the {}", phaseName(phase)).c_str());
        } else {
            stall(phaseName(phase));
        }
    }

    // Handles what has arrived, one command at a time, while no reply is pending.
    void pump() {
        while (!closed_ && !stalled_ && !writing_ && outq_.empty()) {
            receiving_ = true;
            if (inUpload_) {
                if (!uploadStep()) break;
                continue;
            }
            std::size_t nl = input_.find('\n');
            if (nl == std::string::npos) {
                if (input_.size() > kMaxLine) refuse("ERR line too long\r\n\r\n", "line too long");
                break;
            }
            if (nl + 1 > kMaxLine) {
                refuse("ERR line too long\r\n\r\n", "line too long");
                break;
            }
            std::string line = input_.substr(0, nl + 1);
            input_.erase(0, nl + 1);
            handleLine(line);
        }
        receiving_ = false;
        if (!closed_ && !stalled_ && !writing_) {
            if (!outq_.empty())
                writeNext();
            else if (closeAfterWrites_)
                close("done");
        }
        if (!closed_) readMore();
    }

    // One step of an upload body; false when it waits for more bytes.
    bool uploadStep() {
        Account* a = account();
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
            if (cut) {
                outq_.clear();
                applyCut(cut->action, Phase::UploadBody);
            }
            return true;
        }
        if (input_.empty() || !a) return false;
        std::uint64_t take = std::min<std::uint64_t>(input_.size(), uploadRemaining_);
        if (bodyCut_) take = std::min<std::uint64_t>(take, bodyCut_->afterBytes - uploadDone_);
        a->partial.append(input_, 0, take);
        input_.erase(0, take);
        uploadRemaining_ -= take;
        uploadDone_ += take;
        return true;
    }

    void handleLine(const std::string& line) {
        if (line.size() < 2 || line[line.size() - 2] != '\r') {
            refuse("ERR malformed command\r\n\r\n", "line without CR LF");
            return;
        }
        std::string_view text(line.data(), line.size() - 2);
        auto parts = splitSpaces(text);
        std::string_view word = parts[0];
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
        if (cut && !closed_) {
            svc_.log(fmt::format("connection {}: cut after the {}", id_, phaseName(*phase)));
            outq_.clear();
            applyCut(cut->action, *phase);
        }
        svc_.notify();
    }

    void refuse(const std::string& reply, const char* why) {
        svc_.log(fmt::format("connection {}: {}", id_, why));
        send(std::nullopt, reply);
        closeAfterWrites_ = true;
    }

    void logon(const std::vector<std::string_view>& parts) {
        long long index = 0;
        if (parts.size() != 6 || parts[3].empty() || parts[3][0] != 'i' ||
            !parseInt(parts[4], index) || parts[5] != "0") {
            ++svc_.counters.failedLogons;
            refuse("ERR malformed log-on\r\n\r\n", "malformed log-on line");
            return;
        }
        std::string user(parts[1]), password(parts[2]);
        Account* a = svc_.findAccount(user);
        if (!a && svc_.config.enrollOnFirstLogon && validCredential(user) &&
            validCredential(password)) {
            a = &svc_.accounts[user];
            a->password = password;
            svc_.log(fmt::format("account {} enrolled", user));
        }
        if (!a || a->password != password) {
            ++svc_.counters.failedLogons;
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
        if (!svc_.serveSuperseded) closeOlderConnectionsOf(user);
        if (web) {
            ++svc_.counters.webAccessGranted;
            svc_.log(fmt::format("connection {}: web proxy opened for {}", id_, user));
        } else {
            svc_.offerMailDir(*a);
        }
        ++svc_.counters.logons;
        std::size_t waiting = a->inBatch.size() + a->queue.size();
        svc_.log(fmt::format("connection {}: {} logged on (client {}, connection index {})", id_,
                             user, parts[3], parts[4]));
        send(Phase::LogonReply,
             fmt::format("chk {} {} {} {} {}\r\n\r\n", a->hasBatch ? a->sent : 0, a->partial.size(),
                         waiting, a->lastChecksum, svc_.netIniSum));
    }

    // A client that logs on again has given up its older connections; whatever
    // still arrives on them (a dead link delivering late) must not be served.
    void closeOlderConnectionsOf(const std::string& user) {
        auto all = svc_.connections;
        for (const auto& c : all) {
            if (c.get() == this || c->id() > id_ || c->servedUser() != user) continue;
            c->close(fmt::format("superseded by connection {}", id_).c_str());
        }
    }

    void serverReset(const std::vector<std::string_view>& parts) {
        if (parts.size() != 1) return refuse("ERR malformed command\r\n\r\n", "bad xsvrrst");
        Account* a = account();
        a->sent = 0;
        ++a->generation;
        svc_.log(fmt::format("connection {}: server reset for {}", id_, user_));
        send(Phase::ResetReply, "OK\r\n");
    }

    void sendIni(const std::vector<std::string_view>& parts) {
        if (parts.size() != 1) return refuse("ERR malformed command\r\n\r\n", "bad xini");
        svc_.log(fmt::format("connection {}: Net.Ini requested ({} bytes compressed)", id_,
                             svc_.netIniBz2.size()));
        send(Phase::IniReply, fmt::format("{}\r\n\r\n", svc_.netIniBz2.size()) + svc_.netIniBz2);
    }

    void beginUpload(const std::vector<std::string_view>& parts) {
        std::uint64_t size = 0;
        if (parts.size() != 4 || !digitsOnly(parts[2]) || !parseInt(parts[2], size) ||
            (parts[3] != "0" && parts[3] != "1"))
            return refuse("ERR malformed command\r\n\r\n", "bad xsend");
        Account* a = account();
        bool restart = parts[3] == "1";
        if (!restart) a->partial.clear();
        if (a->partial.size() + size > svc_.config.maxUploadBytes) {
            a->partial.clear();
            ++svc_.counters.uploadsRefused;
            return refuse("NAK batch too large\r\n\r\n", "upload above the size limit");
        }
        svc_.log(fmt::format("connection {}: upload of {} bytes (restart {}, {} held)", id_, size,
                             parts[3], a->partial.size()));
        inUpload_ = true;
        uploadRemaining_ = size;
        uploadDone_ = 0;
        bodyCut_ = svc_.takeFault(Phase::UploadBody, ++occurrences_[Phase::UploadBody]);
    }

    void finishUpload() {
        Account* a = account();
        ReceivedBatch record;
        record.connection = id_;
        record.user = user_;
        record.raw = std::move(a->partial);
        a->partial.clear();
        record.decoded = decodeBatch(record.raw);
        bool refused = svc_.uploadsToRefuse > 0;
        if (refused) --svc_.uploadsToRefuse;
        record.accepted = record.decoded.ok && !refused;
        std::string reply;
        if (record.accepted) {
            a->lastChecksum = csum(record.raw);
            ++svc_.counters.uploadsAccepted;
            int delivered = svc_.deliver(user_, record.decoded.batch);
            svc_.counters.mailsDelivered += delivered;
            svc_.log(
                fmt::format("connection {}: batch of {} bytes accepted: {} entries, {} poll "
                            "block, {} mail(s) delivered here",
                            id_, record.raw.size(), record.decoded.batch.entries.size(),
                            record.decoded.batch.poll ? "a" : "no", delivered));
            reply = "ACK\r\n\r\n";
        } else {
            ++svc_.counters.uploadsRefused;
            svc_.log(fmt::format("connection {}: batch of {} bytes refused: {}", id_,
                                 record.raw.size(),
                                 refused ? "refusal ordered" : record.decoded.error));
            reply = "NAK batch refused\r\n\r\n";
        }
        if (svc_.config.keepRecords) svc_.batches.push_back(std::move(record));
        send(Phase::UploadReply, reply);
    }

    void xack(const std::vector<std::string_view>& parts) {
        long long n = 0;
        if (parts.size() != 2 || !parseInt(parts[1], n))
            return refuse("ERR malformed command\r\n\r\n", "bad xack");
        Account* a = account();
        afterXack_ = true;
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
        if (parts.size() != 2 || !parseInt(parts[1], p))
            return refuse("ERR malformed command\r\n\r\n", "bad xget");
        Account* a = account();
        bool fresh = afterXack_;
        afterXack_ = false;
        if (!svc_.buildBatch(*a)) {
            svc_.log(fmt::format("connection {}: xget {}: no mail", id_, p));
            send(Phase::DownloadHeader, "inbound.bz2 0 0\r\n\r\n");
            return;
        }
        std::uint64_t size = a->batch.size();
        std::uint64_t offset = 0;
        std::string header;
        if (!fresh && p > 0 && static_cast<std::uint64_t>(p) < size) {
            offset = static_cast<std::uint64_t>(p);
            header = fmt::format("inbound.bz2 {} -1\r\n\r\n", size - offset);
        } else {
            if (!fresh && p != 0)
                svc_.log(
                    fmt::format("connection {}: xget {} outside the batch; sent whole", id_, p));
            header = fmt::format("inbound.bz2 {} {}\r\n\r\n", size, a->inBatch.size());
        }
        if (svc_.claimedDownloadSize) {
            header = fmt::format("inbound.bz2 {} {}\r\n\r\n", *svc_.claimedDownloadSize,
                                 a->inBatch.size());
            svc_.claimedDownloadSize.reset();
        }
        svc_.log(fmt::format("connection {}: xget {}: batch of {} bytes, {} mail(s), from {}", id_,
                             p, size, a->inBatch.size(), offset));
        a->sent = offset;
        // This connection now owns the batch's progress: an earlier one that is
        // still writing (its client gone) must not count its bytes any more.
        ++a->generation;
        send(Phase::DownloadHeader, header);
        send(Phase::DownloadBody, a->batch.substr(offset), true, offset, a->generation);
    }

    void ack(const std::vector<std::string_view>& parts) {
        if (parts.size() != 1) return refuse("ERR malformed command\r\n\r\n", "bad ACK");
        Account* a = account();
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
        closeAfterWrites_ = true;
    }

    // Queues a reply, applying an ordered override or cut, and starts writing.
    void send(std::optional<Phase> phase, std::string bytes, bool isBody = false,
              std::uint64_t bodyOffset = 0, std::uint64_t generation = 0) {
        if (closed_ || stalled_) return;
        if (!outq_.empty() && outq_.back().cut) return;  // the connection ends before this
        Out o;
        o.phase = phase.value_or(Phase::ByeReply);
        o.isBody = isBody;
        o.bodyOffset = bodyOffset;
        o.generation = generation;
        if (phase) {
            int occurrence = ++occurrences_[*phase];
            if (auto replaced = svc_.takeOverride(*phase, occurrence)) bytes = std::move(*replaced);
            if (auto f = svc_.takeFault(*phase, occurrence); f && f->action == Fault::Action::Pause) {
                o.pauseAt = f->afterBytes;
            } else if (f) {
                o.cut = true;
                o.after = f->action;
                if (bytes.size() > f->afterBytes) bytes.resize(f->afterBytes);
            }
        }
        o.bytes = std::move(bytes);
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

    void writeNext() {
        if (closed_) return;
        if (outq_.empty()) {
            writing_ = false;
            if (closeAfterWrites_) {
                close("done");
                return;
            }
            pump();
            if (!closed_ && eof_ && !writing_) close("closed by the client");
            return;
        }
        Out& o = outq_.front();
        std::size_t left = o.bytes.size() - o.done;
        if (left == 0) {
            finishItem();
            return;
        }
        if (o.pauseAt && o.done >= *o.pauseAt) {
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
        if (o.pauseAt) n = std::min(n, *o.pauseAt - o.done);
        writing_ = true;
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(o.bytes.data() + o.done, n),
                          [self](std::error_code ec, std::size_t written) {
                              std::lock_guard lock(self->svc_.m);
                              self->onWritten(ec, written);
                          });
    }

    void onWritten(std::error_code ec, std::size_t written) {
        if (closed_) return;
        if (written > 0) lastActivity_ = std::chrono::steady_clock::now();
        Out& o = outq_.front();
        if (svc_.config.keepRecords) transcript().sent.append(o.bytes, o.done, written);
        o.done += written;
        if (o.isBody) {
            Account* a = account();
            if (a && a->generation == o.generation) a->sent = o.bodyOffset + o.done;
        }
        svc_.notify();
        if (ec) {
            close("write failed");
            return;
        }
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
    }

    void finishItem() {
        Out o = std::move(outq_.front());
        outq_.pop_front();
        if (o.cut) {
            svc_.log(fmt::format("connection {}: {} cut after {} bytes", id_, phaseName(o.phase),
                                 o.bytes.size()));
            writing_ = false;
            applyCut(o.after, o.phase);
            if (!closed_) readMore();
            return;
        }
        writeNext();
    }

    MailService::Impl& svc_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    asio::steady_timer idleTimer_;
    std::chrono::steady_clock::time_point lastActivity_;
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
    std::map<Phase, int> occurrences_;
    std::deque<Out> outq_;
};

}  // namespace

void MailService::Impl::accept() {
    acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            accept();
            return;
        }
        std::lock_guard lock(m);
        if (connectionsToRefuse > 0) {
            --connectionsToRefuse;
            ++counters.refusedConnections;
            std::error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            log("connection refused (ordered)");
            notify();
            accept();
            return;
        }
        std::uint64_t id = nextConnection++;
        Transcript t;
        t.connection = id;
        int segment = 0;
        socklen_t length = sizeof segment;
        if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, &length) == 0)
            t.maxSegment = segment;
        transcripts.push_back(std::move(t));
        ++counters.connections;
        std::error_code ignored;
        auto remote = socket.remote_endpoint(ignored);
        log(fmt::format("connection {} from {}:{}", id, remote.address().to_string(),
                        remote.port()));
        auto c = std::make_shared<Connection>(*this, std::move(socket), id);
        connections.insert(c);
        c->start();
        notify();
        accept();
    });
}

MailService::MailService(MailServiceConfig config) : impl_(std::make_shared<Impl>()) {
    impl_->config = std::move(config);
    for (const auto& a : impl_->config.accounts) impl_->accounts[a.user].password = a.password;
    impl_->idPrefix =
        impl_->config.idPrefix.empty()
            ? fmt::format("z{:x}", static_cast<unsigned long long>(std::time(nullptr)))
            : impl_->config.idPrefix;
    setNetIni(impl_->config.netIni);
}

MailService::~MailService() {
    stop();
}

bool MailService::start(std::string* error) {
    Impl& s = *impl_;
    auto fail = [&](std::string why) {
        if (error) *error = why;
        s.log(why);
        return false;
    };
    if (s.thread.joinable()) return fail("already started");
    std::error_code ec;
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
        for (fs::directory_iterator it(s.config.mailDir, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code fe;
            std::string name = it->path().filename().string();
            if (name.empty() || name[0] == '.' || !it->is_regular_file(fe)) continue;
            if (it->file_size(fe) > kMaxMailDirFile) {
                s.log(fmt::format("mail folder: {} is too large, skipped", name));
                continue;
            }
            files.push_back(it->path());
        }
        if (ec)
            s.log(fmt::format("mail folder {} cannot be read: {}", s.config.mailDir, ec.message()));
        std::sort(files.begin(), files.end());
        if (files.size() > kMaxMailDirFiles) files.resize(kMaxMailDirFiles);
        for (const auto& path : files) {
            std::ifstream in(path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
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
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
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
    s.boundPort = s.acceptor.local_endpoint(ec).port();
    s.log(fmt::format("mail service listening on {}:{} (domain {})", s.config.host, s.boundPort,
                      s.config.domain));
    s.work.emplace(s.io.get_executor());
    s.accept();
    s.thread = std::thread([&s] { s.io.run(); });
    return true;
}

void MailService::stop() {
    Impl& s = *impl_;
    if (!s.thread.joinable()) return;
    asio::post(s.io, [&s] {
        std::lock_guard lock(s.m);
        std::error_code ec;
        s.acceptor.close(ec);
        auto all = s.connections;
        for (const auto& c : all) c->close("server stopped");
    });
    s.work.reset();
    s.thread.join();
    std::lock_guard lock(s.m);
    s.connections.clear();
}

std::uint16_t MailService::port() const {
    return impl_->boundPort;
}

void MailService::addAccount(const std::string& user, const std::string& password) {
    std::lock_guard lock(impl_->m);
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
    if (auto compressed = bz2Compress(text)) {
        impl_->netIniBz2 = std::move(*compressed);
        impl_->netIniSum = csum(text);
    }
}

std::string MailService::queueMail(const std::string& user, const std::string& mailFile) {
    std::lock_guard lock(impl_->m);
    InboundMail mail = impl_->makeMail(mailFile, true);
    std::string id = mail.id;
    impl_->accounts[user].queue.push_back(std::move(mail));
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
    addFault({Phase::UploadReply, 0, 0, Fault::Action::Close});
}

void MailService::refuseNextUploads(int n) {
    std::lock_guard lock(impl_->m);
    impl_->uploadsToRefuse = n;
}

void MailService::overrideReply(Phase phase, std::string bytes, int occurrence) {
    std::lock_guard lock(impl_->m);
    impl_->overrides.push_back({phase, std::move(bytes), occurrence});
}

void MailService::setSplitReplies(std::size_t segmentBytes) {
    std::lock_guard lock(impl_->m);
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
    asio::post(s.io, [&s, thenPauseAfter] {
        std::lock_guard lock(s.m);
        auto all = s.connections;
        for (const auto& c : all) c->resume(thenPauseAfter);
    });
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
    AccountState out;
    auto it = impl_->accounts.find(user);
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
    return out;
}

MailServiceCounters MailService::counters() const {
    std::lock_guard lock(impl_->m);
    return impl_->counters;
}

int MailService::openConnections() const {
    std::lock_guard lock(impl_->m);
    return static_cast<int>(impl_->connections.size());
}

bool MailService::waitUntil(const std::function<bool()>& pred,
                            std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // pred() takes the lock itself; re-check on every event or every 20 ms.
        std::unique_lock lock(impl_->m);
        impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
}

}  // namespace zintar::peers
