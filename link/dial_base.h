#pragma once
// The dialer base. A dialer drives one kind of link device; every dialer
// derives from `ipDialBase`, which loads the chosen connection's settings when
// it is created, holds the device socket, the dialer's serial queue and the
// weak reference to the commander, finds the phone's own Wi-Fi address and
// hands control back to the commander once the link is up (`spawnProcess`).
//
// Rules every dialer keeps:
// - A dialer lives in a std::shared_ptr (create it with std::make_shared).
// - The dialer operations (`logon`, `getStatus`, `HangUp`, `disconnect`,
//   `sendStatusToCommander`) run on the dialer's serial queue in call order:
//   called from elsewhere they return at once; called on the queue (from a
//   socket callback or another step) they run inline. Subclasses implement the
//   *OnQueue hooks.
// - `queue` is the named, labelled queue that a subclass creates on first use
//   (createQueue) and may release (releaseQueue). It is a view of one serial
//   queue that lasts as long as the dialer, so work before and after a release
//   never runs side by side. Give `queue` to the socket as its callback queue.
// - Delayed steps go through afterOnQueue: they hold the dialer weakly, and a
//   released dialer cancels them. A dialer released by its last holder also
//   detaches and closes its socket; nothing it had pending reaches anyone.
// - Reports (status lines, the status dictionary) reach the commander on the
//   main queue, in the order made, through the commander as it was when the
//   report was made, locked afresh on delivery.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/commander.h"
#include "platform/async_socket.h"
#include "platform/credential_store.h"
#include "platform/dispatch.h"

namespace zintar {

// The user default that names the network interface whose IPv4 address is the
// phone's own Wi-Fi address (the phone calls it "en0"). Empty or absent: the
// interface whose IPv4 network holds the device address, else the first
// non-loopback interface that is up.
inline constexpr const char* kWifiInterfaceDefaultsKey = "wifiInterface";

// Socket time-outs used when "ipconto" is missing, 0 or negative.
inline constexpr int kDefaultConnectTimeout = 60;

// The credential-store item that holds the connection's device password.
inline constexpr const char* kDevicePasswordItem = "DevicePassword";
// The status line of a dialer that stopped before the device log-on because the keyring
// could not give the device password.
inline constexpr const char* kDevicePasswordUnreadableLine =
    "--> The device password could not be read from the desktop's keyring (locked or not "
    "running), so the device was not logged on to: unlock the keyring, then try again.";

class ipDialBase : public AsyncSocketOwner, public std::enable_shared_from_this<ipDialBase> {
  public:
    // `init`: reads the user default "connectionSettings" (its "settings")
    // and "showDiagnosticMessages". Later changes reach only newer dialers.
    ipDialBase();
    ~ipDialBase() override;
    ipDialBase(const ipDialBase&) = delete;
    ipDialBase& operator=(const ipDialBase&) = delete;

    // The commander, held weakly. Pass {} (nil) before letting the dialer go:
    // from then on the dialer posts no notification (a socket event or step
    // already under way must not end someone else's session).
    void setCommander(std::weak_ptr<socketCommandDelegate> commander);
    // The commander goes while this dialer hangs up: the dialer holds itself until
    // its hang-up has ended ("phoneIsOnTheHook" or "transferComplete", still posted,
    // so that a screen showing the link hears of it) and reports to nobody. With no
    // hang-up under way (it ended meanwhile) this is setCommander({}).
    void letGoAfterHangUp();
    std::shared_ptr<socketCommandDelegate> commander() const;

    // Set before `logon`: true takes the link down instead of bringing it up.
    void setShutdownConnection(bool on) { shutdownConnection_.store(on); }
    bool shutdownConnection() const { return shutdownConnection_.load(); }

    std::shared_ptr<AsyncSocket> socket() const;
    void setSocket(std::shared_ptr<AsyncSocket> socket);

    // The phone's own IPv4 address on the Wi-Fi interface, dotted decimal;
    // nullopt when it has none or the interfaces cannot be listed.
    std::optional<std::string> getIPAddress();

    // Hands control to the commander once the link is up: on the global
    // queue, the first hand-over interface the commander offers, in the order
    // connectToMailServer, beginWebProcess, beginConnectionProcess.
    void spawnProcess();

    // Dialer operations (see the rules above).
    void logon(const std::string& address, std::uint16_t port);
    void getStatus(const std::string& address, std::uint16_t port);
    void HangUp();
    void disconnect();
    void sendStatusToCommander();

