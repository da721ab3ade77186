// The requests to the service (size limit, SMS notices, big-mail requests) live
// nowhere but in the batch that carries them: a batch that is not sent puts
// them back into the outbound folder. When they cannot be written there (a
// full disk), the batch is kept for a later try, and nothing of it is built on
// or sent meanwhile; a batch damaged beyond reading gives back what it can and
// goes, and the user hears of it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "peers/bz2.h"
#include "tests/support/small_disk.h"
#include "tests/transfer/outbound_fixture.h"

namespace fs = std::filesystem;

namespace zintar::test {
namespace {

std::string entry(const std::string& name, const std::string& bytes) {
    return name + " " + std::to_string(bytes.size()) + "\n" + bytes;
}

class PutBackTest : public OutboundTest {
  protected:
    // One request of each kind the program writes, as the screens write them.
    void writeRequests() {
        ASSERT_TRUE(hub.app.sendControlMessage("size 20", "size 20", "inboundControlMessage"));
        ASSERT_TRUE(hub.app.sendControlMessage("SMS", "sms off\r\n", "SMSControlMessage"));
        ASSERT_TRUE(hub.app.sendControlMessage("X17", "retrieve", 2, "X17"));
        ASSERT_TRUE(hub.app.sendControlMessage("X18", "delete", "X18"));
        ASSERT_TRUE(hub.app.sendControlMessage("sync", "sync", "sync"));
        ASSERT_TRUE(hub.app.sendControlMessage("purge", "purge", "purge"));
        ASSERT_TRUE(hub.app.sendControlMessage("move 500", "move 500", "purgeInboxControlMessage"));
        for (const auto& name : files()) requests[name] = readFileOrDie(path(name));
        ASSERT_EQ(requests.size(), 7u);
    }

    // What a build or the transfer client would pick up: mail files, requests, batches.
    std::vector<std::string> pickedUp() {
        std::vector<std::string> out;
        for (const auto& name : files()) {
            if (name == kOutboundMailFileName || name.find(".eml") != std::string::npos ||
                name.find(".bz2") != std::string::npos)
                out.push_back(name);
        }
        return out;
    }

    // The files of the folder but the test's own filler.
    std::vector<std::string> ourFiles() {
        std::vector<std::string> out;
        for (const auto& name : files())
            if (name != ".filler") out.push_back(name);
        return out;
    }

    std::map<std::string, std::string> requests;  // file name -> bytes
};

// A full disk: the folder takes no new file.
class PutBackFullDiskTest : public PutBackTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        PutBackTest::SetUp();
        disk = std::make_unique<SmallDisk>(dir(), 1u << 20);
        if (!disk->mounted()) GTEST_SKIP() << disk->whyNot();
    }
    void TearDown() override {
        builder.reset();
        disk.reset();
    }
    std::unique_ptr<SmallDisk> disk;
};

// The user cancels the build (or declines its big mail), or the next start finds a build
// that stopped before its batch was compressed: either way the batch holds requests that
// must go back, and the disk is full.
TEST_P(PutBackFullDiskTest, RequestsThatCannotBePutBackAreKeptAndGoOnceThereIsRoom) {
    const bool cancelled = GetParam();
    writeRequests();
    auto m = addMessage("hello", 1);
    ASSERT_FALSE(builder->convertOutboxMessages());
    // The requests now live only in the batch being built.
    ASSERT_EQ(pickedUp(), std::vector<std::string>{kOutboundMailFileName});
    ASSERT_TRUE(disk->leaveFree(0));

    std::vector<std::string> lines;
    if (cancelled) {
        builder->cleanupOutboundFiles();
        drainMainQueue();
        lines = commander->lines();
    } else {
        makeBuilder();  // a new start
        EXPECT_TRUE(OutboundBatchBuilder::recoverInterruptedWork(
            hub.app, [&](const std::string& line) { lines.push_back(line); }));
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "--> the requests to the service in outbound.Mail could not be put back "
                        "(the disk is full); they are kept and tried again at the next session"),
              lines.end());
    // Nothing is left that a build would take for new or a session would send, and no
    // request is half back.
    EXPECT_TRUE(pickedUp().empty());
    EXPECT_EQ(m.status(), MessageStatus::kNotQueued);
    EXPECT_EQ(m.fileNum(), -1);

    // With room again, the next session sends every request and the message, once each.
    disk->freeAll();
    makeBuilder();
    runSession();
    ASSERT_TRUE(outbound::isRegularFile(builder->batchPath(builder->outboundIndex())));
    std::map<std::string, std::string> sent;
    int messages = 0;
    for (const auto& e : decode(builder->outboundIndex()).entries) {
        if (outbound::isMessageFileName(e.name)) {
            ++messages;
            continue;
        }
        EXPECT_FALSE(sent.count(e.name)) << e.name << " travels twice";
        sent[e.name] = e.bytes;
    }
    EXPECT_EQ(sent, requests);
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(m.status(), MessageStatus::kInBatch);
    EXPECT_EQ(ourFiles(), std::vector<std::string>{
                              "outbound" + std::to_string(builder->outboundIndex()) + ".bz2"});
}

