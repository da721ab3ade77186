// A change to every message of a mailbox is made in groups on the main queue, each saved on
// its own, with its progress: statuses, mailboxes, counts and unread counts come out as the
// message-by-message rules give them, messages in an unacknowledged batch stay, a deletion
// empties the mailbox at once and then takes every record of its messages with it in the
// background (and nothing else), also after a restart, folders go only once their removal is
// committed and only those the records named, and searches find nothing of a deleted message
// and everything of a kept one.
#include "store/bulk_change.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>

#include "platform/dispatch.h"
#include "store/search_index.h"
#include "store/store.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

using Kind = BulkChange::Kind;

class BulkChangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"Inbox", "Trash", "Other"}) {
            Mailbox box = store().insertMailbox();
            box.setName(name);
            boxes[name] = box;
        }
        ASSERT_TRUE(hub.mocSave());
    }
    Store& store() { return *hub.managedObjectContext(); }
    sqlite::Database& db() { return store().db(); }

    Message_zintar add(const char* box, int status, const std::string& word) {
        Store& s = store();
        Message_zintar m = s.insertMessage();
        m.setSubjectLine("about " + word);
        m.setMessageBody("the " + word + " body");
        m.setMessageBodyHTML("<p>the " + word + " page</p>");
        m.setStatus(status);
        fromAddress from = s.insertFromAddress();
        from.setName("From " + word);
        from.setEmailAddress(word + "@example.org");
        m.setFromAddressee(from);
        addressee to = s.insertAddressee();
        to.setEmailAddress("to-" + word + "@example.org");
        m.addAddressesObject(to);
        ccAddressee cc = s.insertCcAddressee();
        cc.setEmailAddress("cc-" + word + "@example.org");
        m.addCcAddressesObject(cc);
        if (box) m.setMailbox(boxes[box]);
        return m;
    }
    // A folder of files under Application Support, named by its record.
    attachmentFolder folder(const std::string& name, bool parts = false) {
        const std::string dir = hub.createUUIDDirectory(name);
        const std::string files = parts ? dir + "/parts" : dir;
        fs::create_directories(files);
        test::writeFileOrDie(files + "/report.pdf", "%PDF");
        attachmentFolder f = store().insertAttachmentFolder();
        f.setFilePath(files);
        attachment a = store().insertAttachment();
        a.setName("report.pdf");
        f.addAttachmentsObject(a);
        return f;
    }

    struct Run {
        std::vector<BulkChange::Progress> seen;
        std::vector<std::int64_t> committed;  // what another connection saw at each report
        std::optional<BulkChange::Outcome> outcome;
    };
    // Runs a change to the end; `committed` counts, on a connection of its own, what the
    // change has committed so far.
    Run change(Kind kind, const char* box, const std::string& committedSql = {},
               std::optional<RowId> newest = std::nullopt) {
        Run run;
        const RowId upTo =
            newest.value_or(db().queryInt("SELECT max(id) FROM message").value_or(0));
        BulkChange::start(
            hub, kind, boxes[box], upTo, boxes["Trash"],
            [&](const BulkChange::Progress& p) {
                run.seen.push_back(p);
                if (!committedSql.empty()) run.committed.push_back(committedCount(committedSql));
            },
            [&](const BulkChange::Outcome& o) { run.outcome = o; });
        EXPECT_TRUE(runMainLoopUntil([&] { return run.outcome.has_value(); }, 300));
        return run;
    }
    std::int64_t committedCount(const std::string& sql) {
        sqlite3* other = nullptr;
        sqlite3_open(store().path().c_str(), &other);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(other, sql.c_str(), -1, &st, nullptr);
        const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(other);
        return n;
    }
    std::int64_t count(const std::string& sql) { return db().queryInt(sql.c_str()).value_or(-1); }
    // The mailbox's kept counts against a count of its messages.
    void expectTallies() {
        for (auto& [name, box] : boxes) {
            const std::string id = std::to_string(box.rowId());
            EXPECT_EQ(box.messageCount(),
                      count("SELECT count(*) FROM message WHERE mailbox_id = " + id))
                << name;
            EXPECT_EQ(box.unreadCount(),
                      count("SELECT count(*) FROM message WHERE mailbox_id = " + id +
                            " AND (status <= 1 OR status = 5 OR status >= 7)"))
                << name;
        }
    }
    void catchUpIndex() {
        while (store().indexForSearch(1000) > 0) {
        }
    }
    // The background steps have removed every deleted message's records.
    bool removed() {
        return runMainLoopUntil([&] { return BulkChange::deletedAwaitingRemoval(store()) == 0; },
                                60);
    }

    test::TempDataDir data;
    AppDelegate_Shared hub;
    std::map<std::string, Mailbox> boxes;
};

