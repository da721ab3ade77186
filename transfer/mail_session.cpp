#include "transfer/mail_session.h"

#include <filesystem>
#include <set>

#include "link/dial_base.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/reachability.h"
#include "platform/user_defaults.h"
#include "store/store.h"
#include "transfer/control_message.h"
#include "transfer/eml_converter.h"
#include "transfer/outbound_batch.h"
#include "transfer/outbound_files.h"
#include "transfer/session_dialers.h"

namespace zintar {

std::string sessionLogLine(const std::string& text) {
    return clock::timeStampedLine(text);
}

// What a failed session's last line says.
const SessionFailure kKeyringUnreadable{
    "The password could not be read from the desktop's keyring (locked or not running), so no "
    "call was made",
    "unlock the keyring, then send again."};

namespace {

const SessionFailure kNoNetwork{"No connection to the mail server or the link device",
                                "check the connection under Settings, then try again."};
const SessionFailure kServerUnreachable{
    "The mail server could not be reached",
    "check the connection and the mail server under Settings, then try again."};
const SessionFailure kLogonRefused{"The mail server refused the log-on",
                                   "check the account's user name and password under Settings."};
const SessionFailure kTransferInterrupted{"The mail transfer did not complete", "try again later."};
const SessionFailure kLinkNotUp{"The satellite link could not be brought up",
                                "see the lines above, then try again."};
const SessionFailure kLinkLost{"The satellite link was lost during the transfer",
                               "try again later."};
const SessionFailure kHangUpUnconfirmed{"The satellite phone did not confirm the hang-up",
                                        "turn it off by hand to end the call."};

const SessionFailure& transferFailure(TransferFailure failure) {
    switch (failure) {
        case TransferFailure::ServerUnreachable:
            return kServerUnreachable;
        case TransferFailure::LogonRefused:
            return kLogonRefused;
        case TransferFailure::Interrupted:
            break;
    }
    return kTransferInterrupted;
}

}  // namespace

std::string sessionFailureLine(const SessionFailure& failure, bool unsentMailWaits) {
    std::string line = fmt::format("--> {}: {}", failure.what, failure.whatToDo);
    if (unsentMailWaits) line += " Unsent mail stays in the Outbox.";
    return line;
}

// --- Creation and release --------------------------------------------------------------

std::shared_ptr<MailSession> MailSession::create(AppDelegate_Shared& app, Dependencies deps) {
    std::shared_ptr<MailSession> session(new MailSession(app, std::move(deps)));
    session->observeNotifications();
    return session;
}

MailSession::MailSession(AppDelegate_Shared& app, Dependencies deps)
    : app_(app), deps_(std::move(deps)) {
    if (!deps_.makeDialer) deps_.makeDialer = makeSessionDialer;
    showDiagnostics_ = UserDefaults::standard().boolForKey(kShowDiagnosticMessagesKey);
}

void MailSession::observeNotifications() {
    std::weak_ptr<MailSession> weak = weak_from_this();
    auto& center = NotificationCenter::defaultCenter();
    // Delivered on the posting thread; the handlers run on the main queue, where the
    // session's shared state lives.
    transferCompleteObserver_ =
        center.addObserver(kTransferCompleteNotification, nullptr, [weak](const Notification& n) {
            const void* object = n.object;
            mainQueue().async([weak, object] {
                if (auto self = weak.lock()) self->notificationOfCompletedTransfer(object);
            });
        });
    hangUpObserver_ =
        center.addObserver(kPhoneIsOnTheHookNotification, nullptr, [weak](const Notification& n) {
            const void* object = n.object;
            mainQueue().async([weak, object] {
                if (auto self = weak.lock()) self->notificationOfHangUp(object);
            });
        });
    hasNotifications_ = true;
}

MailSession::~MailSession() {
    log::line("mailCommander dealloc");
    transferCompleteObserver_.reset();
    hangUpObserver_.reset();
    if (bgTask_ != kInvalidBackgroundTask) zintar::endBackgroundTask(bgTask_);
    if (sockCommand_) {
        sockCommand_->setCommander({});
        sockCommand_.reset();
        log::line("sockCommand cleared in mailcommander dealloc");
    }
    for (auto& d : dialers()) d->setCommander({});
}

void MailSession::setView(MailSessionView* view) {
    view_ = view;
    if (!view) {
        // The screen is going: a worker waiting for the big-mail answer gives up.
        closing_.store(true);
        isCancelled_.store(true);
        waitCondition_.notify_all();
    }
}

// --- Start ------------------------------------------------------------------------------

void MailSession::sendAndReceiveMail() {
    log::line("start mail");
    diagnostic("starting mail process");
    std::weak_ptr<MailSession> weak = weak_from_this();
    bgTask_ = beginBackgroundTask([weak] {
        mainQueue().async([weak] {
            if (auto self = weak.lock()) self->backgroundTaskExpired();
        });
    });
    if (!builder_) {
        OutboundBatchBuilder::Hooks hooks;
        hooks.showAttachmentWarning = [weak] {
            if (auto self = weak.lock())
                if (self->view_) self->view_->showAttachmentWarning();
        };
        hooks.startConnectionProcess = [weak] {
            if (auto self = weak.lock()) self->startConnectionProcess();
        };
        // As when no network is there: the batch's leftovers wait for a later session.
        // The builder has said why; the bar shows no finished transfer.
        hooks.endWithoutConnecting = [weak] {
            mainQueue().async([weak] {
                auto self = weak.lock();
                if (!self || self->buttonTag_ == kDoneButtonTag) return;
                self->setButton(kDoneButtonTag, "Done");
                if (self->view_) {
                    self->view_->setProgressValue(0);
                    self->view_->setProgressCaption("");
                }
                self->endBackgroundTask();
            });
        };
        builder_ = std::make_shared<OutboundBatchBuilder>(
            app_, std::weak_ptr<socketCommandDelegate>(weak_from_this()), showDiagnostics_,
            std::move(hooks));
    }
    // Received mail that waits (kept when the store could not be saved, or left by a kill)
    // is imported now, and the user hears of files that could not be read.
    importReceivedMail(app_, [weak](const ImportReport& report) {
        auto self = weak.lock();
        if (!self) return;
        if (std::size_t failed = failedInboundFileCount(self->app_))
            self->addStringToStatus(unreadableMailLine(failed, failedInboundDirectory(self->app_)));
        if (auto line = notFiledMailLine(report)) self->addStringToStatus(*line);
    });
    workerRunning_.store(true);
    auto self = shared_from_this();
    globalQueue().async([self] {
        self->beginThreadedMail();
        self->workerRunning_.store(false);
    });
}

void MailSession::beginThreadedMail() {
    log::line("starting threaded mail");
    diagnostic("starting threaded mail process");
    auto builder = builder_;
    if (!readLogonPassword()) return;
    // What an interrupted build or upload left is settled before anything is converted.
    auto weak = weak_from_this();
    const bool settled = OutboundBatchBuilder::recoverInterruptedWork(
        app_, [this](const std::string& line) { addStringToStatus(line); });
    if (!settled) {
        // A batch built on what is left would send it a second time: the session ends here,
        // as when the disk is full, and the next one tries again.
        mainQueue().async([weak] {
            if (auto self = weak.lock()) self->setButton(kDoneButtonTag, "Done");
        });
        return;
    }
    const bool big = builder->convertOutboxMessages();
    if (isCancelled()) {
        builder->cleanupOutboundFiles();
        mainQueue().async([weak] {
            if (auto self = weak.lock()) self->dismissMe();
        });
        return;
    }
    if (big && applicationState() == ApplicationState::Active) {
        mainQueue().async([weak] {
            if (auto self = weak.lock()) self->showBigMailVCOnMain();
        });
        if (waitForBigMailAnswer()) {
            builder->processMail();
        } else {
            builder->cleanupOutboundFiles();
            mainQueue().async([weak] {
                if (auto self = weak.lock()) self->dismissMe();
            });
        }
    } else {
        // In the background nobody is asked: the big mail stays behind.
        builder->processMail();
    }
    log::line("beginThreadedMail thread done");
}

bool MailSession::readLogonPassword() {
    SecretRead password = app_.readPassword();
    if (password.unavailable()) {
        // Logging on without it would pay for a call that the server refuses.
        log::line("no call: the password could not be read from the credential store");
        endWithoutCall(kKeyringUnreadable);
        return false;
    }
    std::lock_guard lk(waitMutex_);
    logonPassword_ = std::move(password.value);
    return true;
}

bool MailSession::waitForBigMailAnswer() {
    std::unique_lock lk(waitMutex_);
    waitCondition_.wait(lk, [this] { return continueAfterBigMail_ || closing_.load(); });
    return continueAfterBigMail_ && shouldProcessMail_ && !closing_.load();
}

void MailSession::showBigMailVCOnMain() {
    if (view_) view_->showBigMailVC();
}

// --- Connection (worker) ------------------------------------------------------------------

void MailSession::startConnectionProcess() {
    log::line("starting connection process");
    addStringToStatus("Checking for network connection");
    const int r = connectToNetwork();
    // A pending connection has said so itself, before its dialer could answer.
    if (r != 2) reportNetwork(r);
    if (r == 1) {
        connectToMailServer();
    } else if (r == 0) {
        // The batch waits for a later session; no "Finished with mail". A check
        // that stopped the session has said why already; the first reason stands.
        endWithoutCall(kNoNetwork);
    }
}

void MailSession::reportNetwork(int state) {
    static const char* const kWords[] = {"unavailable", "available", "pending"};
    addStringToStatus(fmt::format("network connection is {}", kWords[state]));
}

void MailSession::endWithoutCall(SessionFailure failure) {
    sessionFailed(std::move(failure));
    std::weak_ptr<MailSession> weak = weak_from_this();
    mainQueue().async([weak] {
        auto self = weak.lock();
        if (!self || self->buttonTag_ == kDoneButtonTag) return;
        self->setButton(kDoneButtonTag, "Done");
        self->endBackgroundTask();
        if (self->failure_) self->showFailure();
    });
}

int MailSession::connectToNetwork() {
    diagnostic("connecting to the internet");
    auto& defaults = UserDefaults::standard();
    std::string host;
    if (!defaults.objectForKey(kAppleTestUserKey).isNull()) {
        host = demoServerAddress();
    } else {
        const Value connection = defaults.objectForKey("connectionSettings");
        const Value& settings = connection["settings"];
        addStringToStatus(fmt::format("connection type is {}", connection["name"].toString()));
        const std::string ipproto = settings["ipproto"].toString();
        addStringToStatus(fmt::format("connection protocol is {}", ipproto));
        const std::int64_t index = settings["index"].toInt();
        const std::int64_t port = settings["ipdialport"].toInt();
        if (index != 0) {
            if (settings["ipdialno"].isNull()) {
                log::line("nil wifiIP?");
                return 0;
            }
            const std::string ipdialno = settings["ipdialno"].toString();
            if (!isHostReachable(ipdialno)) return 0;
            log::line("router is reachable via wifi");
            diagnostic("logging on to the device");
            std::shared_ptr<ipDialBase> dialer;
            // The dialer fields change on the main queue only.
            auto self = shared_from_this();
            mainQueue().sync([&] {
                // Cancelled (and ended) while the device was checked: no dialer may
                // take the phone off the hook after the session is over.
                if (isCancelled()) return;
                if (ipproto == "ccp") {
                    if (!ccpConnection_) ccpConnection_ = deps_.makeDialer(ipproto);
                    dialer = ccpConnection_;
                } else if (ipproto == "at" || ipproto == "drex" || ipproto == "corvel") {
                    dialer = deps_.makeDialer(ipproto);
                    if (ipproto == "at") atConnection_ = dialer;
                    if (ipproto == "drex") drexConnection_ = dialer;
                    if (ipproto == "corvel") corvelConnection_ = dialer;
                }
                if (dialer) {
                    dialer->setCommander(std::weak_ptr<socketCommandDelegate>(self));
                    hangUpSent_ = false;
                }
            });
            if (!dialer) return 0;
            const auto devicePort =
                static_cast<std::uint16_t>(port > 0 && port <= 65535 ? port : 0);
            // Said before the dial starts: a dialer that fails at once must not have its
            // failure line followed by this one.
            reportNetwork(2);
            globalQueue().async(
                [dialer, ipdialno, devicePort] { dialer->logon(ipdialno, devicePort); });
            return 2;
        }
        host = defaults.objectForKey(kServerSettingsKey)["ipaddress"].toString();
    }
    // A plain network: the host reachable over Wi-Fi, else over the mobile network
    // (one and the same check on the desktop).
    return isHostReachable(host) ? 1 : 0;
}

void MailSession::connectToMailServer() {
    log::line("connection complete, looking for the mail server");
    addStringToStatus("looking for the mail server");
    // The client is made and kept on the main queue; it then runs on its own queue.
    std::weak_ptr<MailSession> weak = weak_from_this();
    mainQueue().async([weak] {
        auto self = weak.lock();
        if (!self || self->isCancelled() || self->buttonTag_ == kDoneButtonTag) return;
        // Always a fresh client: an old one carries the last session's batch list and flags.
        if (self->sockCommand_) self->releaseClient(nullptr);
        auto client = std::make_shared<socketCommander>(std::weak_ptr<socketCommandDelegate>(self));
        self->sockCommand_ = client;
        client->setSkipACKCheck(self->skipACKCheck());
        client->setSessionBatchNumber(self->outboundIndex());
        std::string password;
        {
            std::lock_guard lk(self->waitMutex_);
            password = self->logonPassword_;
        }
        client->logon(self->app_.accountEmail().value_or(""), password);
    });
}

// --- Commander interface -------------------------------------------------------------------

void MailSession::addStringToStatus(const std::string& line) {
    log::f("* {}", line);
    std::string stamped = sessionLogLine(line);
    std::weak_ptr<MailSession> weak = weak_from_this();
    mainQueue().async([weak, stamped = std::move(stamped)] {
        auto self = weak.lock();
        if (!self) return;
        self->statusText_ += stamped;
        if (self->view_) self->view_->statusTextChanged(self->statusText_);
    });
}

void MailSession::setProgress(float fraction) {
    // Reports made while the application is not active are dropped.
    if (applicationState() != ApplicationState::Active) return;
    std::weak_ptr<MailSession> weak = weak_from_this();
    mainQueue().async([weak, fraction] {
        auto self = weak.lock();
        // Once the session is over the bar keeps what its end showed.
        if (self && self->view_ && self->buttonTag_ != kDoneButtonTag)
            self->view_->setProgressValue(fraction);
    });
}

void MailSession::setProgressLabel(const std::string& label) {
    log::f("progress label is {}", label);
    if (applicationState() != ApplicationState::Active) return;
    std::weak_ptr<MailSession> weak = weak_from_this();
    mainQueue().async([weak, label] {
        auto self = weak.lock();
        if (self && self->view_) self->view_->setProgressCaption(label);
    });
}

void MailSession::diagnostic(const std::string& line) {
    if (showDiagnostics_) addStringToStatus(line);
}

void MailSession::moveMessagesToSentFolder(int batchNumber) {
    if (builder_) builder_->moveMessagesToSentFolder(batchNumber);
}

void MailSession::resetOutboundQueue(const std::string& batchFileName) {
    if (builder_) builder_->resetOutboundQueue(batchFileName);
}

std::int32_t MailSession::outboundIndex() const {
    return builder_ ? builder_->outboundIndex() : -1;
}

bool MailSession::skipACKCheck() const {
    return builder_ && builder_->skipACKCheck();
}

// --- Big mail ----------------------------------------------------------------------------

std::vector<BigMailEntry> MailSession::bigMailArray() const {
    return builder_ ? builder_->bigMailArray() : std::vector<BigMailEntry>{};
}

void MailSession::concatenateBigMailFiles() {
    if (builder_) builder_->concatenateBigMailFiles();
}

void MailSession::removeBigFiles() {
    if (builder_) builder_->removeBigFiles();
}

void MailSession::setContinue(bool flag) {
    {
        std::lock_guard lk(waitMutex_);
        continueAfterBigMail_ = true;
        shouldProcessMail_ = flag;
    }
    waitCondition_.notify_all();
}

void MailSession::closePopover() {
    log::line("mailCommander closed popover");
    if (view_) view_->closeBigMailVC();
}

void MailSession::popoverControllerDidDismissPopover() {
    if (mode() != -1) {
        addStringToStatus("canceling sending of mail...");
        setMode(-1);
        removeBigFiles();
        setContinue(false);
    }
}

void MailSession::skipBigMailAtIndex(std::size_t row) {
    if (!builder_) return;
    const auto entries = builder_->bigMailArray();
    if (row >= entries.size()) return;
    const BigMailEntry entry = entries[row];
    std::string error;
    if (!outbound::removeFile(entry.Path, &error))
        log::f("can't remove bigmail file at {} (error {})", entry.Path, error);
    if (Store* moc = app_.managedObjectContext()) {
        auto message = moc->object<Message_zintar>(entry.ID);
        if (moc->exists(message)) {
            message.setStatus(MessageStatus::kNotQueued);
            message.setFileNum(-1);
            log::f("reset message flag for message with subject {}, ID {}", entry.Subject,
                   entry.ID);
            if (!moc->save()) log::line("failed to save moc after changing bigmail");
        }
    }
    builder_->removeBigMailEntry(row);
    if (builder_->bigMailArray().empty()) {
        // Every row skipped: the prompt closes and the session goes on, once.
        setMode(-1);
        setContinue(true);
        if (view_) view_->closeBigMailVC();
    }
}

// --- End of a session ----------------------------------------------------------------------

bool MailSession::isOwnObject(const void* object) const {
    if (object == nullptr) return true;
    if (sockCommand_ && object == sockCommand_->notificationObject()) return true;
    for (const auto& d : dialers())
        if (object == d->notificationObject()) return true;
    return false;
}

std::vector<std::shared_ptr<ipDialBase>> MailSession::dialers() const {
    std::vector<std::shared_ptr<ipDialBase>> out;
    for (const auto* d : {&ccpConnection_, &atConnection_, &drexConnection_, &corvelConnection_})
        if (*d) out.push_back(*d);
    return out;
}

std::shared_ptr<ipDialBase> MailSession::dialer() const {
    auto all = dialers();
    return all.empty() ? nullptr : all.front();
}

void MailSession::notificationOfCompletedTransfer(const void* object) {
    // Another screen's client or dialer is none of this session's business.
    if (!isOwnObject(object)) return;
    log::line("notification: transfer complete");
    const bool fromClient = sockCommand_ && object == sockCommand_->notificationObject();
    if (object != nullptr && !fromClient) {
        // The dialer says that it cannot finish its hang-up: nothing more will come
        // from it, and sending HangUp again would only go round in circles. A phone
        // that may be on line matters more than what failed before.
        recordFailure(kHangUpUnconfirmed, true);
        hangUp();
        return;
    }
    // Without its goodbye the transfer failed, unless the user cancelled it.
    if (object == nullptr && sockCommand_ && !isCancelled())
        sessionFailed(transferFailure(sockCommand_->failure()));
    if (hangUpSent_) return;  // the dialer is hanging up already
    if (sockCommand_) releaseClient(nullptr);
    if (auto d = dialer()) {
        hangUpSent_ = true;
        d->HangUp();  // its "phoneIsOnTheHook" ends the session
    } else {
        hangUp();
    }
}

void MailSession::notificationOfHangUp(const void* object) {
    if (!isOwnObject(object)) return;
    log::line("notification: done with the phone");
    // On the hook without being asked: the dialer failed, before the hand-over or after.
    if (!hangUpSent_ && !isCancelled()) sessionFailed(sockCommand_ ? kLinkLost : kLinkNotUp);
    hangUp();
}

void MailSession::releaseClient(const char* logLine) {
    if (!sockCommand_) return;
    sockCommand_->setCommander({});
    sockCommand_.reset();
    if (logLine) log::line(logLine);
}

void MailSession::releaseDialers() {
    for (auto* d : {&ccpConnection_, &atConnection_, &drexConnection_, &corvelConnection_}) {
        if (*d) {
            (*d)->setCommander({});
            d->reset();
        }
    }
    hangUpSent_ = false;
}

void MailSession::hangUpDialers() {
    auto all = dialers();
    for (auto& d : all) d->HangUp();
    if (!all.empty()) hangUpSent_ = true;
}

void MailSession::hangUp() {
    releaseClient("sockCommand cleared in hangUp");
    releaseDialers();
    endAfterHangUp_ = false;
    std::weak_ptr<MailSession> weak = weak_from_this();
    mainQueue().async([weak] {
        if (auto self = weak.lock()) self->isDone();
    });
}

void MailSession::isDone() {
    if (buttonTag_ == kDoneButtonTag) return;
    log::line("is done");
    setButton(kDoneButtonTag, "Done");
    endBackgroundTask();
    if (failure_)
        showFailure();
    else
        addStringToStatus("Finished with mail");
}

void MailSession::sessionFailed(SessionFailure failure) {
    recordFailure(std::move(failure), false);
}

void MailSession::recordFailure(SessionFailure failure, bool replace) {
    std::weak_ptr<MailSession> weak = weak_from_this();
    mainQueue().async([weak, replace, failure = std::move(failure)] {
        auto self = weak.lock();
        if (!self || self->buttonTag_ == kDoneButtonTag) return;
        // A cancelled session did not fail, unless the phone may still be on line.
        if (!replace && (self->failure_ || self->isCancelled())) return;
        log::f("session failed: {}", failure.what);
        self->failure_ = failure;
    });
}

void MailSession::showFailure() {
    if (view_) {
        view_->setProgressValue(0);
        view_->setProgressCaption("");
    }
    bool unsent = false;
    if (Mailbox outbox = app_.fetchMailboxAtIndex(MailboxIndex::kOutbox))
        unsent = outbox.messageCount() > 0;
    addStringToStatus(sessionFailureLine(*failure_, unsent));
}

void MailSession::setButton(int tag, const std::string& title) {
    buttonTag_ = tag;
    if (view_) view_->buttonChanged(tag, title);
}

void MailSession::endBackgroundTask() {
    if (bgTask_ == kInvalidBackgroundTask) return;
    zintar::endBackgroundTask(bgTask_);
    bgTask_ = kInvalidBackgroundTask;
}

void MailSession::backgroundTaskExpired() {
    if (sockCommand_) {
        sockCommand_->disconnect();
        releaseClient(nullptr);
    }
    hangUpDialers();
    endBackgroundTask();
}

// --- The button and the cancel alert -------------------------------------------------------

void MailSession::cancel() {
    if (buttonTag_ == kDoneButtonTag) {
        dismissMe();
        return;
    }
    const int status = sockCommand_ ? sockCommand_->status() : 0;
    if (status == kStatusSending) {
        log::line("outbound reset");
        alertShown_ = true;
        alertTag_ = kOutboundAlertTag;
        if (view_)
            view_->showCancelAlert(kOutboundAlertTag,
                                   {kContinueLaterButton, kResetOutboundQueueButton});
    } else if (status == kStatusReceiving) {
        log::line("inbound reset");
        alertShown_ = true;
        alertTag_ = kInboundAlertTag;
        if (view_)
            view_->showCancelAlert(kInboundAlertTag, {kContinueLaterButton, kResetTheServerButton,
                                                      kUndoBigMailButton});
    } else {
        if (sockCommand_) {
            sockCommand_->disconnect();
            sockCommand_->setCommander({});
        }
        isCancelled_.store(true);
        // A worker waiting for the big-mail answer stops too.
        waitCondition_.notify_all();
        if (!dialers().empty()) {
            // A dialer may have taken the phone off the hook: the session ends once it
            // is back on the hook.
            hangUpDialers();
            endAfterHangUp_ = true;
        } else {
            hangUp();
        }
    }
}

void MailSession::alertViewClickedButtonAtIndex(int index) {
    const int tag = alertTag_;
    alertShown_ = false;
    if (index <= 0) return;  // "Continue Now"
    continueLater();
    if (index == 2 && tag == kOutboundAlertTag) resetOutboundQueueFromAlert();
    if (index == 2 && tag == kInboundAlertTag) resetTheServer();
    if (index == 3 && tag == kInboundAlertTag) undoBigMail();
}

void MailSession::continueLater() {
    if (sockCommand_) {
        // An orderly disconnect: no "transferComplete". The client stays, so that the
        // next tap finds it logging off and ends the session at once. It goes before
        // the cancel flag: a client step that sees the flag then also sees the
        // connection gone, and ends quietly.
        sockCommand_->disconnect();
        sockCommand_->setCommander({});
    }
    isCancelled_.store(true);
    hangUpDialers();
}

void MailSession::resetOutboundQueueFromAlert() {
    const std::string outboundDir = app_.applicationSupportDirectory() + "/outbound";
    auto batchPath = [&](std::int64_t n) {
        return fmt::format("{}/outbound{}.bz2", outboundDir, n);
    };
    Store* moc = app_.managedObjectContext();
    Mailbox outbox = moc ? app_.fetchMailboxAtIndex(MailboxIndex::kOutbox) : Mailbox();
    std::set<std::int64_t> batches;
    if (outboundIndex() >= 0) batches.insert(outboundIndex());
    if (outbox) {
        for (const auto& m : outbox.messagesWithStatus(MessageStatus::kInBatch))
            if (m.fileNum() >= 0) batches.insert(m.fileNum());
    }
    // Every batch goes before its messages return to the queue: uploaded later it would
    // send them a second time. The requests inside it are not in the store: they go back
    // to the folder first, to leave with the next batch (or, when they cannot yet, the
    // batch is kept aside for the next recovery).
    for (std::int64_t n : batches) {
        if (!outbound::exists(batchPath(n))) continue;
        if (auto line = putBackStatusLine(putBackRequestsAndRemove(batchPath(n))))
            addStringToStatus(*line);
    }
    if (!outbox) return;
    for (const auto& m : outbox.messagesWithStatus(MessageStatus::kInBatch)) {
        // A batch that could not be set aside keeps its messages.
        if (m.fileNum() >= 0 && outbound::exists(batchPath(m.fileNum()))) continue;
        m.setStatus(MessageStatus::kNotQueued);
        m.setFileNum(-1);
        if (!moc->save()) log::line("moc failed to save?");
    }
}

void MailSession::resetTheServer() {
    const std::string partial = app_.applicationSupportDirectory() + "/inbound/inbound.bz2";
    if (!outbound::exists(partial)) return;
    outbound::removeFile(partial);
    auto& defaults = UserDefaults::standard();
    defaults.setString(kResetServerKey, "resetServer");
    defaults.synchronize();
}

void MailSession::undoBigMail() {
    const std::int64_t limit = UserDefaults::standard().integerForKey("inboundSizeLimit");
    sendControlRequest(app_, undoBigMailRequest(limit));
}

void MailSession::dismissMe() {
    transferCompleteObserver_.reset();
    hangUpObserver_.reset();
    hasNotifications_ = false;
    if (alertShown_) {
        alertShown_ = false;
        if (view_) view_->dismissAlert();
    }
    endBackgroundTask();
    if (sockCommand_) hangUp();
    if (view_) view_->closeScreen();
}

}  // namespace zintar
