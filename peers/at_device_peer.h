#pragma once
// A link device that takes AT commands over TCP, for tests: it listens on
// 127.0.0.1, serves one connection at a time, reads command lines, records
// every command and answers from a script. With the Drex commands on it also
// checks "at+login=" against its password, answers "at+sum" with a checksum of
// its firewall configuration (which "at+firewall=" changes), takes "at+dp=" and
// answers "at+status" with "connected" or "disconnected".
//
// Replies are byte segments sent one after another with a short pause between
// them, so that a client sees a reply split across reads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zintar::peers {

struct AtReply {
    // Sent in order, each with its own send; no segments: silence.
    std::vector<std::string> segments;
    // Close the connection after the segments (a close mid-chat).
    bool closeAfter = false;

    static AtReply ok() { return {{"OK\r\n"}}; }
    static AtReply error() { return {{"ERROR\r\n"}}; }
    static AtReply text(std::string t) { return {{std::move(t)}}; }
    static AtReply silence() { return {}; }
    static AtReply close() { return {{}, true}; }
};

class AtDevicePeer {
  public:
    // port 0: a free port chosen by the system.
    explicit AtDevicePeer(std::uint16_t port = 0);
    ~AtDevicePeer();
    AtDevicePeer(const AtDevicePeer&) = delete;
    AtDevicePeer& operator=(const AtDevicePeer&) = delete;

    // False when the listening socket could not be opened.
    bool listening() const { return listenFd_ >= 0; }
    std::uint16_t port() const { return port_; }

    // Commands that begin with `prefix` (compared without regard to letter
    // case) get these replies, one per command; the last one repeats. Rules
    // are tried in the order they were added; a later rule with the same
    // prefix replaces the earlier one.
    void on(const std::string& prefix, std::vector<AtReply> replies);
    void on(const std::string& prefix, AtReply reply) { on(prefix, std::vector<AtReply>{reply}); }
    // Reply to a command that no rule and no Drex command matches ("OK" at first).
    void setDefaultReply(AtReply reply);
    // Echo each command line back before the reply.
    void setEcho(bool on);
    // Pause between the segments of one reply, in milliseconds (50 at first).
    void setSegmentPause(int milliseconds);

    // The Drex commands.
    void enableDrex(const std::string& password);
    // Send the "at+sum" checksum line and its "OK" in one segment (default: two).
    void setChecksumWithOk(bool together);
    void setLinkConnected(bool on);
    bool linkConnected() const;
    std::string firewall() const;
    std::string checksum() const;                    // of the current firewall configuration
    std::vector<std::string> dialOverrides() const;  // the numbers of "at+dp="

    // Sends bytes to the connected client now, unasked; false when none is connected.
    bool sendToClient(const std::string& bytes);

    // Every command received, in order, without its line end.
    std::vector<std::string> commands() const;
    int connections() const;
    // Waits (up to `seconds`) until at least n commands have arrived.
    bool waitForCommands(std::size_t n, double seconds = 10) const;
    // Waits until the current client has gone (or none is connected).
    bool waitForIdle(double seconds = 10) const;

    // The built-in checksum of a firewall configuration.
    static std::string checksumOf(const std::string& firewall);

  private:
    struct Rule {
        std::string prefix;  // lower case
        std::vector<AtReply> replies;
        std::size_t used = 0;
    };
    void run();
    void serve(int fd);
    AtReply replyTo(const std::string& command);
    bool sendReply(int fd, const AtReply& reply);

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Rule> rules_;
    AtReply defaultReply_ = AtReply::ok();
    bool echo_ = false;
    int pauseMs_ = 50;
    bool drex_ = false;
    std::string password_;
    bool sumWithOk_ = false;
    bool linkConnected_ = false;
    std::string firewall_ = "enable,enable,enable";
    std::vector<std::string> dialOverrides_;
    std::vector<std::string> commands_;
    int connections_ = 0;
    bool clientConnected_ = false;
    int clientFd_ = -1;
};

}  // namespace zintar::peers
