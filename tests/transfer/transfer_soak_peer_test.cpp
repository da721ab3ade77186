// The whole transfer, both ways, against dropped calls: many sessions in a
// row, each with the connection cut at a random offset of a random phase
// (upload body, its answer, the repeated log-on, "xget", download body, "ACK",
// "BYE"), then clean sessions. Afterwards every uploaded mail reached the
// service once, every mail the service held is in the Inbox once, and nothing
// is left over. The seed is fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>

#include "tests/transfer/download_fixture.h"
#include "transfer/outbound_files.h"

namespace zintar::test {
namespace {

namespace fs = std::filesystem;
using peers::Fault;
using peers::Phase;

class TransferSoakTest : public DownloadSessionTest {
  protected:
    void configure(peers::MailServiceConfig& cfg) override {
        cfg.log = [this](const std::string& line) {
            if (line.find("cut after") != std::string::npos) cuts++;
        };
    }

    // A batch as the outbound builder frames it: "<name> <size>\n" and the file.
    std::string putOutboundBatch(const std::vector<std::string>& tokens) {
        std::string framed;
        for (const auto& token : tokens) {
            const int serial = ++mailSerial;
            std::string mail =
                "From: alice@example.com\r\nTo: alice@example.com\r\n"
                "Forward-Path: <alice@example.com>\r\nSubject: " +
                token + "\r\nContent-Type: text/plain\r\n\r\n" +
                mailText(serial, 600 + serial % 5 * 400).substr(200);
            framed += "temp" + std::to_string(mailSerial) + ".eml " + std::to_string(mail.size()) +
                      "\n" + mail;
        }
        return putBatch(++batchNumber, *peers::bz2Compress(framed));
    }

    // After a session: the import of what it split has run.
    void settle() {
        drainMainQueue();
        ASSERT_TRUE(runMainLoopUntil([&] { return mailFiles().empty(); }, 30));
        drainMainQueue();
    }

