// Uploads of the transfer client against the mail service peer: order,
// resume, the already-received test, refusal, time-outs and the repeated
// log-ons between batches.
#include <filesystem>
#include <map>

#include "tests/support/small_disk.h"
#include "tests/transfer/socket_commander_fixture.h"
#include "transfer/outbound_batch.h"
#include "transfer/outbound_files.h"

namespace zintar::test {
namespace {

using peers::Fault;
using peers::Phase;
namespace fs = std::filesystem;

class Upload : public ClientSessionTest {
  protected:
    std::string header(std::size_t remaining, int restart) {
        return "xsend client.x.bz2 " + std::to_string(remaining) + " " + std::to_string(restart) +
               "\r\n";
    }
    // Puts batch `number`: a converted message and, beside it, one request of each kind the
    // program sends, which live nowhere but in the batch. Returns the requests.
    std::map<std::string, std::string> putBatchWithRequests(int number) {
        const std::map<std::string, std::string> requests = {
            {"inboundControlMessage.eml", "Subject: size 20\r\n\r\nsize 20\r\n"},
            {"SMSControlMessage.eml", "Subject: SMS\r\n\r\nsms off\r\n"},
            {"X17.eml", "Subject: X17\r\n\r\nretrieve\r\n"},
            {"X18.eml", "Subject: X18\r\n\r\ndelete\r\n"},
            {"sync.eml", "Subject: sync\r\n\r\nsync\r\n"},
            {"purge.eml", "Subject: purge\r\n\r\npurge\r\n"},
            {"purgeInboxControlMessage.eml", "Subject: move 500\r\n\r\nmove 500\r\n"},
        };
        const std::string mail = "From: a@example.com\r\nSubject: t\r\n\r\nhello\r\n";
        std::string plain = "temp0.eml " + std::to_string(mail.size()) + "\n" + mail;
        for (const auto& [name, bytes] : requests)
            plain += name + " " + std::to_string(bytes.size()) + "\n" + bytes;
        putBatch(number, *peers::bz2Compress(plain));
        return requests;
    }
    void recordUpload(const std::string& name, std::size_t size) {
        UserDefaults::standard().setObject(
            kUploadInProgressKey,
            Dict{{"name", Value(name)}, {"size", Value(static_cast<long long>(size))}});
    }
};

TEST_F(Upload, OneBatchIsSentAcknowledgedMovedAndDeleted) {
    const std::string batch = makeBatch(5000);
    const std::string path = putBatch(7, batch);
    ASSERT_TRUE(runSession());

    // Log-on, upload, log-on again (its reply leads to the goodbye).
    EXPECT_EQ(received(), logonLine() + header(batch.size(), 0) + batch + logonLine() + "BYE\r\n");
    ASSERT_EQ(service->receivedBatches().size(), 1u);
    EXPECT_TRUE(service->receivedBatches()[0].accepted);
    EXPECT_EQ(commander->texts("moveMessagesToSentFolder"), std::vector<std::string>{"7"});
    EXPECT_TRUE(commander->storeCallsOnMainThread());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(commander->hasLine("sending file of size " + std::to_string(batch.size())));
    EXPECT_TRUE(commander->hasLine("messages were successfully sent to the server"));
    EXPECT_EQ(lastObject(), client->notificationObject());
    EXPECT_TRUE(UserDefaults::standard().objectForKey(kUploadInProgressKey).isNull());
    // Progress ends at 1.
    float last = -1;
    for (const auto& c : commander->calls())
        if (c.op == "setProgress") last = c.progress;
    EXPECT_EQ(last, 1.0f);
}

TEST_F(Upload, TwoBatchesGoInNumberOrderWithRepeatedLogons) {
    const std::string nine = makeBatch(3000, 9), ten = makeBatch(4000, 10);
    putBatch(10, ten);
    putBatch(9, nine);
    service->setSplitReplies(3);  // a slow link: the repeated log-on's reply comes in pieces
    ASSERT_TRUE(runSession());

    auto batches = service->receivedBatches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].raw, nine);
    EXPECT_EQ(batches[1].raw, ten);
    EXPECT_TRUE(batches[0].accepted && batches[1].accepted);
    EXPECT_EQ(count(received(), "login "), 3);
    EXPECT_EQ(commander->texts("moveMessagesToSentFolder"), (std::vector<std::string>{"9", "10"}));
    EXPECT_TRUE(fs::is_empty(outbound));
    EXPECT_EQ(lastObject(), client->notificationObject());
}