    // The object that this dialer's notifications carry.
    const void* notificationObject() const { return static_cast<const ipDialBase*>(this); }
    // Whether the labelled queue currently exists (waits for the queue).
    bool hasQueue() const;

  protected:
    // The hooks behind the dialer operations; always called on the queue.
    virtual void logonOnQueue(const std::string& address, std::uint16_t port) = 0;
    virtual void getStatusOnQueue(const std::string& address, std::uint16_t port) = 0;
    virtual void HangUpOnQueue() {}  // nothing in the base
    virtual void disconnectOnQueue() = 0;
    // Build the status dictionary, deliverStatus() it, then disconnect().
    virtual void sendStatusToCommanderOnQueue() = 0;

    // Creates `queue` with `label` when there is none; true when it did.
    bool createQueue(const std::string& label);
    void releaseQueue() { queue.reset(); }
    // True on the dialer's serial queue (the same for `queue` and its releases).
    bool isOnQueue() const;
    // Runs f on the serial queue: inline when already on it, otherwise later
    // with the dialer held until f has run.
    void runOnQueue(std::function<void()> f);
    // Runs f on the serial queue after `seconds` (scaled in tests) unless the
    // dialer has gone by then or cancelTimers() ran. f may capture `this`.
    TimerToken afterOnQueue(double seconds, std::function<void()> f);
    void cancelTimers();

    // A status line for the commander (always).
    void statusLine(const std::string& line);
    // A diagnostic status line: only while `showDiagnostics` is set.
    void diagnosticLine(const std::string& line);
    // Has the commander perform `setStatus` with the dictionary on the main queue.
    void deliverStatus(const Dict& status);
    // No commander, or it says isCancelled.
    bool commanderGoneOrCancelled() const;
    // Drops the commander from within the dialer: unlike setCommander({}),
    // the dialer's own notifications still go out.
    void dropCommander();
    // Posts on the current thread, with this dialer as object or with none;
    // nothing once the commander let the dialer go.
    void postNotification(const char* name, bool withObject = true, Value userInfo = {});
    // "phoneIsOnTheHook"; phoneIsDown: the dialer saw the phone go down.
    void postOnTheHook(bool withObject, bool phoneIsDown);
    // What a socket created by the subclass takes as its owner.
    std::weak_ptr<AsyncSocketOwner> socketOwner() { return weak_from_this(); }
    // The device password, read from the credential store at the step that sends it: told
    // apart from none stored (the device's default applies) and from a keyring that could
    // not be read (no log-on: the default would stand in for the user's own password). A
    // password found is registered with the log's redactor. One that the settings say belongs
    // to another connection is not read: none stored.
    SecretRead readDevicePassword() const;

    // Settings, loaded by the constructor. A missing string is empty, a missing number 0.
    std::string ipdialchat;  // "ipdialchat": the dial chat script
    std::string ipdischat;   // "ipdischat": the hang-up chat script
    std::string ipdialno;    // "ipdialno": the device's IPv4 address
    std::string dialno;      // "dialno": the dial number the user entered
    int ipdialport = 0;      // "ipdialport": the device's TCP port (0 when out of range)
    int connect_timeout = kDefaultConnectTimeout;  // "ipconto", seconds: socket reads and writes
    int logon_timeout = 5;              // connect time-out of the Tidehub and Drex dialers
    bool dialNumberOverridden = false;  // "dialNumberOverridden"
    bool showDiagnostics = false;       // "showDiagnosticMessages" when created

    // The labelled queue; touch only on the serial queue.
    std::shared_ptr<Queue> queue;
    // The current use is a status check, not a log-on.
    std::atomic<bool> getConnectionStatus{false};
    // "deviceState" of the status dictionary.
    std::atomic<int> deviceState{0};

  private:
    std::shared_ptr<Queue> serial_;  // lasts as long as the dialer
    mutable std::mutex mutex_;       // commander_, socket_
    std::weak_ptr<socketCommandDelegate> commander_;
    std::shared_ptr<AsyncSocket> socket_;
    std::atomic<bool> shutdownConnection_{false};
    std::atomic<bool> letGo_{false};        // setCommander was given nobody
    std::shared_ptr<ipDialBase> selfHold_;  // while a hang-up ends without a commander
    bool hangUpRunning_ = false;            // HangUp was asked and has not ended; under mutex_
    // The settings say that the stored device password is another connection's.
    bool devicePasswordOfOtherConnection_ = false;
    std::mutex timersMutex_;
    std::uint64_t nextTimerId_ = 0;
    std::map<std::uint64_t, TimerToken> timers_;
};

}  // namespace zintar
