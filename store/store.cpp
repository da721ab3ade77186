#include "store/store.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "store/search_index.h"
#include "store/uuid.h"

namespace fs = std::filesystem;

namespace zintar {

namespace {

// The current schema. Relationships are foreign keys on the to-one side; a message's
// senders, recipients and headers go with it, its folder and attached messages do not.
// A message's bodies live in a row of their own, so that what changes often (status,
// mailbox, batch) rewrites a small record.
const char* kSchema = R"SQL(
CREATE TABLE mail (
  id INTEGER PRIMARY KEY,
  name TEXT,
  includeLocation INTEGER,
  SMSSendMessage REAL
);
CREATE TABLE zintar_server (
  id INTEGER PRIMARY KEY,
  mail_id INTEGER REFERENCES mail(id) ON DELETE CASCADE,
  accountName TEXT,
  credentialKey TEXT
);
CREATE TABLE remote_server (
  id INTEGER PRIMARY KEY,
  mail_id INTEGER REFERENCES mail(id) ON DELETE CASCADE,
  serverName TEXT,
  accountName TEXT,
  port INTEGER,
  type INTEGER,
  usingSSL INTEGER,
  isEnabled INTEGER,
  credentialKey TEXT
);
CREATE TABLE sms_setting (
  id INTEGER PRIMARY KEY,
  mail_id INTEGER REFERENCES mail(id) ON DELETE CASCADE,
  SMSPhoneType TEXT,
  SMSPhoneNumber TEXT
);
CREATE TABLE mailbox (
  id INTEGER PRIMARY KEY,
  mail_id INTEGER REFERENCES mail(id) ON DELETE SET NULL,
  name TEXT,
  mailboxIndex INTEGER NOT NULL DEFAULT 0,
  isDeleteable REAL
);
CREATE TABLE attachment_folder (
  id INTEGER PRIMARY KEY,
  filePath TEXT
);
CREATE TABLE attachment (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER REFERENCES attachment_folder(id) ON DELETE CASCADE,
  name TEXT,
  type TEXT
);
CREATE TABLE message (
  id INTEGER PRIMARY KEY,
  mailbox_id INTEGER REFERENCES mailbox(id) ON DELETE SET NULL,
  parent_id INTEGER REFERENCES message(id) ON DELETE SET NULL,
  folder_id INTEGER REFERENCES attachment_folder(id) ON DELETE SET NULL,
  subjectLine TEXT,
  useHTML INTEGER,
  dateSent REAL,
  dateReceived REAL,
  messageSize REAL,
  status INTEGER NOT NULL DEFAULT 0,
  priority INTEGER,
  fileNum INTEGER NOT NULL DEFAULT -1,
  XID TEXT,
  sourceFile TEXT
);
CREATE TABLE from_address (
  id INTEGER PRIMARY KEY,
  message_id INTEGER REFERENCES message(id) ON DELETE CASCADE,
  name TEXT,
  emailAddress TEXT
);
CREATE TABLE addressee (
  id INTEGER PRIMARY KEY,
  message_id INTEGER REFERENCES message(id) ON DELETE CASCADE,
  name TEXT,
  emailAddress TEXT
);
CREATE TABLE cc_addressee (
  id INTEGER PRIMARY KEY,
  message_id INTEGER REFERENCES message(id) ON DELETE CASCADE,
  name TEXT,
  emailAddress TEXT,
  isBCCAddress INTEGER
);
CREATE TABLE header (
  id INTEGER PRIMARY KEY,
  message_id INTEGER REFERENCES message(id) ON DELETE CASCADE,
  headerField TEXT
);
)SQL";

// The bodies of a message (made by the schema and by the upgrade from schema 6).
const char* kMessageBodyTable = R"SQL(
CREATE TABLE message_body (
  message_id INTEGER PRIMARY KEY REFERENCES message(id) ON DELETE CASCADE,
  messageBody TEXT,
  messageBodyHTML TEXT
);
)SQL";

// Indexes behind every lookup that the lists and counts use (also added by the migration).
// The message list reads a mailbox by dateSent; the Outbox, batches, Big Mail and the unread
// messages of a mailbox by status. Read and sent messages (most of a large store) are never
// looked up by status, so they stay out of that index, and marking or moving them many at a
// time does not rewrite it. A query by status repeats the index's condition, without which
// SQLite does not use it.
const char* kIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS message_mailbox_status ON message(mailbox_id, status)
  WHERE status NOT IN (2, 6);
CREATE INDEX IF NOT EXISTS message_mailbox_date ON message(mailbox_id, dateSent);
CREATE INDEX IF NOT EXISTS message_xid ON message(XID);
CREATE INDEX IF NOT EXISTS message_filenum ON message(fileNum);
CREATE INDEX IF NOT EXISTS message_parent ON message(parent_id);
CREATE INDEX IF NOT EXISTS message_folder ON message(folder_id);
CREATE INDEX IF NOT EXISTS mailbox_mail_index ON mailbox(mail_id, mailboxIndex);
CREATE INDEX IF NOT EXISTS zintar_server_mail ON zintar_server(mail_id);
CREATE INDEX IF NOT EXISTS remote_server_mail ON remote_server(mail_id);
CREATE INDEX IF NOT EXISTS sms_setting_mail ON sms_setting(mail_id);
CREATE INDEX IF NOT EXISTS attachment_folder_id ON attachment(folder_id);
CREATE INDEX IF NOT EXISTS from_address_message ON from_address(message_id);
CREATE INDEX IF NOT EXISTS addressee_message ON addressee(message_id);
CREATE INDEX IF NOT EXISTS cc_addressee_message ON cc_addressee(message_id);
CREATE INDEX IF NOT EXISTS header_message ON header(message_id);
CREATE INDEX IF NOT EXISTS message_source_file ON message(sourceFile) WHERE sourceFile IS NOT NULL;
)SQL";

