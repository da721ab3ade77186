#pragma once
// The logic behind the "Connection control" screen: one button that asks the
// link device for the state of the satellite link and then brings the link up
// or takes it down, a state image, and a time-stamped log of what the dialer
// reports. It is the commander of the dialer chosen by the connection's
// "ipproto" and keeps that dialer while the screen is shown.
//
// Threads: create, press and leave on the main thread. Dialers report from
// their own queues and the global queue; every report reaches the view on the
// main thread, and a report that arrives after `leave` is dropped.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/commander.h"
#include "platform/notification_center.h"

namespace zintar {

class ipDialBase;

// The state images (bundle resources).
inline constexpr const char* kQuestionMarkImage = "QuestionMark.png";
inline constexpr const char* kRedDotImage = "redDot.png";
inline constexpr const char* kGreenDotImage = "greenDot.png";
inline constexpr const char* kYellowDotImage = "yellowDot.png";
inline constexpr const char* kNoControlImage = "noControl.png";

// Values of `controlState` beside the link states the dialers report.
inline constexpr int kControlStateFresh = -2;    // nothing asked yet
inline constexpr int kControlStatePending = -1;  // a status request is out
inline constexpr int kControlStateDown = 0;
inline constexpr int kControlStateConnecting = 1;
inline constexpr int kControlStateUp = 2;
inline constexpr int kControlStateDisconnecting = 100;

// What the screen shows for a state.
struct ControlStateRow {
    std::string image;
    std::string title;
    bool enabled = false;
    std::string logLine;  // empty: none
};
// The row shown after a status report: by `controlState`, and for states
// without a row of their own by whether the device answered (`device`).
ControlStateRow controlStateRowForStatus(int controlState, int device);

// What the screen does for the controller; called on the main thread only.
class ConnectionControlView {
  public:
    virtual ~ConnectionControlView() = default;
    // The state image, the button's title and whether the button can be pressed.
    virtual void controlChanged(const std::string& image, const std::string& title,
                                bool enabled) = 0;
    // The whole log, to show and scroll to its end.
    virtual void statusTextChanged(const std::string& text) = 0;
};

class ConnectionControl : public socketCommandDelegate,
                          public BeginConnectionProcessHandover,
                          public std::enable_shared_from_this<ConnectionControl> {
  public:
    struct Dependencies {
        // The dialer for an "ipproto"; none for an unknown one. Default: the program's dialers.
        std::function<std::shared_ptr<ipDialBase>(const std::string& ipproto)> makeDialer;
    };

    // Loading the screen: state -2, an empty log, and "phoneIsOnTheHook" observed.
    static std::shared_ptr<ConnectionControl> create(Dependencies deps = {});
    ~ConnectionControl() override;
    ConnectionControl(const ConnectionControl&) = delete;
    ConnectionControl& operator=(const ConnectionControl&) = delete;

    // The view, held without owning; nullptr detaches it. Main thread.
    void setView(ConnectionControlView* view);

    // --- User actions (main thread) ------------------------------------------------
    // The button (`buttonPressed:`).
    void buttonPressed();
    // Makes (or, for the Tidehub, reuses) the dialer and asks it for the state.
    void getConnectionState();
    // The screen goes: reports are dropped from now on, and each dialer loses
    // its commander and is released. A link that is up stays up.
    void leave();

    // --- Commander interface (any thread) --------------------------------------------
    void setProgress(float) override {}
    void setProgressLabel(const std::string&) override {}
    void addStringToStatus(const std::string& line) override;
    bool isCancelled() override { return isCancelled_.load(); }
    void setStatus(const Dict& status) override;
    // The dialer's hand-over once the link is up.
    void beginConnectionProcess() override;

    // --- State (main thread) -----------------------------------------------------------
    int controlState() const { return controlState_; }
    int device() const { return device_; }
    const std::string& statusText() const { return statusText_; }
    const std::string& image() const { return image_; }
    const std::string& buttonTitle() const { return title_; }
    bool buttonEnabled() const { return enabled_; }
    const std::string& wifiIP() const { return wifiIP_; }
    int wifiPort() const { return wifiPort_; }
    // The dialer a tap would use: the first in the order Tidehub, AT, Drex, Corvel.
    std::shared_ptr<ipDialBase> dialer() const;

  private:
    explicit ConnectionControl(Dependencies deps);
    void observeHangUp();
    // phoneIsDown: the dialer that posted saw the phone go down.
    void notificationOfHangUp(bool phoneIsDown);
    void connectOrDisconnect(bool shutdown, const char* title);
    // Runs f on the main thread: at once when already there, else later; never
    // once the screen has gone.
    void onMain(std::function<void(ConnectionControl&)> f);
    void appendLine(const std::string& line);
    void clearLog();
    void show(const std::string& image, const std::string& title, bool enabled);
    void showRow(const ControlStateRow& row);
    void setEnabled(bool enabled);
    void setTitle(const std::string& title);

    Dependencies deps_;
    ConnectionControlView* view_ = nullptr;
    std::atomic<bool> isCancelled_{false};
    ObserverHandle hangUpObserver_;

    // Main thread only.
    int controlState_ = kControlStateFresh;
    int device_ = 0;
    std::string wifiIP_;
    int wifiPort_ = 0;
    std::string statusText_;
    std::string image_;
    std::string title_;
    bool enabled_ = true;
    std::shared_ptr<ipDialBase> ccpConnection_;
    std::shared_ptr<ipDialBase> atConnection_;
    std::shared_ptr<ipDialBase> drexConnection_;
    std::shared_ptr<ipDialBase> corvelConnection_;
};

// A device address the dialers can reach: four dotted decimal octets.
bool isDeviceAddress(const std::string& address);

}  // namespace zintar
