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
    // Deletions run with the foreign keys' actions off (they remove what those would).
    bool withoutForeignKeys = false;
    std::size_t next = 0;
    std::size_t perGroup = BulkChange::kFirstGroup;
    BulkChange::Outcome outcome;
};

// The messages a change of that kind reaches, by id.
std::vector<RowId> messagesToChange(sqlite::Database& db, Kind kind, RowId mailbox, RowId newest) {
    auto st = db.cached(kind == Kind::MarkRead
                            ? "SELECT id FROM message WHERE mailbox_id = ?1 AND id <= ?2 "
                              "AND status IN (0, 1)"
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

// A group's statements go through the id range (the table's own order), never through the
// mailbox's index, which would scan every message of the mailbox for each group ("+" keeps the
// planner off it).
bool markRead(sqlite::Database& db, const Run& run, RowId lo, RowId hi) {
    auto st = db.cached(
        "UPDATE message SET status = 2 WHERE id BETWEEN ?2 AND ?3 AND +mailbox_id = ?1 "
        "AND status IN (0, 1)");
    return st->bind(1, run.mailbox).bind(2, lo).bind(3, hi).run();
}

std::size_t keptIn(sqlite::Database& db, const Run& run, RowId lo, RowId hi) {
    auto st = db.cached(
        "SELECT count(*) FROM message WHERE mailbox_id = ?1 AND id BETWEEN ?2 AND ?3 "
        "AND status = 8");
    st->bind(1, run.mailbox).bind(2, lo).bind(3, hi);
    return st->step() ? static_cast<std::size_t>(st->int64(0)) : 0;
}

bool moveToTrash(sqlite::Database& db, const Run& run, RowId lo, RowId hi) {
    auto st = db.cached(
        "UPDATE message SET mailbox_id = ?4, status = 2 WHERE id BETWEEN ?2 AND ?3 "
        "AND +mailbox_id = ?1 AND status != 8");
    return st->bind(1, run.mailbox).bind(2, lo).bind(3, hi).bind(4, run.trash).run();
}

// Deletes the group's messages for good; `folders` gets what goes on disk once the deletion
// is committed: the folders of attachment records that no message uses any more.
bool deleteForGood(sqlite::Database& db, const Run& run, RowId lo, RowId hi,
                   std::vector<std::string>& folders) {
    if (!db.exec("DELETE FROM temp.bulk_doomed; DELETE FROM temp.bulk_folder;")) return false;
    {
        // The group's messages and, to any depth, the messages attached to them (UNION ends a
        // chain that loops back).
        auto doomed = db.cached(
            "WITH RECURSIVE doomed(id) AS ("
            "  SELECT id FROM message WHERE id BETWEEN ?2 AND ?3 AND +mailbox_id = ?1 "
            "  AND status != 8"
            "  UNION SELECT m.id FROM message m JOIN doomed d ON m.parent_id = d.id) "
            "INSERT OR IGNORE INTO temp.bulk_doomed (id) SELECT id FROM doomed");
        if (!doomed->bind(1, run.mailbox).bind(2, lo).bind(3, hi).run()) return false;
    }
    // The records that name a doomed message go with it, each table by its message index
    // (as the cascades would, a row at a time), then the messages.
    if (!db.exec("INSERT OR IGNORE INTO temp.bulk_folder (id) SELECT folder_id FROM message "
                 "WHERE id IN (SELECT id FROM temp.bulk_doomed) AND folder_id IS NOT NULL;"
                 "DELETE FROM from_address WHERE message_id IN (SELECT id FROM temp.bulk_doomed);"
                 "DELETE FROM addressee WHERE message_id IN (SELECT id FROM temp.bulk_doomed);"
                 "DELETE FROM cc_addressee WHERE message_id IN (SELECT id FROM temp.bulk_doomed);"
                 "DELETE FROM header WHERE message_id IN (SELECT id FROM temp.bulk_doomed);"
                 "DELETE FROM message_body WHERE message_id IN (SELECT id FROM temp.bulk_doomed);"
                 "DELETE FROM message WHERE id IN (SELECT id FROM temp.bulk_doomed);"))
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
        "addressee.message_id>message",   "attachment.folder_id>attachment_folder",
        "cc_addressee.message_id>message", "from_address.message_id>message",
        "header.message_id>message",      "message.folder_id>attachment_folder",
        "message.parent_id>message",      "message_body.message_id>message",
    };
    auto st = db.cached(
        "SELECT m.name || '.' || k.\"from\" || '>' || k.\"table\" FROM sqlite_master m, "
        "pragma_foreign_key_list(m.name) k WHERE m.type = 'table' "
        "AND k.\"table\" IN ('message', 'attachment_folder') ORDER BY 1");
    std::vector<std::string> found;
    while (st->step()) found.push_back(st->text(0));
    return !st->failed() && found == known;
}

// One group of messages, as one savepoint: all of it or nothing. False when it failed.
bool changeGroup(Store& store, Run& run, RowId lo, RowId hi) {
    sqlite::Database& db = store.db();
    if (!db.exec("SAVEPOINT bulk_group")) return false;
    std::vector<std::string> folders;
    std::size_t kept = 0;
    bool ok = false;
    switch (run.kind) {
        case Kind::MarkRead:
            ok = markRead(db, run, lo, hi);
            break;
        case Kind::MoveToTrash:
            kept = keptIn(db, run, lo, hi);
            ok = moveToTrash(db, run, lo, hi);
            break;
        case Kind::DeleteForGood:
            kept = keptIn(db, run, lo, hi);
            ok = deleteForGood(db, run, lo, hi, folders);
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
    // Removed once the save that deletes their records has committed (a failed save keeps
    // them).
    store.setRemoveFoldersAfterSave(true);
    store.removeMessageFolders(folders);
    store.setRemoveFoldersAfterSave(false);
    return true;
}

void finish(const std::shared_ptr<Run>& run, Store* store, bool saved) {
    if (store) store->setManyChangesUnderWay(false);
    run->outcome.saved = saved;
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
    // The next group as large as fits in the time this one suggests, growing gently: the
    // messages further on may cost more, and a loaded machine varies a group's time.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count();
    const double perMessage = std::max(took, 1e-4) / static_cast<double>(end - first);
    run->perGroup = std::clamp<std::size_t>(
        std::min(run->perGroup + run->perGroup / 2,
                 static_cast<std::size_t>(BulkChange::kSecondsPerGroup / perMessage)),
        BulkChange::kLeastPerGroup, BulkChange::kMostPerGroup);
    if (run->progress) run->progress({run->next, run->ids.size()});
    if (!saved || run->next >= run->ids.size()) return finish(run, store, saved);
    mainQueue().async([run] { runGroup(run); });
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
    if (kind == Kind::DeleteForGood) {
        if (!store->db().exec(kWorkTables)) {
            log::f("a change of many messages cannot begin: {}", store->db().lastError());
            return finish(run, store, false);
        }
        run->withoutForeignKeys = onlyKnownReferences(store->db());
    }
    run->ids = messagesToChange(store->db(), kind, mailbox.rowId(), newest);
    runGroup(run);
}

}  // namespace zintar
