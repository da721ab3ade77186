/*
 * Wraps an SQLite connection and its prepared statements, over a thin file layer that can leave
 * out the flush of the write-ahead log for chosen commits. Opening a database names that layer to
 * SQLite, so layerOpen() puts our method table in front of each system file the connection opens
 * through it. commitWithoutSync() raises a per-thread counter around its COMMIT, and logSync()
 * reads it. Statements report to their Database when preparing or stepping fails, and cached()
 * lends them out for reuse until the connection is closed.
 */
#include "store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/log.h"

namespace zintar::sqlite {

namespace {

// The commits of this thread that need not wait for the disk (commitWithoutSync). A
// connection is used on one thread only, so this is the connection's own setting.
thread_local int tUnsyncedCommits = 0;

// The system's file layer with one change: while this thread commits without waiting for the
// disk, the write-ahead log is not flushed for the commit, as under synchronous = NORMAL.
// SQLite lets that level change only between transactions, and the store keeps one open for
// the user's next save. A log started over still has its new header flushed before any of its
// frames, as SQLite does under every level but OFF: frames written ahead of it could otherwise
// be read with an old header.
struct LogFile {
    // Must stay the first member: SQLite knows only a sqlite3_file pointer, and the calls below
    // cast it back to LogFile.
    sqlite3_file base;
    sqlite3_file* real;  // the system layer's file, right after this
    bool isLog;
    bool headerWritten;  // since the last flush
};

sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<LogFile*>(f)->real;
}

int logClose(sqlite3_file* f) {
    return real(f)->pMethods->xClose(real(f));
}
int logRead(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xRead(real(f), out, n, at);
}
int logWrite(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
    auto* file = reinterpret_cast<LogFile*>(f);
    // The log's header lies at offset 0, so a write there means the log was started over. The mark
    // stays until a flush succeeds.
    if (file->isLog && at == 0) file->headerWritten = true;
    return real(f)->pMethods->xWrite(real(f), in, n, at);
}
int logTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
}
// Reporting success without flushing lets the commit finish at once. For example, a commit without
// waiting that starts the log over writes offset 0, so its header flush goes to disk and clears
// the mark; the flushes that follow while the counter is above 0 are skipped. A failed flush
// leaves the mark set, so the next one is not skipped.
int logSync(sqlite3_file* f, int flags) {
    auto* file = reinterpret_cast<LogFile*>(f);
    if (file->isLog && tUnsyncedCommits > 0 && !file->headerWritten) return SQLITE_OK;
    const int rc = real(f)->pMethods->xSync(real(f), flags);
    if (rc == SQLITE_OK) file->headerWritten = false;
    return rc;
}
int logFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
int logLock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xLock(real(f), level);
}
int logUnlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
}
int logCheckReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int logFileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int logSectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int logDeviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int logShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int logShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void logShmBarrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}
int logShmUnmap(sqlite3_file* f, int deleteFlag) {
    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}
int logFetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int logUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    return real(f)->pMethods->xUnfetch(real(f), at, p);
}

// One table per version of the system layer's file calls: SQLite calls those of a later
// version (shared memory, memory mapping) only where the file's version has them.
const std::array<sqlite3_io_methods, 3> kLogMethods = [] {
    std::array<sqlite3_io_methods, 3> out{};
    for (int version = 1; version <= 3; ++version) {
        // The values are matched to the struct's fields by position, so their order must follow
        // sqlite3_io_methods. Version 1 is at index 0.
        out[static_cast<std::size_t>(version - 1)] = {
            version,
            logClose,
            logRead,
            logWrite,
            logTruncate,
            logSync,
            logFileSize,
            logLock,
            logUnlock,
            logCheckReservedLock,
            logFileControl,
            logSectorSize,
            logDeviceCharacteristics,
            logShmMap,
            logShmLock,
            logShmBarrier,
            logShmUnmap,
            logFetch,
            logUnfetch,
        };
    }
    return out;
}();

// SQLite allocates szOsFile bytes for each file, which layerName() sets large enough for a LogFile
// and the system's own object behind it.
int layerOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    auto* file = reinterpret_cast<LogFile*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->isLog = (flags & SQLITE_OPEN_WAL) != 0;
    file->headerWritten = false;
    sqlite3_vfs* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
    const int rc = system->xOpen(system, name, file->real, flags, outFlags);
    // A file the system layer opened (or half opened) is closed through ours.
    const sqlite3_io_methods* methods = file->real->pMethods;
    // A system file of version 2 gets the table at index 1, and one of a version above 3 gets the
    // last table. Null methods tell SQLite that there is nothing to close.
    file->base.pMethods =
        methods ? &kLogMethods[static_cast<std::size_t>(std::clamp(methods->iVersion, 1, 3) - 1)]
                : nullptr;
    return rc;
}