// Each mailbox's count of messages and of unread ones (status 1 or less, 5, or 7 and
// above), kept by the store itself as messages come, go, move and change status, so that
// counting costs the same whatever the mailbox holds. A change of many messages at once
// (BulkChange) runs without the trigger on changes, whose call for each message costs more
// than the change itself, and corrects the counts with one statement
// (Store::changeWithoutCounting). Made where it is missing, so that a
// store that has it already (or part of it) is upgraded all the same.
const char* kMailboxTally = R"SQL(
CREATE TABLE IF NOT EXISTS mailbox_tally (
  mailbox_id INTEGER PRIMARY KEY REFERENCES mailbox(id) ON DELETE CASCADE,
  messages INTEGER NOT NULL DEFAULT 0,
  unread INTEGER NOT NULL DEFAULT 0
);
CREATE TRIGGER IF NOT EXISTS message_tally_inserted AFTER INSERT ON message
WHEN new.mailbox_id IS NOT NULL BEGIN
  INSERT INTO mailbox_tally (mailbox_id, messages, unread)
  VALUES (new.mailbox_id, 1, new.status <= 1 OR new.status = 5 OR new.status >= 7)
  ON CONFLICT (mailbox_id) DO UPDATE SET messages = messages + 1,
    unread = unread + excluded.unread;
END;
CREATE TRIGGER IF NOT EXISTS message_tally_deleted AFTER DELETE ON message
WHEN old.mailbox_id IS NOT NULL BEGIN
  UPDATE mailbox_tally SET messages = messages - 1,
    unread = unread - (old.status <= 1 OR old.status = 5 OR old.status >= 7)
  WHERE mailbox_id = old.mailbox_id;
END;
CREATE TRIGGER IF NOT EXISTS message_tally_changed AFTER UPDATE OF mailbox_id, status ON message
WHEN old.mailbox_id IS NOT new.mailbox_id
  OR (old.status <= 1 OR old.status = 5 OR old.status >= 7)
     != (new.status <= 1 OR new.status = 5 OR new.status >= 7) BEGIN
  UPDATE mailbox_tally SET messages = messages - 1,
    unread = unread - (old.status <= 1 OR old.status = 5 OR old.status >= 7)
  WHERE mailbox_id = old.mailbox_id;
  INSERT INTO mailbox_tally (mailbox_id, messages, unread)
  SELECT new.mailbox_id, 1, new.status <= 1 OR new.status = 5 OR new.status >= 7
  WHERE new.mailbox_id IS NOT NULL
  ON CONFLICT (mailbox_id) DO UPDATE SET messages = messages + 1,
    unread = unread + excluded.unread;
END;
)SQL";

// A store of schema 3 and earlier gets its tally from the messages it holds.
const char* kFillMailboxTally = R"SQL(
DELETE FROM mailbox_tally;
INSERT INTO mailbox_tally (mailbox_id, messages, unread)
SELECT mailbox_id, count(*), total(status <= 1 OR status = 5 OR status >= 7)
FROM message WHERE mailbox_id IS NOT NULL GROUP BY mailbox_id;
)SQL";

// The folders under Application Support that the program is making and has not filed yet:
// an import's folder is recorded (and committed) before anything is unpacked into it, a
// composer's before the first file is copied in, and the record goes in the save that files
// the message. The start-up removes only what a record names: never a folder because nothing
// refers to it (the address book, a set-aside store's attachments and other programs' files
// live in the same place).
const char* kUnfinishedFolders = R"SQL(
CREATE TABLE IF NOT EXISTS unfinished_folder (
  name TEXT PRIMARY KEY NOT NULL
) WITHOUT ROWID;
)SQL";

// Messages the user deleted for good whose records are still being removed, a step at a time
// in the background (BulkChange::removeDeleted), with the messages attached to them. They are
// in no mailbox any more and searches leave them out.
const char* kDeletedMessages = R"SQL(
CREATE TABLE IF NOT EXISTS deleted_message (
  message_id INTEGER PRIMARY KEY
);
)SQL";

