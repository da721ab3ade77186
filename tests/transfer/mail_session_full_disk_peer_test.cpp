// A session whose outbound folder fills up while the batch is built: the user
// is told, the session ends before it goes on the air, nothing is lost, and
// the next session with room sends every message once.
#include <map>

#include "tests/support/small_disk.h"
#include "tests/transfer/mail_session_fixture.h"

namespace zintar::test {
namespace {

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

    std::map<std::string, int> subjectsAccepted() {
        std::map<std::string, int> subjects;
        for (const auto& b : service->receivedBatches()) {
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

}  // namespace
}  // namespace zintar::test