    std::atomic<int> cuts{0};
    int mailSerial = 1000;
    int batchNumber = 0;
};

TEST_F(TransferSoakTest, CutsInEveryPhaseThenCleanSessionsDeliverEverythingOnce) {
    std::mt19937 rng(20261217u);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const struct {
        Phase phase;
        int occurrence;
        std::size_t maxBytes;  // the cut falls in [0, maxBytes]
    } phases[] = {
        {Phase::UploadBody, 0, 2500},   {Phase::UploadReply, 0, 6}, {Phase::LogonLine, 2, 40},
        {Phase::LogonReply, 2, 24},     {Phase::XgetLine, 0, 8},    {Phase::DownloadHeader, 0, 24},
        {Phase::DownloadBody, 0, 9000}, {Phase::AckLine, 0, 5},     {Phase::ByeLine, 0, 5},
    };
    const int kFaultySessions = 150;

    std::vector<std::string> uploaded;   // subjects of the mails put into outbound batches
    std::vector<std::string> queuedIds;  // mails the test queued on the service
    int sessions = 0;
    for (int s = 0; s < kFaultySessions; ++s) {
        if (pick(2) == 0) {
            std::vector<std::string> tokens;
            for (int i = 0, n = 1 + pick(2); i < n; ++i)
                tokens.push_back("soak-" + std::to_string(uploaded.size() + tokens.size()));
            putOutboundBatch(tokens);
            uploaded.insert(uploaded.end(), tokens.begin(), tokens.end());
        }
        if (pick(2) == 0) {
            for (int i = 0, n = 1 + pick(3); i < n; ++i)
                queuedIds.push_back(
                    service->queueMail("alice", mailText(++mailSerial, 1500 + pick(3000))));
        }
        const auto& p = phases[pick(static_cast<int>(std::size(phases)))];
        service->addFault({p.phase,
                           static_cast<std::size_t>(pick(static_cast<int>(p.maxBytes) + 1)),
                           p.occurrence, Fault::Action::Close});
        ASSERT_TRUE(runSession()) << "session " << s;
        ++sessions;
        settle();
        service->clearFaults();  // a fault whose phase did not come is dropped
    }
    const int faultySessions = sessions;
    const int firedCuts = cuts.load();

    // Clean sessions until both sides have nothing left to move.
    for (int i = 0; i < 8; ++i) {
        auto state = service->account("alice");
        if (i > 0 && zintar::outbound::regularFiles(outbound).empty() && state.queued.empty() &&
            state.inBatch.empty() && state.partialUpload.empty() && !hasPartial())
            break;
        ASSERT_TRUE(runSession());
        ++sessions;
        settle();
    }

    // Every uploaded mail reached the service exactly once.
    std::map<std::string, int> received;
    for (const auto& batch : service->receivedBatches()) {
        if (!batch.accepted) continue;
        for (const auto& entry : batch.decoded.batch.entries) {
            auto at = entry.bytes.find("Subject: ");
            ASSERT_NE(at, std::string::npos);
            ++received[entry.bytes.substr(at + 9, entry.bytes.find("\r\n", at) - at - 9)];
        }
    }
    EXPECT_EQ(received.size(), uploaded.size());
    for (const auto& token : uploaded) EXPECT_EQ(received[token], 1) << token;

    // Every mail the service held for alice (queued here, or uploaded to her) was
    // delivered, and is in the Inbox exactly once.
    auto state = service->account("alice");
    EXPECT_TRUE(state.queued.empty());
    EXPECT_TRUE(state.inBatch.empty());
    EXPECT_TRUE(state.partialUpload.empty());
    std::set<std::string> delivered(state.delivered.begin(), state.delivered.end());
    EXPECT_EQ(delivered.size(), state.delivered.size()) << "a batch was delivered twice";
    EXPECT_EQ(delivered.size(), queuedIds.size() + uploaded.size());
    for (const auto& id : queuedIds) EXPECT_EQ(delivered.count(id), 1u) << id;
    auto inbox = inboxXIDs();
    EXPECT_EQ(inbox.size(), delivered.size());
    for (const auto& id : delivered) EXPECT_EQ(inbox[id], 1) << id;

    // Nothing left over: no batch, partial file, mail file or set-aside file.
    EXPECT_TRUE(zintar::outbound::regularFiles(outbound).empty());
    EXPECT_TRUE(inboundFiles().empty());
    EXPECT_FALSE(fs::exists(inbound + "/failed"));

    std::cout << "[ soak     ] sessions " << sessions << " (" << faultySessions
              << " with a fault ordered, " << firedCuts << " cuts fired), mails uploaded "
              << uploaded.size() << ", mails downloaded " << delivered.size() << " (queued "
              << queuedIds.size() << ")\n";
    RecordProperty("sessions", sessions);
    RecordProperty("cuts", firedCuts);
    RecordProperty("uploaded", static_cast<int>(uploaded.size()));
    RecordProperty("downloaded", static_cast<int>(delivered.size()));
}

// The server's checksum of the last batch it received is weak: batches of about
// the same size often share it. A batch that never went out must be sent even
// then, or its mail would be lost.
TEST_F(TransferSoakTest, BatchThatNeverWentOutIsSentDespiteAMatchingChecksum) {
    const std::string first = makeBatch(3000, 7);
    putBatch(1, first);
    ASSERT_TRUE(runSession());
    ASSERT_EQ(service->receivedBatches().size(), 1u);
    // Other bytes, same sum: two bytes swapped.
    std::string second = first;
    std::size_t j = 200;
    while (second[j] == second[100]) ++j;
    std::swap(second[100], second[j]);
    putBatch(2, second);
    std::size_t before = service->transcripts().size();
    ASSERT_TRUE(runSession());
    EXPECT_NE(receivedOn(before).find("xsend client.x.bz2 " + std::to_string(second.size())),
              std::string::npos);
    EXPECT_EQ(service->receivedBatches().size(), 2u);
    EXPECT_TRUE(commander->texts("moveMessagesToSentFolder").empty()) << "not taken as sent";
}

}  // namespace
}  // namespace zintar::test
