// The download against the mail service over loopback: a whole batch, a batch
// cut and resumed, the partial file's part in the resume point, the "xack" of
// a batch whose acknowledgement was lost, and the inconsistent restart.
#include <gtest/gtest.h>

#include "tests/transfer/download_fixture.h"

namespace zintar::test {
namespace {

using peers::Fault;
using peers::Phase;

using DownloadResumeTest = DownloadSessionTest;

TEST_F(DownloadResumeTest, WholeBatchIsSplitImportedAcknowledgedAndCleared) {
    auto mails = queueMails(3);
    const std::string batch = batchOf(mails);
    ASSERT_TRUE(runSessionHoldingImport());

    std::map<std::string, std::string> expected;
    for (const auto& m : mails) expected[m.id + ".eml"] = m.bytes;
    EXPECT_EQ(mailFiles(), expected);
    EXPECT_EQ(lastConnection().find("xget 0\r\nACK\r\nBYE\r\n") != std::string::npos, true)
        << lastConnection();
    EXPECT_EQ(lastDownloadCheckSum(), static_cast<std::int64_t>(batch.size()));
    EXPECT_TRUE(hasLine("server has sent 3 message(s)"));
    EXPECT_EQ(client->status(), kStatusClosing);
    EXPECT_EQ(lastObject(), client->notificationObject());

    ASSERT_TRUE(awaitImport());
    for (const auto& m : mails) EXPECT_EQ(inboxXIDs()[m.id], 1) << m.id;
    EXPECT_TRUE(inboundFiles().empty());
    EXPECT_EQ(service->counters().downloadsAcknowledged, 1);
    EXPECT_TRUE(service->account("alice").inBatch.empty());
}

// A three-message batch cut at byte k: the bytes that came are kept, the next
// session asks for the rest, and the mail files equal the service's.
TEST_F(DownloadResumeTest, BatchCutAtByteKResumesToIdenticalFiles) {
    for (double fraction : {0.0, 0.001, 0.5, 0.999}) {
        SCOPED_TRACE(fraction);
        auto mails = queueMails(3, static_cast<int>(fraction * 1000) * 10);
        const std::string batch = batchOf(mails);
        const auto k = static_cast<std::size_t>(fraction * static_cast<double>(batch.size()));
        const int acknowledged = service->counters().downloadsAcknowledged;

        service->addFault({Phase::DownloadBody, k});
        ASSERT_TRUE(runSession());
        EXPECT_TRUE(hasLineStarting("socket error ("));
        EXPECT_FALSE(hasLine("ACK"));
        EXPECT_TRUE(mailFiles().empty());
        if (k == 0) {
            EXPECT_FALSE(hasPartial());
        } else {
            EXPECT_EQ(partial(), batch.substr(0, k)) << "exactly the bytes received";
        }
        EXPECT_EQ(service->counters().downloadsAcknowledged, acknowledged);

        ASSERT_TRUE(runSessionHoldingImport());
        EXPECT_NE(lastConnection().find("xget " + std::to_string(k) + "\r\n"), std::string::npos)
            << lastConnection();
        std::map<std::string, std::string> expected;
        for (const auto& m : mails) expected[m.id + ".eml"] = m.bytes;
        EXPECT_EQ(mailFiles(), expected);
        ASSERT_TRUE(awaitImport());
        auto inbox = inboxXIDs();
        for (const auto& m : mails) EXPECT_EQ(inbox[m.id], 1) << m.id;
        EXPECT_TRUE(inboundFiles().empty());
        EXPECT_EQ(service->counters().downloadsAcknowledged, acknowledged + 1);
    }
}

// The resume point is what the client holds on disk, not what the server counted.
TEST_F(DownloadResumeTest, PartialFileOnDiskDecidesTheResumePoint) {
    const struct {
        const char* name;
        double serverSent;  // fraction of the batch that went out before the cut (<0: none)
        double held;        // fraction kept on disk (the batch's prefix); <0: garbage
        bool resumes;
    } cases[] = {
        {"holds less than the server sent", 0.8, 0.3, true},
        {"server has sent nothing: a file on disk is not used", -1, -1, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mails = queueMails(3, 100 + 10 * n++);
        const std::string batch = batchOf(mails);
        if (c.serverSent >= 0) {
            service->addFault(
                {Phase::DownloadBody, static_cast<std::size_t>(c.serverSent * batch.size())});
            ASSERT_TRUE(runSession());
        }
        const std::size_t held = c.held >= 0 ? static_cast<std::size_t>(c.held * batch.size()) : 0;
        writeFileOrDie(inbound + "/inbound.bz2",
                       c.held >= 0 ? batch.substr(0, held) : std::string(100, 'g'));

        ASSERT_TRUE(runSessionHoldingImport());
        const std::string expectedGet = "xget " + std::to_string(c.resumes ? held : 0) + "\r\n";
        EXPECT_NE(lastConnection().find(expectedGet), std::string::npos) << lastConnection();
        EXPECT_EQ(mailFiles().size(), 3u);
        ASSERT_TRUE(awaitImport());
        for (const auto& m : mails) EXPECT_EQ(inboxXIDs()[m.id], 1) << m.id;
        EXPECT_TRUE(inboundFiles().empty());
    }
}

// The batch came whole and was split, but "ACK" never reached the server: the
// next session acknowledges it with "xack" and gets the next batch.
TEST_F(DownloadResumeTest, LostAcknowledgementIsSentAsXackBeforeXget) {
    auto first = queueMails(3);
    const std::string batch = batchOf(first);
    service->addFault({Phase::AckLine, 0});
    ASSERT_TRUE(runSession());
    ASSERT_TRUE(awaitImport());
    for (const auto& m : first) EXPECT_EQ(inboxXIDs()[m.id], 1);
    EXPECT_EQ(service->counters().downloadsAcknowledged, 0);
    ASSERT_EQ(lastDownloadCheckSum(), static_cast<std::int64_t>(batch.size()));

    auto next = queueMails(1, 50);
    ASSERT_TRUE(runSession());
    ASSERT_TRUE(awaitImport());
    const std::string size = std::to_string(batch.size());
    EXPECT_NE(lastConnection().find("xack " + size + "\r\nxget " + size + "\r\n"),
              std::string::npos)
        << lastConnection();
    EXPECT_TRUE(hasLine("sent xack"));
    EXPECT_EQ(service->counters().xacksAccepted, 1);
    auto inbox = inboxXIDs();
    for (const auto& m : first) EXPECT_EQ(inbox[m.id], 1) << "not imported again";
    EXPECT_EQ(inbox[next[0].id], 1);
    EXPECT_EQ(inbox.size(), 4u);
    EXPECT_EQ(service->account("alice").delivered.size(), 4u);
}

// Once a batch's header has come, the size of the batch split before it has
// done its work: kept, it could later "xack" a different batch of the same size
// that the client never received.
TEST_F(DownloadResumeTest, NewBatchHeaderRetiresTheOldChecksum) {
    auto mails = queueMails(2);
    const std::string batch = batchOf(mails);
    UserDefaults::standard().setInteger(kLastDownloadCheckSumKey,
                                        static_cast<std::int64_t>(batch.size()));
    service->addFault({Phase::DownloadBody, batch.size() / 2});
    ASSERT_TRUE(runSession());
    EXPECT_EQ(lastDownloadCheckSum(), 0);
    // The resume data is lost: the next session must fetch afresh, not "xack".
    std::filesystem::remove(inbound + "/inbound.bz2");
    ASSERT_TRUE(runSession());
    EXPECT_EQ(lastConnection().find("xack"), std::string::npos) << lastConnection();
    EXPECT_EQ(service->counters().xacksAccepted, 0);
    ASSERT_TRUE(awaitImport());
    for (const auto& m : mails) EXPECT_EQ(inboxXIDs()[m.id], 1) << m.id;
}

TEST_F(DownloadResumeTest, InconsistentRestartDropsThePartialAndEnds) {
    auto mails = queueMails(2);
    writeFileOrDie(inbound + "/inbound.bz2", "stale bytes");
    service->overrideReply(Phase::DownloadHeader, "inbound.bz2 100 -1\r\n\r\n");
    ASSERT_TRUE(runSession());
    EXPECT_TRUE(hasLine("Inconsistent state, aborting transfer and resetting. Try again."));
    EXPECT_FALSE(hasPartial());
    EXPECT_EQ(lastConnection().find("BYE"), std::string::npos);
    EXPECT_EQ(lastConnection().find("ACK"), std::string::npos);
    EXPECT_EQ(client->status(), kStatusClosing);

    ASSERT_TRUE(runSession());
    ASSERT_TRUE(awaitImport());
    for (const auto& m : mails) EXPECT_EQ(inboxXIDs()[m.id], 1) << m.id;
}

TEST_F(DownloadResumeTest, RefusedHeadersEndTheSession) {
    const struct {
        std::string header;
        const char* line;
    } cases[] = {
        {"inbound.bz2 0 0\r\n\r\n", "no incoming mail"},
        {"inbound.bz2 100\r\n\r\n", "failed to parse the server command"},
        {"inbound.bz2 abc 2\r\n\r\n", "failed to parse the server command"},
        {"inbound.bz2 100 2 x\r\n\r\n", "failed to parse the server command"},
    };
    queueMails(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        service->overrideReply(Phase::DownloadHeader, c.header);
        ASSERT_TRUE(runSession());
        EXPECT_TRUE(hasLine(c.line));
        EXPECT_TRUE(inboundFiles().empty());
        EXPECT_EQ(lastConnection().find("BYE"), std::string::npos);
    }
    EXPECT_EQ(service->counters().downloadsAcknowledged, 0);
}

}  // namespace
}  // namespace zintar::test
