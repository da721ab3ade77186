/*
 * Plays a device that answers AT commands over TCP on the loopback address, with scripted or
 * built-in replies. A thread of its own accepts one client at a time, and serve() cuts the input
 * into lines, records each and sends what replyTo() picks. The public methods set up replies or
 * read results from other threads while this runs. They share the state with the thread under m_,
 * and cv_ wakes the waiting calls when a command arrives or a client leaves.
 */
#include "peers/at_device_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace zintar::peers {

namespace {

// A command line longer than this is taken as it stands.
constexpr std::size_t kMaxLine = 4096;

std::string lower(std::string s) {
    // The cast to unsigned char is required, as tolower() is undefined for negative values other
    // than EOF.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    // A string shorter than the prefix compares unequal, so "at" does not start with "atd".
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a connection
        // closed by the client return an error instead of raising SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Port 0 lets the system choose a free port, which getsockname() reads back into port_. If a step
// fails, no thread is started. The thread comes last because run() uses listenFd_ at once.
AtDevicePeer::AtDevicePeer(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return;
    }
    listenFd_ = fd;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

AtDevicePeer::~AtDevicePeer() {
    // The flag goes up first, the thread is joined next, and the listening socket is closed last
    // because run() polls it until it ends.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

// Setting a prefix again replaces its replies and starts from the first one. Rules are tried in
// the order they were added, so "at" added before "atd" takes the dial commands too.
void AtDevicePeer::on(const std::string& prefix, std::vector<AtReply> replies) {
    std::lock_guard lk(m_);
    std::string key = lower(prefix);
    for (auto& r : rules_) {
        if (r.prefix == key) {
            r.replies = std::move(replies);
            r.used = 0;
            return;
        }
    }
    rules_.push_back({key, std::move(replies), 0});
}

void AtDevicePeer::setDefaultReply(AtReply reply) {
    std::lock_guard lk(m_);
    defaultReply_ = std::move(reply);
}

void AtDevicePeer::setEcho(bool on) {
    std::lock_guard lk(m_);
    echo_ = on;
}

void AtDevicePeer::setSegmentPause(int milliseconds) {
    std::lock_guard lk(m_);
    pauseMs_ = std::max(0, milliseconds);
}

void AtDevicePeer::enableDrex(const std::string& password) {
    std::lock_guard lk(m_);
    drex_ = true;
    password_ = password;
}

void AtDevicePeer::setChecksumWithOk(bool together) {
    std::lock_guard lk(m_);
    sumWithOk_ = together;
}

void AtDevicePeer::setLinkConnected(bool on) {
    std::lock_guard lk(m_);
    linkConnected_ = on;
}

bool AtDevicePeer::linkConnected() const {
    std::lock_guard lk(m_);
    return linkConnected_;
}

std::string AtDevicePeer::firewall() const {
    std::lock_guard lk(m_);
    return firewall_;
}

std::string AtDevicePeer::checksum() const {
    // firewall() takes and releases the lock itself. replyTo() already holds m_ and therefore
    // calls checksumOf() on the field directly.
    return checksumOf(firewall());
}

std::vector<std::string> AtDevicePeer::dialOverrides() const {
    std::lock_guard lk(m_);
    return dialOverrides_;
}

std::vector<std::string> AtDevicePeer::commands() const {
    std::lock_guard lk(m_);
    return commands_;
}

int AtDevicePeer::connections() const {
    std::lock_guard lk(m_);
    return connections_;
}

// Counts the commands since the peer was made, so it returns true at once if n have already come,
// and false on timeout. A command is recorded before it is answered, so its reply may still be on
// the way.
bool AtDevicePeer::waitForCommands(std::size_t n, double seconds) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::duration<double>(seconds),
                        [&] { return commands_.size() >= n; });
}

bool AtDevicePeer::waitForIdle(double seconds) const {
    // Returns at once when no client is being served, even if none has connected yet;
    // connections() tells the two apart.
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::duration<double>(seconds),
                        [&] { return !clientConnected_; });
}

bool AtDevicePeer::sendToClient(const std::string& bytes) {
    // Holding the lock while sending keeps run() from closing the descriptor halfway through.
    std::lock_guard lk(m_);
    return clientFd_ >= 0 && sendAll(clientFd_, bytes);
}

