#pragma once
// A stand-in for the Tidehub Wi-Fi access point, for loopback tests: it
// listens on 127.0.0.1, serves one connection at a time, answers the control
// requests from a scripted box state, records every request it received, and
// misbehaves on order. Like a box guarding its phone, it refuses every request
// but Info and Auth (result code 2, nothing done) on a connection that has not
// logged on with the right credentials. Its framing is written here on
// purpose, apart from the client's, so that a byte-order or length mistake is
// not mirrored.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zintar::peers {

// What the box takes a request for, by its class and code (and, for the two
// Config requests of class 3 code 1, by its body).
enum class TidehubRequestType {
    Info,
    Auth,
    KillOthers,
    Status,
    Diag,
    DialConfig,
    FirewallRules,
    FirewallInit,
    Reboot,
    Connect,
    Disconnect,
    Unknown,
};
const char* tidehubRequestTypeName(TidehubRequestType type);

struct TidehubRequestRecord {
    int connection = 0;  // 1 for the first connection accepted
    std::uint32_t word[5] = {};
    std::string body;
    TidehubRequestType type = TidehubRequestType::Unknown;
};

enum class TidehubFault {
    ErrorResult,   // the reply carries `resultCode`
    MissingField,  // the element named `field` is left out of the reply
    ShortReply,    // fewer bytes than a header (a bare end tag for tagged replies)
    SplitHeader,   // the header goes out in two segments
    TwoFrames,     // the body in two frames with the same header prefix
    GarbageXml,    // a body that is not XML (still ending with the end tag)
    Silence,       // no reply at all
    CloseAfter,    // `closeAfter` bytes of the reply, then the connection is closed
    WrongClass,    // the reply's class word is 9
};

struct TidehubFaultOrder {
    TidehubRequestType type = TidehubRequestType::Unknown;
    TidehubFault fault = TidehubFault::ErrorResult;
    int occurrence = 1;  // the n-th request of that type (from 1); 0: every one
    std::uint32_t resultCode = 3;
    std::string field = {};  // initialised, so that orders may leave it out
    std::size_t closeAfter = 0;
};

// The box as the replies describe it.
struct TidehubBox {
    std::string salt = "5a1tC0de";
    std::string hwAddr = "00:1B:2C:3D:4E:5F";
    std::string first = "1,0,0";
    // The device password the box checks; empty: the last six characters of hwAddr.
    std::string devicePassword;
    std::uint8_t filler = 0;
    int connState = 0;
    int devState = 1;
    int rebootNeeded = 0;
    std::string ss = "75";
    std::string cs = "UP";
    // ConnState of the Status replies after "connect", one per reply; the last one stays.
    std::vector<int> connectStates = {1, 2};
    // ConnState of the Status replies after "disconnect"; the last one stays.
    std::vector<int> disconnectStates = {0};
    // Config results of the dial configuration ("ok" for every variable when empty).
    std::string dialConfigResult = "ok";
};

class TidehubPeer {
  public:
    // port 0: a free port chosen by the system.
    explicit TidehubPeer(TidehubBox box = {}, std::uint16_t port = 0);
    ~TidehubPeer();
    TidehubPeer(const TidehubPeer&) = delete;
    TidehubPeer& operator=(const TidehubPeer&) = delete;

    std::uint16_t port() const { return port_; }

    void addFault(TidehubFaultOrder order);
    // Stops listening: later connection attempts are refused.
    void refuse();
    // Changes the box between connections or requests.
    void updateBox(const std::function<void(TidehubBox&)>& change);
    TidehubBox box() const;

    std::vector<TidehubRequestRecord> requests() const;
    std::vector<TidehubRequestType> requestTypes() const;
    int connections() const;
    // Connections that have ended (closed by either side).
    int closedConnections() const;
    bool firewallStarted() const;
    // Waits (up to `seconds`) until pred holds over the peer's records.
    bool waitUntil(const std::function<bool()>& pred, double seconds = 10) const;

  private:
    void run();
    void serve(int fd, int connection);
    // Sends the reply for one request; false when the connection should close.
    // loggedOn: this connection's last Auth carried the right credentials.
    bool answer(int fd, const TidehubRequestRecord& request, bool& loggedOn);
    std::optional<TidehubFaultOrder> takeFault(TidehubRequestType type);
    bool checkCredentials(const std::string& body) const;

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    TidehubBox box_;
    std::vector<TidehubFaultOrder> faults_;
    std::vector<TidehubRequestRecord> requests_;
    int counts_[static_cast<int>(TidehubRequestType::Unknown) + 1] = {};
    int connections_ = 0;
    int closed_ = 0;
    bool firewallStarted_ = false;
    // Where the box is in its connect / disconnect script.
    enum class Phase { Steady, Connecting, Disconnecting } phase_ = Phase::Steady;
    std::size_t phaseStep_ = 0;
};

}  // namespace zintar::peers
