#pragma once
// The dialer of the Tidehub Wi-Fi access point, a box with the satellite
// phone attached. One object serves three uses:
// - log-on (`logon`): log on to the box (taking control from another device
//   when needed), check the signal, send the dial configuration, write the
//   firewall rules once per run, reboot the box when it asks, make it connect
//   the phone, poll until the link is up and hand over (`spawnProcess`);
// - status check (`getStatus`): log on, read the state, report it, close;
// - hang-up (`HangUp`, or `logon` with shutdownConnection set): make the box
//   disconnect the phone and poll until it has.
// Every step is a request and the handling of its reply; all of it runs on
// the dialer's serial queue (see dial_base.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link/dial_base.h"
#include "link/tidehub_protocol.h"

namespace zintar {

// What the dialer asks of the application: the edition name and the firewall
// flag (set once the rules were written; the program clears it at start-up and
// when the user picks another mail server port). The program installs one
// backed by its application delegate.
class TidehubAppContext {
  public:
    virtual ~TidehubAppContext() = default;
    virtual std::optional<std::string> appName() const = 0;
    virtual bool firewallIsSet() const = 0;
    virtual void setFirewallIsSet(bool on) = 0;
};
// The context dialers use. Until one is installed: the bundle's name and a
// flag of this process.
std::shared_ptr<TidehubAppContext> tidehubAppContext();
void setTidehubAppContext(std::shared_ptr<TidehubAppContext> context);

// The byte that fills the 64-byte credentials block after the salt and the
// device password (an integer user default, 0 to 255).
inline constexpr const char* kTidehubFillerDefaultsKey = "tidehubCredentialsFiller";
inline constexpr std::uint8_t kDefaultTidehubFiller = 0x00;

class ipDialCCP : public ipDialBase {
  public:
    ipDialCCP();
    ~ipDialCCP() override;

    // The box's link state from the last Status reply (see commander.h for values).
    int connectionStateValue() const { return connectionState.load(); }
    std::string macAddr() const;

  protected:
    void logonOnQueue(const std::string& address, std::uint16_t port) override;
    void getStatusOnQueue(const std::string& address, std::uint16_t port) override;
    void HangUpOnQueue() override;
    void disconnectOnQueue() override;
    void sendStatusToCommanderOnQueue() override;

    // Socket events, on the queue.
    void socketDidConnect(AsyncSocket& s, const std::string& host, std::uint16_t port) override;
    void socketDidWrite(AsyncSocket& s, long tag) override;
    void socketDidRead(AsyncSocket& s, const Bytes& data, long tag) override;
    void socketDidReadPartial(AsyncSocket& s, std::size_t partialLength, long tag) override;
    void socketDidWritePartial(AsyncSocket& s, std::size_t partialLength, long tag) override;
    double socketShouldTimeoutRead(AsyncSocket& s, long tag, double elapsed,
                                   std::size_t bytesDone) override;
    double socketShouldTimeoutWrite(AsyncSocket& s, long tag, double elapsed,
                                    std::size_t bytesDone) override;
    void socketDidDisconnect(AsyncSocket& s, const std::optional<SocketError>& error) override;

  private:
    // Protocol operations.
    void sendRequest(int state, const std::string& body);
    void sendFixedRequest(int state);
    void startRead(int state);
    void handleReply(int state, const Bytes& reply, const std::optional<ReqRespHeader>& header);
    void processAuthResponse(const Bytes& body);
    bool parseConnectionState(const Bytes& body);
    bool parseDiagnostics(const Bytes& body);
    bool parseConfig(const Bytes& body, const char* logLine);
    void setFirewallRulesBlocking(bool blocking);

    // Steps.
    void doChat(int mode);
    void dial();
    void dialStateA();
    void dialStateB();
    void setFilters();
    void firewallNotApplicable();
    void checkForReboot();
    void waitForConnection();
    void hangUpThePhone(bool afterDialling);
    void waitForDisconnect();
    void runNextSelector();

    void ensureSocket();
    bool isCurrent(const AsyncSocket& s) const;
    // Posts "phoneIsOnTheHook" with the dialer; phoneIsDown: the box was seen idle.
    void onHook(bool phoneIsDown = false);
    void cancelledBySocketEvent();
    // The last Status reply of this dialer said idle, and the box was not told
    // to connect the phone after it.
    bool seenIdle() const;

    std::atomic<int> connectionState{0};
    int nextSelectorToFire = 0;
    std::string macAddr_;
    mutable std::mutex macMutex_;
    int isFirst = 0;
    bool needsReboot = false;
    int signal = 0;
    int idleCount = 0;
    int connectionAttempts = 0;
    bool bConnecting = false;
    bool isDisconnecting = false;
    // The box was told to connect the phone and has not been told to disconnect it.
    bool dialled_ = false;
    // This use already reported its status dictionary.
    bool statusReported_ = false;
    // A Status reply set connectionState (0 at creation is no reading of the box).
    bool stateRead_ = false;
    // A Status reply was read after "connectToNet" was sent.
    bool stateReadSinceConnect_ = false;
    // The request sent and not yet answered (-1: none). The box answers one
    // request at a time: a hang-up waits for that answer before it asks anything.
    int inFlight_ = -1;
    // The disconnect request goes out once the answer in flight has been read.
    bool disconnectAfterReply_ = false;
    // The next connect poll, which a hang-up calls off.
    TimerToken pollTimer_;
    std::shared_ptr<Bytes> buffer;  // the firewall reply being gathered
    std::size_t bufferOffset = 0;
    Bytes gathered_;  // a "whatever arrives" reply until its frame is complete
};

}  // namespace zintar
