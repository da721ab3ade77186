// Faults while the batch is built: a batch file that cannot be written, files
// left by an earlier session, cancels at every point. Afterwards no control
// message is lost and every message's status agrees with the files on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "tests/transfer/outbound_fixture.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

class OutboundFaultTest : public test::OutboundTest {
  protected:
    // A message at status 8 travels in a batch file that exists; one at status 7 has its
    // big-mail file; no mail file of a message lies around unqueued.
    void expectStatusesAgreeWithDisk() {
        for (const auto& m : hub.mailbox(MailboxIndex::kOutbox).messages()) {
            if (m.status() == MessageStatus::kInBatch) {
                EXPECT_TRUE(outbound::isRegularFile(builder->batchPath(m.fileNum())))
                    << m.subjectLine() << " is in batch " << m.fileNum() << " that does not exist";
            } else if (m.status() == MessageStatus::kTooLarge) {
                bool found = false;
                for (const auto& e : builder->bigMailArray())
                    if (e.ID == m.rowId()) found = outbound::isRegularFile(e.Path);
                EXPECT_TRUE(found) << m.subjectLine();
            } else {
                EXPECT_EQ(m.fileNum(), -1) << m.subjectLine();
            }
        }
    }
    std::string controlBytes(const std::string& name) { return test::readFileOrDie(path(name)); }
};

TEST_F(OutboundFaultTest, ABatchFileThatCannotBeWrittenLosesNothing) {
    ASSERT_TRUE(hub.app.sendControlMessage("size 50", "size 50", "inboundControlMessage"));
    std::string control = controlBytes("inboundControlMessage.eml");
    auto m = addMessage("hello", 1);
    ASSERT_EQ(::symlink("/dev/full", path("outbound.Mail").c_str()), 0);

    EXPECT_FALSE(builder->convertOutboxMessages());
    drainMainQueue();
    EXPECT_TRUE(
        commander->hasLine("--> can't write the outbound batch; the messages stay in the outbox"));
    EXPECT_EQ(m.status(), MessageStatus::kNotQueued);
    EXPECT_EQ(m.fileNum(), -1);
    EXPECT_EQ(controlBytes("inboundControlMessage.eml"), control);
    EXPECT_EQ(files(), std::vector<std::string>{"inboundControlMessage.eml"});
    struct stat st {};
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    expectStatusesAgreeWithDisk();

    // The next session sends both.
    makeBuilder();
    runSession();
    auto batch = decode(builder->outboundIndex());
    EXPECT_EQ(batch.entries.size(), 2u);
    EXPECT_EQ(batch.entries[1].bytes, control);
    expectStatusesAgreeWithDisk();
}

TEST_F(OutboundFaultTest, AnUncompressibleBatchStopsTheSessionAndStays) {
    addMessage("hello", 1);
    ASSERT_FALSE(builder->convertOutboxMessages());
    fs::remove(path("outbound.Mail"));
    ASSERT_EQ(::symlink("/dev/full", path("outbound.Mail").c_str()), 0);
    builder->processMail();
    drainMainQueue();
    EXPECT_TRUE(commander->hasLine("can't compress the outbound file! Aborting"));
    EXPECT_EQ(connects, 0);
    EXPECT_TRUE(fs::is_symlink(path("outbound.Mail")));
    EXPECT_FALSE(outbound::exists(builder->batchPath(0)));
}

TEST_F(OutboundFaultTest, ACompressionFailureKeepsTheBatchForTheNextSession) {
    auto first = addMessage("first", 1);
    ASSERT_FALSE(builder->convertOutboxMessages());
    ASSERT_TRUE(outbound::isRegularFile(path("outbound.Mail")));
    // The session stops here (as after a failed compression); the next one appends.
    auto second = addMessage("second", 2);
    makeBuilder();
    runSession();
    auto batch = decode(builder->outboundIndex());
    EXPECT_EQ(batch.entries.size(), 2u);
    EXPECT_EQ(builder->outboundIndex(), 1);
    builder->moveMessagesToSentFolder(builder->outboundIndex());
    EXPECT_EQ(first.status(), MessageStatus::kSent);
    EXPECT_EQ(second.status(), MessageStatus::kSent);
}