INSTANTIATE_TEST_SUITE_P(CancelAndRestart, PutBackFullDiskTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Cancelled" : "Restarted");
                         });

// Batches whose bytes cannot all be read: what can be read goes back, the file goes (it
// would never read better, and nothing is ever built on it), and the user hears when
// requests may be lost.
TEST_F(PutBackTest, ADamagedBatchGivesBackWhatCanBeReadAndGoes) {
    const std::string sync = "From: jroe@example.net\r\nSubject: sync\r\n\r\nsync\r\n";
    const std::string purge = "From: jroe@example.net\r\nSubject: purge\r\n\r\npurge\r\n";
    const std::string first = entry("sync.eml", sync), second = entry("purge.eml", purge);
    const std::string secondStream = *peers::bz2Compress(second);
    const std::string damagedLine =
        "--> part of {} could not be read: requests to the service "
        "in it (size limit, SMS notices, big-mail requests) may be "
        "lost; please make them again";
    const std::string kept = "a batch kept from an earlier session";
    struct Case {
        const char* what;
        std::string name;  // written as outbound.Mail, or as a batch that was set aside
        std::string bytes;
        bool syncBack;
        std::optional<std::string> lossReportedFor;
    } cases[] = {
        {"a line in the middle that is no entry", kOutboundMailFileName,
         first + "this is no entry\n" + second, true, kOutboundMailFileName},
        {"cut inside its last entry by a kill (its files were not yet removed)",
         kOutboundMailFileName, first + second.substr(0, second.size() - 9), true, std::nullopt},
        {"a compressed batch whose second stream is cut short", "outbound9.bz2",
         *peers::bz2Compress(first) + secondStream.substr(0, secondStream.size() / 2), true, kept},
        {"a compressed batch that is no bzip2 data", "outbound9.bz2",
         "BZh9 these bytes are not what they were", false, kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : files()) fs::remove(path(name));
        writeFileOrDie(path(c.name), c.bytes);
        if (c.name != kOutboundMailFileName) {
            // As a refused upload leaves it when the disk was full.
            ASSERT_TRUE(outbound::holdForPutBack(path(c.name), true));
        }
        std::vector<std::string> lines;
        EXPECT_TRUE(OutboundBatchBuilder::recoverInterruptedWork(
            hub.app, [&](const std::string& line) { lines.push_back(line); }));

        EXPECT_EQ(files(),
                  c.syncBack ? std::vector<std::string>{"sync.eml"} : std::vector<std::string>{});
        if (c.syncBack) {
            EXPECT_EQ(readFileOrDie(path("sync.eml")), sync);
        }
        std::vector<std::string> expected;
        if (c.lossReportedFor)
            expected.push_back(fmt::format(fmt::runtime(damagedLine), *c.lossReportedFor));
        EXPECT_EQ(lines, expected);
    }
}

}  // namespace
}  // namespace zintar::test
