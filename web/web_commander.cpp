/*
 * Runs a web-mode attempt as a chain of steps on the main queue. connect() has the password read
 * on a worker queue, connectToNetwork() starts a dialer or finds none needed,
 * beginWebProcessOnMain() logs the web client on, and a notification brings the outcome. Granted
 * access leads through showWeb() to the browser, denied access to hangUpDialers(). state_ and
 * hangingUp_ together decide whether Connect is accepted; linkUp_ decides what a failed browser
 * start offers. viewDidLoad() must run before connect(), because it registers the observers that
 * carry the chain on. Blocks bound for the main queue hold the engine weakly and do nothing once
 * it is gone.
 */
#include "web/web_commander.h"

#include <fmt/format.h>

#include <cctype>

#include "link/dial_base.h"
#include "platform/demo_settings.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/proxy_settings.h"
#include "platform/url_opener.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "store/model.h"
#include "transfer/mail_session.h"
#include "transfer/session_dialers.h"
#include "web/proxy_check.h"
#include "web/socket_for_web.h"

namespace zintar {

namespace {

// Used when "webStartPage" is not a web address.
const char* const kFallbackStartPage = "http://www.example.com/";

bool isWebAddress(const std::string& url) {
    if (url.empty() || url.size() > 2048) return false;
    // Spaces, control characters and bytes outside ASCII fail, so an international address has to
    // be stored in its encoded form.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F) return false;
    auto lower = url.substr(0, 8);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

// --- Creation and release ------------------------------------------------------------------

std::shared_ptr<WebCommander> WebCommander::create(AppDelegate_Shared& app, Dependencies deps) {
    // std::make_shared cannot reach the private constructor. The engine must be owned by a
    // shared_ptr, since shared_from_this() is what makes it the commander of its dialers and web
    // client.
    return std::shared_ptr<WebCommander>(new WebCommander(app, std::move(deps)));
}

WebCommander::WebCommander(AppDelegate_Shared& app, Dependencies deps)
    : app_(app), deps_(std::move(deps)) {
    if (!deps_.makeDialer) deps_.makeDialer = makeSessionDialer;
}

WebCommander::~WebCommander() {
    log::line("webCommander dealloc");
    // No shared_ptr to the engine exists any more here, so nothing called from the destructor may
    // use shared_from_this(). Handlers still waiting on the main queue fail to lock their weak
    // pointer and return.
    closeAll();
    grantedObserver_.reset();
    deniedObserver_.reset();
    hangUpObserver_.reset();
    backgroundObserver_.reset();
    unfinishedHangUpObserver_.reset();
}

void WebCommander::setView(WebCommanderView* view) {
    view_ = view;
}

std::string WebCommander::startPage() {
    std::string url = UserDefaults::standard().stringForKey(kWebStartPageKey);
    if (isWebAddress(url)) return url;
    log::f("the web start page setting is not a web address; using {}", kFallbackStartPage);
    return kFallbackStartPage;
}

void WebCommander::observeNotifications() {
    std::weak_ptr<WebCommander> weak = weak_from_this();
    auto& center = NotificationCenter::defaultCenter();
    // Delivered on the posting thread; the handlers run on the main queue.
    auto onMain = [weak](void (WebCommander::*handler)()) {
        // The weak pointer is locked when the queued block runs, not when the notification is
        // posted, so the engine may go away in between.
        return [weak, handler](const Notification&) {
            mainQueue().async([weak, handler] {
                if (auto self = weak.lock()) ((*self).*handler)();
            });
        };
    };
    grantedObserver_ = center.addObserver(kProxyAccessGrantedNotification, nullptr,
                                          onMain(&WebCommander::notificationOfCompletedTransfer));
    deniedObserver_ = center.addObserver(kProxyAccessDeniedNotification, nullptr,
                                         onMain(&WebCommander::notificationOfFailedConnection));
    hangUpObserver_ =
        center.addObserver(kPhoneIsOnTheHookNotification, nullptr, [weak](const Notification& n) {
            // Only the address is taken along, because the notification reference is good just for
            // this call. The address is later compared with those of the own dialers and never
            // followed, so the sender may be gone by then.
            const void* object = n.object;
            mainQueue().async([weak, object] {
                if (auto self = weak.lock()) self->notificationOfHangUp(object);
            });
        });
    backgroundObserver_ = center.addObserver(kEnteringBackgroundNotification, nullptr,
                                             onMain(&WebCommander::notificationInBackground));
    unfinishedHangUpObserver_ =
        center.addObserver(kTransferCompleteNotification, nullptr, [weak](const Notification& n) {
            const void* object = n.object;
            if (!object) return;  // a cancelled dialer's or a client's, never a hang-up's end
            mainQueue().async([weak, object] {
                if (auto self = weak.lock()) self->notificationOfUnfinishedHangUp(object);
            });
        });
}

void WebCommander::viewDidLoad() {
    showDiagnostics_ = UserDefaults::standard().boolForKey("showDiagnosticMessages");
    isCancelled_.store(false);
    state_.store(kIdle);
    statusText_.clear();
    observeNotifications();
    // A failed check leaves the help text on the screen: showingConfigText_ keeps later log lines
    // from replacing it, though they are still collected in statusText_.
    if (!proxyCheckSucceeded()) {
        showingConfigText_ = true;
        setProxyHelpText();
        if (view_) view_->setConnectEnabled(false);
    } else {
        addStringToStatus("Click 'Connect' to begin the web configuration process");
    }
}

// --- Log ---------------------------------------------------------------------------------

void WebCommander::addStringToStatus(const std::string& line) {
    log::f("* {}", line);
    appendToStatusText(sessionLogLine(line));
}

void WebCommander::appendToStatusText(const std::string& text) {
    std::weak_ptr<WebCommander> weak = weak_from_this();
    // Queued even when the caller is already on the main thread, so the dialers' and the client's
    // lines join the same sequence. statusText() read straight after the call does not hold the
    // new line yet.
    mainQueue().async([weak, text] {
        auto self = weak.lock();
        if (!self) return;
        self->statusText_ += text;
        if (!self->showingConfigText_ && self->view_)
            self->view_->statusTextViewChanged(self->statusText_);
    });
}

void WebCommander::diagnostic(const std::string& line) {
    if (showDiagnostics_) addStringToStatus(line);
}

// --- Proxy check -------------------------------------------------------------------------

Dict WebCommander::torva() const {
    // A missing Net.plist or a missing "TORVA" section gives an empty dictionary. The section is
    // returned by value because the parsed file ends with this call.
    auto plist = readPlistFile(app_.applicationSupportDirectory() + "/Net.plist");
    if (!plist) return {};
    const Dict* section = (*plist)["TORVA"].dict();
    return section ? *section : Dict{};
}

bool WebCommander::proxyCheckSucceeded() {
    diagnostic("checking proxy settings");
    if (demoModeIsOn()) {
        addStringToStatus("proxy check successful");
        return true;
    }
    // The system is asked for the proxy it would use for the start page itself, the address the
    // browser is going to open. The demonstration mode has returned before this and reads no proxy
    // settings.
    const ProxyCheckResult result = checkProxySettings(systemHttpProxyForURL(startPage()), torva());
    if (result.logLine) addStringToStatus(*result.logLine);
    if (!result.appendedText.empty()) appendToStatusText(result.appendedText);
    if (!result.passed) state_.store(kIdle);
    return result.passed;
}

void WebCommander::setProxyHelpText() {
    // Goes straight to the view and not into statusText_, so the log and the help text stay
    // separate.
    const std::string text = webHelpText(app_.appName(), proxyHostList(torva()));
    if (view_) view_->statusTextViewChanged(text);
}

// --- Connect -----------------------------------------------------------------------------

void WebCommander::connect() {
    // While a hang-up runs its dialer is not to be used again.
    if (state_.load() != kIdle || hangingUp_) return;
    // Set before any work is queued: a second click during the password read finds kConnecting and
    // returns.
    state_.store(kConnecting);
    if (view_) view_->setConnectEnabled(false);
    isCancelled_.store(false);
    // The password is read before anything is dialled, off the main thread: the keyring
    // may hold the call while it asks the user to unlock it.
    PasswordSource source;
    if (Mail account = app_.mailAccount()) {
        if (zintarServer logon = account.zintarAccount()) source = logon.passwordSource();
    }
    std::weak_ptr<WebCommander> weak = weak_from_this();
    // The worker gets its own password source and does not touch app_ or the engine's fields. The
    // result travels back to the main queue before the engine is used again.
    globalQueue().async([weak, source = std::move(source)] {
        SecretRead password = source.read();
        mainQueue().async([weak, password = std::move(password)]() mutable {
            if (auto self = weak.lock()) self->connectWithPassword(std::move(password));
        });
    });
}

void WebCommander::connectWithPassword(SecretRead password) {
    if (isCancelled() || state_.load() != kConnecting) return;  // the user left meanwhile
    if (password.unavailable()) {
        // The proxy log-on would refuse an empty password after a paid-for call.
        log::line("no call: the password could not be read from the credential store");
        addStringToStatus(kWebKeyringUnreadableLine);
        state_.store(kIdle);
        if (view_) view_->setConnectEnabled(true);
        return;
    }
    // Kept in a field because the log-on may come much later, when the dialer reports that the
    // link is up.
    logonPassword_ = std::move(password.value);
    const int r = connectToNetwork();
    diagnostic(fmt::format("starting web connection process, state is {}", r));
    // With 1 the log-on starts from here. With 2 this method ends, and the dialer continues the
    // chain by calling beginWebProcess().
    if (r == 1) {
        diagnostic("starting web process");
        beginWebProcessOnMain();
    } else if (r == 2) {
        addStringToStatus("waiting for the wi-fi device to activate");
    } else {
        // The screen stays connecting with Connect disabled until the user closes it.
        addStringToStatus("we're not connected to the network");
    }
}

int WebCommander::connectToNetwork() {
    diagnostic("connecting to the device to start up the network");
    const Value settings = UserDefaults::standard().objectForKey("connectionSettings")["settings"];
    // Connection index 0 and the demonstration mode need no dialer, so dialers() stays empty and
    // the link is never marked as up on their account.
    if (settings["index"].toInt() == 0 || demoModeIsOn()) return 1;
    const std::string ipdialno = settings["ipdialno"].toString();
    if (ipdialno.empty()) return 0;
    const std::int64_t port = settings["ipdialport"].toInt();
    const std::string ipproto = settings["ipproto"].toString();
    // Points at the member itself, so that a dialer made below is stored where dialers() and
    // closeAll() find it. It is used again on a later Connect unless closeAll() has emptied the
    // slot.
    std::shared_ptr<ipDialBase>* slot = nullptr;
    if (ipproto == "ccp")
        slot = &ccpConnection_;
    else if (ipproto == "at")
        slot = &atConnection_;
    else if (ipproto == "drex")
        slot = &drexConnection_;
    if (!slot) return 0;  // the Corvel terminal and anything else: web mode does not dial
    if (!*slot) *slot = deps_.makeDialer(ipproto);
    std::shared_ptr<ipDialBase> dialer = *slot;
    if (!dialer) return 0;
    // Set before the log-on is queued, so the dialer has someone to report to from its first line.
    // The reference is weak because the engine owns the dialer; a strong one would keep both alive
    // for good.
    dialer->setCommander(std::weak_ptr<socketCommandDelegate>(shared_from_this()));
    // The range check comes before the narrowing cast. A setting of 70000 becomes 0, where the
    // cast alone would wrap it to 4464; 4000 passes unchanged.
    const auto devicePort = static_cast<std::uint16_t>(port > 0 && port <= 65535 ? port : 0);
    globalQueue().async([dialer, ipdialno, devicePort] { dialer->logon(ipdialno, devicePort); });
    return 2;
}

void WebCommander::beginWebProcess() {
    // Called by the dialer on a global queue: the work happens on the main queue.
    std::weak_ptr<WebCommander> weak = weak_from_this();
    mainQueue().async([weak] {
        if (auto self = weak.lock()) self->beginWebProcessOnMain();
    });
}

void WebCommander::beginWebProcessOnMain() {
    if (state_.load() == kAccessGranted) {
        log::line("can't start process if in state 2!");
        return;
    }
    // The user may have cancelled while the dialer was bringing the link up; the log-on is then
    // not started.
    if (isCancelled()) {
        addStringToStatus("canceling the web process");
        closeAll();
        state_.store(kIdle);
        return;
    }
    addStringToStatus("checking for permission to access the web proxy server");
    if (!sockCommand_)
        sockCommand_ = std::make_shared<socketForWeb>(
            std::weak_ptr<socketCommandDelegate>(shared_from_this()));
    std::shared_ptr<socketForWeb> client = sockCommand_;
    const std::string user = app_.accountEmail().value_or("");
    const std::string password = logonPassword_;
    // The block owns the client and copies of the credentials, so closeAll() may empty
    // sockCommand_ while the log-on is still waiting in the queue.
    globalQueue().async([client, user, password] { client->logon(user, password); });
}

// --- Outcomes ----------------------------------------------------------------------------

void WebCommander::notificationOfCompletedTransfer() {
    // Only a log-on in progress may be granted. A repeated notification finds kAccessGranted and
    // cannot start a second hand-over.
    if (state_.load() != kConnecting) {
        log::line("got the notification twice?");
        return;
    }
    state_.store(kAccessGranted);
    // The web client is done. The dialers stay until the browser has taken over, so
    // that they can hang up should it not start.
    if (sockCommand_) {
        // From here the client posts nothing more and finishes its goodbye by itself, so the
        // engine's reference can be dropped at once.
        sockCommand_->leave();
        sockCommand_.reset();
    }
    // Without a dialer web mode has brought up no link, so there is nothing to warn about or to
    // hang up.
    if (!dialers().empty()) setLinkUp(true);
    if (!alertShown_) {
        addStringToStatus("Successfully verified web access, switching to the web");
        showWeb();
    }
}

void WebCommander::notificationOfFailedConnection() {
    addStringToStatus("cannot connect to server to verify credentials, canceling connection...");
    if (sockCommand_) {
        sockCommand_->leave();
        sockCommand_.reset();
    }
    // Idle already while the phone may still be hanging up; in that time hangingUp_ is what makes
    // connect() return.
    state_.store(kIdle);
    // The dialers stay until the phone is down: their "phoneIsOnTheHook" closes them,
    // and Connect waits for it.
    hangUpDialers();
}

void WebCommander::hangUpDialers() {
    const auto all = dialers();
    // With no dialer no hang-up notification will come, so the end is run directly and Connect is
    // offered again.
    if (all.empty()) {
        hangUpEnded();
        return;
    }
    // Set before the first HangUp(), so that a closeAll() from now on lets the dialers finish
    // instead of disconnecting them. The loop runs over its own shared pointers, which stay good
    // if the slots are emptied meanwhile.
    hangingUp_ = true;
    if (view_) view_->setConnectEnabled(false);
    for (const auto& d : all) d->HangUp();
}

void WebCommander::hangUpEnded() {
    // Cleared before closeAll(), which would otherwise treat the dialers as still hanging up and
    // take the letGoAfterHangUp() branch.
    hangingUp_ = false;
    closeAll();
    setLinkUp(false);
    state_.store(kIdle);
    if (view_) view_->setConnectEnabled(true);
}

void WebCommander::setLinkUp(bool up) {
    linkUp_ = up;
    if (view_) view_->showLinkUp(up);
}

bool WebCommander::isOwnDialer(const void* object) const {
    // A notification without a sender counts as the screen's own. notificationOfUnfinishedHangUp()
    // does not want that and turns a null away before asking.
    if (object == nullptr) return true;
    for (const auto& d : dialers())
        if (object == d->notificationObject()) return true;
    return false;
}

void WebCommander::notificationOfHangUp(const void* object) {
    // Another screen's dialer is none of this screen's business.
    if (!isOwnDialer(object)) return;
    addStringToStatus("We are finished with the phone");
    hangUpEnded();
}

void WebCommander::notificationOfUnfinishedHangUp(const void* object) {
    // The dialer has told the user to turn the phone off by hand; it is done.
    if (object == nullptr || !isOwnDialer(object)) return;
    hangUpEnded();
}

void WebCommander::notificationInBackground() {
    // Index 2 closes the screen and lets the dialers go without opening the browser or storing the
    // "Hide Warning" choice.
    if (alertShown_) {
        if (view_) view_->dismissSwitchingAlert();
        alertViewClickedButtonAtIndex(kSwitchingAlertBackgroundIndex);
    }
    // Taken down without an answer: no hang-up is started, and the link stays as it is.
    if (browserAlertShown_) {
        browserAlertShown_ = false;
        if (view_) view_->dismissSwitchingAlert();
    }
    dismissMe();
}

// --- Hand-over to the browser --------------------------------------------------------------

void WebCommander::showWeb() {
    if (UserDefaults::standard().boolForKey(kWebAlertShownKey)) {
        handOverToBrowser();
        return;
    }
    if (alertShown_) return;
    alertShown_ = true;
    if (view_) view_->showSwitchingAlert();
}

void WebCommander::alertViewClickedButtonAtIndex(int index) {
    // "Hide Warning" is stored and then goes on to the browser just as "Ok" does; from the next
    // time showWeb() skips the notice.
    if (index == 1) UserDefaults::standard().setBool(kWebAlertShownKey, true);
    alertShown_ = false;
    if (index == kSwitchingAlertBackgroundIndex) {
        closeScreen();
        closeAll();
        return;
    }
    handOverToBrowser();
}

void WebCommander::handOverToBrowser() {
    // The screen goes only once the browser has the start page: a browser that
    // does not start leaves the screen to say so, with the link it brought up.
    const std::string url = startPage();
    if (!openURL(url)) {
        log::f("the browser could not be started for {}", url);
        browserDidNotStart();
        return;
    }
    closeScreen();
    // On a phone closeScreen() only dismisses the screen, so the connections are let go here. On a
    // tablet it has already done so, and this second call finds nothing left.
    closeAll();
}

void WebCommander::closeScreen() {
    if (view_ && view_->isPad()) {
        // Closing the popover counts as leaving: a step still queued sees the flag and stops.
        isCancelled_.store(true);
        closeAll();
        view_->closePopover();
    } else {
        dismissMe();
    }
}

void WebCommander::browserDidNotStart() {
    addStringToStatus("--> The web browser could not be started");
    browserAlertShown_ = true;
    if (view_) view_->showBrowserFailedAlert(linkUp_);
}

void WebCommander::browserAlertClickedButtonAtIndex(int index) {
    browserAlertShown_ = false;
    if (!linkUp_) {
        // Nothing to hang up: Connect may be tried again.
        state_.store(kIdle);
        if (view_) view_->setConnectEnabled(true);
        return;
    }
    // "Hang Up" keeps the dialers until the phone is down. With "Keep Link Up" they are let go,
    // and the state stays kAccessGranted, so connect() does nothing on this screen from then on.
    if (index == kBrowserFailedHangUpIndex) {
        addStringToStatus("hanging up the satellite phone");
        hangUpDialers();
        return;
    }
    // The link stays up as the user chose; the screen says how to end it.
    closeAll();
}

// --- Leaving -----------------------------------------------------------------------------

void WebCommander::closeAll() {
    // Each pointer is emptied once its object has been let go, so calling this several times on
    // the way out does no harm.
    if (sockCommand_) {
        sockCommand_->leave();
        sockCommand_.reset();
    }
    // The link stays up for the browser: the dialers only close their device connections.
    // A dialer that is hanging up finishes that on its own: stopped half-way it would
    // leave the phone on line.
    for (auto* slot : {&ccpConnection_, &atConnection_, &drexConnection_}) {
        if (!*slot) continue;
        if (hangingUp_) {
            (*slot)->letGoAfterHangUp();
        } else {
            (*slot)->disconnect();
            (*slot)->setCommander({});
        }
        slot->reset();
    }
}

std::vector<std::shared_ptr<ipDialBase>> WebCommander::dialers() const {
    std::vector<std::shared_ptr<ipDialBase>> out;
    for (const auto* d : {&ccpConnection_, &atConnection_, &drexConnection_})
        if (*d) out.push_back(*d);
    return out;
}

void WebCommander::cancel() {
    // The flag is never cleared, so one engine can be cancelled once in its life.
    if (cancelledOnce_) {
        log::line("trying to cancel twice?");
        return;
    }
    cancelledOnce_ = true;
    diagnostic("canceling web process");
    // Set before closing, so that a password read or a dialer's hand-over still on its way stops
    // when it reaches the main queue.
    isCancelled_.store(true);
    closeAll();
    dismissMe();
}

void WebCommander::didDismissPopover() {
    // The popover is already gone, so unlike cancel() this does not ask the view to dismiss
    // anything.
    isCancelled_.store(true);
    closeAll();
}

void WebCommander::dismissMe() {
    if (view_) view_->dismissMe();
}

}  // namespace zintar