TEST_F(OutboundFaultTest, CancelAfterLeftoversOfAnEarlierSessionTouchesOnlyThisSession) {
    // An earlier session's batch 3 still waits for its upload.
    auto waiting = addMessage("waiting", 1);
    waiting.setStatus(MessageStatus::kInBatch);
    waiting.setFileNum(3);
    test::writeFileOrDie(builder->batchPath(3), "batch 3");
    // Another earlier session stopped after writing "outbound.Mail": its message (batch 2)
    // and two control messages, one of which has been written again since.
    auto stranded = addMessage("stranded", 2);
    stranded.setStatus(MessageStatus::kInBatch);
    stranded.setFileNum(2);
    ASSERT_TRUE(hub.app.mocSave());
    const std::string syncMail = "From: x@example.net\r\nSubject: sync\r\n\r\nsync\r\n";
    const std::string oldPurge = "From: x@example.net\r\nSubject: purge\r\n\r\nold\r\n";
    const std::string poll =
        "poll a protocol IMAP port 1 username \"u\" password \"p\" to "
        "jroe@example.net\n";
    test::writeFileOrDie(path("outbound.Mail"),
                         "temp-1.eml 5\nhellosync.eml " + std::to_string(syncMail.size()) + "\n" +
                             syncMail + "jroe@example.net " + std::to_string(poll.size()) +
                             " fetch 0 0 1\n" + poll + "purge.eml " +
                             std::to_string(oldPurge.size()) + "\n" + oldPurge);
    ASSERT_TRUE(hub.app.sendControlMessage("purge", "purge", "purge"));
    std::string newPurge = controlBytes("purge.eml");
    test::writeFileOrDie(path("temp5.xeml"), "an earlier session's big mail");
    UserDefaults::standard().setInteger("nextOutboundFileIndex", 3);

    auto fresh = addMessage("fresh", 3);
    ASSERT_FALSE(builder->convertOutboxMessages());
    EXPECT_EQ(builder->outboundIndex(), 4);
    EXPECT_EQ(UserDefaults::standard().integerForKey("nextOutboundFileIndex"), 5);
    EXPECT_EQ(fresh.status(), MessageStatus::kInBatch);

    builder->cleanupOutboundFiles();  // the user cancels before connecting
    EXPECT_EQ(files(),
              (std::vector<std::string>{"outbound3.bz2", "purge.eml", "sync.eml", "temp5.xeml"}));
    EXPECT_EQ(controlBytes("sync.eml"), syncMail);
    EXPECT_EQ(controlBytes("purge.eml"), newPurge);
    EXPECT_EQ(waiting.status(), MessageStatus::kInBatch);
    EXPECT_EQ(waiting.fileNum(), 3);
    EXPECT_EQ(stranded.status(), MessageStatus::kNotQueued);
    EXPECT_EQ(fresh.status(), MessageStatus::kNotQueued);
    expectStatusesAgreeWithDisk();
}

TEST_F(OutboundFaultTest, CancelAfterAControlMessageWasQueuedPutsItBack) {
    ASSERT_TRUE(hub.app.sendControlMessage("size 10", "size 10", "inboundControlMessage"));
    ASSERT_TRUE(hub.app.sendControlMessage("sync", "sync", "sync"));
    std::string sync = controlBytes("sync.eml");
    UserDefaults::standard().setInteger("outboundSizeLimit", 1);
    auto big = addMessage("big", 1);
    big.setMessageBody(std::string(3000, 'b'));
    auto small = addMessage("small", 2);
    ASSERT_TRUE(hub.app.mocSave());

    ASSERT_TRUE(builder->convertOutboxMessages());
    EXPECT_EQ(files(), (std::vector<std::string>{"outbound.Mail", "temp-1.xeml"}));
    // A newer size request arrives while the user looks at the big mail.
    ASSERT_TRUE(hub.app.sendControlMessage("size 20", "size 20", "inboundControlMessage"));
    std::string newer = controlBytes("inboundControlMessage.eml");

    // The user declines the big mail; the session cancels.
    builder->removeBigFiles();
    builder->cleanupOutboundFiles();
    EXPECT_EQ(files(), (std::vector<std::string>{"inboundControlMessage.eml", "sync.eml"}));
    EXPECT_EQ(controlBytes("sync.eml"), sync);
    EXPECT_EQ(controlBytes("inboundControlMessage.eml"), newer);
    EXPECT_EQ(big.status(), MessageStatus::kNotQueued);
    EXPECT_EQ(small.status(), MessageStatus::kNotQueued);
    expectStatusesAgreeWithDisk();
}

// Cancels on the n-th question.
class CancellingCommander : public test::RecordingCommander {
  public:
    explicit CancellingCommander(int after) : after_(after) {}
    bool isCancelled() override { return ++asked_ > after_; }

