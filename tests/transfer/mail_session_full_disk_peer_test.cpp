// A session whose outbound folder fills up while the batch is built, or
// before the requests of a batch the user gave up could be put back: the user
// is told, nothing is lost, nothing travels twice, and the next session with
// room sends every message and request once.
#include <sys/mount.h>

#include <map>

#include "tests/support/small_disk.h"
#include "tests/transfer/mail_session_fixture.h"

namespace zintar::test {
namespace {

using peers::Fault;
using peers::Phase;

class MailSessionFullDiskTest : public MailSessionTest {
  protected:
    void SetUp() override {
        MailSessionTest::SetUp();
        if (HasFatalFailure()) return;
        disk = std::make_unique<SmallDisk>(outboundDir(), 2u << 20);
        if (!disk->mounted()) GTEST_SKIP() << disk->whyNot();
    }
    void TearDown() override {
        MailSessionTest::TearDown();
        disk.reset();
    }

    // The subjects of every accepted batch from the `from`-th received on.
    std::map<std::string, int> subjectsAccepted(std::size_t from = 0) {
        std::map<std::string, int> subjects;
        const auto batches = service->receivedBatches();
        for (std::size_t i = from; i < batches.size(); ++i) {
            const auto& b = batches[i];
            if (!b.accepted) continue;
            for (const auto& e : b.decoded.batch.entries) {
                const std::string mail(e.bytes.begin(), e.bytes.end());
                auto at = mail.find("Subject: ");
                if (at != std::string::npos)
                    ++subjects[mail.substr(at + 9, mail.find("\r\n", at) - at - 9)];
            }
        }
        return subjects;
    }

    std::unique_ptr<SmallDisk> disk;
};

TEST_F(MailSessionFullDiskTest, TheUserIsToldAndTheSessionEndsBeforeItConnects) {
    // Six messages of about 120 kB: their mail files, the batch made of them, its compression.
    constexpr int kMessages = 6;
    std::map<std::string, int> all;
    for (int i = 0; i < kMessages; ++i) {
        addOutboxMessage("leg " + std::to_string(i), 120000);
        all["leg " + std::to_string(i)] = 1;
    }
    // No room for a mail file; room for some of them; for all of them but not the batch.
    for (std::size_t leftFree : {0u, 300u << 10, 900u << 10}) {
        SCOPED_TRACE(::testing::Message() << leftFree << " bytes left free");
        disk->freeAll();
        ASSERT_TRUE(disk->leaveFree(leftFree));
        const std::size_t connections = service->transcripts().size();
        start();
        ASSERT_TRUE(waitDone());
        ASSERT_TRUE(waitFor([&] { return session->workerDone(); }));
        EXPECT_TRUE(hasLine(kDiskFullBuildLine));
        EXPECT_EQ(service->transcripts().size(), connections) << "the session went on the air";
        EXPECT_FALSE(hasLine("Checking for network connection"));
        EXPECT_EQ(view.title, "Done");
        ASSERT_FALSE(view.progress.empty());
        EXPECT_EQ(view.progress.back(), 0.0f) << "the bar shows a finished transfer";
        // Every message is still in the Outbox, queued or in the batch being built.
        EXPECT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), kMessages);
        EXPECT_EQ(hub.mailbox(MailboxIndex::kSentMail).messageCount(), 0);
        session->setView(nullptr);
        session.reset();
    }

    // With room again, the next session settles what the last one left and sends all once.
    disk->freeAll();
    start();
    ASSERT_TRUE(waitDone());
    EXPECT_FALSE(hasLine(kDiskFullBuildLine));
    EXPECT_EQ(subjectsAccepted(), all);
    EXPECT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), 0);
    EXPECT_EQ(hub.mailbox(MailboxIndex::kSentMail).messageCount(), kMessages);
}

