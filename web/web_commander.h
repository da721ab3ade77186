#pragma once
// Web mode: the logic behind the screen `webCommanderiPhone`, which owns it
// and shows what it reports. It checks the system's HTTP proxy against the
// service's proxy hosts, brings the link up with the chosen connection's
// dialer, logs on to the service once to open the web proxy (socketForWeb),
// and hands over to the browser with the public start page, leaving the link
// up: the user hangs up on the "Connection control" screen. It is the
// commander of its dialers and of its web client.
//
// Threads: create with WebCommander::create and use on the main thread. The
// dialers and the web client report from their own queues; the hand-over and
// the notification handlers move to the main queue, where every field they
// share lives. isCancelled and state may be read from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/commander.h"
#include "platform/credential_store.h"
#include "platform/notification_center.h"
#include "platform/value.h"

namespace zintar {

class AppDelegate_Shared;
class ipDialBase;
class socketForWeb;

// The hand-over notice.
inline constexpr const char* kSwitchingAlertTitle = "Switching to your web browser";
inline constexpr const char* kSwitchingAlertMessage =
    "Your web browser now takes over for web browsing. When you are done, return here and use "
    "Connection Control to turn the satellite phone off.";
inline constexpr const char* kSwitchingAlertOk = "Ok";              // index 0
inline constexpr const char* kSwitchingAlertHide = "Hide Warning";  // index 1
// The answer given when the program goes to the background while it shows.
inline constexpr int kSwitchingAlertBackgroundIndex = 2;

// The alert when the browser could not be started.
inline constexpr const char* kBrowserFailedTitle = "Web browser not started";
inline constexpr const char* kBrowserFailedMessage = "The web browser could not be started.";
inline constexpr const char* kBrowserFailedLinkUpMessage =
    "The web browser could not be started. The satellite link is still up and the call is being "
    "charged. Hang up now?";
inline constexpr const char* kBrowserFailedOk = "Ok";                  // index 0, no link
inline constexpr const char* kBrowserFailedKeepLink = "Keep Link Up";  // index 0
inline constexpr const char* kBrowserFailedHangUp = "Hang Up";         // index 1
inline constexpr int kBrowserFailedHangUpIndex = 1;
// What the screen shows while web mode has brought the satellite link up.
inline constexpr const char* kLinkUpNotice =
    "The satellite link is up and the call is being charged. To end it, use Connection control "
    "in the main menu.";

// What the log says when Connect found the keyring locked or not running: nothing was
// dialled.
inline constexpr const char* kWebKeyringUnreadableLine =
    "--> The password could not be read from the desktop's keyring (locked or not running), so "
    "no call was made: unlock the keyring, then click 'Connect' again.";

// What the web mode screen does for the engine; called on the main thread only.
class WebCommanderView {
  public:
    virtual ~WebCommanderView() = default;
    // The text view's whole content (the log, or the proxy help text); scroll to its end.
    virtual void statusTextViewChanged(const std::string& text) = 0;
    virtual void setConnectEnabled(bool enabled) = 0;
    // The hand-over notice: title, message, "Ok" (index 0) and "Hide Warning" (index 1).
    // The answer goes to alertViewClickedButtonAtIndex.
    virtual void showSwitchingAlert() = 0;
    // Takes the shown alert away without an answer, not animated.
    virtual void dismissSwitchingAlert() = 0;
    // The browser could not be started: kBrowserFailedTitle, with kBrowserFailedLinkUpMessage,
    // "Keep Link Up" (index 0) and "Hang Up" (index 1) when linkUp, else with
    // kBrowserFailedMessage and "Ok". The answer goes to browserAlertClickedButtonAtIndex.
    virtual void showBrowserFailedAlert(bool linkUp) = 0;
    // Shows or hides kLinkUpNotice.
    virtual void showLinkUp(bool up) = 0;
    // `dismissMe`: the parent dismisses the screen, else it dismisses itself.
    virtual void dismissMe() = 0;
    // Closes the main menu's popover that hosts the screen (tablet).
    virtual void closePopover() = 0;
    virtual bool isPad() const = 0;
};

struct WebCommanderDependencies {
    // The dialer for an "ipproto" ("ccp", "at" or "drex"). Default: the program's.
    std::function<std::shared_ptr<ipDialBase>(const std::string& ipproto)> makeDialer;
};

class WebCommander : public socketCommandDelegate,
                     public BeginWebProcessHandover,
                     public std::enable_shared_from_this<WebCommander> {
  public:
    using Dependencies = WebCommanderDependencies;
    // The states of a Connect.
    enum State { kIdle = 0, kConnecting = 1, kAccessGranted = 2 };

    // The hub must outlive the engine.
    static std::shared_ptr<WebCommander> create(AppDelegate_Shared& app, Dependencies deps = {});
    ~WebCommander() override;
    WebCommander(const WebCommander&) = delete;
    WebCommander& operator=(const WebCommander&) = delete;

    // The view, held without owning; nullptr detaches it.
    void setView(WebCommanderView* view);

    // `viewDidLoad`'s part: reads "showDiagnosticMessages", observes the four
    // notifications and runs the proxy check (help text and Connect disabled
    // when it fails).
    void viewDidLoad();

    // --- User actions ----------------------------------------------------------------
    // `connect:`: only while idle. The service password is read first; a keyring that
    // cannot give it ends the attempt before anything is dialled, and Connect is offered
    // again.
    void connect();
    // `cancel:`: the first call cancels, closes all and dismisses the screen.
    void cancel();
    // The user closed the tablet's popover.
    void didDismissPopover();
    // The hand-over notice was answered (0 "Ok", 1 "Hide Warning", 2 the background).
    void alertViewClickedButtonAtIndex(int index);
    // The alert of a browser that could not be started was answered (1: "Hang Up").
    void browserAlertClickedButtonAtIndex(int index);

    // --- Commander interface (any thread) -------------------------------------------
    void setProgress(float) override {}
    void setProgressLabel(const std::string&) override {}
    void addStringToStatus(const std::string& line) override;
    bool isCancelled() override { return isCancelled_.load(); }
    void setStatus(const Dict&) override {}
    // The dialer's hand-over once the link is up (any thread).
    void beginWebProcess() override;

    // --- Steps (main thread) ---------------------------------------------------------
    // 0: no network, 1: go on at once, 2: a dialer is bringing the link up.
    int connectToNetwork();
    bool proxyCheckSucceeded();
    void setProxyHelpText();
    void showWeb();
    // Lets the web client and every dialer go without hanging up.
    void closeAll();

    // --- State, for the screen and tests ---------------------------------------------
    int state() const { return state_.load(); }
    const std::string& statusText() const { return statusText_; }
    bool showingConfigText() const { return showingConfigText_; }
    bool showDiagnostics() const { return showDiagnostics_; }
    bool alertShown() const { return alertShown_; }
    // A denied log-on's hang-up, or one the user asked for, is under way.
    bool hangingUp() const { return hangingUp_; }
    std::shared_ptr<socketForWeb> sockCommand() const { return sockCommand_; }
    std::vector<std::shared_ptr<ipDialBase>> dialers() const;
    // The address opened in the browser ("webStartPage").
    static std::string startPage();

  private:
    WebCommander(AppDelegate_Shared& app, Dependencies deps);
    void observeNotifications();
    // Connect's steps once the password has been read (main thread).
    void connectWithPassword(SecretRead password);
    void beginWebProcessOnMain();
    void notificationOfCompletedTransfer();
    void notificationOfFailedConnection();
    void notificationOfHangUp(const void* object);
    // "transferComplete" from a dialer that could not finish its hang-up.
    void notificationOfUnfinishedHangUp(const void* object);
    // Opens the start page; the screen goes once the browser has it.
    void handOverToBrowser();
    void browserDidNotStart();
    // Hangs up every dialer; Connect waits until the phone is down.
    void hangUpDialers();
    // The hang-up is over: the dialers go and Connect is offered again.
    void hangUpEnded();
    void setLinkUp(bool up);
    // Closes the screen for the browser (the popover on a tablet, the screen on a phone).
    void closeScreen();
    void notificationInBackground();
    void dismissMe();

    // Appends to the log on the main queue; shown unless the help text is.
    void appendToStatusText(const std::string& text);
    void diagnostic(const std::string& line);
    bool isOwnDialer(const void* object) const;
    Dict torva() const;

    AppDelegate_Shared& app_;
    Dependencies deps_;
    WebCommanderView* view_ = nullptr;

    std::atomic<bool> isCancelled_{false};
    std::atomic<int> state_{kIdle};

    // Main thread only.
    bool showDiagnostics_ = false;
    bool showingConfigText_ = false;
    bool alertShown_ = false;
    bool cancelledOnce_ = false;
    bool hangingUp_ = false;
    bool linkUp_ = false;  // web mode brought the satellite link up
    bool browserAlertShown_ = false;
    std::string statusText_;
    std::string logonPassword_;  // read at Connect, for the web log-on
    std::shared_ptr<socketForWeb> sockCommand_;
    std::shared_ptr<ipDialBase> ccpConnection_;
    std::shared_ptr<ipDialBase> atConnection_;
    std::shared_ptr<ipDialBase> drexConnection_;
    ObserverHandle grantedObserver_, deniedObserver_, hangUpObserver_, backgroundObserver_;
    ObserverHandle unfinishedHangUpObserver_;
};

}  // namespace zintar
