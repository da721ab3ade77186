#pragma once
// A thin RAII wrapper over the SQLite C API. SQL text passed here is always a
// constant of our own code; outside values go in through bound parameters.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace zintar::sqlite {

class Database;

// A prepared statement. Parameters are 1-based, columns 0-based.
class Statement {
  public:
    Statement() = default;
    Statement(Database& db, std::string_view sql);  // check ok() afterwards
    ~Statement();
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }

    Statement& bindNull(int i);
    Statement& bind(int i, std::int64_t v);
    Statement& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Statement& bind(int i, double v);
    Statement& bind(int i, std::string_view v);
    Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Statement& bindBlob(int i, std::string_view bytes);
    template <typename T>
    Statement& bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bindNull(i);
    }

    // One step: true while a row is available; false when done or on error (see failed()).
    bool step();
    // Steps to the end; false on error.
    bool run();
    bool failed() const { return failed_; }
    void reset();  // also clears the bindings

    bool isNull(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    std::string blob(int col) const;
    std::optional<std::int64_t> optInt64(int col) const;
    std::optional<double> optReal(int col) const;
    std::optional<std::string> optText(int col) const;

  private:
    Database* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool failed_ = false;
};

// A statement of the connection's cache in use. When the guard goes, the statement is
// reset (its read ended, its bindings cleared), so that no early return leaves it stepped:
// a statement left on a row keeps a read open, and the write-ahead log can then not be
// checkpointed. A statement asked for again while still in use is prepared once more for
// the nested use.
class CachedStatement {
  public:
    CachedStatement(Statement* cached, bool* busy) : st_(cached), busy_(busy) { *busy_ = true; }
    explicit CachedStatement(std::unique_ptr<Statement> own) : own_(std::move(own)) {
        st_ = own_.get();
    }
    ~CachedStatement() { release(); }
    CachedStatement(CachedStatement&& o) noexcept
        : st_(std::exchange(o.st_, nullptr)),
          busy_(std::exchange(o.busy_, nullptr)),
          own_(std::move(o.own_)) {}
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;

    Statement* operator->() const { return st_; }
    Statement& operator*() const { return *st_; }

  private:
    void release() {
        if (st_ && !own_) st_->reset();
        if (busy_) *busy_ = false;
        st_ = nullptr;
        busy_ = nullptr;
    }
    Statement* st_ = nullptr;
    bool* busy_ = nullptr;
    std::unique_ptr<Statement> own_;
};

class Database {
  public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating when missing) the database file; the file is made 0600.
    bool open(const std::string& path, std::string* error = nullptr);
    bool isOpen() const { return db_ != nullptr; }
    void close();

    // Runs constant SQL (no parameters); false with the error on failure.
    bool exec(const char* sql, std::string* error = nullptr);
    // Commits the open transaction without waiting for its log to reach the disk: a crash of
    // the machine (not of the program) may undo it, never part of it, and the commits after
    // it wait as usual. For work that is done again when it is lost. The log is not copied
    // into the store on the way either: that copy waits for the disk.
    bool commitWithoutSync(std::string* error = nullptr);
    // A statement kept prepared for the life of the connection; reset when the guard goes.
    CachedStatement cached(const char* sql);
    // Statements of the cache still in use (a guard alive); none between uses.
    int cachedInUse() const;

    std::string lastError() const;
    int lastErrorCode() const;
    // The result code of the last call that failed (open, exec, prepare, step);
    // a later success does not clear it. SQLITE_OK before any failure.
    int lastFailureCode() const { return lastFailure_; }
    void noteFailure(int code) { lastFailure_ = code; }

    // From now on every use of the connection must happen where `onOwnThread`
    // says so; in a debug build a use elsewhere stops the program with a log
    // line (the connection is not shared between threads).
    void requireThread(bool (*onOwnThread)()) { onOwnThread_ = onOwnThread; }
    void checkThread() const;
    std::int64_t lastInsertRowId() const;
    std::int64_t totalChanges() const;
    bool inTransaction() const;
    sqlite3* handle() const { return db_; }

    std::optional<std::int64_t> queryInt(const char* sql);

  private:
    sqlite3* db_ = nullptr;
    int lastFailure_ = 0;
    bool (*onOwnThread_)() = nullptr;
    struct Cached {
        std::unique_ptr<Statement> statement;
        bool busy = false;
    };
    std::map<std::string, Cached, std::less<>> cache_;
};

}  // namespace zintar::sqlite