// The steps from each older schema to the next, run in order inside one transaction.
struct Migration {
    int from;
    std::vector<const char*> sql;
    // The column the step adds: a store that has it already skips the step.
    const char* table = nullptr;
    const char* column = nullptr;
};
const std::vector<Migration>& migrations() {
    static const std::vector<Migration> steps = {
        // Schema 1 kept the passwords in the store (moved to the credential store below).
        {1,
         {"ALTER TABLE zintar_server ADD COLUMN credentialKey TEXT;"
          "ALTER TABLE remote_server ADD COLUMN credentialKey TEXT;"}},
        // Schema 2 did not record the received file a message came from.
        {2, {"ALTER TABLE message ADD COLUMN sourceFile TEXT"}, "message", "sourceFile"},
        // Schema 3 had no search index: search_index::ensure() adds it after the steps, to
        // any store that lacks it.
        {3, {}},
        // Schema 4 counted the messages of a mailbox by reading them.
        {4, {kMailboxTally, kFillMailboxTally}},
        // Schema 5 did not record the folders being made.
        {5, {kUnfinishedFolders}},
        // Schema 6 and earlier kept the bodies in the message record, so that every status
        // or mailbox change wrote them again. The search index's trigger on the old columns
        // goes first (search_index::ensure() makes the current ones).
        {6,
         {"DROP TRIGGER IF EXISTS search_message_changed;", kMessageBodyTable,
          "INSERT INTO message_body (message_id, messageBody, messageBodyHTML) "
          "SELECT id, messageBody, messageBodyHTML FROM message "
          "WHERE messageBody IS NOT NULL OR messageBodyHTML IS NOT NULL;"
          "ALTER TABLE message DROP COLUMN messageBody;"
          "ALTER TABLE message DROP COLUMN messageBodyHTML;"},
         "message_body",
         "message_id"},
        // Schema 7 indexed every message by status and deleted messages for good at once.
        // The index comes back with its condition (kIndexes).
        {7, {"DROP INDEX IF EXISTS message_mailbox_status;", kDeletedMessages}},
    };
    return steps;
}

// Written with the constant, so that the number lives in one place.
std::string setSchemaVersion() {
    return "PRAGMA user_version = " + std::to_string(Store::kSchemaVersion);
}

bool hasColumn(sqlite::Database& db, const char* table, const char* column) {
    sqlite::Statement st(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    st.bind(1, table).bind(2, column);
    return st.step();
}

// What the user is told when a sound store cannot be opened.
std::string openFailureText(int code, const std::string& detail) {
    switch (code) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "it is in use by another program (" + detail +
                   "). Quit the other copy of this program and try again.";
        case SQLITE_FULL:
            return "the disk is full (" + detail + "). Free some space and try again.";
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
            return "the file or its folder cannot be written (" + detail +
                   "). Check its permissions and try again.";
        case SQLITE_IOERR:
            return "the disk reported an error (" + detail + ").";
        default:
            return detail;
    }
}

std::string utcStamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

bool fileExists(const std::string& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// What a store moved aside is called after: its path and this, then a time stamp.
constexpr const char* kSetAsideMark = ".unreadable-";

// Moves the store and its -wal and -shm files aside under one new name. Never deletes.
bool moveAside(const std::string& path, std::string* movedTo, std::string* error) {
    std::string base = path + kSetAsideMark + utcStamp();
    std::string target = base;
    for (int n = 1;
         fileExists(target) || fileExists(target + "-wal") || fileExists(target + "-shm"); ++n) {
        target = base + "-" + std::to_string(n);
    }
    for (const char* suffix : {"-wal", "-shm", ""}) {
        std::string from = path + suffix;
        if (!fileExists(from)) continue;
        if (std::rename(from.c_str(), (target + suffix).c_str()) != 0) {
            if (error) *error = "cannot move " + from + " aside";
            return false;
        }
    }
    *movedTo = target;
    return true;
}

const char* credentialPrefix(const char* table) {
    return std::string_view(table) == "zintar_server" ? "zintarServer." : "remoteServer.";
}

}  // namespace

// Moves passwords still kept in the store (schema 1) into the credential store. A table
// loses its old column once every password in it has moved; until then the handles read
// a value left there (and move it on).
static bool moveLegacyPasswords(sqlite::Database& db, const char* table) {
    if (!hasColumn(db, table, "password")) return true;
    std::string select = std::string("SELECT id, password, credentialKey FROM ") + table +
                         " WHERE password IS NOT NULL";
    std::string update =
        std::string("UPDATE ") + table + " SET password = NULL, credentialKey = ?2 WHERE id = ?1";
    bool allMoved = true;
    {
        sqlite::Statement st(db, select);
        struct Row {
            std::int64_t id;
            std::string password;
            std::optional<std::string> key;
        };
        std::vector<Row> rows;
        while (st.step()) rows.push_back({st.int64(0), st.text(1), st.optText(2)});
        for (auto& r : rows) {
            std::string key = r.key.value_or(makeUUIDString());
            std::string err;
            if (!r.password.empty() &&
                !CredentialStore::shared().setSecret(
                    kCredentialService, credentialPrefix(table) + key, r.password, &err)) {
                log::f("cannot move a password to the credential store: {}", err);
                allMoved = false;
                continue;
            }
            sqlite::Statement up(db, update);
            up.bind(1, r.id).bind(2, key);
            if (!up.run()) allMoved = false;
        }
    }
    if (!allMoved) return false;
    std::string drop = std::string("ALTER TABLE ") + table + " DROP COLUMN password";
    return db.exec(drop.c_str());
}