// More messages than the first group: each group is committed when it is reported, the
// progress climbs to the whole, and only what the rule marks read changes.
TEST_F(BulkChangeTest, MarkingReadGoesInCommittedGroupsAndKeepsQueuedStatuses) {
    const int n = static_cast<int>(2 * BulkChange::kFirstGroup + 500);
    std::map<RowId, int> before;
    for (int i = 0; i < n; ++i) {
        const int status = i % 2 ? MessageStatus::kUnread : MessageStatus::kNotQueued;
        before[add("Inbox", status, "w" + std::to_string(i)).rowId()] = status;
    }
    for (int status : {MessageStatus::kRead, MessageStatus::kOutbox, MessageStatus::kSent,
                       MessageStatus::kTooLarge, MessageStatus::kInBatch})
        before[add("Inbox", status, "q").rowId()] = status;
    const RowId elsewhere = add("Other", MessageStatus::kUnread, "o").rowId();
    ASSERT_TRUE(hub.mocSave());
    const RowId newest = db().queryInt("SELECT max(id) FROM message").value_or(0);
    // One that came after the list was opened.
    const RowId later = add("Inbox", MessageStatus::kUnread, "late").rowId();
    ASSERT_TRUE(hub.mocSave());

    Run run =
        change(Kind::MarkRead, "Inbox", "SELECT count(*) FROM message WHERE status = 2", newest);
    ASSERT_TRUE(run.outcome->saved);
    EXPECT_EQ(run.outcome->kept, 0u);
    ASSERT_GE(run.seen.size(), 2u);
    for (std::size_t i = 0; i < run.seen.size(); ++i) {
        EXPECT_EQ(run.seen[i].total, static_cast<std::size_t>(n));
        if (i) {
            EXPECT_GT(run.seen[i].done, run.seen[i - 1].done);
        }
        EXPECT_EQ(run.committed[i], static_cast<std::int64_t>(run.seen[i].done) + 1)
            << "each group is committed when it is reported (and the one read before)";
    }
    EXPECT_EQ(run.seen.back().done, static_cast<std::size_t>(n));
    for (auto [id, status] : before) {
        const int want = status <= MessageStatus::kUnread ? MessageStatus::kRead : status;
        EXPECT_EQ(Message_zintar(&store(), id).status(), want) << id;
    }
    EXPECT_EQ(Message_zintar(&store(), elsewhere).status(), MessageStatus::kUnread);
    EXPECT_EQ(Message_zintar(&store(), later).status(), MessageStatus::kUnread);
    expectTallies();
    EXPECT_EQ(boxes["Inbox"].unreadCount(), 4)
        << "Outbox, too large, in a batch, and the later one";
    EXPECT_FALSE(store().hasChanges());
}

TEST_F(BulkChangeTest, MovingToTheTrashKeepsMessagesInAnUnacknowledgedBatch) {
    const int n = static_cast<int>(BulkChange::kFirstGroup + 300);
    std::vector<Message_zintar> moved, kept;
    for (int i = 0; i < n; ++i) {
        const bool inBatch = i % 100 == 7;
        Message_zintar m = add("Inbox", inBatch ? MessageStatus::kInBatch : i % 3, "m");
        (inBatch ? kept : moved).push_back(m);
    }
    add("Trash", MessageStatus::kUnread, "already");
    ASSERT_TRUE(hub.mocSave());
    Run run = change(Kind::MoveToTrash, "Inbox",
                     "SELECT count(*) FROM message WHERE status = 2 AND mailbox_id = " +
                         std::to_string(boxes["Trash"].rowId()));
    ASSERT_TRUE(run.outcome->saved);
    EXPECT_EQ(run.outcome->kept, kept.size());
    ASSERT_GE(run.seen.size(), 2u);
    EXPECT_EQ(run.seen.back().done, static_cast<std::size_t>(n));
    EXPECT_LT(run.committed.front(), static_cast<std::int64_t>(moved.size()));
    EXPECT_EQ(run.committed.back(), static_cast<std::int64_t>(moved.size()));
    for (const auto& m : moved) {
        ASSERT_EQ(m.mailbox(), boxes["Trash"]);
        ASSERT_EQ(m.status(), MessageStatus::kRead);
    }
    for (const auto& m : kept) {
        EXPECT_EQ(m.mailbox(), boxes["Inbox"]);
        EXPECT_EQ(m.status(), MessageStatus::kInBatch);
    }
    expectTallies();
    EXPECT_EQ(boxes["Trash"].messageCount(), static_cast<std::int64_t>(moved.size()) + 1);
    EXPECT_EQ(boxes["Trash"].unreadCount(), 1);
    EXPECT_FALSE(store().hasChanges());
}

