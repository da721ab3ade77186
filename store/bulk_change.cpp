#include "store/bulk_change.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "store/store.h"

namespace zintar {

namespace {

using Kind = BulkChange::Kind;

struct Run {
    AppDelegate_Shared* hub = nullptr;
    std::weak_ptr<const void> alive;
    Kind kind = Kind::MarkRead;
    RowId mailbox = 0;
    RowId trash = 0;
    std::vector<RowId> ids;  // ascending
    std::function<void(const BulkChange::Progress&)> progress;
    std::function<void(const BulkChange::Outcome&)> finished;
    // Moves run with the foreign keys off (the mailbox they name exists, or is none).
    bool withoutForeignKeys = false;
    std::size_t next = 0;
    std::size_t perGroup = BulkChange::kFirstGroup;
    BulkChange::Outcome outcome;
};

// The messages a change of that kind reaches, by id.
std::vector<RowId> messagesToChange(sqlite::Database& db, Kind kind, RowId mailbox, RowId newest) {
    auto st = db.cached(kind == Kind::MarkRead
                            ? "SELECT id FROM message WHERE mailbox_id = ?1 AND id <= ?2 "
                              "AND status IN (0, 1) AND status NOT IN (2, 6)"
                            : "SELECT id FROM message WHERE mailbox_id = ?1 AND id <= ?2");
    st->bind(1, mailbox).bind(2, newest);
    std::vector<RowId> ids;
    while (st->step()) ids.push_back(st->int64(0));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Work tables of a deletion: the messages that go (with their attached messages) and the
// attachment folders they used.
constexpr const char* kWorkTables =
    "CREATE TEMP TABLE IF NOT EXISTS bulk_doomed (id INTEGER PRIMARY KEY);"
    "CREATE TEMP TABLE IF NOT EXISTS bulk_folder (id INTEGER PRIMARY KEY);";

// What a group's messages add to or take from a mailbox's counts.
struct TallyChange {
    std::int64_t messages = 0;
    std::int64_t unread = 0;
};

// A group's statements go through the id range (the table's own order), never through the
// mailbox's index, which would scan every message of the mailbox for each group ("+" keeps the
// planner off it). `which` picks the group's messages among those of the mailbox.
TallyChange tallyOf(sqlite::Database& db, const Run& run, RowId lo, RowId hi, const char* which) {
    // Our own conditions only: no outside text reaches this SQL.
    const std::string sql =
        std::string(
            "SELECT count(*), total(status <= 1 OR status = 5 OR status >= 7) "
            "FROM message WHERE id BETWEEN ?2 AND ?3 AND +mailbox_id = ?1 AND ") +
        which;
    auto st = db.cached(sql.c_str());
    st->bind(1, run.mailbox).bind(2, lo).bind(3, hi);
    if (!st->step()) return {};
    return {st->int64(0), static_cast<std::int64_t>(st->real(1))};
}

bool addToTally(sqlite::Database& db, RowId mailbox, const TallyChange& by) {
    auto st = db.cached(
        "INSERT INTO mailbox_tally (mailbox_id, messages, unread) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (mailbox_id) DO UPDATE SET messages = messages + excluded.messages, "
        "unread = unread + excluded.unread");
    return st->bind(1, mailbox).bind(2, by.messages).bind(3, by.unread).run();
}

// Runs `update` (one statement over the group) without the counts' trigger, then applies
// what it changed to the counts of `from` and `to` (none: in no mailbox).
bool withTally(Store& store, RowId from, const TallyChange& left, RowId to, const TallyChange& came,
               sqlite::Statement& update) {
    return store.changeWithoutCounting([&] { return update.run(); }) &&
           addToTally(store.db(), from, {-left.messages, -left.unread}) &&
           (to == 0 || addToTally(store.db(), to, came));
}

bool markRead(Store& store, const Run& run, RowId lo, RowId hi) {
    sqlite::Database& db = store.db();
    // Statuses 0 and 1 all count as unread.
    const TallyChange read = tallyOf(db, run, lo, hi, "status IN (0, 1)");
    auto st = db.cached(
        "UPDATE message SET status = 2 WHERE id BETWEEN ?2 AND ?3 AND +mailbox_id = ?1 "
        "AND status IN (0, 1)");
    st->bind(1, run.mailbox).bind(2, lo).bind(3, hi);
    return withTally(store, run.mailbox, {0, read.unread}, 0, {}, *st);
}

std::size_t keptIn(sqlite::Database& db, const Run& run, RowId lo, RowId hi) {
    auto st = db.cached(
        "SELECT count(*) FROM message WHERE mailbox_id = ?1 AND id BETWEEN ?2 AND ?3 "
        "AND status = 8 AND status NOT IN (2, 6)");
    st->bind(1, run.mailbox).bind(2, lo).bind(3, hi);
    return st->step() ? static_cast<std::size_t>(st->int64(0)) : 0;
}

bool moveToTrash(Store& store, const Run& run, RowId lo, RowId hi) {
    sqlite::Database& db = store.db();
    const TallyChange moved = tallyOf(db, run, lo, hi, "status != 8");
    auto st = db.cached(
        "UPDATE message SET mailbox_id = ?4, status = 2 WHERE id BETWEEN ?2 AND ?3 "
        "AND +mailbox_id = ?1 AND status != 8");
    st->bind(1, run.mailbox).bind(2, lo).bind(3, hi).bind(4, run.trash);
    return withTally(store, run.mailbox, moved, run.trash, {moved.messages, 0}, *st);
}

// Deleting for good, first part: the group's messages leave their mailbox at once and are
// noted, with the messages attached to them, as deleted; their records go later, in the
// background (removeDeleted).
bool setAsideForDeletion(Store& store, const Run& run, RowId lo, RowId hi) {
    sqlite::Database& db = store.db();
    // The group's messages, then, to any depth, the messages attached to them (UNION ends a
    // chain that loops back). Two statements: the second's set of the rows it has seen holds
    // only the attached messages, not the whole group.
    auto group = db.cached(
        "INSERT OR IGNORE INTO deleted_message (message_id) SELECT id FROM message "
        "WHERE id BETWEEN ?2 AND ?3 AND +mailbox_id = ?1 AND status != 8");
    if (!group->bind(1, run.mailbox).bind(2, lo).bind(3, hi).run()) return false;
    auto attached = db.cached(
        "WITH RECURSIVE attached(id) AS ("
        "  SELECT id FROM message WHERE parent_id IN (SELECT id FROM message "
        "    WHERE id BETWEEN ?2 AND ?3 AND +mailbox_id = ?1 AND status != 8)"
        "  UNION SELECT m.id FROM message m JOIN attached a ON m.parent_id = a.id) "
        "INSERT OR IGNORE INTO deleted_message (message_id) SELECT id FROM attached");
    if (!attached->bind(1, run.mailbox).bind(2, lo).bind(3, hi).run()) return false;
    const TallyChange left = tallyOf(db, run, lo, hi, "status != 8");
    auto st = db.cached(
        "UPDATE message SET mailbox_id = NULL WHERE id BETWEEN ?2 AND ?3 "
        "AND +mailbox_id = ?1 AND status != 8");
    st->bind(1, run.mailbox).bind(2, lo).bind(3, hi);
    return withTally(store, run.mailbox, left, 0, {}, *st);
}

// Removes the records of the messages in temp.bulk_doomed for good; `folders` gets what goes
// on disk once the removal is committed: the folders of attachment records that no message
// uses any more.
bool removeDoomed(sqlite::Database& db, std::vector<std::string>& folders) {
    // The records that name a doomed message go with it, each table by its message index
    // (as the cascades would, a row at a time), then the messages.
    if (!db.exec("DELETE FROM temp.bulk_folder;"
                 "INSERT OR IGNORE INTO temp.bulk_folder (id) SELECT folder_id FROM message "
                 "WHERE id IN (SELECT id FROM temp.bulk_doomed) AND folder_id IS NOT NULL;"
                 "DELETE FROM from_address WHERE message_id IN (SELECT id FROM temp.bulk_doomed);"
                 "DELETE FROM addressee WHERE message_id IN (SELECT id FROM temp.bulk_doomed);"
                 "DELETE FROM cc_addressee WHERE message_id IN (SELECT id FROM temp.bulk_doomed);"
                 "DELETE FROM header WHERE message_id IN (SELECT id FROM temp.bulk_doomed);"
                 "DELETE FROM message_body WHERE message_id IN (SELECT id FROM temp.bulk_doomed);"
                 "DELETE FROM message WHERE id IN (SELECT id FROM temp.bulk_doomed);"
                 "DELETE FROM deleted_message WHERE message_id IN "
                 "(SELECT id FROM temp.bulk_doomed);"))
        return false;
    // A folder that another message still uses (a forward shares the forwarded message's)
    // stays with its files.
    auto unused = db.cached(
        "SELECT id, filePath FROM attachment_folder WHERE id IN (SELECT id FROM temp.bulk_folder) "
        "AND NOT EXISTS (SELECT 1 FROM message WHERE folder_id = attachment_folder.id)");
    std::vector<RowId> gone;
    while (unused->step()) {
        gone.push_back(unused->int64(0));
        if (unused->isNull(1)) continue;
        for (auto& f : messageFolderPathsOnDisk(unused->text(1))) folders.push_back(std::move(f));
    }
    if (unused->failed()) return false;
    for (RowId id : gone) {
        auto files = db.cached("DELETE FROM attachment WHERE folder_id = ?1");
        auto drop = db.cached("DELETE FROM attachment_folder WHERE id = ?1");
        if (!files->bind(1, id).run() || !drop->bind(1, id).run()) return false;
    }
    return true;
}

// Whether the rows that name a message or an attachment folder are all among those a deletion
// removes itself, so that it can run with the foreign keys' actions off.
bool onlyKnownReferences(sqlite::Database& db) {
    static const std::vector<std::string> known = {
        "addressee.message_id>message",    "attachment.folder_id>attachment_folder",
        "cc_addressee.message_id>message", "from_address.message_id>message",
        "header.message_id>message",       "message.folder_id>attachment_folder",
        "message.parent_id>message",       "message_body.message_id>message",
    };
    auto st = db.cached(
        "SELECT m.name || '.' || k.\"from\" || '>' || k.\"table\" FROM sqlite_master m, "
        "pragma_foreign_key_list(m.name) k WHERE m.type = 'table' "
        "AND k.\"table\" IN ('message', 'attachment_folder') ORDER BY 1");
    std::vector<std::string> found;
    while (st->step()) found.push_back(st->text(0));
    return !st->failed() && found == known;
}

// The next group as large as fits in `seconds` at the pace of the one just done (`done`
// messages since `started`), at most half as large again, and between `least` and `most`.
std::size_t nextGroupSize(std::size_t size, std::size_t done,
                          std::chrono::steady_clock::time_point started, double seconds,
                          std::size_t least, std::size_t most) {
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double perMessage =
        std::max(took, 1e-4) / static_cast<double>(std::max<std::size_t>(done, 1));
    return std::clamp<std::size_t>(
        std::min(size + size / 2, static_cast<std::size_t>(seconds / perMessage)), least, most);
}

// One group of messages, as one savepoint: all of it or nothing. False when it failed.
bool changeGroup(Store& store, Run& run, RowId lo, RowId hi) {
    sqlite::Database& db = store.db();
    if (!db.exec("SAVEPOINT bulk_group")) return false;
    std::size_t kept = 0;
    bool ok = false;
    switch (run.kind) {
        case Kind::MarkRead:
            ok = markRead(store, run, lo, hi);
            break;
        case Kind::MoveToTrash:
            kept = keptIn(db, run, lo, hi);
            ok = moveToTrash(store, run, lo, hi);
            break;
        case Kind::DeleteForGood:
            kept = keptIn(db, run, lo, hi);
            ok = setAsideForDeletion(store, run, lo, hi);
            break;
    }
    if (!ok) {
        log::f("a change of many messages failed: {}", db.lastError());
        db.exec("ROLLBACK TO bulk_group");
        db.exec("RELEASE bulk_group");
        return false;
    }
    db.exec("RELEASE bulk_group");
    run.outcome.kept += kept;
    return true;
}

void finish(const std::shared_ptr<Run>& run, Store* store, bool saved) {
    // The search index takes what was set aside out at once, in its background steps, rather
    // than as the records go: told about all of it, it can tell whether building anew costs
    // less.
    if (store && run->kind == Kind::DeleteForGood && run->next > 0 &&
        !(store->db().exec("INSERT OR IGNORE INTO search_pending (message_id) "
                           "SELECT message_id FROM deleted_message") &&
          run->hub->mocSave()))
        log::f("the search index was not told of deleted messages: {}", store->db().lastError());
    if (store) store->setManyChangesUnderWay(false);
    run->outcome.saved = saved;
    // What a deletion set aside is removed in the background from now on.
    if (run->kind == Kind::DeleteForGood && !run->alive.expired())
        run->hub->scheduleRemovingDeleted(0);
    if (run->finished) run->finished(run->outcome);
}

void runGroup(const std::shared_ptr<Run>& run) {
    if (run->alive.expired()) return;
    Store* store = run->hub->managedObjectContext();
    if (!store) return finish(run, store, false);
    // Nothing to change: what the caller made ready (a Trash made again) is saved all the same.
    if (run->next >= run->ids.size()) return finish(run, store, run->hub->mocSave());
    const auto start = std::chrono::steady_clock::now();
    const std::size_t first = run->next;
    const std::size_t end = std::min(run->ids.size(), first + run->perGroup);
    const RowId lo = run->ids[first], hi = run->ids[end - 1];
    bool saved = false;
    if (run->withoutForeignKeys) {
        std::string error;
        saved = store->saveWithoutForeignKeys([&] { return changeGroup(*store, *run, lo, hi); },
                                              &error);
        if (!saved) log::f("moc failed to save, error {}", error);
        run->hub->refreshAccountSnapshot();
    } else {
        if (!changeGroup(*store, *run, lo, hi)) return finish(run, store, false);
        saved = run->hub->mocSave();
    }
    run->next = end;
    // Growing gently: the messages further on may cost more, and a loaded machine varies a
    // group's time.
    run->perGroup = nextGroupSize(run->perGroup, end - first, start, BulkChange::kSecondsPerGroup,
                                  BulkChange::kLeastPerGroup, BulkChange::kMostPerGroup);
    if (run->progress) run->progress({run->next, run->ids.size()});
    if (!saved || run->next >= run->ids.size()) return finish(run, store, saved);
    mainQueue().async([run] { runGroup(run); });
}

// The top messages set aside for deletion, up to `limit`, with the messages attached to them,
// into temp.bulk_doomed. A top message is one in no mailbox and not attached to another message
// set aside (whose removal takes it along); one moved back into a mailbox meanwhile is not
// taken. The notes are read in their own order (CROSS JOIN keeps the planner from reading every
// message instead).
bool pickDoomed(sqlite::Database& db, std::size_t limit) {
    if (!db.exec("DELETE FROM temp.bulk_doomed")) return false;
    auto st = db.cached(
        "WITH RECURSIVE doomed(id) AS ("
        "  SELECT id FROM (SELECT d.message_id AS id FROM deleted_message d "
        "    CROSS JOIN message m ON m.id = d.message_id WHERE m.mailbox_id IS NULL "
        "    AND (m.parent_id IS NULL OR m.parent_id NOT IN "
        "      (SELECT message_id FROM deleted_message)) "
        "    ORDER BY d.message_id LIMIT ?1)"
        "  UNION SELECT m.id FROM message m JOIN doomed x ON m.parent_id = x.id) "
        "INSERT OR IGNORE INTO temp.bulk_doomed (id) SELECT id FROM doomed");
    return st->bind(1, static_cast<std::int64_t>(limit)).run();
}

}  // namespace

void BulkChange::start(AppDelegate_Shared& hub, Kind kind, const Mailbox& mailbox, RowId newest,
                       const Mailbox& trash, std::function<void(const Progress&)> progress,
                       std::function<void(const Outcome&)> finished) {
    auto run = std::make_shared<Run>();
    run->hub = &hub;
    run->alive = hub.lifetime();
    run->kind = kind;
    run->mailbox = mailbox.rowId();
    run->trash = trash.rowId();
    run->progress = std::move(progress);
    run->finished = std::move(finished);
    Store* store = hub.managedObjectContext();
    if (!store || !mailbox || (kind == Kind::MoveToTrash && !trash)) {
        run->outcome.saved = false;
        if (run->finished) run->finished(run->outcome);
        return;
    }
    store->setManyChangesUnderWay(true);
    // Moving names a mailbox that exists (the Trash, held here) or none: checking it for each
    // message is all the foreign keys would do.
    run->withoutForeignKeys = kind != Kind::MarkRead;
    run->ids = messagesToChange(store->db(), kind, mailbox.rowId(), newest);
    runGroup(run);
}

std::int64_t BulkChange::deletedAwaitingRemoval(Store& store) {
    return store.db().queryInt("SELECT count(*) FROM deleted_message").value_or(0);
}

std::int64_t BulkChange::removeDeleted(Store& store, std::size_t& perStep, double seconds) {
    sqlite::Database& db = store.db();
    const auto start = std::chrono::steady_clock::now();
    if (!db.exec(kWorkTables)) return -1;
    std::vector<std::string> folders;
    std::size_t taken = 0;
    const auto work = [&] {
        if (!db.exec("SAVEPOINT bulk_removal")) return false;
        bool ok = pickDoomed(db, perStep);
        if (ok) {
            taken = static_cast<std::size_t>(
                db.queryInt("SELECT count(*) FROM temp.bulk_doomed").value_or(0));
            // Nothing left to take: what is still noted was moved back into a mailbox, is
            // attached to such a message, or is gone; it is forgotten, not deleted, and the
            // search index (which took it out) takes it in again.
            ok = taken > 0 ? removeDoomed(db, folders)
                           : db.exec(
                                 "INSERT OR IGNORE INTO search_pending "
                                 "SELECT message_id FROM deleted_message;"
                                 "DELETE FROM deleted_message");
        }
        if (!ok) {
            log::f("deleted messages could not be removed: {}", db.lastError());
            db.exec("ROLLBACK TO bulk_removal");
        }
        db.exec("RELEASE bulk_removal");
        // Removed once the save that deletes their records has committed (a failed save keeps
        // them).
        if (ok) {
            store.setRemoveFoldersAfterSave(true);
            store.removeMessageFolders(folders);
            store.setRemoveFoldersAfterSave(false);
        }
        return ok;
    };
    bool saved = false;
    std::string error;
    if (onlyKnownReferences(db)) {
        saved = store.saveWithoutForeignKeys(work, &error);
    } else {
        // Saved even when the step was undone: nothing of it is left to wait for a save.
        saved = work();
        saved = store.save(&error) && saved;
    }
    if (!saved) {
        log::f("moc failed to save, error {}", error);
        return -1;
    }
    if (taken > 0)
        perStep = nextGroupSize(perStep, taken, start, seconds, kLeastPerRemoval, kMostPerRemoval);
    return deletedAwaitingRemoval(store);
}

}  // namespace zintar
