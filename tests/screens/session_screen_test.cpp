// The session screen started from the mailbox list: the log, the button and
// its tag, the cancel alert, and a whole send-and-receive against the service.
#include <QProgressBar>

#include "peers/at_device_peer.h"
#include "platform/credential_store.h"
#include "tests/screens/session_screen_fixture.h"
#include "tests/support/locked_credential_store.h"
#include "ui/alert_view.h"

namespace zintar::test {
namespace {

TEST_F(SessionScreenTest, SendReceiveFromTheMailboxListEndsWithDone) {
    addOutboxMessage("hello friend");
    // This goes to the account's own address, so one of the two messages sent is also expected
    // back in the Inbox.
    addOutboxMessage("note to self", 40, "jroe@example.net");
    show();
    mailCommanderiPhoneVC* vc = pressSendReceive();
    ASSERT_NE(vc, nullptr);
    EXPECT_EQ(harness->window()->topFullScreenViewController(), vc);
    EXPECT_EQ(ui::tag(vc->cancelButton()), kCancelButtonTag);
    ASSERT_TRUE(waitForDone(vc));
    // "Done" and the closing log line are waited for separately. This result is not asserted,
    // because the loop below names each line that is missing, this one included.
    ui::testing::runUntil(
        [&] { return vc->statusTextView()->toPlainText().contains("Finished with mail"); });

    const QString log = vc->statusTextView()->toPlainText();
    for (const char* line :
         {"converting 2 outbox messages", "Checking for network connection",
          "network connection is available", "looking for the mail server", "Finished with mail"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    EXPECT_EQ(ui::tag(vc->cancelButton()), kDoneButtonTag);
    // Fatal, because the next line indexes the first batch.
    ASSERT_EQ(service->receivedBatches().size(), 1u);
    EXPECT_EQ(service->receivedBatches()[0].decoded.batch.entries.size(), 2u);
    // Both messages have to move: the Outbox falls from 2 to 0 and Sent Mail holds 2.
    EXPECT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), 0);
    EXPECT_EQ(hub.mailbox(MailboxIndex::kSentMail).messageCount(), 2);
    // The service hands the note to self back: it lands in the Inbox, unread.
    ASSERT_TRUE(ui::testing::runUntil(
        [&] { return hub.mailbox(MailboxIndex::kInbox).messageCount() == 1; }, 10));
    EXPECT_EQ(hub.mailbox(MailboxIndex::kInbox).messages()[0].subjectLine(), "note to self");
    harness->screenshot("SessionScreenTest_session_done");

    // "Done" closes the screen; the list shows the new counts.
    ui::testing::click(vc->cancelButton());
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->presentedViewController() == nullptr; }));
    EXPECT_EQ(harness->window()->topFullScreenViewController(), nav);
    auto* inboxRow = list->theTableView()->cellForRowAtIndexPath({0, 0});
    ASSERT_NE(inboxRow, nullptr);
    // The badge shows the one unread message that came back, not the two that were sent.
    EXPECT_EQ(inboxRow->badgeString(), "1");
    harness->screenshot("SessionScreenTest_mailboxes_after");
}

// A session that failed ends with "Done" like any other, but its last line says what
// failed and what to do, and the bar shows no finished transfer.
struct FailedSessionCase {
    // Used for the test's name and the screenshot's, so it has to be unique and made of letters,
    // digits or underscores, as GoogleTest demands of parameter names.
    const char* name;
    // Runs after SetUp and before the screen is shown, so it can break a setup that would
    // otherwise work.
    std::function<void(peers::MailService&, OutboundHub&)> arrange;
    // Compared with the end of the trimmed log, so it must hold the closing words exactly, with no
    // trailing space or newline.
    const char* lastLine;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as raw bytes, since the struct has no stream operator.
void PrintTo(const FailedSessionCase& c, std::ostream* os) {
    *os << c.name;
}

// The second base supplies GetParam(); the first keeps the whole session setup, so each case
// starts with a running service and a fresh hub.
class FailedSessionScreenTest : public SessionScreenTest,
                                public ::testing::WithParamInterface<FailedSessionCase> {};

TEST_P(FailedSessionScreenTest, SaysWhatFailedAndTheBarIsEmpty) {
    const FailedSessionCase& c = GetParam();
    c.arrange(*service, hub);
    addOutboxMessage("waits for the next session");
    show();
    mailCommanderiPhoneVC* vc = pressSendReceive();
    ASSERT_NE(vc, nullptr);
    ASSERT_TRUE(waitForDone(vc));
    // The last line may follow the button's change, so it is polled for. Trimming drops the
    // newline after it, and on a timeout the whole log is printed.
    ASSERT_TRUE(ui::testing::runUntil([&] {
        return vc->statusTextView()->toPlainText().trimmed().endsWith(c.lastLine);
    })) << vc->statusTextView()->toPlainText();
    EXPECT_FALSE(vc->statusTextView()->toPlainText().contains("Finished with mail"));
    EXPECT_EQ(vc->progressView()->value(), 0);
    EXPECT_EQ(ui::tag(vc->cancelButton()), kDoneButtonTag);
    // The failed session must leave the message queued: the count is still the 1 added above.
    EXPECT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), 1);
    harness->screenshot(QString("SessionScreenTest_failed_") + c.name);
    ui::testing::click(vc->cancelButton());
    EXPECT_TRUE(ui::testing::runUntil([&] { return nav->presentedViewController() == nullptr; }));
}

