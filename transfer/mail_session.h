#pragma once
// One send-and-receive, from the Outbox to "Done": the logic behind the
// session screen `mailCommanderiPhoneVC`, which owns it and shows what it
// reports. In order: build the outbound batch, ask about big mail, check the
// network and choose the dialer, run the transfer client, have the dialer hang
// up, and turn the button into "Done". It is the commander of its dialer and
// of its transfer client.
//
// Threads: create with MailSession::create on the main thread. The worker
// (conversion, big-mail wait, compression, network check) runs on the global
// queue; the dialers and the client report from their own queues. Every field
// that those handlers share (the client, the dialers, the button's tag, the
// alert, the background task, the log) changes only on the main queue; the
// flags read from other threads are atomics; the worker waits for the big-mail
// answer on a condition variable. Every call into the view is made on the
// main thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/commander.h"
#include "platform/app_state.h"
#include "platform/notification_center.h"
#include "platform/value.h"
#include "store/app_delegate_shared.h"
#include "transfer/mail_session_view.h"
#include "transfer/socket_commander.h"

namespace zintar {

class ipDialBase;
class OutboundBatchBuilder;
struct BigMailEntry;

// Why a session ended without doing its work: what failed, and what the user can do.
struct SessionFailure {
    std::string what;      // "The mail server refused the log-on"
    std::string whatToDo;  // "check the account's user name and password under Settings."
};
// The last line of a failed session: "--> <what>: <what to do>", followed by
// "Unsent mail stays in the Outbox." when it holds any.
std::string sessionFailureLine(const SessionFailure& failure, bool unsentMailWaits);
// A session that did not go on the air because the desktop's keyring could not give the
// service password.
extern const SessionFailure kKeyringUnreadable;

class MailSession : public socketCommandDelegate,
                    public ConnectToMailServerHandover,
                    public OutboundQueueHandler,
                    public std::enable_shared_from_this<MailSession> {
  public:
    using Dependencies = MailSessionDependencies;

    // `viewDidLoad`'s part: reads "showDiagnosticMessages", observes "transferComplete"
    // and "phoneIsOnTheHook". The hub must outlive the session.
    static std::shared_ptr<MailSession> create(AppDelegate_Shared& app, Dependencies deps = {});
    ~MailSession() override;
    MailSession(const MailSession&) = delete;
    MailSession& operator=(const MailSession&) = delete;

    // The view (the screen), held without owning; nullptr detaches it. Main thread.
    void setView(MailSessionView* view);

    // --- Start (main thread) -------------------------------------------------------
    void setMode(int mode) { mode_.store(mode); }
    int mode() const { return mode_.load(); }
    // Begins the background task and runs the worker on the global queue.
    void sendAndReceiveMail();

    // --- Commander interface (any thread) ------------------------------------------
    void setProgress(float fraction) override;
    void setProgressLabel(const std::string& label) override;
    void addStringToStatus(const std::string& line) override;
    bool isCancelled() override { return isCancelled_.load(); }
    void setStatus(const Dict&) override {}
    // Hand-over from a dialer (any thread), or after a plain network check.
    void connectToMailServer() override;
    // From the transfer client, on the main thread.
    void moveMessagesToSentFolder(int batchNumber) override;
    void resetOutboundQueue(const std::string& batchFileName) override;

    // --- Big-mail prompt (main thread) ---------------------------------------------
    std::vector<BigMailEntry> bigMailArray() const;
    void concatenateBigMailFiles();
    void removeBigFiles();
    void setContinue(bool flag);
    void closePopover();
    // The user closed the prompt's popover by tapping outside it.
    void popoverControllerDidDismissPopover();
    // The prompt's row delete ("Skip"): the message stays in the Outbox (status 0).
    // When that empties the list the prompt closes and the session goes on once.
    void skipBigMailAtIndex(std::size_t row);

    // The session failed (any thread). The first failure is the one its last line
    // tells of, in place of "Finished with mail"; the progress bar then shows no
    // finished transfer. A check that stops the session before it dials says why
    // here, then lets the network check answer "unavailable".
    void sessionFailed(SessionFailure failure);

    // --- User actions (main thread) --------------------------------------------------
    // The button: cancels while tag 0, closes the screen once tag 1.
    void cancel();
    void alertViewClickedButtonAtIndex(int index);
    // Close the screen (after a cancel, a declined big mail, or "Done").
    void dismissMe();

    // --- State, for the screen and tests (main thread unless said) -------------------
    int buttonTag() const { return buttonTag_; }
    const std::string& statusText() const { return statusText_; }
    bool alertShown() const { return alertShown_; }
    int alertTag() const { return alertTag_; }
    bool showDiagnostics() const { return showDiagnostics_; }
    std::int32_t outboundIndex() const;
    bool skipACKCheck() const;
    std::shared_ptr<socketCommander> sockCommand() const { return sockCommand_; }
    std::shared_ptr<ipDialBase> dialer() const;  // the dialer in use, if any
    BackgroundTaskId backgroundTask() const { return bgTask_; }
    // Any thread: the worker has finished (or never started).
    bool workerDone() const { return !workerRunning_.load(); }

  private:
    MailSession(AppDelegate_Shared& app, Dependencies deps);
    void observeNotifications();

    // Worker.
    void beginThreadedMail();
    // Reads the service password for the log-on before anything goes on the air; false
    // (said on the log, the button "Done") when the keyring could not be read.
    bool readLogonPassword();
    // Ends a session that fails before any call: "Done", an empty bar, and the failure's
    // line (the first reason given stands).
    void endWithoutCall(SessionFailure failure);
    void startConnectionProcess();
    // 0 unavailable, 1 available, 2 pending (a dialer is dialling).
    int connectToNetwork();
    // "network connection is unavailable/available/pending" (0, 1, 2) in the session log.
    void reportNetwork(int state);
    void showBigMailVCOnMain();
    // Waits for setContinue (or for the session to be cancelled); the answer.
    bool waitForBigMailAnswer();

    // End of a session (main thread).
    void notificationOfCompletedTransfer(const void* object);
    void notificationOfHangUp(const void* object);
    void hangUp();
    void isDone();
    // The failed session's end in the view: the bar emptied, the failure's line last.
    void showFailure();
    // Main queue, in order with the end: records the failure; `replace` puts it in the
    // place of an earlier one.
    void recordFailure(SessionFailure failure, bool replace);
    void releaseClient(const char* logLine);
    void releaseDialers();
    void hangUpDialers();
    void endBackgroundTask();
    void continueLater();
    void resetOutboundQueueFromAlert();
    void resetTheServer();
    void undoBigMail();
    void backgroundTaskExpired();

    void diagnostic(const std::string& line);
    void setButton(int tag, const std::string& title);
    bool isOwnObject(const void* object) const;
    std::vector<std::shared_ptr<ipDialBase>> dialers() const;

    AppDelegate_Shared& app_;
    Dependencies deps_;
    MailSessionView* view_ = nullptr;
    bool showDiagnostics_ = false;

    // Shared with other threads.
    std::atomic<bool> isCancelled_{false};
    std::atomic<int> mode_{0};
    std::atomic<bool> workerRunning_{false};
    std::atomic<bool> closing_{false};
    mutable std::mutex waitMutex_;
    std::condition_variable waitCondition_;
    bool continueAfterBigMail_ = false;  // under waitMutex_
    bool shouldProcessMail_ = false;     // under waitMutex_
    std::string logonPassword_;          // under waitMutex_

    // Main thread only.
    std::string statusText_;
    int buttonTag_ = kCancelButtonTag;
    bool alertShown_ = false;
    int alertTag_ = 0;
    BackgroundTaskId bgTask_ = kInvalidBackgroundTask;
    bool hasNotifications_ = false;
    ObserverHandle transferCompleteObserver_;
    ObserverHandle hangUpObserver_;
    std::shared_ptr<OutboundBatchBuilder> builder_;
    std::shared_ptr<socketCommander> sockCommand_;
    std::shared_ptr<ipDialBase> ccpConnection_;
    std::shared_ptr<ipDialBase> atConnection_;
    std::shared_ptr<ipDialBase> drexConnection_;
    std::shared_ptr<ipDialBase> corvelConnection_;
    // HangUp went to the dialer: its end comes with "phoneIsOnTheHook".
    bool hangUpSent_ = false;
    // A cancel waits for the dialer's hang-up before the session ends.
    bool endAfterHangUp_ = false;
    // What the session failed at, first failure first.
    std::optional<SessionFailure> failure_;
};

// "[<time>] <text>\n" with the time in the medium style without a date ("3:04:05 PM").
std::string sessionLogLine(const std::string& text);

}  // namespace zintar
