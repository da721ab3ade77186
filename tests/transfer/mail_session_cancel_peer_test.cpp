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
        // A phone that may still be on line is what the last line says.
        const std::string last =
            hangUpCompletes ? "Finished with mail"
                            : "--> The satellite phone did not confirm the hang-up: turn it off "
                              "by hand to end the call.";
        ASSERT_TRUE(waitFor([&] { return hasLine(last); }));
        EXPECT_EQ(logLines().back(), last);
        EXPECT_EQ(session->dialer(), nullptr);
        session->setView(nullptr);
        ASSERT_TRUE(waitFor([&] { return session->workerDone(); }));
        session.reset();
    }
}

TEST_F(CancelSessionTest, CancelWhileTheDeviceIsCheckedStartsNoDialer) {
    useConnection("at", 2);
    // The tap lands while the worker checks the device, before any dialer exists.
    setReachabilityForTesting([this](const std::string&) {
        mainQueue().sync([this] { session->cancel(); });
        return true;
    });
    start(fakeDialers());
    ASSERT_TRUE(waitDone());
    ASSERT_TRUE(waitFor([&] { return session->workerDone(); }));
    drainMainQueue();
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(session->dialer(), nullptr);
    EXPECT_EQ(countLine("Finished with mail"), 1);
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
    // Only a "transferComplete" from a client step that ran during the disconnect
    // could end the session now: let that step return, then run the main queue
    // through the handler and the "Done" it would queue.
    session->sockCommand()->waitForQueue();
    for (int hop = 0; hop < 2; ++hop) {
        std::atomic<bool> reached{false};
        mainQueue().async([&] { reached = true; });
        ASSERT_TRUE(runMainLoopUntil([&] { return reached.load(); }, 10));
    }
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
    // A batch of an earlier session that still waits, with its message and an SMS request;
    // this session's batch will carry a size request.
    const std::string sms = "Subject: SMS\r\n\r\noff\r\n";
    Message_zintar earlier = addWaitingBatch(77, "earlier", "SMSControlMessage.eml", sms);
    Message_zintar now = addOutboxMessage("now");
    ASSERT_TRUE(hub.app.sendControlMessage("size 20", "size 20", "inboundControlMessage"));
    const std::string size = readFileOrDie(outboundDir() + "/inboundControlMessage.eml");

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
    EXPECT_FALSE(std::filesystem::exists(outboundDir() + "/outbound77.bz2"));
    // The requests inside the deleted batches wait for the next one.
    EXPECT_EQ(readFileOrDie(outboundDir() + "/SMSControlMessage.eml"), sms);
    EXPECT_EQ(readFileOrDie(outboundDir() + "/inboundControlMessage.eml"), size);
    session->cancel();
    ASSERT_TRUE(waitDone());
}

}  // namespace
}  // namespace zintar::test

namespace zintar::test {
namespace {

class DownloadCancelTest : public CancelSessionTest {
  protected:
    // A session held up in the middle of the download: the client stays "receiving".
    void startStalledDownload() {
        std::string mail = "From: a@example.org\r\nTo: jroe@example.net\r\nSubject: big\r\n\r\n";
        std::uint32_t x = 12345;
        while (mail.size() < 40000) {
            x = x * 1103515245u + 12345u;
            mail.push_back(static_cast<char>('!' + (x >> 16) % 90));
            if (mail.size() % 70 == 0) mail += "\r\n";
        }
        mail += "\r\n";
        service->queueMail("jroe", mail);
        service->addFault({Phase::DownloadBody, 2000, 0, Fault::Action::Stall});
        start();
        ASSERT_TRUE(waitFor([&] {
            return session->sockCommand() && session->sockCommand()->status() == kStatusReceiving;
        }));
        // The service sent part of the body before it stalled; the client read it.
        ASSERT_TRUE(waitFor([&] { return service->account("jroe").batchSent >= 2000; }));
        // Some of it has arrived: the body's progress lies strictly between 0 and 1
        // (the header reports 0, the empty outbound batch 1).
        ASSERT_TRUE(waitFor([&] {
            return std::any_of(view.progress.begin(), view.progress.end(),
                               [](float f) { return f > 0 && f < 1; });
        }));
        session->cancel();
        ASSERT_EQ(view.alertTags, std::vector<int>{kInboundAlertTag});
        EXPECT_EQ(view.alertButtons[0],
                  (std::vector<std::string>{"Continue later", "Reset The Server", "Undo BigMail"}));
    }
    std::string partialPath() {
        return hub.app.applicationSupportDirectory() + "/inbound/inbound.bz2";
    }
};

TEST_F(DownloadCancelTest, ResetTheServerDropsThePartialDownloadAndTheNextSessionResets) {
    startStalledDownload();
    // What came of the batch is kept when the client lets the connection go.
    session->alertViewClickedButtonAtIndex(2);
    EXPECT_TRUE(session->isCancelled());
    EXPECT_FALSE(outbound::exists(partialPath()));
    EXPECT_EQ(UserDefaults::standard().stringForKey("resetServer"), "resetServer");
    session->cancel();
    ASSERT_TRUE(waitDone());
    session->setView(nullptr);
    session.reset();
    service->releaseStalled();

    view = RecordingView{};
    start();
    ASSERT_TRUE(waitDone());
    const auto transcripts = service->transcripts();
    ASSERT_FALSE(transcripts.empty());
    const std::string& first = transcripts.back().received;
    const auto login = first.find("login ");
    ASSERT_NE(login, std::string::npos);
    EXPECT_EQ(first.compare(first.find("\r\n", login) + 2, 9, "xsvrrst\r\n"), 0) << first;
}

TEST_F(DownloadCancelTest, ResetTheServerWithoutAPartialDownloadChangesNothing) {
    startStalledDownload();
    // Nothing of the body may have arrived yet: take away whatever did.
    session->sockCommand()->disconnect();
    outbound::removeFile(partialPath());
    session->alertViewClickedButtonAtIndex(2);
    EXPECT_TRUE(UserDefaults::standard().objectForKey("resetServer").isNull());
    session->cancel();
    ASSERT_TRUE(waitDone());
}

TEST_F(DownloadCancelTest, UndoBigMailQueuesTheMoveRequestForTheNextBatch) {
    startStalledDownload();
    session->alertViewClickedButtonAtIndex(3);
    const std::string path = outboundDir() + "/purgeInboxControlMessage.eml";
    ASSERT_TRUE(outbound::exists(path));
    const std::string text = readFileOrDie(path);
    EXPECT_NE(text.find("Subject: move 500"), std::string::npos);
    session->cancel();
    ASSERT_TRUE(waitDone());
}

}  // namespace
}  // namespace zintar::test
