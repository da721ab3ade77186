// The download under faults, against the mail service over loopback: a body
// that stalls, a batch that does not decompress or split, batches beyond the
// size limit, and a cancel or a release while the body arrives.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/statvfs.h>

#include <random>

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "tests/transfer/download_fixture.h"

namespace zintar::test {
namespace {

namespace fs = std::filesystem;
using peers::Fault;
using peers::Phase;

using DownloadFaultTest = DownloadSessionTest;

int occurrences(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
        ++n;
    return n;
}

// A body that stops: the first time-out grants more time, the next one with no
// new bytes gives up; what came is kept and the next session resumes from it.
TEST_F(DownloadFaultTest, StalledBodyExtendsOnceThenKeepsWhatCame) {
    auto mails = queueMails(3);
    const std::string batch = batchOf(mails);
    const std::size_t k = batch.size() / 3;
    setTimeScale(0.02);
    service->addFault({Phase::DownloadBody, k, 0, Fault::Action::Stall});
    ASSERT_TRUE(runSession());
    EXPECT_TRUE(hasLineStarting("socket error ("));
    EXPECT_EQ(partial(), batch.substr(0, k));
    std::string log;
    paths::readFile(paths::logFile(), log);
    EXPECT_EQ(occurrences(log, "download still moving"), 1);
    EXPECT_EQ(occurrences(log, "download stalled at " + std::to_string(k) + " bytes"), 1);
    service->releaseStalled();
    setTimeScale(1.0);

    ASSERT_TRUE(runSession());
    EXPECT_NE(lastConnection().find("xget " + std::to_string(k) + "\r\n"), std::string::npos);
    ASSERT_TRUE(awaitImport());
    for (const auto& m : mails) EXPECT_EQ(inboxXIDs()[m.id], 1) << m.id;
}

// Heap bytes in use by the whole process.
std::size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

// A hostile server claims a million bytes and sends a byte now and then: each window
// brings something, but far less than a link moves, so the session ends after one
// extension and keeps what came for the next one.
TEST_F(DownloadFaultTest, ATrickleEndsTheSessionAfterOneExtensionAndKeepsWhatCame) {
    const double scale = 0.05;  // a minute of the session is 3 s here
    setTimeScale(scale);
    auto mails = queueMails(3);
    const std::string batch = batchOf(mails);
    service->claimDownloadSize(1000000);
    // 100 bytes every 20 s: 300 a minute, against the 18,000 a 2,400 bit/s link carries.
    service->setTrickle(100, std::chrono::milliseconds(static_cast<int>(20000 * scale)));
    ASSERT_TRUE(runSession());
    EXPECT_TRUE(hasLineStarting("--> The server sends too slowly ("));
    EXPECT_TRUE(hasLineStarting("socket error ("));
    std::string log;
    paths::readFile(paths::logFile(), log);
    EXPECT_EQ(occurrences(log, "download still moving"), 1);
    const std::string kept = partial();
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), batch.size() / 2);
    EXPECT_EQ(kept, batch.substr(0, kept.size()));
    service->setTrickle(0, std::chrono::milliseconds(0));
    setTimeScale(1.0);

    // The next session resumes from what came.
    ASSERT_TRUE(runSession());
    EXPECT_NE(lastConnection().find("xget " + std::to_string(kept.size()) + "\r\n"),
              std::string::npos);
    ASSERT_TRUE(awaitImport());
    for (const auto& m : mails) EXPECT_EQ(inboxXIDs()[m.id], 1) << m.id;
}

// A 30-byte header announcing 200 MB costs no memory beyond the bytes that came.
TEST_F(DownloadFaultTest, AHugeAnnouncedSizeCostsOnlyWhatArrives) {
    constexpr std::uint64_t kClaim = 200000000;
    struct statvfs st {};
    if (::statvfs(inbound.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize < 2 * kClaim)
        GTEST_SKIP() << "the client refuses a batch the disk cannot hold";
    setTimeScale(0.02);
    auto mails = queueMails(2);
    const std::string batch = batchOf(mails);
    service->claimDownloadSize(kClaim);
    const std::size_t before = allocatedBytes();
    commander = std::make_shared<UploadCommander>();
    client = std::make_shared<socketCommander>(commander);
    const int start = completions.load();
    client->logon("alice", "secret");
    // Until the whole real batch has come; the client waits for the rest of the claim.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            for (const auto& c : commander->calls())
                if (c.op == "setProgress" &&
                    static_cast<double>(c.progress) * kClaim + 64 >= batch.size())
                    return true;
            return false;
        },
        30));
    const std::size_t during = allocatedBytes();
    EXPECT_LT(during, before + (16u << 20)) << "allocated " << (during - before) << " bytes";
    ASSERT_TRUE(runMainLoopUntil([&] { return completions.load() > start; }, 30));
    EXPECT_EQ(partial(), batch);
}

