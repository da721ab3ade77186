// Sessions on a link connection against the mail service peer: the segment
// size the client announces, and the commands it writes in one go with what
// follows them ("xsend" and the batch, "xack" and "xget", "ACK" and "BYE"),
// which must leave the bytes on the wire exactly as they were.
#include "tests/transfer/download_fixture.h"

namespace zintar::test {
namespace {

using peers::Phase;

class LinkSession : public DownloadSessionTest {};

TEST_F(LinkSession, SegmentSizeIsLimitedOnALinkConnectionOnly) {
    for (int index : {0, 1}) {
        setConnectionSettings(20, 20, index, 0);
        ASSERT_TRUE(runSession());
        auto transcripts = service->transcripts();
        ASSERT_FALSE(transcripts.empty());
        const int segment = transcripts.back().maxSegment;
        if (index == 0) {
            EXPECT_GT(segment, kLinkMaxSegmentSize) << "the plain network keeps the system's";
        } else {
            EXPECT_GT(segment, 0);
            EXPECT_LE(segment, kLinkMaxSegmentSize);
        }
    }
}

TEST_F(LinkSession, CommandsWrittenWithWhatFollowsLeaveTheBytesUnchanged) {
    setConnectionSettings(20, 20, 1, 1024);
    // A download whose "ACK" is lost, so that the next session sends "xack" first.
    auto lost = queueMails(2);
    const std::string lostBatch = batchOf(lost);
    service->addFault({Phase::AckLine, 0});
    ASSERT_TRUE(runSession());
    ASSERT_TRUE(awaitImport());

    auto next = queueMails(1, 10);
    const std::string batch = makeBatch(6000);
    putBatch(1, batch);
    ASSERT_TRUE(runSession());
    ASSERT_TRUE(awaitImport());

    const std::string held = std::to_string(lostBatch.size());
    EXPECT_TRUE(lastConnection() == logonLine(1) + "xsend client.x.bz2 " +
                                        std::to_string(batch.size()) + " 0\r\n" + batch +
                                        logonLine(1) + "xack " + held + "\r\nxget " + held +
                                        "\r\nACK\r\nBYE\r\n");
    ASSERT_EQ(service->receivedBatches().size(), 1u);
    EXPECT_TRUE(service->receivedBatches()[0].raw == batch);
    EXPECT_EQ(service->counters().xacksAccepted, 1);
    EXPECT_EQ(service->counters().downloadsAcknowledged, 1);
    EXPECT_EQ(service->counters().byes, 1);
    EXPECT_EQ(inboxXIDs().size(), 3u);
    EXPECT_EQ(lastObject(), client->notificationObject());
}

}  // namespace
}  // namespace zintar::test