TEST_F(MailSessionFullDiskTest, ResetOutboundQueueKeepsTheRequestsItCannotPutBack) {
    // A batch of an earlier session that still waits, with its message and an SMS request;
    // this session's batch carries a size request.
    Message_zintar earlier =
        addWaitingBatch(77, "earlier", "SMSControlMessage.eml",
                        "Forward-Path: <mailbot@example.net>\r\nSubject: SMS\r\n\r\nsms off\r\n");
    Message_zintar now = addOutboxMessage("now");
    ASSERT_TRUE(hub.app.sendControlMessage("size 20", "size 20", "inboundControlMessage"));

    service->addFault({Phase::UploadReply, 0, 0, Fault::Action::Stall});
    start();
    ASSERT_TRUE(waitFor([&] {
        return session->sockCommand() && session->sockCommand()->status() == kStatusSending &&
               now.status() == MessageStatus::kInBatch;
    }));
    const std::int32_t N = session->outboundIndex();
    ASSERT_TRUE(disk->leaveFree(0));
    session->cancel();
    session->alertViewClickedButtonAtIndex(2);  // "Reset Outbound Queue"
    EXPECT_EQ(earlier.status(), MessageStatus::kNotQueued);
    EXPECT_EQ(now.status(), MessageStatus::kNotQueued);
    for (const auto& name : outboundFiles())
        EXPECT_TRUE(name.find(".bz2") == std::string::npos &&
                    name.find(".eml") == std::string::npos)
            << name << " would travel";
    session->cancel();
    ASSERT_TRUE(waitDone());
    for (const std::string& batch :
         {std::string("outbound77.bz2"), "outbound" + std::to_string(N) + ".bz2"})
        EXPECT_TRUE(hasLine("--> the requests to the service in " + batch +
                            " could not be put back (the disk is full); they are kept and tried "
                            "again at the next session"));
    session->setView(nullptr);
    session.reset();
    service->clearFaults();
    service->releaseStalled();

    // With room again, the next session sends both messages and both requests, once each.
    disk->freeAll();
    const std::size_t before = service->receivedBatches().size();
    view = RecordingView{};
    start();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(subjectsAccepted(before),
              (std::map<std::string, int>{{"SMS", 1}, {"earlier", 1}, {"now", 1}, {"size 20", 1}}));
    EXPECT_EQ(hub.mailbox(MailboxIndex::kSentMail).messageCount(), 2);
}

// A file mounted over another stays where it is, whatever is done to its name.
class BindMount {
  public:
    BindMount(const std::string& source, const std::string& target) : target_(target) {
        mounted_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() { release(); }
    bool mounted() const { return mounted_; }
    void release() {
        if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

  private:
    std::string target_;
    bool mounted_ = false;
};

TEST_F(MailSessionFullDiskTest, AnOutboundFileThatCannotBeSetAsideIsNeverBuiltOn) {
    // A build of message "X" (batch 5) with a sync request stopped before compressing; its
    // "outbound.Mail" can be neither moved nor removed.
    Message_zintar x = addOutboxMessage("X");
    x.setStatus(MessageStatus::kInBatch);
    x.setFileNum(5);
    ASSERT_TRUE(hub.app.mocSave());
    outbound::setBatchInProgress(5);
    const std::string mail =
        "From: jroe@example.net\r\nForward-Path: <ann@example.org>\r\nSubject: X\r\n\r\nx\r\n";
    const std::string sync = "Forward-Path: <mailbot@example.net>\r\nSubject: sync\r\n\r\nsync\r\n";
    const std::string plain = "temp-1.eml " + std::to_string(mail.size()) + "\n" + mail +
                              "sync.eml " + std::to_string(sync.size()) + "\n" + sync;
    const std::string mailPath = outboundDir() + "/outbound.Mail";
    writeFileOrDie(mailPath, plain);
    TempDir elsewhere;
    writeFileOrDie(elsewhere.file("held"), plain);
    BindMount held(elsewhere.file("held"), mailPath);
    if (!held.mounted()) GTEST_SKIP() << "outbound.Mail cannot be held in place here";

    start();
    ASSERT_TRUE(waitDone());
    EXPECT_TRUE(hasLine(
        "--> outbound.Mail could not be set aside (Device or resource busy); no mail is sent "
        "until it can"));
    EXPECT_EQ(service->transcripts().size(), 0u) << "the session went on the air";
    session->setView(nullptr);
    session.reset();

    // Once it can go, the next session sends X and the request once each.
    held.release();
    view = RecordingView{};
    start();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(subjectsAccepted(), (std::map<std::string, int>{{"X", 1}, {"sync", 1}}));
    EXPECT_EQ(x.status(), MessageStatus::kSent);
}

}  // namespace
}  // namespace zintar::test
