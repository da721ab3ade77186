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
        support() + "/" + paths::kStagingFolderName + "/.Net.plist.tmp-" + d + "-0",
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
    fs::create_directories(support() + "/" + paths::kStagingFolderName);
    for (const auto& p : stale) test::writeFileOrDie(p, "poll x password \"secret\"");
    for (const auto& p : kept) test::writeFileOrDie(p, "kept");
    startUp();
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// Only a folder that a record names as made for a message never saved goes: the address
// book, a set-aside store's attachment folders, other programs' folders and the folders of
// messages stay, whatever refers to them.
TEST_F(StartupRecoveryTest, OnlyRecordedFoldersGo) {
    // A kill after the folder of M1 was recorded and unpacked, before its message was saved.
    put("mixed_pdf.eml", "M1.eml");
    fs::create_directories(support() + "/M1");
    test::writeFileOrDie(support() + "/M1/report.pdf", "half written");
    store().recordUnfinishedFolder("M1");
    // An attached message's folder of the same kind, and a record whose folder was never made.
    const std::string attached = "0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0";
    fs::create_directories(support() + "/" + attached + "/parts");
    store().recordUnfinishedFolder(attached);
    store().recordUnfinishedFolder("NEVER-MADE");
    // What no record names.
    const std::vector<std::string> kept = {
        "/Contacts/ann.vcf",                              // the address book
        "/5A6B7C8D-0000-4000-8000-0123456789AB/old.pdf",  // a set-aside store's message
        "/photos-of-another-program/p.jpg",
        "/KEPT/f.bin",
        "/REL/parts/i.png",
    };
    for (const auto& p : kept) {
        fs::create_directories(fs::path(support() + p).parent_path());
        test::writeFileOrDie(support() + p, "kept");
    }
    // A record can never name these; and what a message's record uses is never removed.
    store().recordUnfinishedFolder("Contacts");
    for (const char* used : {"KEPT", "REL"}) {
        attachmentFolder f = store().insertAttachmentFolder();
        f.setFilePath(support() + "/" + used + (std::string(used) == "REL" ? "/parts" : ""));
        store().insertMessage().setTheAttachmentFolder(f);
        store().recordUnfinishedFolder(used);
    }
    ASSERT_TRUE(hub.mocSave());
    startUp();
    Message_zintar m = byXID("M1");
    ASSERT_TRUE(m.theAttachmentFolder());
    EXPECT_EQ(m.theAttachmentFolder().filePath(), support() + "/M1");
    EXPECT_EQ(test::readFileOrDie(support() + "/M1/report.pdf").rfind("%PDF-1.4", 0), 0u);
    EXPECT_FALSE(fs::exists(support() + "/M1-2"));
    EXPECT_FALSE(fs::exists(support() + "/" + attached));
    for (const auto& p : kept) EXPECT_EQ(test::readFileOrDie(support() + p), "kept") << p;
    EXPECT_TRUE(fs::exists(support() + "/outbound"));
    EXPECT_TRUE(fs::exists(support() + "/inbound"));
    EXPECT_TRUE(store().unfinishedFolders().empty());
}

// A store that could not be opened is set aside and a new one made: its messages' folders
// are known to no record, and nothing at all is removed while it lies in the data folder.
TEST(StartupRecoveryStore, NothingGoesWhileASetAsideStoreIsThere) {
    test::TempDataDir data;
    const std::string support = data.supportDir();
    test::writeFileOrDie(support + "/zintar.sqlite", "not a database, so set aside");
    fs::create_directories(support + "/OLD-MESSAGE");
    {
        AppDelegate_Shared hub;
        ASSERT_TRUE(hub.managedObjectContext());
        ASSERT_EQ(hub.storeOpenOutcome(), Store::OpenOutcome::Recreated);
        EXPECT_EQ(removeUnfinishedFolders(hub), 0u);
        // A folder of the new store's making that a kill left unfinished.
        fs::create_directories(support + "/NEW-UNFINISHED");
        hub.managedObjectContext()->recordUnfinishedFolder("NEW-UNFINISHED");
        ASSERT_TRUE(hub.mocSave());
    }
    {
        // The second start opens the new store as it is.
        AppDelegate_Shared hub;
        ASSERT_TRUE(hub.managedObjectContext());
        ASSERT_EQ(hub.storeOpenOutcome(), Store::OpenOutcome::Opened);
        EXPECT_EQ(removeUnfinishedFolders(hub), 0u);
        EXPECT_TRUE(fs::exists(support + "/OLD-MESSAGE"));
        EXPECT_TRUE(fs::exists(support + "/NEW-UNFINISHED"));
    }
    // Once the user has taken the old store away, what the records name goes, and only that.
    for (const auto& e : fs::directory_iterator(support)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("zintar.sqlite.unreadable-", 0) == 0) fs::remove(e.path());
    }
    AppDelegate_Shared hub;
    EXPECT_EQ(removeUnfinishedFolders(hub), 1u);
    EXPECT_TRUE(fs::exists(support + "/OLD-MESSAGE"));
    EXPECT_FALSE(fs::exists(support + "/NEW-UNFINISHED"));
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