// Each case spoils one thing after the setup. The first stops the service, so the stored settings
// lead to a server that no longer answers; the second leaves the service running and changes only
// the client's password.
const FailedSessionCase kFailedSessions[] = {
    {"ServerDown", [](peers::MailService& service, OutboundHub&) { service.stop(); },
     "--> The mail server could not be reached: check the connection and the mail server under "
     "Settings, then try again. Unsent mail stays in the Outbox."},
    {"RefusedPassword",
     [](peers::MailService&, OutboundHub& hub) {
         // Only the hub's copy changes. The service keeps the password it was started with, so the
         // connection succeeds and the log-on is what fails.
         EXPECT_TRUE(hub.server.setPassword("not-the-password"));
         EXPECT_TRUE(hub.app.mocSave());
     },
     "--> The mail server refused the log-on: check the account's user name and password under "
     "Settings. Unsent mail stays in the Outbox."},
};

// The generator puts the case's name at the end of the test's name, for example
// Failures/FailedSessionScreenTest.SaysWhatFailedAndTheBarIsEmpty/ServerDown, which a test filter
// can select.
INSTANTIATE_TEST_SUITE_P(Failures, FailedSessionScreenTest, ::testing::ValuesIn(kFailedSessions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionScreenTest, ALockedKeyringSaysSoAndNoCallIsMade) {
    peers::AtDevicePeer device;
    ASSERT_TRUE(device.listening());
    // Replaces the network connection from SetUp with the device peer, whose port is known only
    // once it is listening.
    useAtDeviceConnection(device.port());
    addOutboxMessage("waits for the keyring");
    // Swapped in before Send/Receive is pressed, so the session meets the locked store when it
    // needs the password.
    CredentialStore::setShared(std::make_unique<LockedCredentialStore>());
    show();
    mailCommanderiPhoneVC* vc = pressSendReceive();
    ASSERT_NE(vc, nullptr);
    ASSERT_TRUE(waitForDone(vc));
    // The expected text comes from the function that words the failures, so a change of wording
    // there does not break this test.
    const QString lastLine = QString::fromStdString(sessionFailureLine(kKeyringUnreadable, true));
    ASSERT_TRUE(ui::testing::runUntil([&] {
        return vc->statusTextView()->toPlainText().trimmed().endsWith(lastLine);
    })) << vc->statusTextView()->toPlainText();
    EXPECT_FALSE(vc->statusTextView()->toPlainText().contains("Finished with mail"));
    EXPECT_EQ(vc->progressView()->value(), 0);
    EXPECT_EQ(ui::tag(vc->cancelButton()), kDoneButtonTag);
    // Both peers are checked: no connection to the device and none to the service means that the
    // session gave up before reaching out at all.
    EXPECT_EQ(device.connections(), 0);
    EXPECT_EQ(service->counters().connections, 0);
    EXPECT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), 1);
    harness->screenshot("SessionScreenTest_keyring_locked");
    ui::testing::click(vc->cancelButton());
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->presentedViewController() == nullptr; }));
}

