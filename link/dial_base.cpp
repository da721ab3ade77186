/*
 * Supplies what the concrete dialers share: a snapshot of the settings, one serial queue, delayed
 * steps, reports to the commander and notifications. Public operations go through runOnQueue into
 * the subclass hooks, whose reports are then passed to the main queue. The commander, the socket
 * and the hang-up state are guarded by mutex_, the pending timers by timersMutex_. HangUp marks a
 * hang-up as running and postNotification ends it, which decides how long a dialer released by
 * letGoAfterHangUp keeps itself alive.
 */
#include "link/dial_base.h"

#include <string_view>

#include "link/net_interfaces.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "store/net_ini.h"

namespace zintar {

Dict makeStatusDictionary(int connectionState, int deviceState) {
    return Dict{{kConnectionStateKey, Value(connectionState)},
                {kDeviceStateKey, Value(deviceState)}};
}

namespace {

// A labelled view of the dialer's one serial queue: the label is the one the
// dialer gives its queue when it first needs it, the work runs on the queue
// that lasts as long as the dialer.
class QueueView : public Queue {
  public:
    QueueView(std::shared_ptr<Queue> inner, std::string label)
        : inner_(std::move(inner)), label_(std::move(label)) {}
    void async(std::function<void()> f) override { inner_->async(std::move(f)); }
    void sync(std::function<void()> f) override { inner_->sync(std::move(f)); }
    TimerToken after(double seconds, std::function<void()> f) override {
        return inner_->after(seconds, std::move(f));
    }
    // Asks the inner queue, so the answer stays the same whichever label is in use and after the
    // view is released.
    bool isCurrent() const override { return inner_->isCurrent(); }
    const std::string& label() const override { return label_; }