  private:
    int after_;
    std::atomic<int> asked_{0};
};

TEST_F(OutboundFaultTest, ACancelAtAnyPointLeavesNoMessageHalfQueued) {
    ASSERT_TRUE(hub.app.sendControlMessage("sync", "sync", "sync"));
    std::string sync = controlBytes("sync.eml");
    std::vector<Message_zintar> messages;
    for (int i = 0; i < 3; ++i) messages.push_back(addMessage("m" + std::to_string(i), i));
    addAttachment(messages[1], "a.txt", "attached");

    for (int after = 0; after < 12; ++after) {
        SCOPED_TRACE(after);
        for (auto& m : messages) {
            m.setStatus(MessageStatus::kOutbox);
            m.setFileNum(-1);
        }
        ASSERT_TRUE(hub.app.mocSave());
        auto cancelling = std::make_shared<CancellingCommander>(after);
        OutboundBatchBuilder::Hooks hooks;
        hooks.startConnectionProcess = [this] { ++connects; };
        builder = std::make_unique<OutboundBatchBuilder>(
            hub.app, std::weak_ptr<socketCommandDelegate>(cancelling), false, hooks);
        connects = 0;
        bool big = builder->convertOutboxMessages();
        EXPECT_FALSE(big);
        builder->processMail();
        drainMainQueue();
        if (connects == 0) {
            // Cancelled: whatever was done is undone, the control message waits.
            builder->cleanupOutboundFiles();
            EXPECT_EQ(files(), std::vector<std::string>{"sync.eml"});
            EXPECT_EQ(controlBytes("sync.eml"), sync);
            for (const auto& m : messages)
                EXPECT_TRUE(m.status() == MessageStatus::kOutbox ||
                            m.status() == MessageStatus::kNotQueued);
        } else {
            // Not cancelled in time: everything travels.
            auto batch = decode(builder->outboundIndex());
            EXPECT_EQ(batch.entries.size(), 4u);
            for (const auto& m : messages) EXPECT_EQ(m.status(), MessageStatus::kInBatch);
            fs::remove(builder->batchPath(builder->outboundIndex()));
            builder->resetOutboundQueue("outbound" + std::to_string(builder->outboundIndex()) +
                                        ".bz2");
            ASSERT_TRUE(hub.app.sendControlMessage("sync", "sync", "sync"));
            sync = controlBytes("sync.eml");
        }
        expectStatusesAgreeWithDisk();
    }
}

// --- What a killed build or upload leaves behind -------------------------------------------

class OutboundRestartTest : public OutboundFaultTest {
  protected:
    // A build of one message "X" and the control message "sync" that got as far as a whole
    // batch N; the test then puts back what a kill would have left at an earlier point.
    void buildWholeBatch() {
        ASSERT_TRUE(hub.app.sendControlMessage("sync", "sync", "sync"));
        x = addMessage("X", 1);
        runSession();
        N = builder->outboundIndex();
        ASSERT_EQ(x.status(), MessageStatus::kInBatch);
        ASSERT_EQ(x.fileNum(), N);
        ASSERT_TRUE(test::readFileOrDie(builder->batchPath(N)).size() > 0);
        peers::DecodedBatch batch = decode(N);
        ASSERT_EQ(batch.entries.size(), 2u);
        for (const auto& e : batch.entries) leftFiles[e.name] = e.bytes;
        plain = "";
        for (const auto& e : batch.entries)
            plain += e.name + " " + std::to_string(e.bytes.size()) + "\n" + e.bytes;
    }

    // The next start: a new session's build after the store and the defaults come back.
    void restartAndBuildAgain() {
        makeBuilder();
        connects = 0;
        runSession();
    }

    // Every message travels in exactly one batch file, and so does every control message.
    void expectEachMailInOneBatch() {
        std::map<std::string, int> subjects;
        for (const auto& name : files()) {
            if (name.rfind("outbound", 0) != 0 || name.find(".bz2") == std::string::npos) continue;
            auto r = peers::decodeBatchFile(path(name));
            ASSERT_TRUE(r.ok) << name << ": " << r.error;
            for (const auto& s : test::subjectsOf(r.batch)) ++subjects[s];
        }
        EXPECT_EQ(subjects, (std::map<std::string, int>{{"X", 1}, {"sync", 1}}));
        for (const auto& name : files()) {
            EXPECT_FALSE(outbound::isMessageFileName(name)) << name;
            EXPECT_NE(name, "outbound.Mail");
            EXPECT_NE(name, "sync.eml");
        }
        expectStatusesAgreeWithDisk();
    }

