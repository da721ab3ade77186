/*
 * Turns presses of one button and the reports of a dialer into a single link state, controlState_,
 * which decides what the next press does. The first press reads the address and port from the
 * stored settings and asks the device through getConnectionState; a press in the up or down state
 * calls connectOrDisconnect with that same address. Answers come back through setStatus,
 * beginConnectionProcess and the hang-up notification, and reach the state, the log and the view
 * on the main thread. Queued work holds the object only weakly, so a shared_ptr must own it, which
 * create sees to.
 */
#include "link/connection_control.h"

#include <arpa/inet.h>

#include "link/dial_base.h"
#include "link/dialer_factory.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

namespace zintar {

namespace {

constexpr const char* kPressForStateTitle = "Press here for connection state";
constexpr const char* kGettingStatusTitle = "Getting connection status...";
constexpr const char* kDownTitle = "Connection is DOWN\nClick to connect";
constexpr const char* kUpTitle = "Connection is UP\nClick to disconnect";
constexpr const char* kErrorTitle = "Connection error";

}  // namespace

bool isDeviceAddress(const std::string& address) {
    in_addr parsed{};
    // inet_pton gives 1 only for a full dotted address, so "10.1", a host name or an empty string
    // is refused. Nothing is looked up or contacted.
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// The four link states win over device; only other values look at it. State -1 with device 0 gives
// the error row and "The device is not available", while state 3 with device 1 ends in "Connection
// state is unavailable". The last line is left for an unlisted state above 0 with device 0.
ControlStateRow controlStateRowForStatus(int controlState, int device) {
    switch (controlState) {
        case kControlStateDown:
            return {kRedDotImage, kDownTitle, true, {}};
        case kControlStateConnecting:
            return {kQuestionMarkImage, "Connection is pending", false, {}};
        case kControlStateUp:
            return {kGreenDotImage, kUpTitle, true, {}};
        case kControlStateDisconnecting:
            return {kYellowDotImage, "Waiting for disconnection", false, {}};
        default:
            break;
    }
    if (controlState < 0) {
        return {kNoControlImage, kErrorTitle, false,
                device != 0 ? "The device is in an uncontrollable state"
                            : "The device is not available"};
    }
    if (device != 0) {
        return {kQuestionMarkImage, "Connection state is unavailable", false,
                "Connection state is unavailable"};
    }
    return {kNoControlImage, "Device is not connected", true, {}};
}

// --- Creation and release ------------------------------------------------------------

std::shared_ptr<ConnectionControl> ConnectionControl::create(Dependencies deps) {
    std::shared_ptr<ConnectionControl> control(new ConnectionControl(std::move(deps)));
    // weak_from_this works only once a shared_ptr owns the object, so the observer is added here
    // and not in the constructor.
    control->observeHangUp();
    return control;
}

ConnectionControl::ConnectionControl(Dependencies deps) : deps_(std::move(deps)) {
    if (!deps_.makeDialer) deps_.makeDialer = makeDialer;
    image_ = kQuestionMarkImage;
    title_ = kPressForStateTitle;
}

ConnectionControl::~ConnectionControl() {
    // The observer goes first, so no new hang-up is taken while the dialers are let go. Blocks
    // already queued find the weak pointer expired and do nothing.
    hangUpObserver_.reset();
    leave();
}

void ConnectionControl::observeHangUp() {
    // From any sender: the mail session's or web mode's dialer hangs up this link too.
    std::weak_ptr<ConnectionControl> weak = weak_from_this();
    hangUpObserver_ = NotificationCenter::defaultCenter().addObserver(
        kPhoneIsOnTheHookNotification, nullptr, [weak](const Notification& n) {
            const bool down = phoneIsDown(n.userInfo);
            mainQueue().async([weak, down] {
                auto self = weak.lock();
                if (self && !self->isCancelled()) self->notificationOfHangUp(down);
            });
        });
}

void ConnectionControl::setView(ConnectionControlView* view) {
    view_ = view;
    if (!view_) return;
    view_->controlChanged(image_, title_, enabled_);
    view_->statusTextChanged(statusText_);
}

void ConnectionControl::leave() {
    isCancelled_.store(true);
    for (auto* slot : {&ccpConnection_, &atConnection_, &drexConnection_, &corvelConnection_}) {
        // Emptying the slot is not enough: a dialer that something else still holds would live on
        // and keep its commander.
        if (*slot) (*slot)->setCommander({});
        slot->reset();
    }
}

std::shared_ptr<ipDialBase> ConnectionControl::dialer() const {
    for (const auto* slot : {&ccpConnection_, &atConnection_, &drexConnection_, &corvelConnection_})
        if (*slot) return *slot;
    return nullptr;
}

// --- What the screen shows ------------------------------------------------------------------

void ConnectionControl::show(const std::string& image, const std::string& title, bool enabled) {
    image_ = image;
    title_ = title;
    enabled_ = enabled;
    if (view_) view_->controlChanged(image_, title_, enabled_);
}

void ConnectionControl::showRow(const ControlStateRow& row) {
    show(row.image, row.title, row.enabled);
    if (!row.logLine.empty()) addStringToStatus(row.logLine);
}

void ConnectionControl::setEnabled(bool enabled) {
    show(image_, title_, enabled);
}

void ConnectionControl::setTitle(const std::string& title) {
    show(image_, title, enabled_);
}

void ConnectionControl::appendLine(const std::string& line) {
    statusText_ += clock::timeStampedLine(line);
    if (view_) view_->statusTextChanged(statusText_);
}

void ConnectionControl::clearLog() {
    statusText_.clear();
    if (view_) view_->statusTextChanged(statusText_);
}

void ConnectionControl::onMain(std::function<void(ConnectionControl&)> f) {
    if (isCancelled()) return;
    if (isMainThread()) {
        f(*this);
        return;
    }
    // The cancel check is made again when the block runs, because leave may have been called in
    // the meantime. The weak pointer keeps queued work from prolonging the object's life.
    std::weak_ptr<ConnectionControl> weak = weak_from_this();
    mainQueue().async([weak, f = std::move(f)] {
        auto self = weak.lock();
        if (self && !self->isCancelled()) f(*self);
    });
}

// --- The button ----------------------------------------------------------------------------

void ConnectionControl::buttonPressed() {
    if (isCancelled()) return;
    setEnabled(false);
    switch (controlState_) {
        case kControlStateFresh: {
            setTitle(kGettingStatusTitle);
            const Value settings =
                UserDefaults::standard().objectForKey("connectionSettings")["settings"];
            wifiIP_ = settings["ipdialno"].toString();
            const std::int64_t port = settings["ipdialport"].toInt();
            // A port the dialers would take as another one (as 16 bits) is no port.
            wifiPort_ = port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
            if (!isDeviceAddress(wifiIP_) || wifiPort_ == 0) {
                addStringToStatus("unable to connect to device, invalid address or port number");
            } else {
                getConnectionState();
            }
            addStringToStatus("Fetching network connection state");
            setEnabled(false);
            controlState_ = kControlStatePending;
            break;
        }
        case kControlStatePending:
            addStringToStatus("Connection state is pending...");
            break;
        case kControlStateDown:
            connectOrDisconnect(false, "Connecting...");
            break;
        case kControlStateUp:
            connectOrDisconnect(true, "Disconnecting...");
            break;
        // Connecting (1), disconnecting (100) and other states without a case of their own end
        // here; the device is asked again instead of being sent a command on a doubtful state.
        default:
            addStringToStatus("Phone is not idle nor connected. Try again later");
            getConnectionState();
            break;
    }
}

void ConnectionControl::connectOrDisconnect(bool shutdown, const char* title) {
    setTitle(title);
    clearLog();
    auto d = dialer();
    if (!d) return;
    // Both directions go through logon; the flag is what tells them apart, so it must be set
    // before the call.
    d->setShutdownConnection(shutdown);
    // The dialer's operations return at once and run on the dialer's own queue.
    d->logon(wifiIP_, static_cast<std::uint16_t>(wifiPort_));
}

void ConnectionControl::getConnectionState() {
    if (isCancelled()) return;
    addStringToStatus("getting connection status");
    // Pending until a report replaces it. A status with device 0 leaves it at -1, and
    // controlStateRowForStatus then picks its error row.
    controlState_ = kControlStatePending;
    const std::string ipproto = UserDefaults::standard()
                                    .objectForKey("connectionSettings")["settings"]["ipproto"]
                                    .toString();
    std::shared_ptr<ipDialBase> d;
    if (ipproto == "ccp") {
        // One Tidehub dialer serves every status request of the screen.
        if (!ccpConnection_) ccpConnection_ = deps_.makeDialer(ipproto);
        d = ccpConnection_;
    } else if (ipproto == "at" || ipproto == "drex" || ipproto == "corvel") {
        auto& slot = ipproto == "at"     ? atConnection_
                     : ipproto == "drex" ? drexConnection_
                                         : corvelConnection_;
        // These three types get a new dialer for each request. The old one loses its commander
        // first, so that a late answer from it is not taken for the new one's.
        if (slot) slot->setCommander({});
        slot = deps_.makeDialer(ipproto);
        d = slot;
    }
    if (!d) {
        log::f("unknown connection type {}", ipproto);
        return;
    }
    // The commander must be in place before getStatus starts the work whose answer goes to it. It
    // is passed as a weak pointer, so the dialer is not handed ownership of the control that owns
    // it.
    d->setCommander(weak_from_this());
    d->getStatus(wifiIP_, static_cast<std::uint16_t>(wifiPort_));
}

// --- Reports ---------------------------------------------------------------------------------

void ConnectionControl::addStringToStatus(const std::string& line) {
    if (isCancelled()) return;
    log::f("* {}", line);
    onMain([line](ConnectionControl& self) { self.appendLine(line); });
}

// The dictionary is copied into the closure, because the caller's reference may be gone when the
// main thread gets to it. A missing key counts as 0: device 1 without a link state becomes state
// 0, the DOWN row, whereas device 0 during a request leaves -1, the error row.
void ConnectionControl::setStatus(const Dict& status) {
    onMain([status](ConnectionControl& self) {
        auto get = [&](const char* key) {
            auto it = status.find(key);
            return it == status.end() ? 0 : static_cast<int>(it->second.toInt());
        };
        self.device_ = get(kDeviceStateKey);
        // A device that did not answer leaves the state as it was.
        if (self.device_ >= 1) self.controlState_ = get(kConnectionStateKey);
        self.setEnabled(true);
        self.showRow(controlStateRowForStatus(self.controlState_, self.device_));
    });
}

void ConnectionControl::beginConnectionProcess() {
    std::weak_ptr<ConnectionControl> weak = weak_from_this();
    // Queued even when called on the main thread, unlike onMain, so the caller finishes before the
    // button changes.
    mainQueue().async([weak] {
        auto self = weak.lock();
        if (!self || self->isCancelled()) return;
        self->controlState_ = kControlStateUp;
        self->show(kGreenDotImage, kUpTitle, true);
    });
}

void ConnectionControl::notificationOfHangUp(bool phoneIsDown) {
    if (controlState_ < 1) {
        log::line("control state is unknown");
        show(kNoControlImage, kErrorTitle, false);
        controlState_ = kControlStateDown;
        return;
    }
    if (!phoneIsDown) {
        // The disconnect may never have reached the phone (the device stopped
        // answering, or refused the hang-up): its state is asked afresh, and a
        // device that does not answer ends in the error row.
        addStringToStatus("--> The phone was not seen to go down; asking the device for its state");
        show(image_, kGettingStatusTitle, false);
        // The hang-up goes to the dialer in use before getConnectionState, which for "at", "drex"
        // and "corvel" puts a new dialer in the slot.
        if (auto d = dialer()) d->disconnect();
        getConnectionState();
        return;
    }
    controlState_ = kControlStateDown;
    show(kRedDotImage, kDownTitle, true);
    addStringToStatus("Finished talking with the device");
}

}  // namespace zintar