Store::OpenResult Store::open(const std::string& path) {
    OpenResult result;
    std::unique_ptr<Store> s(new Store());
    s->path_ = path;

    // Set when the file is not a database of ours at all (as opposed to one that
    // cannot be used just now).
    bool notOurs = false;
    auto prepare = [&](Store& st, std::string* error) -> std::optional<OpenOutcome> {
        // A file that is not an SQLite database at all is refused before SQLite looks at
        // it, so that its journal files stay as they were.
        std::string head(16, '\0');
        std::ifstream in(path, std::ios::binary);
        in.read(head.data(), 16);
        head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        if (!head.empty() && head != std::string_view("SQLite format 3\0", 16)) {
            if (error) *error = "file is not a database";
            notOurs = true;
            return std::nullopt;
        }
        if (!st.db_.open(path, error)) return std::nullopt;
        auto version = st.db_.queryInt("PRAGMA user_version");
        auto tables = st.db_.queryInt("SELECT count(*) FROM sqlite_master");
        if (!version || !tables) {
            if (error) *error = st.db_.lastError();
            return std::nullopt;
        }
        if (*version > kSchemaVersion) return OpenOutcome::TooNew;
        if (!st.db_.exec("PRAGMA foreign_keys = ON; PRAGMA secure_delete = FAST; "
                         "PRAGMA journal_size_limit = 16777216;",
                         error)) {
            return std::nullopt;
        }
        OpenOutcome outcome = OpenOutcome::Opened;
        if (*version == 0) {
            if (*tables != 0) {
                if (error) *error = "the file holds tables of an unknown layout";
                notOurs = true;
                return std::nullopt;
            }
            if (!st.db_.exec("PRAGMA journal_mode = WAL", error) || !st.db_.exec("BEGIN", error) ||
                !st.db_.exec(kSchema, error) || !st.db_.exec(kMessageBodyTable, error) ||
                !st.db_.exec(kMailboxTally, error) || !st.db_.exec(kUnfinishedFolders, error) ||
                !st.db_.exec(kDeletedMessages, error) || !st.db_.exec(kIndexes, error) ||
                !st.db_.exec(setSchemaVersion().c_str(), error) || !st.db_.exec("COMMIT", error)) {
                st.db_.exec("ROLLBACK");
                return std::nullopt;
            }
        } else if (*version < kSchemaVersion) {
            bool ok =
                st.db_.exec("PRAGMA journal_mode = WAL", error) && st.db_.exec("BEGIN", error);
            for (const auto& step : migrations()) {
                if (step.from < *version) continue;
                if (step.column && hasColumn(st.db_, step.table, step.column)) continue;
                for (const char* sql : step.sql) ok = ok && st.db_.exec(sql, error);
            }
            if (!ok || !st.db_.exec(kIndexes, error) ||
                !st.db_.exec(setSchemaVersion().c_str(), error) || !st.db_.exec("COMMIT", error)) {
                st.db_.exec("ROLLBACK");
                return std::nullopt;
            }
            outcome = OpenOutcome::Migrated;
        } else if (!st.db_.exec("PRAGMA journal_mode = WAL", error)) {
            return std::nullopt;
        }
        // The search index: made (and filled in the background) where it is missing.
        if (!st.db_.exec("BEGIN", error)) return std::nullopt;
        st.searchIndexUsable_ = search_index::ensure(st.db_);
        st.clearingIndex_ = st.searchIndexUsable_ && search_index::hasRetired(st.db_);
        if (!st.db_.exec("COMMIT", error)) {
            st.db_.exec("ROLLBACK");
            return std::nullopt;
        }
        // A check that the tables we use are readable, before anything relies on them.
        for (const char* probe :
             {"SELECT count(*) FROM mail", "SELECT count(*) FROM message",
              "SELECT count(*) FROM mailbox", "SELECT count(*) FROM attachment_folder"}) {
            if (!st.db_.queryInt(probe)) {
                if (error) *error = st.db_.lastError();
                return std::nullopt;
            }
        }
        bool movedAll = true;
        if (hasColumn(st.db_, "zintar_server", "password") ||
            hasColumn(st.db_, "remote_server", "password")) {
            if (!st.db_.exec("BEGIN")) return std::nullopt;
            movedAll = moveLegacyPasswords(st.db_, "zintar_server") &&
                       moveLegacyPasswords(st.db_, "remote_server");
            if (!st.db_.exec("COMMIT")) {
                st.db_.exec("ROLLBACK");
                movedAll = false;
            }
            if (movedAll) {
                // Leave no copy of a moved password in free pages or the journal.
                st.db_.exec("VACUUM");
                st.db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            }
        }
        // From here on (the upgrades' large sorts and the vacuum above are done) the
        // journals of single statements stay in memory: a long import writes tens of
        // megabytes of them to temporary files otherwise.
        st.db_.exec("PRAGMA temp_store = MEMORY");
        return outcome;
    };

    std::string error;
    bool existed = fileExists(path);
    auto outcome = prepare(*s, &error);
    if (outcome && *outcome == OpenOutcome::TooNew) {
        result.outcome = OpenOutcome::TooNew;
        result.error = "The mail store was written by a newer version of this program.";
        log::f("the store at {} has a newer schema than {}; not opened", path, kSchemaVersion);
        return result;
    }
    if (!outcome) {
        log::f("Unresolved error {}, {}", error, path);
        const int code = s->db_.lastFailureCode() & 0xff;
        const bool damaged = notOurs || code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
        s->db_.close();
        result.error = error;
        if (existed && !damaged) {
            // A store that is sound but cannot be used now (locked by another
            // program, a full disk, a read-only file, a failed write) stays where
            // it is: starting an empty one would hide the user's mail.
            result.error = openFailureText(code, error);
            log::f("the store at {} was left as it is: {}", path, result.error);
            result.outcome = OpenOutcome::Failed;
            return result;
        }
        if (existed) {
            std::string movedTo;
            std::string moveError;
            if (!moveAside(path, &movedTo, &moveError)) {
                log::f("can't delete the existing store and continue? ({})", moveError);
                result.outcome = OpenOutcome::Failed;
                return result;
            }
            log::f("the unreadable store was moved to {}", movedTo);
            result.movedAsidePath = movedTo;
            s.reset(new Store());
            s->path_ = path;
            std::string again;
            auto second = prepare(*s, &again);
            if (!second) {
                log::line("can't delete the existing store and continue?");
                result.outcome = OpenOutcome::Failed;
                result.error = again;
                return result;
            }
            outcome = OpenOutcome::Recreated;
        } else {
            log::line("can't delete the existing store and continue?");
            result.outcome = OpenOutcome::Failed;
            return result;
        }
    }
    ::chmod(path.c_str(), 0600);
    // The store belongs to the main thread: other threads hand their store work to it.
    s->db_.requireThread(&isMainThread);
    if (!s->begin()) {
        result.outcome = OpenOutcome::Failed;
        result.error = s->db_.lastError();
        return result;
    }
    result.outcome = *outcome;
    result.store = std::move(s);
    return result;
}

