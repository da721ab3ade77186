// A change to many messages at once is made and saved in groups on the main queue, with its
// progress; folders of messages deleted for good go only once their deletion is committed.
#include "store/bulk_change.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "platform/dispatch.h"
#include "store/store.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

class BulkChangeTest : public ::testing::Test {
  protected:
    Store& store() { return *hub.managedObjectContext(); }
    std::vector<RowId> addMessages(int n, bool withFolders = false) {
        Store& s = store();
        Mailbox box = s.insertMailbox();
        std::vector<RowId> ids;
        for (int i = 0; i < n; ++i) {
            Message_zintar m = s.insertMessage();
            m.setStatus(MessageStatus::kUnread);
            m.setMailbox(box);
            if (withFolders) {
                const std::string dir = hub.createUUIDDirectory("F" + std::to_string(i));
                fs::create_directories(dir);
                test::writeFileOrDie(dir + "/report.pdf", "%PDF");
                attachmentFolder folder = s.insertAttachmentFolder();
                folder.setFilePath(dir);
                m.setTheAttachmentFolder(folder);
            }
            ids.push_back(m.rowId());
        }
        EXPECT_TRUE(hub.mocSave());
        return ids;
    }
    int committedWithStatus(int status) {
        sqlite3* other = nullptr;
        sqlite3_open(store().path().c_str(), &other);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(other, "SELECT count(*) FROM message WHERE status = ?1", -1, &st,
                           nullptr);
        sqlite3_bind_int(st, 1, status);
        const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(other);
        return n;
    }
    test::TempDataDir data;
    AppDelegate_Shared hub;
};

TEST_F(BulkChangeTest, ManyMessagesAreChangedAndSavedInGroups) {
    const int n = static_cast<int>(2 * BulkChange::kMostPerGroup + 500);
    std::vector<RowId> ids = addMessages(n);
    // The last one goes before the change reaches it.
    store().deleteObject(Message_zintar(&store(), ids.back()));
    ASSERT_TRUE(hub.mocSave());
    std::vector<BulkChange::Progress> seen;
    std::vector<int> committed;
    std::optional<bool> finished;
    BulkChange::start(
        hub, ids, [](Store&, const Message_zintar& m) { m.setStatus(MessageStatus::kRead); },
        [&](const BulkChange::Progress& p) {
            seen.push_back(p);
            committed.push_back(committedWithStatus(MessageStatus::kRead));
        },
        [&](bool saved) { finished = saved; });
    EXPECT_FALSE(finished) << "the first group only, at once";
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(runMainLoopUntil([&] { return finished.has_value(); }, 120));
    EXPECT_TRUE(*finished);
    ASSERT_GE(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].total, ids.size());
        if (i) {
            EXPECT_GT(seen[i].done, seen[i - 1].done);
        }
        // Each group is committed when it is reported.
        EXPECT_EQ(committed[i], std::min(static_cast<int>(seen[i].done), n - 1));
    }
    EXPECT_EQ(seen.back().done, ids.size());
    EXPECT_EQ(committedWithStatus(MessageStatus::kRead), n - 1);
    EXPECT_FALSE(store().hasChanges());
}

TEST_F(BulkChangeTest, FoldersGoOnlyOnceTheirDeletionIsCommitted) {
    std::vector<RowId> ids = addMessages(3, true);
    auto deleteForGood = [](Store& s, const Message_zintar& m) {
        m.deleteAttachmentFiles(s);
        s.deleteObject(m);
    };
    // The save fails: the records come back, and so the folders stay.
    sqlite3_commit_hook(
        store().db().handle(), [](void*) { return 1; }, nullptr);
    std::optional<bool> finished;
    BulkChange::start(hub, {ids[0]}, deleteForGood, {}, [&](bool saved) { finished = saved; });
    sqlite3_commit_hook(store().db().handle(), nullptr, nullptr);
    ASSERT_EQ(finished, std::optional<bool>(false));
    runMainLoopFor(0.2);
    EXPECT_TRUE(fs::exists(hub.createUUIDDirectory("F0") + "/report.pdf"));
    EXPECT_TRUE(store().exists(Message_zintar(&store(), ids[0])));

    finished.reset();
    BulkChange::start(hub, ids, deleteForGood, {}, [&](bool saved) { finished = saved; });
    ASSERT_EQ(finished, std::optional<bool>(true));
    EXPECT_TRUE(store().fetchAllMessages().empty());
    EXPECT_TRUE(store().fetchAllAttachmentFolders().empty());
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            for (const char* f : {"F0", "F1", "F2"})
                if (fs::exists(hub.createUUIDDirectory(f))) return false;
            return true;
        },
        20));
}

}  // namespace
}  // namespace zintar