std::string AtDevicePeer::checksumOf(const std::string& firewall) {
    // FNV-1a: any stable digest that changes with the configuration will do.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : firewall) {
        h ^= c;
        h *= 16777619u;
    }
    // Eight hex digits and the terminating zero. An empty configuration leaves the start value
    // unchanged and gives "811c9dc5".
    char out[9];
    std::snprintf(out, sizeof out, "%08x", h);
    return out;
}

void AtDevicePeer::run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ regularly; a timeout and an error both go
        // round again.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lk(m_);
            ++connections_;
            clientConnected_ = true;
            clientFd_ = fd;
        }
        serve(fd);
        {
            // The descriptor is closed and clientFd_ reset under one lock, so sendToClient()
            // cannot write to a number the system has since given to something else.
            std::lock_guard lk(m_);
            clientConnected_ = false;
            clientFd_ = -1;
            ::close(fd);
        }
        cv_.notify_all();
    }
}

void AtDevicePeer::serve(int fd) {
    // One read may bring part of a line or several lines, so the rest is kept here between reads.
    std::string pending;
    char buf[1024];
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r < 0) return;
        if (r == 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;  // the client closed
        pending.append(buf, static_cast<std::size_t>(n));
        for (;;) {
            std::size_t eol = pending.find('\n');
            if (eol == std::string::npos) {
                if (pending.size() < kMaxLine) break;
                eol = kMaxLine;
            }
            std::string line = pending.substr(0, eol);
            pending.erase(0, std::min(pending.size(), eol + 1));
            if (!line.empty() && line.back() == '\r') line.pop_back();
            bool echo;
            int pause;
            {
                // The settings are copied under the lock and used after it, so that sleeping and
                // sending do not block the other threads.
                std::lock_guard lk(m_);
                commands_.push_back(line);
                echo = echo_;
                pause = pauseMs_;
            }
            cv_.notify_all();
            if (echo) {
                if (!sendAll(fd, line + "\r\n")) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            }
            if (!sendReply(fd, replyTo(line))) return;
        }
    }
}

AtReply AtDevicePeer::replyTo(const std::string& command) {
    std::lock_guard lk(m_);
    const std::string cmd = lower(command);
    // The link state follows dial and hang-up commands before the rules are tried, so it changes
    // even when a scripted reply answers them.
    if (startsWith(cmd, "atd")) linkConnected_ = true;
    if (startsWith(cmd, "ath")) linkConnected_ = false;

    for (auto& rule : rules_) {
        if (!startsWith(cmd, rule.prefix) || rule.replies.empty()) continue;
        // The last reply repeats once the list is used up: with two replies, the third command has
        // used = 2 and gets min(2, 1) = 1, the second reply again.
        std::size_t i = std::min(rule.used, rule.replies.size() - 1);
        ++rule.used;
        return rule.replies[i];
    }
    if (drex_) {
        if (startsWith(cmd, "at+login=")) {
            // Cut from the original command and not from the lowercased copy, so the password
            // keeps its case; 9 is the length of "at+login=".
            return command.substr(9) == password_ ? AtReply::ok() : AtReply::error();
        }
        if (cmd == "at+sum") {
            std::string sum = checksumOf(firewall_) + "\r\n";
            if (sumWithOk_) return AtReply::text(sum + "OK\r\n");
            return {{sum, "OK\r\n"}};
        }
        if (startsWith(cmd, "at+firewall=")) {
            firewall_ = command.substr(12);
            return AtReply::ok();
        }
        if (startsWith(cmd, "at+dp=")) {
            std::string rest = command.substr(6);
            // Keeps the part before the first comma, or all of it without one: "AT+DP=123,4"
            // stores "123".
            dialOverrides_.push_back(rest.substr(0, rest.find(',')));
            return AtReply::ok();
        }
        if (cmd == "at+status") {
            return {{linkConnected_ ? "connected\r\n" : "disconnected\r\n", "OK\r\n"}};
        }
    }
    return defaultReply_;
}

// False tells serve() to end the session, either because sending failed or because the reply asks
// for a close. The pause falls between segments, so three segments have two pauses.
bool AtDevicePeer::sendReply(int fd, const AtReply& reply) {
    int pause;
    {
        std::lock_guard lk(m_);
        pause = pauseMs_;
    }
    for (std::size_t i = 0; i < reply.segments.size(); ++i) {
        if (i > 0 && pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        if (!sendAll(fd, reply.segments[i])) return false;
    }
    if (reply.closeAfter) return false;
    return true;
}

}  // namespace zintar::peers