Store::~Store() {
    checkpointer_.reset();
    // Unsaved changes are dropped; the index's work alone is kept.
    if (db_.inTransaction()) db_.exec(indexWorkSince_ && !hasChanges() ? "COMMIT" : "ROLLBACK");
}

bool Store::begin() {
    std::string error;
    if (!db_.exec("BEGIN", &error)) {
        log::f("cannot begin a transaction: {}", error);
        return false;
    }
    changesAtSave_ = db_.totalChanges();
    indexWorkSince_.reset();
    return true;
}

bool Store::hasChanges() const {
    return db_.totalChanges() != changesAtSave_;
}

bool Store::save(std::string* error) {
    std::string err;
    if (!db_.inTransaction() && !begin()) {
        if (error) *error = db_.lastError();
        return false;
    }
    // The index takes what changed, in the same commit.
    if (searchIndexUsable_ && manyChanges_ == 0) search_index::update(db_, kSearchIndexPerSave);
    if (!db_.exec("COMMIT", &err)) {
        if (!db_.inTransaction()) {
            // SQLite rolled the transaction back itself (I/O error, full disk).
            err += " (the unsaved changes are lost)";
            ++rollbacks_;
            foldersToRemove_.clear();
            begin();
        }
        if (error) *error = err;
        return false;
    }
    checkpointWhenLogIsLarge();
    begin();
    announceSave();
    return true;
}

void Store::announceSave() {
    if (!foldersToRemove_.empty()) {
        // Their records are gone for good now.
        globalQueue().async([folders = std::move(foldersToRemove_),
                             support = paths::applicationSupportDirectory()] {
            for (const auto& f : folders) removeMessageFolder(f, support);
        });
        foldersToRemove_.clear();
    }
    NotificationCenter::defaultCenter().post(kManagedObjectContextDidSaveNotification, this);
}

bool Store::saveWithoutForeignKeys(const std::function<bool()>& work, std::string* error) {
    if (hasChanges() && !save(error)) return false;
    // The setting takes effect only between transactions: the open one (empty, or holding the
    // search index's work) is committed first.
    if (db_.inTransaction() && !db_.exec("COMMIT", error)) {
        if (!db_.inTransaction()) {
            // SQLite rolled it back itself: only the index's work was in it.
            ++rollbacks_;
            begin();
        }
        return false;
    }
    bool ok = db_.exec("PRAGMA foreign_keys = OFF", error) && db_.exec("BEGIN", error) && work();
    if (ok) ok = db_.exec("COMMIT", error);
    if (!ok) {
        if (error && error->empty()) *error = db_.lastError();
        if (db_.inTransaction()) db_.exec("ROLLBACK");
        ++rollbacks_;
        foldersToRemove_.clear();  // their records are back
    }
    std::string keysError;
    if (!db_.exec("PRAGMA foreign_keys = ON", &keysError) ||
        db_.queryInt("PRAGMA foreign_keys").value_or(0) != 1) {
        // Never go on without them: every later delete relies on their actions.
        log::f("the store's foreign keys could not be turned on again: {}", keysError);
        std::abort();
    }
    if (ok) checkpointWhenLogIsLarge();
    begin();
    // Committed or rolled back, nothing of `work` waits for a save.
    changesAtSave_ = db_.totalChanges();
    if (ok) announceSave();
    return ok;
}

bool Store::changeWithoutCounting(const std::function<bool()>& change) {
    // Both inside the caller's savepoint: a failure rolls the trigger's removal back with it.
    return db_.exec("DROP TRIGGER IF EXISTS message_tally_changed") && change() &&
           db_.exec(kMailboxTally);
}

void Store::removeMessageFolders(const std::vector<std::string>& folders) {
    if (removeFoldersAfterSave_) {
        foldersToRemove_.insert(foldersToRemove_.end(), folders.begin(), folders.end());
        return;
    }
    const std::string support = paths::applicationSupportDirectory();
    for (const auto& f : folders) removeMessageFolder(f, support);
}