// A batch that cannot be split is set aside, not acknowledged, and fetched
// whole again by the next session.
TEST_F(DownloadFaultTest, CorruptBatchIsSetAsideUnacknowledgedAndServedAgain) {
    const struct {
        const char* name;
        std::string body;
        const char* line;
        bool keepsMail;  // the decompressed file is set aside too
    } cases[] = {
        {"list with three fields", *peers::bz2Compress("m1 5 x\r\n\r\nHELLO"),
         "An error occurred, incoming file is corrupted?", true},
        {"lengths beyond the batch", *peers::bz2Compress("m1 50\r\n\r\nHELLO"),
         "An error occurred, incoming file is corrupted?", true},
        {"not bzip2", std::string(300, 'q'), "An error occurred, incoming file is corrupted",
         false},
        {"bzip2 cut short", peers::bz2Compress(mailText(9))->substr(0, 200),
         "An error occurred, incoming file is corrupted", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mails = queueMails(2, 10 * n++);
        service->overrideReply(Phase::DownloadHeader,
                               "inbound.bz2 " + std::to_string(c.body.size()) + " 2\r\n\r\n");
        service->overrideReply(Phase::DownloadBody, c.body);
        ASSERT_TRUE(runSession());
        EXPECT_TRUE(hasLine(c.line));
        EXPECT_EQ(lastConnection().find("ACK"), std::string::npos);
        EXPECT_NE(lastConnection().find("BYE\r\n"), std::string::npos);
        EXPECT_EQ(lastDownloadCheckSum(), 0);
        auto files = inboundFiles();
        std::set<std::string> kinds;
        for (const auto& f : files) {
            ASSERT_EQ(f.rfind("inbound.failed-", 0), 0u) << f;
            kinds.insert(fs::path(f).extension().string());
            if (f.ends_with(".bz2")) {
                EXPECT_EQ(readFileOrDie(inbound + "/" + f), c.body);
            }
        }
        const std::set<std::string> expectedKinds =
            c.keepsMail ? std::set<std::string>{".bz2", ".Mail"} : std::set<std::string>{".bz2"};
        EXPECT_EQ(kinds, expectedKinds);

        ASSERT_TRUE(runSession());
        EXPECT_NE(lastConnection().find("xget 0\r\n"), std::string::npos) << lastConnection();
        ASSERT_TRUE(awaitImport());
        for (const auto& m : mails) EXPECT_EQ(inboxXIDs()[m.id], 1) << m.id;
        // Only the set-aside pair of the latest failure stays.
        for (const auto& f : inboundFiles()) EXPECT_EQ(f.rfind("inbound.failed-", 0), 0u) << f;
        EXPECT_LE(inboundFiles().size(), 2u);
    }
}

// Sizes from the server are bounded: as announced, and once decompressed.
TEST_F(DownloadFaultTest, BatchBeyondTheLimitStaysOnTheServer) {
    const struct {
        const char* name;
        std::int64_t limit;
        bool compressible;
        const char* linePrefix;
    } cases[] = {
        {"announced size", 2000, false, "--> The incoming mail ("},
        {"decompressed size", 20000, true, "--> The incoming mail is larger than the limit of"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults::standard().setInteger(kInboundBatchLimitKey, c.limit);
        std::string mail = mailText(n++, 4000);
        if (c.compressible) mail += std::string(100000, 'a') + "\r\n";
        service->queueMail("alice", mail);
        ASSERT_TRUE(runSession());
        EXPECT_TRUE(hasLineStarting(c.linePrefix));
        EXPECT_TRUE(mailFiles().empty());
        EXPECT_FALSE(hasPartial());
        EXPECT_EQ(lastConnection().find("ACK"), std::string::npos);
        EXPECT_EQ(service->counters().downloadsAcknowledged, n - 1);
        const std::size_t before = hub.fetchMailboxAtIndex(0).messages().size();
        // With the default limit it comes.
        UserDefaults::standard().removeObjectForKey(kInboundBatchLimitKey);
        ASSERT_TRUE(runSession());
        ASSERT_TRUE(awaitImport());
        EXPECT_EQ(service->counters().downloadsAcknowledged, n);
        EXPECT_EQ(hub.fetchMailboxAtIndex(0).messages().size(), before + 1);
    }
}

TEST_F(DownloadFaultTest, ManyWaitingMessagesAreWarnedAbout) {
    for (int i = 0; i < 201; ++i)
        service->queueMail("alice", "Subject: " + std::to_string(i) + "\r\n\r\nx\r\n");
    UserDefaults::standard().setInteger(kInboundBatchLimitKey, 100);  // nothing is fetched
    ASSERT_TRUE(runSession());
    EXPECT_TRUE(hasLine("--> WARNING"));
    EXPECT_TRUE(
        hasLine("The server will take a while to process 201 messages for delivery, please wait"));
}

// The connection goes while the body arrives, by the user's cancel or by the
// session letting the client go ("Continue later"): what came is kept.
// The body goes to the disk as it arrives: a large batch is never held in memory whole,
// and while the server holds the rest back, what came is already in the file.
TEST_F(DownloadFaultTest, TheBodyIsOnDiskWhileItArrives) {
    std::mt19937 rng(7);
    for (int i = 0; i < 4; ++i) {
        std::string noise;
        for (int k = 0; k < 300000; ++k) noise.push_back(static_cast<char>('!' + rng() % 90));
        service->queueMail("alice", "From: a@example.org\r\nSubject: big " + std::to_string(i) +
                                        "\r\n\r\n" + noise + "\r\n");
    }
    const std::string batch = batchOf(service->account("alice").queued);
    ASSERT_GT(batch.size(), 800000u);
    const std::size_t pausedAt = batch.size() * 3 / 4;
    service->addFault({Phase::DownloadBody, pausedAt, 0, Fault::Action::Pause});
    commander = std::make_shared<UploadCommander>();
    client = std::make_shared<socketCommander>(commander);
    client->logon("alice", "secret");
    // All but the last piece before the pause is in the file while the read still runs.
    ASSERT_TRUE(runMainLoopUntil([&] { return partial().size() + (256u << 10) > pausedAt; }, 30));
    EXPECT_EQ(partial(), batch.substr(0, partial().size()));
    service->resumePaused();
    EXPECT_TRUE(runMainLoopUntil([&] { return completions.load() > 0; }, 60));
    EXPECT_TRUE(commander->hasLine("server has sent 4 message(s)"));
}

TEST_F(DownloadFaultTest, CancelDuringTheBodyKeepsWhatCame) {
    enum class How { CancelFlag, Disconnect, Release };
    for (How how : {How::CancelFlag, How::Disconnect, How::Release}) {
        SCOPED_TRACE(static_cast<int>(how));
        auto mails = queueMails(3, 40 + 10 * static_cast<int>(how));
        const std::string batch = batchOf(mails);
        // The service holds the body back after a third of it, however fast or
        // slow the machine is, so the cancel comes in the middle.
        service->addFault({Phase::DownloadBody, batch.size() / 3, 0, Fault::Action::Pause});
        commander = std::make_shared<UploadCommander>();
        client = std::make_shared<socketCommander>(commander);
        client->logon("alice", "secret");
        // Until that third has come.
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                for (const auto& c : commander->calls())
                    if (c.op == "setProgress" && c.progress > 0.3f && c.progress < 0.5f)
                        return true;
                return false;
            },
            30));
        switch (how) {
            case How::CancelFlag:
                commander->cancelled = true;
                service->resumePaused(200);  // seen at the next piece of the body
                // The body goes to the file as it comes: what it holds once the read stops.
                ASSERT_TRUE(runMainLoopUntil([&] { return !partial().empty(); }, 30));
                break;
            case How::Disconnect:
                client->disconnect();
                client->setCommander({});
                break;
            case How::Release:
                client.reset();  // gone once its last callback has returned
                ASSERT_TRUE(runMainLoopUntil([&] { return !partial().empty(); }, 30));
                break;
        }
        ASSERT_TRUE(hasPartial());
        const std::string kept = partial();
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LT(kept.size(), batch.size());
        EXPECT_EQ(kept, batch.substr(0, kept.size())) << "no zero-filled tail";
        client.reset();

        ASSERT_TRUE(runSession());
        EXPECT_NE(lastConnection().find("xget " + std::to_string(kept.size()) + "\r\n"),
                  std::string::npos);
        ASSERT_TRUE(awaitImport());
        for (const auto& m : mails) EXPECT_EQ(inboxXIDs()[m.id], 1) << m.id;
        EXPECT_TRUE(inboundFiles().empty());
    }
}

}  // namespace
}  // namespace zintar::test