TEST_F(Upload, RepeatedLogonReplyIsParsedWholeAndChkWithLineEndIsRefused) {
    putBatch(1, makeBatch(2000, 1));
    putBatch(2, makeBatch(2000, 2));
    service->overrideReply(Phase::LogonReply, "chk\r\n", 2);
    ASSERT_TRUE(runSession());
    EXPECT_TRUE(commander->hasLine("failed to continue logon to server?"));
    EXPECT_EQ(lastObject(), nullptr);
    EXPECT_EQ(service->receivedBatches().size(), 1u);
    EXPECT_TRUE(fs::exists(outbound + "/outbound2.bz2"));
}

TEST_F(Upload, UndersizedBatchIsDeletedUnsent) {
    struct Case {
        std::size_t size;
        bool sent;
    } cases[] = {{39, false}, {40, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::size_t before = service->transcripts().size();
        const std::string path = putBatch(3, std::string(c.size, 'x'));
        ASSERT_TRUE(runSession());
        EXPECT_EQ(receivedOn(before).find(header(c.size, 0)) != std::string::npos, c.sent);
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(Upload, RefusedBatchResetsItsMessagesAndSendsNoGoodbye) {
    const auto requests = putBatchWithRequests(4);
    const std::string path = outbound + "/outbound4.bz2";
    service->refuseNextUploads(1);
    ASSERT_TRUE(runSession());
    for (const auto& [name, bytes] : requests) {
        std::string restored;
        EXPECT_TRUE(readFile(outbound + "/" + name, restored)) << name;
        EXPECT_EQ(restored, bytes) << name;
    }
    EXPECT_FALSE(fs::exists(outbound + "/temp0.eml"));  // its message is queued again instead
    EXPECT_TRUE(commander->hasLine("file outbound4.bz2 failed to send"));
    EXPECT_TRUE(commander->hasLine("server response was NAK batch refused"));
    EXPECT_EQ(commander->texts("resetOutboundQueue"), std::vector<std::string>{"outbound4.bz2"});
    EXPECT_TRUE(commander->storeCallsOnMainThread());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(received().find("BYE"), std::string::npos);
    EXPECT_EQ(lastObject(), nullptr);
    EXPECT_TRUE(UserDefaults::standard().objectForKey(kUploadInProgressKey).isNull());
}

TEST_F(Upload, ARefusedBatchWhoseRequestsCannotBePutBackIsKeptAndNeverSent) {
    SmallDisk disk(outbound, 1u << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    const auto requests = putBatchWithRequests(4);
    ASSERT_TRUE(disk.leaveFree(0));
    service->refuseNextUploads(1);
    ASSERT_TRUE(runSession());
    EXPECT_TRUE(commander->hasLine(
        "--> the requests to the service in outbound4.bz2 could not be put back (the disk is "
        "full); they are kept and tried again at the next session"));
    // Its messages go back to the queue, so the batch must never go as it is.
    EXPECT_EQ(commander->texts("resetOutboundQueue"), std::vector<std::string>{"outbound4.bz2"});
    auto sendable = [&] {
        std::vector<std::string> out;
        for (const auto& name : outbound::regularFiles(outbound))
            if (name.find(".bz2") != std::string::npos || name.find(".eml") != std::string::npos)
                out.push_back(name);
        return out;
    };
    EXPECT_TRUE(sendable().empty());

    // Another session while the disk is still full sends nothing of it.
    const std::size_t before = service->transcripts().size();
    ASSERT_TRUE(runSession());
    EXPECT_EQ(receivedOn(before).find("xsend"), std::string::npos);
    EXPECT_EQ(service->receivedBatches().size(), 1u);

    // With room, the next recovery puts every request back, as it was.
    disk.freeAll();
    EXPECT_TRUE(OutboundBatchBuilder::recoverInterruptedWork(hub));
    std::map<std::string, std::string> back;
    for (const auto& name : sendable()) readFile(outbound + "/" + name, back[name]);
    EXPECT_EQ(back, requests);
    for (const auto& name : outbound::regularFiles(outbound))
        EXPECT_TRUE(requests.count(name) || name == ".filler") << name << " is left";
}

TEST_F(Upload, ANegativeCheckpointCountsAsNone) {
    // The header must announce exactly the bytes that follow: more, and the server waits
    // for bytes that never come until the session times out.
    const std::string batch = makeBatch(5000);
    putBatch(5, batch);
    recordUpload("outbound5.bz2", batch.size());
    service->overrideReply(Phase::LogonReply, "chk 0 -5 0 0 0\r\n\r\n");
    ASSERT_TRUE(runSession());
    EXPECT_NE(received().find(header(batch.size(), 0) + batch), std::string::npos);
    ASSERT_EQ(service->receivedBatches().size(), 1u);
    EXPECT_TRUE(service->receivedBatches()[0].accepted);
    EXPECT_EQ(lastObject(), client->notificationObject());
}

TEST_F(Upload, ServerCheckpointDecidesWhatIsSent) {
    const std::string batch = makeBatch(5000);
    const std::size_t size = batch.size();
    struct Case {
        const char* what;
        std::string held;      // what the server holds of an earlier upload
        const char* recorded;  // the batch recorded before that upload
        std::size_t from;      // first byte sent
        int restart;
    } cases[] = {
        {"resume from 1000", batch.substr(0, 1000), "outbound5.bz2", 1000, 1},
        {"checkpoint at the size", batch, "outbound5.bz2", 0, 0},
        {"checkpoint past the size", batch + "0123456789", "outbound5.bz2", 0, 0},
        {"the held bytes are another batch's", std::string(1000, 'z'), "outbound4.bz2", 0, 0},
        {"nothing recorded", std::string(1000, 'z'), nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        putBatch(5, batch);
        service->setPartialUpload("alice", c.held);
        UserDefaults::standard().removeObjectForKey(kUploadInProgressKey);
        if (c.recorded) recordUpload(c.recorded, size);
        std::size_t before = service->transcripts().size();
        ASSERT_TRUE(runSession());
        EXPECT_EQ(client->checkPoints().client, 0);  // the repeated log-on's fresh numbers
        std::string got = receivedOn(before);
        std::string expected = header(size - c.from, c.restart) + batch.substr(c.from);
        EXPECT_NE(got.find(expected), std::string::npos);
        auto batches = service->receivedBatches();
        ASSERT_FALSE(batches.empty());
        EXPECT_EQ(batches.back().raw, batch);
        EXPECT_TRUE(batches.back().accepted);
    }
}

TEST_F(Upload, DroppedConnectionIsResumedByTheNextSession) {
    const std::string batch = makeBatch(20000);
    const std::string path = putBatch(6, batch);
    service->addFault({Phase::UploadBody, 7000, 0, Fault::Action::Close});
    ASSERT_TRUE(runSession());
    EXPECT_EQ(lastObject(), nullptr);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(commander->texts("moveMessagesToSentFolder").empty());
    EXPECT_EQ(service->account("alice").partialUpload, batch.substr(0, 7000));

    std::size_t before = service->transcripts().size();
    ASSERT_TRUE(runSession());
    EXPECT_NE(receivedOn(before).find(header(batch.size() - 7000, 1) + batch.substr(7000)),
              std::string::npos);
    auto batches = service->receivedBatches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].raw, batch);
    EXPECT_TRUE(batches[0].accepted);
    EXPECT_EQ(commander->texts("moveMessagesToSentFolder"), std::vector<std::string>{"6"});
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Upload, LostAcknowledgementIsSettledWithoutSendingAgain) {
    struct Case {
        const char* what;
        bool timeout;  // the answer never comes (else the connection drops)
    } cases[] = {{"answer times out", true}, {"connection drops", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setTimeScale(0.02);
        const std::string batch = makeBatch(3000, c.timeout ? 1 : 2);
        const std::string path = putBatch(8, batch);
        if (c.timeout)
            service->addFault({Phase::UploadReply, 0, 0, Fault::Action::Stall});
        else
            service->loseNextUploadAck();
        ASSERT_TRUE(runSession());
        if (c.timeout) {
            EXPECT_TRUE(commander->hasLine(
                "Timed out waiting for the server to acknowledge receipt of message file."));
            EXPECT_TRUE(commander->hasLine(
                "The server may acknowledge the successful completion on the next cycle."));
        }
        EXPECT_EQ(lastObject(), nullptr);
        EXPECT_TRUE(fs::exists(path));
        EXPECT_TRUE(commander->texts("moveMessagesToSentFolder").empty());
        service->releaseStalled();

        // The next session's batch of its own (skipACKCheck) does not exempt this one.
        std::size_t before = service->transcripts().size();
        std::size_t batchesBefore = service->receivedBatches().size();
        ASSERT_TRUE(runSession("alice", "secret", [](socketCommander& s) {
            s.setSkipACKCheck(true);
            s.setSessionBatchNumber(9);
        }));
        EXPECT_EQ(receivedOn(before).find("xsend"), std::string::npos);
        EXPECT_EQ(service->receivedBatches().size(), batchesBefore);
        EXPECT_EQ(commander->texts("moveMessagesToSentFolder"), std::vector<std::string>{"8"});
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(lastObject(), client->notificationObject());
    }
}

TEST_F(Upload, StalledUploadGetsOneExtensionThenTimesOut) {
    setTimeScale(0.02);
    // A link connection: small socket buffers, so a stalled server backs the writes up.
    setConnectionSettings(20, 20, 1, 16384);
    const std::string path = putBatch(2, std::string(2 << 20, 'q'));
    service->addFault({Phase::UploadBody, 1000, 0, Fault::Action::Stall});
    ASSERT_TRUE(runSession());
    bool timedOut = false;
    for (const auto& l : commander->lines())
        timedOut |= l.rfind("Transfer timed out with ", 0) == 0 &&
                    l.find(" bytes sent") != std::string::npos;
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(commander->hasLine("socket error (Write Operation Timed Out), disconnecting"));
    EXPECT_EQ(lastObject(), nullptr);
    EXPECT_TRUE(fs::exists(path));
    service->releaseStalled();
}

TEST_F(Upload, CancelledCommanderSaysGoodbyeBeforeSending) {
    putBatch(3, makeBatch(3000));
    ASSERT_TRUE(
        runSession("alice", "secret", [this](socketCommander&) { commander->cancelled = true; }));
    EXPECT_EQ(received().find("xsend"), std::string::npos);
    EXPECT_TRUE(commander->hasLine("cancelling mail transfer."));
}

// The owner's orderly disconnect ("Continue later") comes from the main thread
// while a step of the client may be running. The commander below makes it
// happen inside the client's n-th cancel check of the upload, the disconnect
// first and then the cancel flag, as the session does. Whichever check sees it,
// the client ends quietly: an orderly disconnect posts no "transferComplete".
class DisconnectingCommander : public UploadCommander {
  public:
    std::weak_ptr<socketCommander> client;
    int disconnectAtCheck = 1;
    std::atomic<bool> disconnected{false};
    bool isCancelled() override {
        auto c = client.lock();
        if (!disconnected.load() && c && c->status() == kStatusSending &&
            ++checksWhileSending_ == disconnectAtCheck) {
            c->disconnect();
            cancelled = true;
            disconnected = true;
        }
        return UploadCommander::isCancelled();
    }

  private:
    int checksWhileSending_ = 0;  // on the client's queue only
};

class ContinueLater : public Upload, public ::testing::WithParamInterface<int> {};

TEST_P(ContinueLater, OwnersDisconnectDuringAnUploadStepPostsNoTransferComplete) {
    putBatch(3, makeBatch(3000));
    auto owner = std::make_shared<DisconnectingCommander>();
    owner->disconnectAtCheck = GetParam();
    commander = owner;
    client = std::make_shared<socketCommander>(commander);
    owner->client = client;
    client->logon("alice", "secret");
    ASSERT_TRUE(runMainLoopUntil([&] { return owner->disconnected.load(); }, 30));
    // The step that saw the cancel has returned, and whatever it posted has arrived.
    client->waitForQueue();
    drainMainQueue();
    EXPECT_EQ(completions.load(), 0);
    EXPECT_EQ(client->status(), kStatusClosing);
}

// The checks of the batch (before its header), of the header's write and of the body's.
INSTANTIATE_TEST_SUITE_P(EachCheckOfTheUpload, ContinueLater, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace zintar::test