std::int64_t Store::logSize() const {
    struct stat st {};
    return ::stat((path_ + "-wal").c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Copies the log into the store on a thread and a connection of its own, so that the main
// thread's saves and index steps do not wait for those writes; the main thread then only
// cuts back a log that is mostly copied.
class Store::Checkpointer {
  public:
    explicit Checkpointer(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
    ~Checkpointer() {
        {
            std::lock_guard lk(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void request() {
        {
            std::lock_guard lk(mutex_);
            wanted_ = true;
        }
        wake_.notify_one();
    }

  private:
    void run() {
        sqlite3* db = nullptr;
        for (;;) {
            {
                std::unique_lock lk(mutex_);
                wake_.wait(lk, [this] { return wanted_ || stop_; });
                if (stop_) break;
                wanted_ = false;
            }
            if (!db &&
                sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
                sqlite3_close(db);
                db = nullptr;
                continue;
            }
            // Copies what no reader still needs; never waits for the main thread.
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        sqlite3_close(db);
    }
    const std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stop_ = false;
    std::thread thread_;
};

void Store::copyLogInBackground() {
    if (!checkpointer_) checkpointer_ = std::make_unique<Checkpointer>(path_);
    checkpointer_->request();
}

// Between two transactions, with no statement in use, nothing holds the log: it can be
// copied into the store as a whole and cut back.
void Store::checkpointWhenLogIsLarge() {
    const std::int64_t size = logSize();
    if (size > logSizeBound_ / 2) copyLogInBackground();
    if (size <= logSizeBound_) return;
    int frames = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames,
                                       &copied);
    if (rc != SQLITE_OK)
        log::f("the store's log ({} bytes) could not be checkpointed: {}", logSize(),
               db_.lastError());
}

bool Store::rollback() {
    foldersToRemove_.clear();  // their records are back
    db_.exec("ROLLBACK");
    ++rollbacks_;
    return begin();
}

void Store::markChangeStart() {
    db_.noteFailure(SQLITE_OK);
}

std::optional<std::string> Store::failureSinceMark() const {
    const int code = db_.lastFailureCode();
    if (code == SQLITE_OK) return std::nullopt;
    return fmt::format("SQLite error {}: {}", code, sqlite3_errstr(code));
}

void Store::releaseMemory() {
    if (db_.handle()) sqlite3_db_release_memory(db_.handle());
}

std::int64_t Store::searchIndexBacklog() {
    return search_index::backlog(db_);
}

std::int64_t Store::indexForSearch(std::int64_t limit, double budgetSeconds) {
    if (!searchIndexUsable_ || hasChanges() || manyChanges_ > 0) return searchIndexBacklog();
    // The log starts over only under a writer that began reading once all of it was copied
    // into the store: a step that would go on in an empty transaction, begun before the
    // checkpointer was done, begins a new one.
    if (!indexWorkSince_ && db_.inTransaction()) {
        db_.exec("COMMIT");
        begin();
    }
    // A large backlog may be mostly deleted messages (a Trash emptied): taking each out costs
    // as much as putting one in, and building anew for those left can cost far less. Looked
    // at again only once the backlog has doubled.
    // After a rebuild, not again until the backlog is gone: the messages deleted since were
    // never in the new index and cost nothing to take out.
    const std::int64_t waiting = searchIndexBacklog();
    bool rebuilt = false;
    if (waiting == 0) {
        backlogLookedAt_ = 0;
        rebuiltSinceCaughtUp_ = false;
    } else if (!rebuiltSinceCaughtUp_ && waiting >= 1000 && waiting >= 2 * backlogLookedAt_) {
        backlogLookedAt_ = waiting;
        rebuilt = search_index::rebuildWhenMostlyDeleted(db_);
        rebuiltSinceCaughtUp_ = rebuilt;
    } else if (waiting < backlogLookedAt_ / 2) {
        backlogLookedAt_ = waiting;
    }
    std::int64_t left = 0;
    if (rebuilt) {
        // Setting the old index aside took this step's time: the rest waits for the next.
        clearingIndex_ = true;
        left = searchIndexBacklog();
    } else {
        // An index set aside by a rebuild is cleared first, in the first half of the budget.
        const auto started = std::chrono::steady_clock::now();
        clearingIndex_ = search_index::clearRetired(db_, budgetSeconds / 2);
        double budget = budgetSeconds;
        if (budgetSeconds > 0) {
            budget -=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            budget = std::max(budget, 1e-9);  // one message at least
        }
        left = search_index::update(db_, limit, budget);
    }
    // The index's work is no change of the caller's: it waits in the open transaction for
    // the next save, or commits alone once the index has caught up, has waited long enough
    // or fills the log. Few large commits cost the index far less than many small ones.
    changesAtSave_ = db_.totalChanges();
    const auto now = std::chrono::steady_clock::now();
    if (!indexWorkSince_) indexWorkSince_ = now;
    // While an old index is cleared, each step commits: the freed pages of a second's steps
    // would make one commit as long as many steps.
    if (left > 0 && !clearingIndex_ && now - *indexWorkSince_ < indexCommitInterval_ &&
        logSize() <= logSizeBound_)
        return left;
    // Work the index does again when a crash of the machine loses it: its commit does not wait
    // for the disk.
    if (db_.commitWithoutSync()) {
        // That commit neither waited for the disk nor copied the log into the store: the
        // checkpointer does both, so that the user's next save finds little to wait for, and a
        // later step starts the log over.
        copyLogInBackground();
        // The index's commits can come one after another without a save between them.
        checkpointWhenLogIsLarge();
    } else {
        // Done again later.
        log::f("search: cannot commit the index: {}", db_.lastError());
        if (db_.inTransaction()) db_.exec("ROLLBACK");
        ++rollbacks_;
    }
    begin();
    return left;
}

namespace {
RowId insertRow(sqlite::Database& db, const char* sql) {
    auto st = db.cached(sql);
    if (!st->run()) return 0;
    return db.lastInsertRowId();
}
}  // namespace

Mail Store::insertMail() {
    return Mail(this, insertRow(db_, "INSERT INTO mail DEFAULT VALUES"));
}
zintarServer Store::insertZintarServer() {
    return zintarServer(this, insertRow(db_, "INSERT INTO zintar_server DEFAULT VALUES"));
}
remoteServer Store::insertRemoteServer() {
    return remoteServer(this, insertRow(db_, "INSERT INTO remote_server DEFAULT VALUES"));
}
SMSSetting Store::insertSMSSetting() {
    return SMSSetting(this, insertRow(db_, "INSERT INTO sms_setting DEFAULT VALUES"));
}
header Store::insertHeader() {
    return header(this, insertRow(db_, "INSERT INTO header DEFAULT VALUES"));
}
Mailbox Store::insertMailbox() {
    return Mailbox(this, insertRow(db_, "INSERT INTO mailbox DEFAULT VALUES"));
}
Message_zintar Store::insertMessage() {
    return Message_zintar(this, insertRow(db_, "INSERT INTO message DEFAULT VALUES"));
}
fromAddress Store::insertFromAddress() {
    return fromAddress(this, insertRow(db_, "INSERT INTO from_address DEFAULT VALUES"));
}
addressee Store::insertAddressee() {
    return addressee(this, insertRow(db_, "INSERT INTO addressee DEFAULT VALUES"));
}
ccAddressee Store::insertCcAddressee() {
    return ccAddressee(this, insertRow(db_, "INSERT INTO cc_addressee DEFAULT VALUES"));
}
attachmentFolder Store::insertAttachmentFolder() {
    return attachmentFolder(this, insertRow(db_, "INSERT INTO attachment_folder DEFAULT VALUES"));
}
attachment Store::insertAttachment() {
    return attachment(this, insertRow(db_, "INSERT INTO attachment DEFAULT VALUES"));
}

namespace {
// Removes the credential-store items of the rows `sql` selects; false (with the keyring's
// reason) when one of them stays.
bool removeSecretsOf(sqlite::Database& db, const char* sql, const char* table, RowId id,
                     std::string* error) {
    auto st = db.cached(sql);
    st->bind(1, id);
    std::vector<std::string> keys;
    while (st->step()) {
        if (!st->isNull(0)) keys.push_back(st->text(0));
    }
    for (const auto& k : keys) {
        std::string err;
        if (!CredentialStore::shared().removeSecret(kCredentialService, credentialPrefix(table) + k,
                                                    &err)) {
            log::f("cannot remove a password from the credential store: {}", err);
            if (error) *error = err;
            return false;
        }
    }
    return true;
}
}  // namespace

bool Store::deleteRow(const char* table, RowId id, std::string* error) {
    std::string_view t(table);
    // A password goes before its row: a row that stays because its password could not be
    // removed keeps it, and no password is left in the keyring without a row that names it.
    if (t == "mail") {
        if (!removeSecretsOf(db_, "SELECT credentialKey FROM zintar_server WHERE mail_id = ?1",
                             "zintar_server", id, error) ||
            !removeSecretsOf(db_, "SELECT credentialKey FROM remote_server WHERE mail_id = ?1",
                             "remote_server", id, error)) {
            return false;
        }
        auto st = db_.cached("DELETE FROM mail WHERE id = ?1");
        st->bind(1, id).run();
    } else if (t == "zintar_server") {
        if (!removeSecretsOf(db_, "SELECT credentialKey FROM zintar_server WHERE id = ?1",
                             "zintar_server", id, error)) {
            return false;
        }
        db_.cached("DELETE FROM zintar_server WHERE id = ?1")->bind(1, id).run();
    } else if (t == "remote_server") {
        if (!removeSecretsOf(db_, "SELECT credentialKey FROM remote_server WHERE id = ?1",
                             "remote_server", id, error)) {
            return false;
        }
        db_.cached("DELETE FROM remote_server WHERE id = ?1")->bind(1, id).run();
    } else if (t == "sms_setting") {
        db_.cached("DELETE FROM sms_setting WHERE id = ?1")->bind(1, id).run();
    } else if (t == "header") {
        db_.cached("DELETE FROM header WHERE id = ?1")->bind(1, id).run();
    } else if (t == "mailbox") {
        db_.cached("DELETE FROM mailbox WHERE id = ?1")->bind(1, id).run();
    } else if (t == "message") {
        db_.cached("DELETE FROM message WHERE id = ?1")->bind(1, id).run();
    } else if (t == "from_address") {
        db_.cached("DELETE FROM from_address WHERE id = ?1")->bind(1, id).run();
    } else if (t == "addressee") {
        db_.cached("DELETE FROM addressee WHERE id = ?1")->bind(1, id).run();
    } else if (t == "cc_addressee") {
        db_.cached("DELETE FROM cc_addressee WHERE id = ?1")->bind(1, id).run();
    } else if (t == "attachment_folder") {
        db_.cached("DELETE FROM attachment_folder WHERE id = ?1")->bind(1, id).run();
    } else if (t == "attachment") {
        db_.cached("DELETE FROM attachment WHERE id = ?1")->bind(1, id).run();
    }
    return true;
}

bool Store::rowExists(const char* table, RowId id) {
    // The table name is one of our own constants (a class's kTable), never outside text.
    std::string sql = std::string("SELECT 1 FROM ") + table + " WHERE id = ?1";
    auto st = db_.cached(sql.c_str());
    st->bind(1, id);
    return st->step();
}

template <typename T>
static std::vector<T> fetchIds(Store* s, sqlite::CachedStatement st) {
    std::vector<T> out;
    while (st->step()) out.emplace_back(s, st->int64(0));
    return out;
}

std::vector<Mail> Store::fetchMails() {
    return fetchIds<Mail>(this, db_.cached("SELECT id FROM mail ORDER BY id"));
}
std::vector<Message_zintar> Store::messagesWithXID(const std::string& xid) {
    auto st = db_.cached("SELECT id FROM message WHERE XID = ?1 ORDER BY id");
    st->bind(1, xid);
    return fetchIds<Message_zintar>(this, std::move(st));
}
std::vector<Message_zintar> Store::messagesWithSourceFile(const std::string& sourceFile) {
    auto st = db_.cached("SELECT id FROM message WHERE sourceFile = ?1 ORDER BY id");
    st->bind(1, sourceFile);
    return fetchIds<Message_zintar>(this, std::move(st));
}
std::vector<std::string> Store::attachmentFolderPaths() {
    std::vector<std::string> out;
    auto st = db_.cached("SELECT filePath FROM attachment_folder WHERE filePath IS NOT NULL");
    while (st->step()) out.push_back(st->text(0));
    return out;
}
std::vector<Message_zintar> Store::messagesNamingASourceFile() {
    // Through the partial index of the few that do: ordered by id, the whole table is read.
    auto found = fetchIds<Message_zintar>(
        this, db_.cached("SELECT id FROM message INDEXED BY message_source_file "
                         "WHERE sourceFile IS NOT NULL"));
    std::sort(found.begin(), found.end(), [](const Message_zintar& a, const Message_zintar& b) {
        return a.rowId() < b.rowId();
    });
    return found;
}
std::vector<Message_zintar> Store::messagesWithStatus(int status) {
    auto st = db_.cached("SELECT id FROM message WHERE status = ?1 ORDER BY id");
    st->bind(1, status);
    return fetchIds<Message_zintar>(this, std::move(st));
}
std::vector<Message_zintar> Store::fetchAllMessages() {
    return fetchIds<Message_zintar>(this, db_.cached("SELECT id FROM message ORDER BY id"));
}
std::vector<fromAddress> Store::fetchAllFromAddresses() {
    return fetchIds<fromAddress>(this, db_.cached("SELECT id FROM from_address ORDER BY id"));
}
std::vector<addressee> Store::fetchAllAddressees() {
    return fetchIds<addressee>(this, db_.cached("SELECT id FROM addressee ORDER BY id"));
}
std::vector<ccAddressee> Store::fetchAllCcAddressees() {
    return fetchIds<ccAddressee>(this, db_.cached("SELECT id FROM cc_addressee ORDER BY id"));
}
std::vector<attachmentFolder> Store::fetchAllAttachmentFolders() {
    return fetchIds<attachmentFolder>(this,
                                      db_.cached("SELECT id FROM attachment_folder ORDER BY id"));
}

bool Store::setAsideStoreIn(const std::string& directory) {
    const std::string prefix = std::string(kStoreFileName) + kSetAsideMark;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0) return true;
    }
    return static_cast<bool>(ec);  // a folder that cannot be read may hold one
}

void Store::recordUnfinishedFolder(const std::string& name) {
    db_.cached("INSERT OR IGNORE INTO unfinished_folder (name) VALUES (?1)")->bind(1, name).run();
}

void Store::forgetUnfinishedFolder(const std::string& name) {
    db_.cached("DELETE FROM unfinished_folder WHERE name = ?1")->bind(1, name).run();
}

std::vector<std::string> Store::unfinishedFolders() {
    std::vector<std::string> out;
    auto st = db_.cached("SELECT name FROM unfinished_folder ORDER BY name");
    while (st->step()) out.push_back(st->text(0));
    return out;
}

bool Store::recordUnfinishedFolders(const std::vector<std::string>& names, std::string* error) {
    markChangeStart();
    for (const auto& name : names) recordUnfinishedFolder(name);
    if (auto failure = failureSinceMark()) {
        if (error) *error = *failure;
        for (const auto& name : names) forgetUnfinishedFolder(name);
        return false;
    }
    if (save(error)) return true;
    // Not recorded: nothing may be made under these names.
    for (const auto& name : names) forgetUnfinishedFolder(name);
    return false;
}

bool Store::lastFailureWasDiskFull() const {
    return (db_.lastFailureCode() & 0xff) == SQLITE_FULL;
}

bool Store::tableHasColumn(const char* table, const char* column) {
    return hasColumn(db_, table, column);
}

}  // namespace zintar
