// From the Outbox to Sent Mail over a dropped call: the builder makes the
// batch, the client uploads it to the mail service, the call drops part-way,
// and the next session resumes it; only the acknowledgement moves the messages.
#include <filesystem>
#include <map>
#include <random>

#include "peers/mail_service.h"
#include "tests/transfer/outbound_fixture.h"
#include "transfer/socket_commander.h"

namespace zintar::test {
namespace {

// The mail session's part: the store side of an upload goes to the builder.
class BuilderCommander : public RecordingCommander, public OutboundQueueHandler {
  public:
    explicit BuilderCommander(OutboundBatchBuilder& builder) : builder_(builder) {}
    void moveMessagesToSentFolder(int n) override { builder_.moveMessagesToSentFolder(n); }
    void resetOutboundQueue(const std::string& name) override { builder_.resetOutboundQueue(name); }

  private:
    OutboundBatchBuilder& builder_;
};

class SentMail : public OutboundTest {
  protected:
    void SetUp() override {
        OutboundTest::SetUp();
        peers::MailServiceConfig cfg;
        cfg.accounts = {{"jroe", "pw-123"}};
        service = std::make_unique<peers::MailService>(cfg);
        std::string error;
        ASSERT_TRUE(service->start(&error)) << error;
        auto& d = UserDefaults::standard();
        d.setObject(kServerSettingsKey, Dict{{"ipaddress", Value("127.0.0.1")},
                                             {"port", Value(std::to_string(service->port()))}});
        d.setObject(
            "connectionSettings",
            Dict{{"settings", Value(Dict{{"ipxferto", Value(20)}, {"ipconto", Value(20)}})}});
        done = NotificationCenter::defaultCenter().addObserver(
            kTransferCompleteNotification, nullptr, [this](const Notification&) { ++completions; });
    }
    void TearDown() override {
        done.reset();
        service->stop();
    }

    bool session() {
        auto commander = std::make_shared<BuilderCommander>(*builder);
        auto client = std::make_shared<socketCommander>(commander);
        int start = completions.load();
        client->logon("jroe", "pw-123");
        bool ok = runMainLoopUntil([&] { return completions.load() > start; }, 60);
        drainMainQueue();
        return ok;
    }

    std::unique_ptr<peers::MailService> service;
    ObserverHandle done;
    std::atomic<int> completions{0};
};

TEST_F(SentMail, DroppedUploadIsResumedAndOnlyTheAcknowledgementMovesTheMessages) {
    // Bodies of varied text, so the batch is some kilobytes after compression.
    std::mt19937 rng(7);
    std::vector<Message_zintar> messages;
    for (int i = 0; i < 3; ++i) {
        Message_zintar m = addMessage("note " + std::to_string(i), 1700000000 + i);
        std::string body;
        while (body.size() < 3000) body += std::to_string(rng()) + (rng() % 7 ? " " : "\n");
        m.setMessageBody(body);
        messages.push_back(m);
    }
    ASSERT_TRUE(hub.app.mocSave());
    runSession();
    const std::int64_t N = builder->outboundIndex();
    const std::string batchFile = builder->batchPath(N);
    ASSERT_TRUE(std::filesystem::exists(batchFile));
    const std::string batch = readFileOrDie(batchFile);
    for (auto& m : messages) EXPECT_EQ(m.status(), MessageStatus::kInBatch);

    const std::size_t k = batch.size() / 2;
    service->addFault({peers::Phase::UploadBody, k, 0, peers::Fault::Action::Close});
    ASSERT_TRUE(session());
    for (auto& m : messages) EXPECT_EQ(m.status(), MessageStatus::kInBatch);
    EXPECT_TRUE(std::filesystem::exists(batchFile));

    ASSERT_TRUE(session());
    auto batches = service->receivedBatches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].raw, batch);
    EXPECT_TRUE(batches[0].accepted);
    EXPECT_FALSE(std::filesystem::exists(batchFile));
    for (auto& m : messages) {
        EXPECT_EQ(m.status(), MessageStatus::kSent);
        EXPECT_EQ(m.mailbox().index(), MailboxIndex::kSentMail);
    }
}

// Mail to many people, with long names beyond ASCII, in To, Cc and Bcc: the service reads
// every recipient from Forward-Path and hands one copy to each.
TEST_F(SentMail, EveryRecipientGetsOneCopy) {
    for (int n : {5, 50, 500}) {
        SCOPED_TRACE(std::to_string(n) + " recipients");
        Message_zintar m = addMessage("to " + std::to_string(n), 1700000000 + n, 0, "");
        const auto addresses = addRecipients(m, n, "Ægir Þórsson-Łukasiewicz, deck hand", "crew",
                                             "harbour.example.org");
        const std::size_t before = service->deliveries().size();
        runSession();
        ASSERT_TRUE(session());
        EXPECT_EQ(m.status(), MessageStatus::kSent);
        EXPECT_EQ(m.mailbox().index(), MailboxIndex::kSentMail);

        // The mail file holds the list as it stands, To first, then Cc and Bcc.
        auto batches = service->receivedBatches();
        ASSERT_FALSE(batches.empty());
        ASSERT_TRUE(batches.back().accepted) << batches.back().refusal;
        ASSERT_EQ(batches.back().decoded.batch.entries.size(), 1u);
        const std::string head = headerBlock(batches.back().decoded.batch.entries[0].bytes);
        const auto at = head.find("\r\nForward-Path: ");
        ASSERT_NE(at, std::string::npos) << head;
        std::string field = head.substr(at + 16);
        std::size_t end = 0;
        while ((end = field.find("\r\n", end)) != std::string::npos && end + 2 < field.size() &&
               field[end + 2] == ' ')
            end += 2;
        field = field.substr(0, end);
        std::string unfolded, expected;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field.compare(i, 3, "\r\n ") == 0) {
                i += 2;  // a fold after a comma, and its blank
                continue;
            }
            unfolded += field[i];
        }
        for (const auto& a : addresses) expected += (expected.empty() ? "<" : ",<") + a + ">";
        EXPECT_EQ(unfolded, expected);

        std::map<std::string, int> copies;
        auto deliveries = service->deliveries();
        for (std::size_t i = before; i < deliveries.size(); ++i) ++copies[deliveries[i].recipient];
        EXPECT_EQ(copies.size(), static_cast<std::size_t>(n));
        for (const auto& a : addresses) EXPECT_EQ(copies[a], 1) << a;
    }
}

}  // namespace
}  // namespace zintar::test
