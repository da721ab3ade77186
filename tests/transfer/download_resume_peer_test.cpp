// The download against the mail service over loopback: a whole batch, a batch
// cut and resumed, the partial file's part in the resume point, the "xack" of
// a batch whose acknowledgement was lost, and the inconsistent restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
    // The server answered the goodbye after "ACK": nothing is left to "xack".
    EXPECT_EQ(lastDownloadCheckSum(), 0);
    EXPECT_TRUE(hasLine("server has sent 3 message(s)"));
    EXPECT_TRUE(hasLine("incoming file size is " + std::to_string(batch.size()) + "."));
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
        // The line gives the bytes still to come: the size the server announced, which
        // already leaves out the bytes held.
        EXPECT_TRUE(hasLine("incoming file size is " + std::to_string(batch.size() - k) + "."));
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

// Another connection takes a batch whole and vanishes (say its bytes were
// lost on the way): the server counts the batch as gone out, the client holds
// none of it.
std::string takeBatchElsewhere(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{15, 0};  // a guard against a hang only
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string in;
    auto readUntil = [&](std::size_t n, const std::string& delimiter) {
        char buf[4096];
        while ((delimiter.empty() ? in.size() < n : in.find(delimiter) == std::string::npos)) {
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) return false;
            in.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    };
    auto send = [&](const std::string& line) {
        return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    };
    std::string body;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send("login alice secret i1.0 0 0\r\n") && readUntil(0, "\r\n\r\n")) {
        in.clear();
        if (send("xget 0\r\n") && readUntil(0, "\r\n\r\n")) {
            std::size_t headerEnd = in.find("\r\n\r\n") + 4;
            std::size_t size = std::stoul(in.substr(in.find(' ') + 1));
            if (readUntil(headerEnd + size, "")) body = in.substr(headerEnd, size);
        }
    }
    ::close(fd);
    return body;
}

// Once the server has answered the goodbye that followed "ACK", the size of
// the batch split is forgotten: kept, it would "xack" a later batch of the
// same size that this client never received, and the server would retire it.
// Ids of one length, so that two batches of like mail have one size.
class DownloadFixedIdsTest : public DownloadSessionTest {
    void configure(peers::MailServiceConfig& cfg) override { cfg.idPrefix = "m"; }
};

TEST_F(DownloadFixedIdsTest, OnlyABatchThisClientSplitAndWhoseAckMayBeLostIsAcknowledgedByXack) {
    auto first = queueMails(1);
    const std::string firstBatch = batchOf(first);
    ASSERT_TRUE(runSession());
    ASSERT_TRUE(awaitImport());
    EXPECT_EQ(service->counters().downloadsAcknowledged, 1);
    EXPECT_EQ(lastDownloadCheckSum(), 0);

    // The next batch has the same size (a mail chosen so, as the service will
    // frame it) and went out whole to a connection that is gone.
    const std::string nextId = "m-" + std::to_string(std::stoi(first[0].id.substr(2)) + 1);
    int pick = 1;
    auto framed = [&](int n) { return peers::InboundMail{nextId, "X-QZM-ID: " + nextId + "\r\n" + mailText(n)}; };
    while (batchOf({framed(pick)}).size() != firstBatch.size() && pick < 500) ++pick;
    ASSERT_EQ(service->queueMail("alice", mailText(pick)), nextId);
    const std::string second = takeBatchElsewhere(service->port());
    ASSERT_EQ(second.size(), firstBatch.size());
    ASSERT_TRUE(
        service->waitUntil([&] { return service->account("alice").batchSent == second.size(); }));

    ASSERT_TRUE(runSession());
    EXPECT_EQ(lastConnection().find("xack"), std::string::npos) << lastConnection();
    EXPECT_EQ(service->counters().xacksAccepted, 0);
    ASSERT_TRUE(awaitImport());
    EXPECT_EQ(inboxXIDs().size(), 2u);
    EXPECT_EQ(service->account("alice").delivered.size(), 2u);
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