// Emptying the Trash: every record of a deleted message goes (attached messages to any depth,
// senders, recipients, headers, bodies), folders no other message uses go from the disk once
// the deletion is committed, and nothing else does.
TEST_F(BulkChangeTest, DeletingForGoodTakesEveryRecordOfItsMessagesAndOnlyThose) {
    // Many, so that there are several groups; every fifth with a folder of its own.
    std::vector<Message_zintar> doomed;
    for (int i = 0; i < static_cast<int>(BulkChange::kFirstGroup) + 200; ++i) {
        Message_zintar m = add("Trash", MessageStatus::kRead, "gone" + std::to_string(i));
        if (i % 5 == 0) m.setTheAttachmentFolder(folder("G" + std::to_string(i), i % 10 == 0));
        header h = store().insertHeader();
        h.setHeaderField("X-Test");
        m.addHeadersObject(h);
        doomed.push_back(m);
    }
    // A forward in another mailbox shares the first one's folder; the second holds a message
    // attached to it, which holds one in turn.
    Message_zintar sharer = add("Other", MessageStatus::kRead, "sharer");
    sharer.setTheAttachmentFolder(doomed[5].theAttachmentFolder());
    Message_zintar attached = add(nullptr, MessageStatus::kRead, "attached");
    attached.setTheAttachmentFolder(folder("A1"));
    doomed[1].addRfcmessagesObject(attached);
    Message_zintar inner = add(nullptr, MessageStatus::kRead, "inner");
    attached.addRfcmessagesObject(inner);
    // In a batch awaiting its acknowledgement: stays, with its folder.
    Message_zintar waiting = add("Trash", MessageStatus::kInBatch, "waiting");
    waiting.setTheAttachmentFolder(folder("W1"));
    Message_zintar elsewhere = add("Inbox", MessageStatus::kUnread, "elsewhere");
    // A folder no record names (another program's, or a set-aside store's).
    const std::string foreign = hub.createUUIDDirectory("NotOurs");
    fs::create_directories(foreign);
    test::writeFileOrDie(foreign + "/keep.txt", "mine");
    ASSERT_TRUE(hub.mocSave());
    catchUpIndex();
    const std::string shared = doomed[5].theAttachmentFolder().filePath();

    Run run = change(Kind::DeleteForGood, "Trash",
                     "SELECT count(*) FROM message WHERE mailbox_id IS NOT NULL");
    ASSERT_TRUE(run.outcome->saved);
    EXPECT_EQ(run.outcome->kept, 1u);
    ASSERT_GE(run.seen.size(), 2u);
    const std::int64_t others = 3;  // sharer, waiting, elsewhere
    // The Trash is empty at once (but for the waiting message), and searches leave the
    // deleted messages out while their records are still there.
    EXPECT_EQ(run.committed.back(), others);
    EXPECT_EQ(boxes["Trash"].messageCount(), 1);
    expectTallies();
    EXPECT_TRUE(searchMessages(store(), "gone", {}).empty());
    EXPECT_TRUE(searchMessages(store(), "inner", {}).empty());
    EXPECT_EQ(searchMessages(store(), "waiting", {}), std::vector<RowId>{waiting.rowId()});

    ASSERT_TRUE(removed());
    for (const auto& m : doomed) ASSERT_FALSE(store().exists(m));
    EXPECT_FALSE(store().exists(attached));
    EXPECT_FALSE(store().exists(inner));
    for (const auto& m : {sharer, waiting, elsewhere}) EXPECT_TRUE(store().exists(m));
    for (const char* table :
         {"from_address", "addressee", "cc_addressee", "header", "message_body"}) {
        EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table +
                        " WHERE message_id NOT IN (SELECT id FROM message)"),
                  0)
            << table;
    }
    EXPECT_EQ(count("SELECT count(*) FROM message_body"), others);
    EXPECT_EQ(count("SELECT count(*) FROM pragma_foreign_key_check"), 0);
    EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
    // Folders: those of the sharer and of the waiting message stay, on disk and as records.
    EXPECT_EQ(count("SELECT count(*) FROM attachment_folder"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM attachment WHERE folder_id NOT IN "
                    "(SELECT id FROM attachment_folder)"),
              0);
    expectTallies();
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            for (int i = 0; i < static_cast<int>(doomed.size()); i += 5)
                if (i != 5 && fs::exists(hub.createUUIDDirectory("G" + std::to_string(i))))
                    return false;
            return !fs::exists(hub.createUUIDDirectory("A1"));
        },
        30));
    EXPECT_TRUE(fs::exists(shared + "/report.pdf"));
    EXPECT_TRUE(fs::exists(waiting.theAttachmentFolder().filePath() + "/report.pdf"));
    EXPECT_TRUE(fs::exists(foreign + "/keep.txt"));

    // The index finds nothing of the deleted messages and everything of the kept ones, before
    // and after it has caught up.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "caught up" : "behind");
        EXPECT_TRUE(searchMessages(store(), "gone", {}).empty());
        EXPECT_TRUE(searchMessages(store(), "attached", {}).empty());
        EXPECT_TRUE(searchMessages(store(), "inner", {}).empty());
        EXPECT_EQ(searchMessages(store(), "waiting", {}), std::vector<RowId>{waiting.rowId()});
        EXPECT_EQ(searchMessages(store(), "sharer", {}), std::vector<RowId>{sharer.rowId()});
        EXPECT_EQ(searchMessages(store(), "cc-elsewhere", {}),
                  std::vector<RowId>{elsewhere.rowId()});
        catchUpIndex();
    }
    EXPECT_EQ(count("SELECT count(*) FROM search_doc"), others);
}