  private:
    std::shared_ptr<Queue> inner_;
    std::string label_;
};

}  // namespace

ipDialBase::ipDialBase() : serial_(makeSerialQueue("com.brovik.dialer")) {
    auto& defaults = UserDefaults::standard();
    Value settings = defaults.objectForKey("connectionSettings")["settings"];
    auto text = [&](const char* key) {
        const std::string* s = settings[key].string();
        return s ? *s : std::string();
    };
    ipdialchat = text("ipdialchat");
    ipdischat = text("ipdischat");
    ipdialno = text("ipdialno");
    dialno = text("dialno");
    // The range is checked while the number is still 64 bits wide: 4294967297 would otherwise
    // narrow to 1 and pass as a port. Here it becomes 0.
    std::int64_t port = settings["ipdialport"].toInt();
    if (port < 0 || port > 65535) {
        log::f("ipdialport {} is not a port, using 0", port);
        port = 0;
    }
    ipdialport = static_cast<int>(port);
    std::int64_t timeout = settings["ipconto"].toInt();
    if (timeout <= 0) {
        // A time-out of 0 would let every read and write wait for ever.
        log::f("ipconto is {}, using {} seconds", timeout, kDefaultConnectTimeout);
        timeout = kDefaultConnectTimeout;
    } else if (timeout > 24 * 3600) {
        // Limits the time-out to one day, so 90000 becomes 86400; this also keeps the narrowing to
        // int below within range.
        timeout = 24 * 3600;
    }
    connect_timeout = static_cast<int>(timeout);
    logon_timeout = 5;
    dialNumberOverridden = settings["dialNumberOverridden"].toBool();
    devicePasswordOfOtherConnection_ = settings[kDevicePasswordOfOtherConnectionKey].toBool();
    showDiagnostics = defaults.boolForKey("showDiagnosticMessages");
    log::f("connect_timeout is {}, logon_timeout is {}", connect_timeout, logon_timeout);
}

ipDialBase::~ipDialBase() {
    log::line("ipdialbase dealloc");
    {
        std::lock_guard lk(mutex_);
        commander_.reset();
    }
    cancelTimers();
    std::shared_ptr<AsyncSocket> s;
    {
        std::lock_guard lk(mutex_);
        // Taken out under the lock but detached after it, so mutex_ is not held while the socket's
        // code runs.
        s.swap(socket_);
    }
    // No callback reaches the dialer after this; the phone is not hung up.
    if (s) s->detach();
}

void ipDialBase::setCommander(std::weak_ptr<socketCommandDelegate> commander) {
    std::lock_guard lk(mutex_);
    // An empty pointer counts as expired, so passing {} sets letGo_ and silences notifications; a
    // live commander set later clears it again.
    letGo_.store(commander.expired());
    commander_ = std::move(commander);
}

void ipDialBase::letGoAfterHangUp() {
    // Throws std::bad_weak_ptr when no shared_ptr holds the dialer. It is declared before the lock
    // and so destroyed after it: if this is the last reference, the mutex is not destroyed while
    // locked.
    auto self = shared_from_this();
    std::lock_guard lk(mutex_);
    commander_.reset();
    // The test and the store share one lock with the code in postNotification that ends a hang-up,
    // so the hang-up cannot end between them. The stored pointer makes the dialer own itself, and
    // a hang-up has to post one of its two end notifications to break that cycle.
    if (hangUpRunning_)
        selfHold_ = std::move(self);
    else
        letGo_.store(true);
}

void ipDialBase::dropCommander() {
    std::lock_guard lk(mutex_);
    // Leaves letGo_ as it is, since that flag is what postNotification checks.
    commander_.reset();
}

std::shared_ptr<socketCommandDelegate> ipDialBase::commander() const {
    std::lock_guard lk(mutex_);
    return commander_.lock();
}

std::shared_ptr<AsyncSocket> ipDialBase::socket() const {
    std::lock_guard lk(mutex_);
    return socket_;
}

void ipDialBase::setSocket(std::shared_ptr<AsyncSocket> socket) {
    std::lock_guard lk(mutex_);
    socket_ = std::move(socket);
}

std::optional<std::string> ipDialBase::getIPAddress() {
    diagnosticLine("getting device IP address");
    std::string name = UserDefaults::standard().stringForKey(kWifiInterfaceDefaultsKey);
    std::optional<std::string> address;
    // A failed listing leaves the address empty. The routed address is then still tried when no
    // interface is named, while a named interface gets no fallback.
    if (auto list = listIPv4Interfaces()) address = wifiAddress(*list, name, ipdialno);
    // No interface named and none on the device's network: the address the
    // system's routing would send from, never merely the first interface up.
    if (!address && name.empty()) address = routedLocalAddress(ipdialno);
    diagnosticLine(fmt::format("IP address for {} is {}",
                               name.empty() ? "the Wi-Fi interface" : name,
                               address ? *address : "(null)"));
    return address;
}

void ipDialBase::spawnProcess() {
    std::weak_ptr<ipDialBase> weak = weak_from_this();
    globalQueue().async([weak] {
        std::shared_ptr<socketCommandDelegate> c;
        {
            auto self = weak.lock();
            if (!self) return;  // let go before the hand-over: nobody to hand over to
            c = self->commander();
            auto* base = c.get();
            // This first pass picks the diagnostic line and leaves when no interface fits. A
            // commander that has gone gives null in each cast and so ends in the warning branch.
            // The order of the tests must match the calls further down, or the line would name
            // another hand-over than the one made.
            if (dynamic_cast<ConnectToMailServerHandover*>(base)) {
                self->diagnosticLine("connectToMailServer command issued");
            } else if (dynamic_cast<BeginWebProcessHandover*>(base)) {
                self->diagnosticLine("beginWebProcess command issued");
            } else if (!dynamic_cast<BeginConnectionProcessHandover*>(base)) {
                log::line("warning! can't spawn process!");
                self->statusLine(
                    "I don't know how we got here, but the commander doesn't respond to our "
                    "commands!");
                return;
            }
        }
        // The dialer is not held during the hand-over: the commander may let it go.
        if (auto* m = dynamic_cast<ConnectToMailServerHandover*>(c.get()))
            m->connectToMailServer();
        else if (auto* w = dynamic_cast<BeginWebProcessHandover*>(c.get()))
            w->beginWebProcess();
        else if (auto* p = dynamic_cast<BeginConnectionProcessHandover*>(c.get()))
            p->beginConnectionProcess();
    });
}

void ipDialBase::logon(const std::string& address, std::uint16_t port) {
    // The step can use `this` because runOnQueue holds the dialer until it has run; the address is
    // copied because the caller may have returned by then.
    runOnQueue([this, address, port] { logonOnQueue(address, port); });
}

void ipDialBase::getStatus(const std::string& address, std::uint16_t port) {
    runOnQueue([this, address, port] { getStatusOnQueue(address, port); });
}

void ipDialBase::HangUp() {
    {
        // Set before the step is queued, so that letGoAfterHangUp called straight after HangUp
        // already finds a hang-up under way. The lock ends before runOnQueue because an inline
        // hang-up may post its end at once and lock mutex_ again, which a std::mutex does not
        // allow.
        std::lock_guard lk(mutex_);
        hangUpRunning_ = true;
    }
    runOnQueue([this] { HangUpOnQueue(); });
}

void ipDialBase::disconnect() {
    runOnQueue([this] { disconnectOnQueue(); });
}

void ipDialBase::sendStatusToCommander() {
    runOnQueue([this] { sendStatusToCommanderOnQueue(); });
}

bool ipDialBase::hasQueue() const {
    bool has = false;
    // `queue` belongs to the serial queue, so it is read there; the answer may be out of date once
    // the caller has it.
    serial_->sync([&] { has = queue != nullptr; });
    return has;
}

bool ipDialBase::createQueue(const std::string& label) {
    // An existing queue keeps its label: a second call with another label changes nothing and
    // returns false.
    if (queue) return false;
    queue = std::make_shared<QueueView>(serial_, label);
    return true;
}

bool ipDialBase::isOnQueue() const {
    return serial_->isCurrent();
}

void ipDialBase::runOnQueue(std::function<void()> f) {
    // Running inline keeps nested operations in order: a hook that calls disconnect() has it
    // finished before its own next statement.
    if (serial_->isCurrent()) {
        f();
        return;
    }
    // Gives null when no shared_ptr holds the dialer, where shared_from_this would throw.
    auto self = weak_from_this().lock();
    if (!self) {
        log::line("dialer operation dropped: the dialer is not held by a shared_ptr");
        return;
    }
    serial_->async([self, f = std::move(f)] { f(); });
}

TimerToken ipDialBase::afterOnQueue(double seconds, std::function<void()> f) {
    std::weak_ptr<ipDialBase> weak = weak_from_this();
    // Held until the token is in the map. A timer that fires at once waits for this lock; without
    // it, the callback could find its id missing and take itself for cancelled.
    std::lock_guard lk(timersMutex_);
    std::uint64_t id = ++nextTimerId_;
    TimerToken token = serial_->after(seconds, [weak, id, f = std::move(f)] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lk(self->timersMutex_);
            // Erasing the id claims the step: either this callback or cancelTimers gets the entry,
            // so a cancellation still counts after the timer has fired but before this point.
            if (self->timers_.erase(id) == 0) return;  // cancelled meanwhile
        }
        f();
    });
    timers_.emplace(id, token);
    return token;
}