// The layer registered once; the system's own calls for everything but opening a file.
const char* layerName() {
    // Runs once, even with several threads calling, and a failure is kept as well. A null name
    // makes sqlite3_open_v2 use the default layer, where every commit flushes as the synchronous
    // setting says.
    static const char* name = [] {
        // Static because SQLite keeps the pointer after registration.
        static sqlite3_vfs layer;
        sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
        if (!system) return static_cast<const char*>(nullptr);
        layer = *system;
        // The system layer's file object follows ours, aligned as SQLite aligns its own.
        static_assert(sizeof(LogFile) % 8 == 0);
        layer.szOsFile = static_cast<int>(sizeof(LogFile)) + system->szOsFile;
        layer.zName = "zintar-log";
        layer.pAppData = system;
        layer.xOpen = layerOpen;
        layer.pNext = nullptr;
        // The 0 keeps this from becoming the default layer, so only connections that ask for it by
        // name use it.
        if (sqlite3_vfs_register(&layer, 0) != SQLITE_OK) return static_cast<const char*>(nullptr);
        return layer.zName;
    }();
    return name;
}

}  // namespace

// Compiles only the first statement in the text. After a failed prepare stmt_ is null: binding
// does nothing, columns read as null, zero or empty, and step() fails, so callers can go on
// without a check at every call.
Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
    db.checkThread();
    if (!db.handle()) return;
    if (int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_,
                                    nullptr);
        rc != SQLITE_OK) {
        db.noteFailure(rc);
        log::f("sqlite: cannot prepare a statement: {}", db.lastError());
        stmt_ = nullptr;
    }
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// The source gives up its handle, so that the statement is finalized once only.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), failed_(o.failed_) {
    o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = o.stmt_;
        failed_ = o.failed_;
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement& Statement::bindNull(int i) {
    if (stmt_) sqlite3_bind_null(stmt_, i);
    return *this;
}
Statement& Statement::bind(int i, std::int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    return *this;
}
Statement& Statement::bind(int i, double v) {
    if (stmt_) sqlite3_bind_double(stmt_, i, v);
    return *this;
}
// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go right after the call.
// A view with a null data pointer binds NULL, not an empty string.
Statement& Statement::bind(int i, std::string_view v) {
    if (stmt_) sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

// False means either that the rows are finished or that the step failed; failed_ tells them apart.
bool Statement::step() {
    if (db_) db_->checkThread();
    if (!stmt_) {
        failed_ = true;
        return false;
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
        failed_ = true;
        if (db_) db_->noteFailure(rc);
        log::f("sqlite: step failed: {}", db_ ? db_->lastError() : std::string("no database"));
    }
    return false;
}

bool Statement::run() {
    while (step()) {
    }
    return !failed_;
}

// sqlite3_reset keeps the bound values, so they are cleared separately; a parameter not bound
// again is then NULL instead of a leftover from the last use.
void Statement::reset() {
    failed_ = false;
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::isNull(int col) const {
    return !stmt_ || sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::int64_t Statement::int64(int col) const {
    return stmt_ ? sqlite3_column_int64(stmt_, col) : 0;
}
double Statement::real(int col) const {
    return stmt_ ? sqlite3_column_double(stmt_, col) : 0;
}
Statement& Statement::bindBlob(int i, std::string_view bytes) {
    if (stmt_) sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

// An empty blob gives a null pointer just as NULL does, so both come back as an empty string.
std::string Statement::blob(int col) const {
    if (!stmt_) return {};
    const void* p = sqlite3_column_blob(stmt_, col);
    if (!p) return {};
    return std::string(static_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// The text is fetched before its length because fetching may convert the value, and the byte count
// must be that of the converted form. Using the count keeps any zero bytes inside the text.
std::string Statement::text(int col) const {
    if (!stmt_) return {};
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
// Tells NULL from a stored 0, which int64() returns alike.
std::optional<std::int64_t> Statement::optInt64(int col) const {
    if (isNull(col)) return std::nullopt;
    return int64(col);
}
std::optional<double> Statement::optReal(int col) const {
    if (isNull(col)) return std::nullopt;
    return real(col);
}
std::optional<std::string> Statement::optText(int col) const {
    if (isNull(col)) return std::nullopt;
    return text(col);
}

Database::~Database() {
    close();
}

// Closes any database open before. If the file cannot be created here, sqlite3_open_v2 is left to
// report why.
bool Database::open(const std::string& path, std::string* error) {
    close();
    lastFailure_ = SQLITE_OK;
    // Create the file ourselves so that it is private from the start.
    if (::access(path.c_str(), F_OK) != 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             layerName());
    if (rc != SQLITE_OK) {
        lastFailure_ = rc;
        // SQLite can hand back a connection even when opening fails. Its message has to be copied
        // before that connection is closed.
        if (error) *error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // From here on failures carry the detailed code, such as SQLITE_IOERR_FSYNC instead of plain
    // SQLITE_IOERR.
    sqlite3_extended_result_codes(db_, 1);
    return true;
}

// The cached statements are finalized first, while the connection exists. If others are still
// alive, sqlite3_close_v2 puts off the real closing until the last of them is finalized.
void Database::close() {
    cache_.clear();
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// Checks only in debug builds, and only when onOwnThread_ is set.
void Database::checkThread() const {
#ifndef NDEBUG
    if (onOwnThread_ && !onOwnThread_()) {
        log::line("sqlite: the store was used off its thread");
        std::abort();
    }
#endif
}

// Runs all statements in the text, stopping at the first that fails; those before it keep their
// effect unless a transaction is rolled back.
bool Database::exec(const char* sql, std::string* error) {
    checkThread();
    if (!db_) {
        if (error) *error = "no database";
        return false;
    }
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        lastFailure_ = rc;
        if (error) *error = msg ? msg : sqlite3_errstr(rc);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// Commits the open transaction without waiting for the disk. A power cut may lose that commit, but
// in write-ahead mode the database stays consistent.
bool Database::commitWithoutSync(std::string* error) {
    checkThread();
    if (!db_) {
        if (error) *error = "no database";
        return false;
    }
    const int pages = static_cast<int>(queryInt("PRAGMA wal_autocheckpoint").value_or(1000));
    // A checkpoint started by this COMMIT would copy pages into the database file while the flush
    // of the log was being skipped, and a power cut could then leave the file damaged. Automatic
    // checkpoints are therefore off until the counter is back down, and the earlier setting is
    // restored whether or not the commit worked.
    sqlite3_wal_autocheckpoint(db_, 0);
    ++tUnsyncedCommits;
    const bool ok = exec("COMMIT", error);
    --tUnsyncedCommits;
    sqlite3_wal_autocheckpoint(db_, pages);
    return ok;
}

// Keeps one prepared statement per SQL text.
CachedStatement Database::cached(const char* sql) {
    checkThread();
    auto it = cache_.find(std::string_view(sql));
    if (it == cache_.end()) {
        it = cache_.emplace(sql, Cached{std::make_unique<Statement>(*this, sql), false}).first;
    }
    // The shared statement is still in use, perhaps in a loop further up the call chain. Resetting
    // it would end that loop's rows, so this caller gets a statement of its own.
    if (it->second.busy) return CachedStatement(std::make_unique<Statement>(*this, sql));
    it->second.statement->reset();
    return CachedStatement(it->second.statement.get(), &it->second.busy);
}

int Database::cachedInUse() const {
    int n = 0;
    for (const auto& [sql, c] : cache_) n += c.busy ? 1 : 0;
    return n;
}

std::string Database::lastError() const {
    return db_ ? sqlite3_errmsg(db_) : "no database";
}
int Database::lastErrorCode() const {
    return db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE;
}
std::int64_t Database::lastInsertRowId() const {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}
std::int64_t Database::totalChanges() const {
    return db_ ? sqlite3_total_changes64(db_) : 0;
}
// SQLite leaves autocommit mode at BEGIN and returns to it after COMMIT or ROLLBACK.
bool Database::inTransaction() const {
    return db_ && !sqlite3_get_autocommit(db_);
}

// Gives the first column of the first row; no row and a failure both give nullopt, while a NULL
// value reads as 0.
std::optional<std::int64_t> Database::queryInt(const char* sql) {
    Statement st(*this, sql);
    if (!st.ok() || !st.step()) return std::nullopt;
    return st.int64(0);
}

}  // namespace zintar::sqlite