// Rows of a table the deletion does not know (added by a later schema) that name a message
// still go with it: the deletion then leaves that to the foreign keys.
TEST_F(BulkChangeTest, RowsOfATableTheDeletionDoesNotKnowGoWithTheirMessage) {
    ASSERT_TRUE(
        db().exec("CREATE TABLE later_notes (id INTEGER PRIMARY KEY, message_id INTEGER "
                  "REFERENCES message(id) ON DELETE CASCADE)"));
    for (int i = 0; i < 3; ++i) {
        const RowId id = add("Trash", MessageStatus::kRead, "n").rowId();
        ASSERT_TRUE(db().exec(
            ("INSERT INTO later_notes (message_id) VALUES (" + std::to_string(id) + ")").c_str()));
    }
    ASSERT_TRUE(hub.mocSave());
    Run run = change(Kind::DeleteForGood, "Trash");
    EXPECT_TRUE(run.outcome->saved);
    ASSERT_TRUE(removed());
    EXPECT_EQ(count("SELECT count(*) FROM message"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM later_notes"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

// A removal step whose statements fail is undone whole, and one whose save fails keeps the
// folders of the records it could not delete; a group of the deletion whose save fails leaves
// its messages where they were.
TEST_F(BulkChangeTest, AFailedStepLeavesRecordsAndFoldersAsTheyWere) {
    std::vector<Message_zintar> ms;
    for (int i = 0; i < 3; ++i) {
        ms.push_back(add("Trash", MessageStatus::kRead, "f"));
        ms.back().setTheAttachmentFolder(folder("F" + std::to_string(i)));
    }
    ASSERT_TRUE(hub.mocSave());
    const auto folderLeft = [&] {
        for (const char* f : {"F0", "F1", "F2"})
            if (!fs::exists(hub.createUUIDDirectory(f) + "/report.pdf")) return false;
        return true;
    };
    // The deletion's save fails: the messages stay in the Trash.
    sqlite3_commit_hook(
        db().handle(), [](void*) { return 1; }, nullptr);
    Run run = change(Kind::DeleteForGood, "Trash");
    EXPECT_FALSE(run.outcome->saved);
    EXPECT_EQ(boxes["Trash"].messageCount(), 3);
    EXPECT_EQ(BulkChange::deletedAwaitingRemoval(store()), 0);
    // A statement of the removal fails half-way (after the senders went): nothing of the step
    // stays done.
    ASSERT_TRUE(
        db().exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON main.message_body "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    sqlite3_commit_hook(db().handle(), nullptr, nullptr);
    run = change(Kind::DeleteForGood, "Trash");
    EXPECT_TRUE(run.outcome->saved);
    EXPECT_EQ(boxes["Trash"].messageCount(), 0);
    std::size_t perStep = BulkChange::kFirstRemoval;
    EXPECT_EQ(BulkChange::removeDeleted(store(), perStep, 0.015), -1);
    ASSERT_TRUE(db().exec("DROP TRIGGER temp.refuse"));
    ASSERT_TRUE(hub.mocSave());
    EXPECT_EQ(count("SELECT count(*) FROM from_address"), 3);
    for (const auto& m : ms) EXPECT_TRUE(store().exists(m));

    // The removal's save fails: the records come back, and so the folders stay.
    sqlite3_commit_hook(
        db().handle(), [](void*) { return 1; }, nullptr);
    EXPECT_EQ(BulkChange::removeDeleted(store(), perStep, 0.015), -1);
    runMainLoopFor(0.2);
    sqlite3_commit_hook(db().handle(), nullptr, nullptr);
    EXPECT_TRUE(folderLeft());
    for (const auto& m : ms) EXPECT_TRUE(store().exists(m));
    EXPECT_EQ(BulkChange::deletedAwaitingRemoval(store()), 3);
    expectTallies();

    // The background steps try again.
    ASSERT_TRUE(removed());
    EXPECT_EQ(count("SELECT count(*) FROM message"), 0);
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            for (const char* f : {"F0", "F1", "F2"})
                if (fs::exists(hub.createUUIDDirectory(f))) return false;
            return true;
        },
        20));
}

// Deleted messages whose records were not all removed when the program ended lose them after
// the next start; one put back into a mailbox meanwhile, and what is attached to it, stay.
TEST_F(BulkChangeTest, RemovalGoesOnAfterARestartAndSparesWhatWasPutBack) {
    std::vector<Message_zintar> ms;
    for (int i = 0; i < 4; ++i) ms.push_back(add("Trash", MessageStatus::kRead, "r"));
    ms.push_back(add("Trash", MessageStatus::kRead, "forecast"));
    Message_zintar attached = add(nullptr, MessageStatus::kRead, "attached");
    ms[4].addRfcmessagesObject(attached);
    ASSERT_TRUE(hub.mocSave());
    // As a deletion leaves them before its first removal step, the index having taken them out.
    ASSERT_TRUE(
        db().exec("INSERT INTO deleted_message SELECT id FROM message;"
                  "UPDATE message SET mailbox_id = NULL;"
                  "INSERT OR IGNORE INTO search_pending SELECT id FROM message;"));
    ASSERT_TRUE(hub.mocSave());
    while (store().indexForSearch(1000) > 0) {
    }
    ms[4].setMailbox(boxes["Other"]);
    ASSERT_TRUE(hub.mocSave());

    AppDelegate_Shared restarted;
    Store& again = *restarted.managedObjectContext();
    ASSERT_TRUE(
        runMainLoopUntil([&] { return BulkChange::deletedAwaitingRemoval(again) == 0; }, 60));
    EXPECT_EQ(again.db().queryInt("SELECT count(*) FROM message"), 2);
    EXPECT_TRUE(again.exists(again.object<Message_zintar>(ms[4].rowId())));
    EXPECT_TRUE(again.exists(again.object<Message_zintar>(attached.rowId())));
    // What was spared is found again.
    EXPECT_EQ(searchMessages(again, "forecast", {}), std::vector<RowId>{ms[4].rowId()});
    EXPECT_EQ(searchMessages(again, "attached", {}), std::vector<RowId>{attached.rowId()});
}

}  // namespace
}  // namespace zintar