void ipDialBase::cancelTimers() {
    std::map<std::uint64_t, TimerToken> pending;
    {
        std::lock_guard lk(timersMutex_);
        // Emptying the map is what stops a callback that has already fired; the tokens are then
        // cancelled without the lock held.
        pending.swap(timers_);
    }
    for (auto& [id, token] : pending) token.cancel();
}

void ipDialBase::statusLine(const std::string& line) {
    std::weak_ptr<socketCommandDelegate> c;
    {
        std::lock_guard lk(mutex_);
        c = commander_;
    }
    mainQueue().async([c, line] {
        // The block keeps neither the dialer nor the commander alive, so a line for a commander
        // gone by now is dropped.
        if (auto commander = c.lock()) commander->addStringToStatus(line);
    });
}

void ipDialBase::diagnosticLine(const std::string& line) {
    if (showDiagnostics) statusLine(line);
}

SecretRead ipDialBase::readDevicePassword() const {
    // Tested before the store is touched, so the other connection's password is not even read.
    if (devicePasswordOfOtherConnection_) {
        // Another device's password is never sent to this one: as none stored.
        log::line("the stored device password belongs to another connection: not used");
        return SecretRead{};
    }
    SecretRead read = CredentialStore::shared().read(kCredentialService, kDevicePasswordItem);
    if (read.found()) {
        // Registered before the value is returned, so the redactor knows it before a caller can
        // log it.
        log::addSecret(read.value);
    } else if (read.unavailable()) {
        log::f("cannot read the device password from the credential store: {}", read.error);
    }
    return read;
}

void ipDialBase::deliverStatus(const Dict& status) {
    std::weak_ptr<socketCommandDelegate> c;
    {
        std::lock_guard lk(mutex_);
        c = commander_;
    }
    mainQueue().async([c, status] {
        if (auto commander = c.lock()) commander->setStatus(status);
    });
}

bool ipDialBase::commanderGoneOrCancelled() const {
    // The local pointer keeps the commander alive while it is asked.
    auto c = commander();
    return !c || c->isCancelled();
}

void ipDialBase::postNotification(const char* name, bool withObject, Value userInfo) {
    if (letGo_.load()) {
        log::f("{} not posted: the commander let this dialer go", name);
        return;
    }
    // Posted without mutex_ held, so an observer may call back into the dialer. The hang-up still
    // counts as running here: an observer that calls letGoAfterHangUp stores a self-reference,
    // which is released below.
    NotificationCenter::defaultCenter().post(name, withObject ? notificationObject() : nullptr,
                                             std::move(userInfo));
    // As a string_view the name is compared by its text, not by its address.
    const std::string_view posted = name;
    if (posted != kPhoneIsOnTheHookNotification && posted != kTransferCompleteNotification) return;
    std::shared_ptr<ipDialBase> hold;
    {
        std::lock_guard lk(mutex_);
        hangUpRunning_ = false;
        hold.swap(selfHold_);
    }
    // Let go after the step that posted has returned.
    if (hold) serial_->async([hold] {});
}

void ipDialBase::postOnTheHook(bool withObject, bool phoneIsDown) {
    // When the phone was not seen to go down, the user info is an empty Value rather than a false
    // entry, so observers must treat a missing key as "not seen".
    postNotification(kPhoneIsOnTheHookNotification, withObject,
                     phoneIsDown ? Value(Dict{{kPhoneIsDownKey, Value(true)}}) : Value());
}

}  // namespace zintar
