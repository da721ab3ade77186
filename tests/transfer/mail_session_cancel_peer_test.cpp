// The session's cancel button: at once before the transfer, the alert's
// choices while uploading, and the hang-up of a dialer that began to dial.
#include <algorithm>

#include "tests/transfer/mail_session_fixture.h"

namespace zintar::test {
namespace {

using peers::Fault;
using peers::Phase;

class CancelSessionTest : public MailSessionTest {
  protected:
    bool hasBatchFile() {
        auto files = outboundFiles();
        return std::any_of(files.begin(), files.end(), [](const std::string& f) {
            return f.find(".bz2") != std::string::npos;
        });
    }
    // Starts a session whose upload the service holds up: the client stays "sending".
    void startStalledUpload(MailSession::Dependencies deps = {}) {
        service->addFault({Phase::UploadReply, 0, 0, Fault::Action::Stall});
        start(std::move(deps));
        ASSERT_TRUE(waitFor([&] {
            return session->sockCommand() && session->sockCommand()->status() == kStatusSending;
        }));
    }
};

TEST_F(CancelSessionTest, CancelBeforeAnyClientEndsAtOnceAndSendsNothing) {
    addOutboxMessage("never sent");
    start();
    session->cancel();
    EXPECT_TRUE(session->isCancelled());
    ASSERT_TRUE(waitDone());
    ASSERT_TRUE(waitFor([&] { return session->workerDone(); }));
    runMainLoopFor(0.2);
    EXPECT_EQ(service->counters().connections, 0);
    EXPECT_EQ(countLine("Finished with mail"), 1);
    EXPECT_TRUE(view.alertTags.empty());
}

TEST_F(CancelSessionTest, CancelWhileDiallingHangsUpBeforeTheSessionEnds) {
    for (bool hangUpCompletes : {true, false}) {
        SCOPED_TRACE(hangUpCompletes ? "hang-up completes" : "hang-up cannot complete");
        made.clear();
        useConnection("at", 2);
        FakeDialer::Script script;
        script.logon = FakeDialer::Outcome::Wait;
        script.hangUpCompletes = hangUpCompletes;
        start(fakeDialers(script));
        ASSERT_TRUE(waitFor(
            [&] { return !made.empty() && made[0].second->called("logon 127.0.0.1:4242"); }));
        session->cancel();
        ASSERT_TRUE(waitDone());
        auto calls = made[0].second->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "HangUp"), 1);
        EXPECT_EQ(countLine("Finished with mail"), 1);
        EXPECT_EQ(session->dialer(), nullptr);
        session->setView(nullptr);
        ASSERT_TRUE(waitFor([&] { return session->workerDone(); }));
        session.reset();
    }
}

TEST_F(CancelSessionTest, UploadAlertOffersThreeChoices) {
    addOutboxMessage("held up");
    startStalledUpload();
    session->cancel();
    ASSERT_EQ(view.alertTags, std::vector<int>{kOutboundAlertTag});
    EXPECT_EQ(view.alertButtons[0],
              (std::vector<std::string>{"Continue later", "Reset Outbound Queue"}));
    EXPECT_TRUE(session->alertShown());

    // "Continue Now": the session goes on.
    session->alertViewClickedButtonAtIndex(0);
    EXPECT_FALSE(session->alertShown());
    EXPECT_FALSE(session->isCancelled());
    EXPECT_EQ(session->sockCommand()->status(), kStatusSending);
    setTimeScale(0.05);  // the client notices the closed connection at its time-out
    service->releaseStalled();
    ASSERT_TRUE(waitDone());
}

TEST_F(CancelSessionTest, ContinueLaterKeepsTheBatchAndTheNextTapEndsTheSession) {
    Message_zintar m = addOutboxMessage("later");
    startStalledUpload();
    session->cancel();
    session->alertViewClickedButtonAtIndex(1);
    EXPECT_TRUE(session->isCancelled());
    EXPECT_EQ(session->sockCommand()->status(), kStatusClosing);
    runMainLoopFor(0.3);
    // No dialer, no "phoneIsOnTheHook": the button keeps its cancel role.
    EXPECT_EQ(session->buttonTag(), kCancelButtonTag);
    EXPECT_EQ(m.status(), MessageStatus::kInBatch);
    EXPECT_TRUE(hasBatchFile());
    session->cancel();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(view.alertTags.size(), 1u);
}

TEST_F(CancelSessionTest, ContinueLaterWithADialerEndsAfterTheHangUp) {
    addOutboxMessage("via device");
    useConnection("drex", 3);
    startStalledUpload(fakeDialers());
    session->cancel();
    session->alertViewClickedButtonAtIndex(1);
    ASSERT_TRUE(waitDone());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].second->called("HangUp"));
    EXPECT_EQ(countLine("Finished with mail"), 1);
}

TEST_F(CancelSessionTest, ResetOutboundQueueResetsEveryBatchAndDeletesTheirFiles) {
    // A batch of an earlier session that still waits, with its message.
    Message_zintar earlier = addOutboxMessage("earlier");
    earlier.setStatus(MessageStatus::kInBatch);
    earlier.setFileNum(77);
    ASSERT_TRUE(hub.app.mocSave());
    writeFileOrDie(outboundDir() + "/outbound77.bz2", "old batch");
    Message_zintar now = addOutboxMessage("now");

    service->addFault({Phase::UploadReply, 0, 0, Fault::Action::Stall});
    start();
    ASSERT_TRUE(waitFor([&] {
        return session->sockCommand() && session->sockCommand()->status() == kStatusSending &&
               now.status() == MessageStatus::kInBatch;
    }));
    session->cancel();
    session->alertViewClickedButtonAtIndex(2);
    EXPECT_EQ(earlier.status(), MessageStatus::kNotQueued);
    EXPECT_EQ(now.status(), MessageStatus::kNotQueued);
    EXPECT_FALSE(hasBatchFile());
    session->cancel();
    ASSERT_TRUE(waitDone());
}

}  // namespace
}  // namespace zintar::test
