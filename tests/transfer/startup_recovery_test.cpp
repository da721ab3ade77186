// The start after a program that stopped without warning: stale temporary
// files, attachment folders of messages never saved, and received mail that
// waits in "inbound".
#include "transfer/startup_recovery.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths.h"
#include "tests/transfer/import_support.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

using test::ImportTest;

// A process of this program that is still running until the object goes.
class LiveProcess {
  public:
    LiveProcess() {
        if (::pipe(fds_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            char c;
            ::close(fds_[1]);
            while (::read(fds_[0], &c, 1) < 0) {
            }
            ::_exit(0);
        }
        ::close(fds_[0]);
    }
    ~LiveProcess() {
        ::close(fds_[1]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
};

pid_t deadProcess() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

class StartupRecoveryTest : public ImportTest {
  protected:
    // Runs the start-up's part and waits for its import.
    void startUp() {
        int posted = 0;
        auto observer = NotificationCenter::defaultCenter().addObserver(
            kIncomingMailNotification, nullptr, [&](const Notification&) { ++posted; });
        recoverAtStartup(hub);
        EXPECT_TRUE(runMainLoopUntil([&] { return posted > 0; }, 20));
    }
};

TEST_F(StartupRecoveryTest, TemporaryFilesThatNoRunningProcessWritesGo) {
    const pid_t dead = deadProcess();
    LiveProcess live;
    ASSERT_GT(live.pid(), 0);
    const std::string d = std::to_string(dead), l = std::to_string(live.pid());
    const std::string out = support() + "/outbound/", in = inbound() + "/";
    const std::vector<std::string> stale = {
        out + ".zpart-" + d + "-3",           // a mail file, a batch or poll requests being written
        in + ".zsplit-" + d + "-0",           // a message being split from a received batch
        in + ".inbound.bz2.tmp-" + d + "-1",  // a partial download being saved
        support() + "/.Net.plist.tmp-" + d + "-0",
        paths::configDirectory() + "/.defaults.plist.tmp-" + d + "-7",
        // This process writes nothing yet: what bears its number is an earlier process's.
        out + ".zpart-" + std::to_string(::getpid()) + "-0",
    };
    const std::vector<std::string> kept = {
        out + ".zpart-" + l + "-0",        // another running copy of the program writes it
        out + "temp-1.zpart-" + d + "-0",  // not one of our temporary names
        in + ".hidden",
        support() + "/.tmp-" + d + "-0",
    };
    for (const auto& p : stale) test::writeFileOrDie(p, "poll x password \"secret\"");
    for (const auto& p : kept) test::writeFileOrDie(p, "kept");
    startUp();
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(StartupRecoveryTest, AFolderNoMessageRefersToGoesAndTheImportUsesItsName) {
    // A kill after the folder of M1 was made, before its message was saved; and a folder
    // of an attached message of the same kind.
    put("mixed_pdf.eml", "M1.eml");
    fs::create_directories(support() + "/M1");
    test::writeFileOrDie(support() + "/M1/report.pdf", "half written");
    fs::create_directories(support() + "/0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0/parts");
    // A message's own folders stay: one named by its path, one by its "parts" folder.
    for (const char* kept : {"KEPT", "REL"}) {
        fs::create_directories(support() + "/" + kept + "/parts");
        attachmentFolder f = store().insertAttachmentFolder();
        f.setFilePath(support() + "/" + kept + (std::string(kept) == "REL" ? "/parts" : ""));
        store().insertMessage().setTheAttachmentFolder(f);
    }
    ASSERT_TRUE(hub.mocSave());
    startUp();
    Message_zintar m = byXID("M1");
    ASSERT_TRUE(m.theAttachmentFolder());
    EXPECT_EQ(m.theAttachmentFolder().filePath(), support() + "/M1");
    EXPECT_EQ(test::readFileOrDie(support() + "/M1/report.pdf").rfind("%PDF-1.4", 0), 0u);
    EXPECT_FALSE(fs::exists(support() + "/M1-2"));
    EXPECT_FALSE(fs::exists(support() + "/0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0"));
    EXPECT_TRUE(fs::exists(support() + "/KEPT"));
    EXPECT_TRUE(fs::exists(support() + "/REL/parts"));
    EXPECT_TRUE(fs::exists(support() + "/outbound"));
    EXPECT_TRUE(fs::exists(support() + "/inbound"));
}

TEST(StartupRecoveryStore, AStoreMadeNewKeepsEveryFolder) {
    test::TempDataDir data;
    const std::string support = data.supportDir();
    test::writeFileOrDie(support + "/zintar.sqlite", "not a database, so set aside");
    fs::create_directories(support + "/OLD-MESSAGE");
    AppDelegate_Shared hub;
    ASSERT_TRUE(hub.managedObjectContext());
    ASSERT_EQ(hub.storeOpenOutcome(), Store::OpenOutcome::Recreated);
    EXPECT_EQ(removeOrphanAttachmentFolders(hub), 0u);
    EXPECT_TRUE(fs::exists(support + "/OLD-MESSAGE"));
}

TEST_F(StartupRecoveryTest, ReceivedMailThatWaitsIsImportedAtStartUp) {
    put("plain_crlf.eml", "P1.eml");
    put("no_xid.eml", "N.eml");
    startUp();
    EXPECT_TRUE(inboundMailFiles().empty());
    EXPECT_EQ(box(MailboxIndex::kInbox).messageCount(), 2);
}

}  // namespace
}  // namespace zintar