    Message_zintar x;
    std::int32_t N = -1;
    std::map<std::string, std::string> leftFiles;  // the batch's files: name -> bytes
    std::string plain;                             // "outbound.Mail" as it was compressed
};

TEST_F(OutboundRestartTest, AMailFileWrittenBeforeItsStatusWasSavedTravelsOnce) {
    buildWholeBatch();
    // Killed right after X's mail file was written: its status not yet saved, nothing
    // framed, the batch number taken.
    fs::remove(builder->batchPath(N));
    for (const auto& [name, bytes] : leftFiles) test::writeFileOrDie(path(name), bytes);
    x.setStatus(MessageStatus::kOutbox);
    x.setFileNum(-1);
    ASSERT_TRUE(hub.app.mocSave());
    restartAndBuildAgain();
    expectEachMailInOneBatch();
    EXPECT_EQ(x.status(), MessageStatus::kInBatch);
}

TEST_F(OutboundRestartTest, AFramedBatchWhoseFilesWereNotYetRemovedTravelsOnce) {
    buildWholeBatch();
    // Killed after "outbound.Mail" was complete, before the mail files were removed.
    fs::remove(builder->batchPath(N));
    for (const auto& [name, bytes] : leftFiles) test::writeFileOrDie(path(name), bytes);
    test::writeFileOrDie(path("outbound.Mail"), plain);
    restartAndBuildAgain();
    expectEachMailInOneBatch();
}

TEST_F(OutboundRestartTest, ACompressedBatchWhoseSourceWasNotYetRemovedTravelsOnce) {
    buildWholeBatch();
    // Killed after the batch was compressed, before "outbound.Mail" was removed.
    test::writeFileOrDie(path("outbound.Mail"), plain);
    outbound::setBatchInProgress(N);
    restartAndBuildAgain();
    expectEachMailInOneBatch();
    EXPECT_EQ(x.fileNum(), N);
}

TEST_F(OutboundRestartTest, ABatchKilledHalfFramedGivesItsControlMessagesBack) {
    buildWholeBatch();
    // Killed while big mail was being added: its control message is only in the file with
    // the torn tail.
    fs::remove(builder->batchPath(N));
    test::writeFileOrDie(path("outbound.Mail"), plain + "temp7.xeml 5000\nFrom: a@b.cc\r\nSub");
    outbound::setBatchInProgress(N);
    restartAndBuildAgain();
    expectEachMailInOneBatch();
}

TEST_F(OutboundRestartTest, AnAcknowledgedBatchIsSettledWhateverStepTheKillCut) {
    buildWholeBatch();
    // The server acknowledged batch N; the program stopped before the messages were saved
    // as sent (the file still there, or already removed).
    for (bool fileRemoved : {false, true}) {
        SCOPED_TRACE(fileRemoved);
        x.setStatus(MessageStatus::kInBatch);
        x.setFileNum(N);
        x.setMailbox(hub.mailbox(MailboxIndex::kOutbox));
        ASSERT_TRUE(hub.app.mocSave());
        if (!fileRemoved && !outbound::exists(builder->batchPath(N)))
            test::writeFileOrDie(builder->batchPath(N), "the acknowledged batch");
        if (fileRemoved) fs::remove(builder->batchPath(N));
        outbound::recordAcknowledgedBatch(N);
        restartAndBuildAgain();
        EXPECT_EQ(x.status(), MessageStatus::kSent);
        EXPECT_EQ(x.mailbox(), hub.mailbox(MailboxIndex::kSentMail));
        EXPECT_FALSE(outbound::exists(builder->batchPath(N)));
        EXPECT_TRUE(outbound::acknowledgedBatches().empty());
    }
    // A refused batch whose file went before its messages returned to the queue is built
    // again.
    x.setStatus(MessageStatus::kInBatch);
    x.setFileNum(N);
    x.setMailbox(hub.mailbox(MailboxIndex::kOutbox));
    ASSERT_TRUE(hub.app.mocSave());
    restartAndBuildAgain();
    EXPECT_EQ(x.status(), MessageStatus::kInBatch);
    EXPECT_EQ(x.fileNum(), builder->outboundIndex());
    EXPECT_TRUE(outbound::isRegularFile(builder->batchPath(builder->outboundIndex())));
}

}  // namespace
}  // namespace zintar
