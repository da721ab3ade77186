#include "store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/log.h"

namespace zintar::sqlite {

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
Statement& Statement::bind(int i, std::string_view v) {
    if (stmt_) sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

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

std::string Statement::blob(int col) const {
    if (!stmt_) return {};
    const void* p = sqlite3_column_blob(stmt_, col);
    if (!p) return {};
    return std::string(static_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::text(int col) const {
    if (!stmt_) return {};
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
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

bool Database::open(const std::string& path, std::string* error) {
    close();
    lastFailure_ = SQLITE_OK;
    // Create the file ourselves so that it is private from the start.
    if (::access(path.c_str(), F_OK) != 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        lastFailure_ = rc;
        if (error) *error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    return true;
}

void Database::close() {
    cache_.clear();
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void Database::checkThread() const {
#ifndef NDEBUG
    if (onOwnThread_ && !onOwnThread_()) {
        log::line("sqlite: the store was used off its thread");
        std::abort();
    }
#endif
}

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

CachedStatement Database::cached(const char* sql) {
    checkThread();
    auto it = cache_.find(std::string_view(sql));
    if (it == cache_.end()) {
        it = cache_.emplace(sql, Cached{std::make_unique<Statement>(*this, sql), false}).first;
    }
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
bool Database::inTransaction() const {
    return db_ && !sqlite3_get_autocommit(db_);
}

std::optional<std::int64_t> Database::queryInt(const char* sql) {
    Statement st(*this, sql);
    if (!st.ok() || !st.step()) return std::nullopt;
    return st.int64(0);
}

}  // namespace zintar::sqlite