TEST_F(SessionScreenTest, CancelDuringTheUploadOffersTheAlertAndContinueLaterKeepsCancel) {
    addOutboxMessage("held up");
    // The service holds back its answer to the upload, which keeps the session in the sending
    // state long enough for Cancel to be pressed there.
    service->addFault({peers::Phase::UploadReply, 0, 0, peers::Fault::Action::Stall});
    show();
    mailCommanderiPhoneVC* vc = pressSendReceive();
    ASSERT_NE(vc, nullptr);
    ASSERT_TRUE(ui::testing::runUntil(
        [&] {
            // The session may not have made its client yet, so null counts as "not yet" and the
            // polling goes on, for up to 20 seconds.
            auto c = vc->session().sockCommand();
            return c && c->status() == kStatusSending;
        },
        20));
    ui::testing::click(vc->cancelButton());
    // Cancel during an upload asks first and does not end the session at once; without the alert
    // the checks below would have nothing to read.
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Select an option");
    EXPECT_EQ(alert->message(), "Select an option to continue");
    ASSERT_EQ(alert->numberOfButtons(), 3);
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "Continue Now");
    EXPECT_EQ(alert->buttonTitleAtIndex(1), "Continue later");
    EXPECT_EQ(alert->buttonTitleAtIndex(2), "Reset Outbound Queue");
    EXPECT_EQ(alert->tag(), kOutboundAlertTag);
    harness->screenshot("SessionScreenTest_cancel_alert");
    ASSERT_TRUE(ui::testing::pressAlertButton("Continue later"));
    // Only the client could end the session now, with a "transferComplete" from a
    // step that ran during the disconnect: let that step return, then let the main
    // queue run the handler and the "Done" it would queue.
    auto client = vc->session().sockCommand();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->status(), kStatusClosing);
    // The step must have returned before the hops below begin, or it could still queue its handler
    // behind them and the button check would come too early.
    client->waitForQueue();
    // Two rounds are needed: the first block lands behind a handler that is already queued, the
    // second behind anything that handler queued in turn. With one round a late "Done" could still
    // be waiting.
    for (int hop = 0; hop < 2; ++hop) {
        bool reached = false;
        mainQueue().async([&] { reached = true; });
        ASSERT_TRUE(ui::testing::runUntil([&] { return reached; }));
    }
    EXPECT_EQ(vc->cancelButton()->text(), "Cancel");
    EXPECT_EQ(ui::tag(vc->cancelButton()), kCancelButtonTag);
    // The second press comes with the client already closing, and this time the screen is expected
    // to reach "Done".
    ui::testing::click(vc->cancelButton());
    EXPECT_TRUE(waitForDone(vc));
}

}  // namespace
}  // namespace zintar::test

namespace zintar::test {
namespace {

// A new user's first session: the demonstration account, nothing written yet,
// Send/Receive against the local demonstration server (127.0.0.1:3333).
TEST_F(SessionScreenTest, DemonstrationAccountSessionEndsWithDone) {
    peers::MailServiceConfig cfg;
    cfg.port = 3333;
    cfg.domain = "example.net";
    // No account is set up on this server beforehand; the first log-on creates it.
    cfg.enrollOnFirstLogon = true;
    cfg.mailDir = Bundle::main().resourcesDirectory() + "/demo-mail";
    peers::MailService demo(cfg);
    // The port is fixed, so another process may hold it. That says nothing about the session, so
    // the test is skipped and not failed.
    if (!demo.start()) GTEST_SKIP() << "port 3333 is in use";
    UserDefaults::standard().setString("AppleTestUser", "1");
    // Without stored server settings the session has to fall back on the demonstration server.
    UserDefaults::standard().removeObjectForKey("serverSettings");
    show();
    mailCommanderiPhoneVC* vc = pressSendReceive();
    ASSERT_NE(vc, nullptr);
    ASSERT_TRUE(waitForDone(vc));
    ui::testing::runUntil(
        [&] { return vc->statusTextView()->toPlainText().contains("Finished with mail"); });
    EXPECT_TRUE(vc->statusTextView()->toPlainText().contains("network connection is available"));
    EXPECT_TRUE(vc->statusTextView()->toPlainText().contains("Finished with mail"));
    EXPECT_EQ(demo.counters().logons, 1);
    // The fixture's own service is running too, so zero connections here, with the one log-on
    // above, shows which server was used.
    EXPECT_EQ(service->counters().connections, 0);
    // The welcome mail of the demonstration server arrives.
    EXPECT_TRUE(ui::testing::runUntil(
        [&] { return hub.mailbox(MailboxIndex::kInbox).messageCount() >= 1; }, 10));
    harness->screenshot("SessionScreenTest_demo_done");
}

}  // namespace
}  // namespace zintar::test
