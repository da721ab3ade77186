#include "store/search_index.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "platform/log.h"
#include "store/reader_text.h"
#include "store/search_fold.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/utf8.h"

namespace zintar {

namespace {

// The parts of a message, in the order of SearchScope.
enum Part { kSubject, kRecipients, kSender, kBody, kPartCount };
using Parts = std::array<std::string, kPartCount>;
// The first letter of a part's tokens.
constexpr std::array<char, kPartCount> kKinds = {'s', 'r', 'f', 'b'};

// Joins the values of one part; a match of a text without it stays in one value.
constexpr char kValueSeparator = '\x1f';

// The index's own layout: a change here (or in the folding) builds it again.
constexpr const char* kIndexLayout = "layout-3";

const char* kSearchSchema = R"SQL(
CREATE TABLE IF NOT EXISTS search_pending (message_id INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS search_state (key TEXT PRIMARY KEY, value TEXT);
CREATE INDEX IF NOT EXISTS message_date_sent ON message(dateSent);
CREATE TRIGGER IF NOT EXISTS search_message_inserted AFTER INSERT ON message BEGIN
  INSERT OR IGNORE INTO search_pending VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS search_message_changed AFTER UPDATE OF id, subjectLine ON message
BEGIN
  INSERT OR IGNORE INTO search_pending VALUES (OLD.id);
  INSERT OR IGNORE INTO search_pending VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS search_message_deleted AFTER DELETE ON message BEGIN
  INSERT OR IGNORE INTO search_pending VALUES (OLD.id);
END;
CREATE TRIGGER IF NOT EXISTS search_body_inserted AFTER INSERT ON message_body BEGIN
  INSERT OR IGNORE INTO search_pending VALUES (NEW.message_id);
END;
CREATE TRIGGER IF NOT EXISTS search_body_changed AFTER UPDATE ON message_body BEGIN
  INSERT OR IGNORE INTO search_pending VALUES (OLD.message_id);
  INSERT OR IGNORE INTO search_pending VALUES (NEW.message_id);
END;
CREATE TRIGGER IF NOT EXISTS search_body_deleted AFTER DELETE ON message_body BEGIN
  INSERT OR IGNORE INTO search_pending VALUES (OLD.message_id);
END;
)SQL";

// The address tables (sender, To, Cc and Bcc) note their message the same way; "@" stands
// for the table's name.
const char* kAddressTriggers = R"SQL(
CREATE TRIGGER IF NOT EXISTS search_@_inserted AFTER INSERT ON @
WHEN NEW.message_id IS NOT NULL BEGIN
  INSERT OR IGNORE INTO search_pending VALUES (NEW.message_id);
END;
CREATE TRIGGER IF NOT EXISTS search_@_changed AFTER UPDATE OF name, emailAddress, message_id ON @
BEGIN
  INSERT OR IGNORE INTO search_pending SELECT OLD.message_id WHERE OLD.message_id IS NOT NULL;
  INSERT OR IGNORE INTO search_pending SELECT NEW.message_id WHERE NEW.message_id IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS search_@_deleted AFTER DELETE ON @
WHEN OLD.message_id IS NOT NULL BEGIN
  INSERT OR IGNORE INTO search_pending VALUES (OLD.message_id);
END;
)SQL";
constexpr const char* kAddressTables[] = {"from_address", "addressee", "cc_addressee"};

// The index: the tokens of each message (rowid = message id), and what was indexed of it. It
// lives in one of two sets of tables (search_state 'tables' names the one in use): a rebuild
// starts the other set and sets the old one aside, since renaming a table rewrites the whole
// schema (several times over for a full-text table). The SQL of each set is made once, from our
// own table names only.
struct IndexSql {
    std::string grams, doc, gramsData;  // the tables
    std::string create, merging, drop;
    std::string readDoc, match, forget, dropDoc, add, keep, probe;
};

IndexSql makeIndexSql(std::string grams, std::string doc) {
    IndexSql q;
    q.grams = std::move(grams);
    q.doc = std::move(doc);
    q.gramsData = q.grams + "_data";
    q.create = "CREATE VIRTUAL TABLE IF NOT EXISTS " + q.grams +
               " USING fts5(grams, content = '', detail = 'none', tokenize = 'ascii', "
               "columnsize = 0);"
               "CREATE TABLE IF NOT EXISTS " +
               q.doc + " (message_id INTEGER PRIMARY KEY, doc BLOB NOT NULL);";
    // A level of the index's segments is merged once eight segments wait there
    // instead of four: filling the index writes far less, and a search reads a few
    // more segments.
    q.merging = "INSERT INTO " + q.grams + "(" + q.grams + ", rank) VALUES ('automerge', 8)";
    q.drop = "DROP TABLE IF EXISTS " + q.doc + "; DROP TABLE IF EXISTS " + q.grams + ";";
    q.readDoc = "SELECT doc FROM " + q.doc + " WHERE message_id = ?1";
    q.match = "SELECT rowid FROM " + q.grams + " WHERE " + q.grams +
              " MATCH ?1 AND rowid < ?2 ORDER BY rowid DESC LIMIT ?3";
    q.forget =
        "INSERT INTO " + q.grams + "(" + q.grams + ", rowid, grams) VALUES ('delete', ?1, ?2)";
    q.dropDoc = "DELETE FROM " + q.doc + " WHERE message_id = ?1";
    q.add = "INSERT INTO " + q.grams + "(rowid, grams) VALUES (?1, ?2)";
    q.keep = "INSERT INTO " + q.doc + " (message_id, doc) VALUES (?1, ?2)";
    // A token no message has ("x" is no part's letter).
    q.probe = "SELECT count(*) FROM " + q.grams + " WHERE " + q.grams + " MATCH 'x00'";
    return q;
}

const IndexSql& indexSql(int set) {
    static const std::array<IndexSql, 2> sets = {
        makeIndexSql("message_search_grams", "search_doc"),
        makeIndexSql("message_search_grams_2", "search_doc_2")};
    return sets[static_cast<std::size_t>(set)];
}

// The set of tables in use: 0 or 1.
int currentSet(sqlite::Database& db) {
    auto st = db.cached("SELECT value FROM search_state WHERE key = 'tables'");
    return st->step() && st->text(0) == "2" ? 1 : 0;
}

// An index set aside by the version before this one, under names of its own.
const IndexSql& oldRetired() {
    static const IndexSql q = makeIndexSql("message_search_grams_retired", "search_doc_retired");
    return q;
}

std::string indexVersion() {
    return std::string(kIndexLayout) + "/" + searchFoldVersion();
}

// The folded values of each part, one by one.
struct Values {
    std::array<std::vector<std::string>, kPartCount> of;
    Parts joined() const {
        Parts out;
        for (std::size_t p = 0; p < kPartCount; ++p) {
            for (const auto& v : of[p]) {
                if (!out[p].empty()) out[p].push_back(kValueSeparator);
                out[p] += v;
            }
        }
        return out;
    }
};

void addFolded(std::vector<std::string>& to, const std::string& raw) {
    if (raw.empty()) return;
    std::string folded = foldForSearch(raw);
    if (!folded.empty()) to.push_back(std::move(folded));
}

// What search looks in of one message as it stands; none when there is no such message.
std::optional<Values> readLive(sqlite::Database& db, RowId id) {
    Values values;
    auto& out = values.of;
    {
        auto m = db.cached(
            "SELECT m.subjectLine, b.messageBody, b.messageBodyHTML FROM message m "
            "LEFT JOIN message_body b ON b.message_id = m.id WHERE m.id = ?1");
        m->bind(1, id);
        if (!m->step()) return std::nullopt;
        addFolded(out[kSubject], m->text(0));
        // The text the reader shows: the HTML page's when there is one.
        const std::string html = m->text(2);
        addFolded(out[kBody], html.empty() ? m->text(1) : readerText(html));
    }
    auto addresses = [&](const char* sql, Part part) {
        auto st = db.cached(sql);
        st->bind(1, id);
        while (st->step()) {
            addFolded(out[part], st->text(0));
            addFolded(out[part], st->text(1));
        }
    };
    addresses("SELECT name, emailAddress FROM addressee WHERE message_id = ?1 ORDER BY id",
              kRecipients);
    addresses("SELECT name, emailAddress FROM cc_addressee WHERE message_id = ?1 ORDER BY id",
              kRecipients);
    addresses("SELECT name, emailAddress FROM from_address WHERE message_id = ?1 ORDER BY id",
              kSender);
    return values;
}

// --- What was indexed of a message: its parts, each after its length --------------------------

void putVarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

bool getVarint(std::string_view in, std::size_t& at, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; at < in.size() && shift < 64; shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

std::string encodeDoc(const Parts& parts) {
    std::string out;
    for (const auto& p : parts) {
        putVarint(out, p.size());
        out += p;
    }
    return out;
}

std::optional<Parts> decodeDoc(std::string_view doc) {
    Parts parts;
    std::size_t pos = 0;
    for (auto& p : parts) {
        std::uint64_t n = 0;
        if (!getVarint(doc, pos, n) || n > doc.size() - pos) return std::nullopt;
        p.assign(doc.substr(pos, n));
        pos += n;
    }
    return parts;
}

std::optional<Parts> readDoc(sqlite::Database& db, int set, RowId id) {
    auto st = db.cached(indexSql(set).readDoc.c_str());
    st->bind(1, id);
    if (!st->step()) return std::nullopt;
    return decodeDoc(st->blob(0));
}

// --- Tokens ----------------------------------------------------------------------------------

// The token of a run of one to three characters in one part: the part's letter and the
// run's UTF-8 bytes in hexadecimal (so that the tokenizer takes it as one word).
void appendToken(std::string& out, Part part, std::string_view run) {
    static const char* hex = "0123456789abcdef";
    out.push_back(kKinds[part]);
    for (unsigned char c : run) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
}

using Key = unsigned __int128;

// A set of runs as numbers (most of a text's runs are repeated), with open addressing.
class DistinctKeys {
  public:
    // Room for about `expected` distinct keys from the start.
    explicit DistinctKeys(std::size_t expected) {
        std::size_t size = 256;
        while (size < 2 * expected) size *= 2;
        slots_.resize(size);
        shift_ = 64 - static_cast<int>(__builtin_ctzll(size));
    }
    void insert(Key key) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        place(key + 1);  // 0 marks an empty slot
    }
    template <typename F>
    void forEach(F f) const {
        for (Key slot : slots_)
            if (slot) f(slot - 1);
    }

  private:
    std::size_t slotOf(Key k) const {
        std::uint64_t h = static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull ^
                          static_cast<std::uint64_t>(k >> 64) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 29;
        return static_cast<std::size_t>((h * 0xBF58476D1CE4E5B9ull) >> shift_);
    }
    void place(Key stored) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slotOf(stored);; i = (i + 1) & mask) {
            if (slots_[i] == stored) return;
            if (!slots_[i]) {
                slots_[i] = stored;
                ++count_;
                return;
            }
        }
    }
    void grow() {
        std::vector<Key> old(2 * slots_.size());
        old.swap(slots_);
        --shift_;
        count_ = 0;
        for (Key stored : old)
            if (stored) place(stored);
    }
    std::vector<Key> slots_;
    int shift_ = 56;
    std::size_t count_ = 0;
};

// A run as a number: its part, then its characters (each + 1; 0 for none).
Key runKey(std::uint64_t part, char32_t a, char32_t b, char32_t c) {
    const std::uint64_t lo = std::uint64_t{a} << 42 | std::uint64_t{b} << 21 | std::uint64_t{c};
    return Key{part} << 64 | lo;
}

// The document of a message's tokens: every distinct character, and run of two and of
// three characters inside one value, per part.
std::string gramDocument(const Parts& parts) {
    std::size_t bytes = 0;
    for (const auto& p : parts) bytes += p.size();
    // Most texts have far fewer distinct runs than characters.
    DistinctKeys keys(std::min<std::size_t>(bytes, 4096));
    for (std::uint64_t p = 0; p < kPartCount; ++p) {
        std::string_view text = parts[p];
        char32_t before = 0, last = 0;  // the characters before (+ 1; 0 for none)
        for (std::size_t i = 0; i < text.size();) {
            char32_t cp = 0xFFFD;
            i += std::max<std::size_t>(1, utf8SequenceLength(text, i, &cp));
            if (cp == static_cast<char32_t>(kValueSeparator)) {
                before = last = 0;
                continue;
            }
            const char32_t now = cp + 1;
            keys.insert(runKey(p, now, 0, 0));
            if (last) keys.insert(runKey(p, last, now, 0));
            if (before) keys.insert(runKey(p, before, last, now));
            before = last;
            last = now;
        }
    }
    std::string doc, run;
    keys.forEach([&](Key key) {
        run.clear();
        const auto lo = static_cast<std::uint64_t>(key);
        for (int shift : {42, 21, 0}) {
            const auto c = static_cast<char32_t>(lo >> shift & 0x1FFFFF);
            if (c) appendUTF8(run, c - 1);
        }
        if (!doc.empty()) doc.push_back(' ');
        appendToken(doc, static_cast<Part>(key >> 64), run);
    });
    return doc;
}

bool tableExists(sqlite::Database& db, const char* name) {
    sqlite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE name = ?1");
    st.bind(1, name);
    return st.step();
}

// The index answers a query.
bool usable(sqlite::Database& db) {
    return db.queryInt(indexSql(currentSet(db)).probe.c_str()).has_value();
}

// Takes one message out of the index and, when it still exists, puts it in again.
bool reindex(sqlite::Database& db, int set, RowId id) {
    const IndexSql& sql = indexSql(set);
    const std::optional<Parts> before = readDoc(db, set, id);
    std::optional<Parts> now;
    // A message deleted for good is taken out at once, before its records are removed.
    auto deleted = db.cached("SELECT 1 FROM deleted_message WHERE message_id = ?1");
    deleted->bind(1, id);
    if (!deleted->step())
        if (auto live = readLive(db, id)) now = live->joined();
    if (before != now) {
        if (before) {
            auto forget = db.cached(sql.forget.c_str());
            forget->bind(1, id).bind(2, gramDocument(*before));
            if (!forget->run()) return false;
            auto drop = db.cached(sql.dropDoc.c_str());
            if (!drop->bind(1, id).run()) return false;
        }
        if (now) {
            auto add = db.cached(sql.add.c_str());
            add->bind(1, id).bind(2, gramDocument(*now));
            if (!add->run()) return false;
            const std::string doc = encodeDoc(*now);
            auto keep = db.cached(sql.keep.c_str());
            keep->bind(1, id).bindBlob(2, doc);
            if (!keep->run()) return false;
        }
    }
    auto done = db.cached("DELETE FROM search_pending WHERE message_id = ?1");
    done->bind(1, id);
    return done->run();
}

// What was indexed holds the text: a text without U+001F is found in the joined values of a
// part only inside one of them.
bool holds(const Parts& parts, const SearchScope& scope, const std::string& folded) {
    const bool on[kPartCount] = {scope.subject, scope.recipients, scope.sender, scope.body};
    for (int p = 0; p < kPartCount; ++p)
        if (on[p] && parts[static_cast<std::size_t>(p)].find(folded) != std::string::npos)
            return true;
    return false;
}

// A value of a switched-on part holds the text.
bool holds(const Values& values, const SearchScope& scope, const std::string& folded) {
    const bool on[kPartCount] = {scope.subject, scope.recipients, scope.sender, scope.body};
    for (int p = 0; p < kPartCount; ++p) {
        if (!on[p]) continue;
        for (const auto& v : values.of[static_cast<std::size_t>(p)])
            if (v.find(folded) != std::string::npos) return true;
    }
    return false;
}

// The characters of a folded text.
std::vector<std::string_view> characters(std::string_view folded) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < folded.size();) {
        const std::size_t n = std::max<std::size_t>(1, utf8SequenceLength(folded, i));
        out.push_back(folded.substr(i, n));
        i += n;
    }
    return out;
}

// The index's query for a folded text: its token in each chosen part (one to three
// characters), or all its runs of three in one chosen part. The tokens are hexadecimal
// words, so nothing of the text is read as query syntax.
std::string indexQuery(const std::string& folded, const SearchScope& scope) {
    const bool on[kPartCount] = {scope.subject, scope.recipients, scope.sender, scope.body};
    const std::vector<std::string_view> chars = characters(folded);
    std::vector<std::string> runs;
    if (chars.size() <= 3) {
        runs.push_back(folded);
    } else {
        for (std::size_t i = 0; i + 3 <= chars.size(); ++i)
            runs.emplace_back(chars[i].data(),
                              chars[i + 2].data() + chars[i + 2].size() - chars[i].data());
        std::sort(runs.begin(), runs.end());
        runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    }
    std::string q;
    for (int p = 0; p < kPartCount; ++p) {
        if (!on[p]) continue;
        if (!q.empty()) q.append(" OR ");
        q.push_back('(');
        for (std::size_t r = 0; r < runs.size(); ++r) {
            if (r) q.append(" AND ");
            appendToken(q, static_cast<Part>(p), runs[r]);
        }
        q.push_back(')');
    }
    return q;
}

}  // namespace

std::optional<SearchParts> searchPartsOf(Store& store, RowId message) {
    auto live = readLive(store.db(), message);
    if (!live) return std::nullopt;
    const Parts parts = live->joined();
    return SearchParts{parts[kSubject], parts[kRecipients], parts[kSender], parts[kBody]};
}

namespace search_index {

namespace {

bool setState(sqlite::Database& db, const char* key, const std::string& value) {
    auto st = db.cached("INSERT OR REPLACE INTO search_state (key, value) VALUES (?1, ?2)");
    return st->bind(1, key).bind(2, value).run();
}

std::int64_t stateNumber(sqlite::Database& db, const char* key) {
    auto st = db.cached("SELECT CAST(value AS INTEGER) FROM search_state WHERE key = ?1");
    st->bind(1, key);
    return st->step() ? st->int64(0) : 0;
}

// After a rebuild, the messages below this id are still to be noted as pending (0: none);
// about this many of them.
RowId renoteBelow(sqlite::Database& db) {
    return stateNumber(db, "renote_below");
}
std::int64_t renoteLeft(sqlite::Database& db) {
    return stateNumber(db, "renote_left");
}

// Notes what a rebuild left to note, newest first, a stretch of messages at a time: one
// stretch, or stretches until `until` has passed. Deleted messages are not noted.
bool noteRenoted(sqlite::Database& db, std::optional<std::chrono::steady_clock::time_point> until) {
    RowId below = renoteBelow(db);
    if (below <= 0) return true;
    std::int64_t left = renoteLeft(db);
    do {
        RowId from = 0;
        {
            auto st = db.cached(
                "SELECT id FROM message WHERE id < ?1 ORDER BY id DESC LIMIT 1 OFFSET 1023");
            st->bind(1, below);
            if (st->step()) from = st->int64(0);
        }
        const std::int64_t before = db.totalChanges();
        auto note = db.cached(
            "INSERT OR IGNORE INTO search_pending SELECT id FROM message WHERE id >= ?1 "
            "AND id < ?2 AND NOT EXISTS (SELECT 1 FROM deleted_message WHERE message_id = id)");
        if (!note->bind(1, from).bind(2, below).run()) return false;
        left -= db.totalChanges() - before;
        below = from;
    } while (below > 0 && until && std::chrono::steady_clock::now() < *until);
    if (below > 0)
        return setState(db, "renote_below", std::to_string(below)) &&
               setState(db, "renote_left", std::to_string(std::max<std::int64_t>(left, 1)));
    return db.exec("DELETE FROM search_state WHERE key IN ('renote_below', 'renote_left')");
}

}  // namespace

bool ensure(sqlite::Database& db) {
    std::string error;
    if (!db.exec(kSearchSchema, &error)) {
        log::f("search: cannot set up the index: {}", error);
        return false;
    }
    for (const char* table : kAddressTables) {
        // Our own table names only: no outside text reaches this SQL.
        std::string sql = kAddressTriggers;
        for (std::size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, table);
        if (!db.exec(sql.c_str(), &error)) {
            log::f("search: cannot set up the index: {}", error);
            return false;
        }
    }
    std::optional<std::string> version;
    {
        sqlite::Statement st(db, "SELECT value FROM search_state WHERE key = 'version'");
        if (st.step()) version = st.text(0);
    }
    const IndexSql& current = indexSql(currentSet(db));
    const bool existed =
        tableExists(db, current.grams.c_str()) && tableExists(db, current.doc.c_str());
    if (existed && version == indexVersion()) return usable(db);
    // A new index, or one made under another rule or layout: every message goes in (again).
    if (version) log::f("search: the index was made by {}, building it again", *version);
    const std::string drop = "DROP TABLE IF EXISTS message_search;" + indexSql(0).drop +
                             indexSql(1).drop + oldRetired().drop;
    if (!db.exec(drop.c_str(), &error) ||
        !db.exec("DELETE FROM search_state WHERE key IN ('tables', 'renote_below', 'renote_left')",
                 &error)) {
        log::f("search: cannot clear the index: {}", error);
        return false;
    }
    if (!db.exec(indexSql(0).create.c_str(), &error)) {
        // Searches then read every message.
        log::f("search: no index ({})", error);
        return false;
    }
    if (!db.exec(indexSql(0).merging.c_str(), &error))
        log::f("search: the index keeps its merging: {}", error);
    sqlite::Statement all(db, "INSERT OR IGNORE INTO search_pending SELECT id FROM message");
    if (!all.run() || !setState(db, "version", indexVersion())) return false;
    return usable(db);
}

std::int64_t backlog(sqlite::Database& db) {
    auto st = db.cached("SELECT count(*) FROM search_pending");
    return (st->step() ? st->int64(0) : 0) + renoteLeft(db);
}

bool rebuildWhenMostlyDeleted(sqlite::Database& db) {
    // The index set aside last time is still being cleared.
    if (hasRetired(db)) return false;
    // Told from two cheap counts (counting what was indexed, or which pending messages are
    // gone, reads as much as the index is large): the pending messages beyond every message
    // there is were deleted, and they outnumber the messages left.
    const auto waiting = db.queryInt("SELECT count(*) FROM search_pending");
    const auto left = db.queryInt(
        "SELECT (SELECT count(*) FROM message) - (SELECT count(*) FROM deleted_message)");
    if (!waiting || !left || *waiting - *left <= *left) return false;
    log::f("search: at least {} messages were deleted and {} are left; building the index anew",
           *waiting - *left, *left);
    // Emptying the index in place frees every one of its pages in one statement, as long as
    // the index is large: a new one is started in the other set of tables instead, the old one
    // left as it is and cleared later a bounded step at a time (clearRetired). Noting every
    // message left as pending reads every message: they are noted a stretch at a time by the
    // next steps, and searches read them meanwhile as pending.
    const int next = 1 - currentSet(db);
    const auto top = db.queryInt("SELECT coalesce(max(id), 0) + 1 FROM message");
    if (!top || !db.exec("SAVEPOINT search_rebuild")) return false;
    const bool ok =
        db.exec(indexSql(next).create.c_str()) && db.exec(indexSql(next).merging.c_str()) &&
        db.exec("DELETE FROM search_pending") && setState(db, "tables", next == 1 ? "2" : "1") &&
        setState(db, "renote_below", std::to_string(*top)) &&
        setState(db, "renote_left", std::to_string(std::max<std::int64_t>(*left, 1)));
    if (!ok) db.exec("ROLLBACK TO search_rebuild");
    db.exec("RELEASE search_rebuild");
    return ok;
}

bool hasRetired(sqlite::Database& db) {
    for (const IndexSql* old : {&indexSql(1 - currentSet(db)), &oldRetired()})
        if (tableExists(db, old->doc.c_str()) || tableExists(db, old->grams.c_str())) return true;
    return false;
}

bool clearRetired(sqlite::Database& db, double budgetSeconds) {
    if (!hasRetired(db)) return false;
    const auto start = std::chrono::steady_clock::now();
    const auto spent = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const IndexSql& other = indexSql(1 - currentSet(db));
    // Rows of the old index's own tables (a leaf page of it each, or what was indexed of a
    // message), a few at a time; the tables themselves go once they are empty, which then
    // costs little.
    // The old index keeps its records of its own layout (rows 1 to 10 of its data): without
    // them it could not even be dropped.
    const std::pair<const std::string&, const char*> pieces[] = {
        {other.doc, "rowid > 0"},
        {other.gramsData, "rowid > 10"},
        {oldRetired().doc, "rowid > 0"},
        {oldRetired().gramsData, "rowid > 10"}};
    const std::string drop = other.drop + oldRetired().drop;
    for (const auto& [table, which] : pieces) {
        if (!tableExists(db, table.c_str())) continue;
        // Our own table names only: no outside text reaches this SQL.
        const std::string piece = "DELETE FROM " + table + " WHERE rowid IN (SELECT rowid FROM " +
                                  table + " WHERE " + which + " LIMIT 64)";
        const std::string left = "SELECT 1 FROM " + table + " WHERE " + which + " LIMIT 1";
        while (db.queryInt(left.c_str())) {
            if (!db.exec(piece.c_str())) return false;
            if (budgetSeconds > 0 && spent() >= budgetSeconds) return true;
        }
    }
    if (!db.exec(drop.c_str())) {
        log::f("search: the old index cannot be dropped: {}", db.lastError());
        return false;
    }
    return false;
}

std::int64_t update(sqlite::Database& db, std::int64_t limit, double budgetSeconds) {
    if (!db.exec("SAVEPOINT search_index")) return backlog(db);
    // A message's cost follows the size of its texts: the budget bounds a step, not the count.
    const auto start = std::chrono::steady_clock::now();
    const auto spent = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // What a rebuild left to note goes first, in half the budget at most.
    bool ok = noteRenoted(
        db,
        budgetSeconds > 0
            ? std::optional(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(budgetSeconds / 2)))
            : std::nullopt);
    std::vector<RowId> ids;
    if (ok) {
        auto st = db.cached("SELECT message_id FROM search_pending ORDER BY message_id LIMIT ?1");
        st->bind(1, limit);
        while (st->step()) ids.push_back(st->int64(0));
    }
    const int set = currentSet(db);
    for (RowId id : ids) {
        if (!(ok = reindex(db, set, id))) break;
        if (budgetSeconds > 0 && spent() >= budgetSeconds) break;
    }
    if (!ok) {
        log::f("search: the index could not take changed messages: {}", db.lastError());
        db.exec("ROLLBACK TO search_index");
    }
    db.exec("RELEASE search_index");
    return backlog(db);
}

}  // namespace search_index

// --- The cursor ------------------------------------------------------------------------------

bool SearchCursor::Hit::operator<(const Hit& o) const {
    if (date.has_value() != o.date.has_value()) return !date.has_value();
    if (date && *date != *o.date) return *date < *o.date;
    return id < o.id;
}

SearchCursor::SearchCursor(Store& store, std::string_view text, const SearchScope& scope)
    : store_(store), folded_(foldForSearch(text)), scope_(scope) {
    if (folded_.empty() || !scope.any()) {
        done_ = true;
        return;
    }
    if (store.searchIndexUsable() && folded_.find(kValueSeparator) == std::string::npos) {
        mode_ = characters(folded_).size() <= 3 ? Mode::Exact : Mode::Check;
        query_ = indexQuery(folded_, scope);
        stats_.usedIndex = true;
    } else {
        mode_ = Mode::ReadAll;
    }
    below_ = store.db().queryInt("SELECT max(id) FROM message").value_or(0) + 1;
}

SearchCursor::~SearchCursor() = default;

// The next stretch of messages to take: the index's candidates below the last stretch
// (the newest first) with the pending messages of the same ids, read at one moment so that
// the two agree.
bool SearchCursor::fill() {
    batch_.clear();
    next_ = 0;
    if (below_ <= 1) return false;
    sqlite::Database& db = store_.db();
    const std::int64_t stretch =
        std::min<std::int64_t>(4096, 64ll << std::min<std::size_t>(stretches_, 6));
    ++stretches_;
    std::vector<RowId> found;
    if (mode_ != Mode::ReadAll) {
        set_ = currentSet(db);
        auto st = db.cached(indexSql(set_).match.c_str());
        st->bind(1, query_).bind(2, below_).bind(3, stretch);
        while (st->step()) found.push_back(st->int64(0));
        if (st->failed()) {
            log::line("search: the index did not answer; reading every message");
            mode_ = Mode::ReadAll;
            stats_.usedIndex = false;
            found.clear();
        }
    }
    if (mode_ == Mode::ReadAll) {
        auto st = db.cached("SELECT id FROM message WHERE id < ?1 ORDER BY id DESC LIMIT ?2");
        st->bind(1, below_).bind(2, stretch);
        while (st->step()) batch_.push_back({st->int64(0), true});
        below_ = static_cast<std::int64_t>(batch_.size()) == stretch ? batch_.back().id : 0;
        return true;
    }
    RowId lowest = static_cast<std::int64_t>(found.size()) == stretch ? found.back() : 0;
    // After a rebuild, the messages not noted yet are pending too: a stretch of them at most.
    std::vector<RowId> renoted;
    if (const RowId renote = search_index::renoteBelow(db); renote > lowest) {
        auto st = db.cached(
            "SELECT id FROM message WHERE id < ?1 AND id >= ?2 ORDER BY id DESC LIMIT ?3");
        st->bind(1, std::min(below_, renote)).bind(2, lowest).bind(3, stretch);
        while (st->step()) renoted.push_back(st->int64(0));
        if (static_cast<std::int64_t>(renoted.size()) == stretch) {
            lowest = renoted.back();
            while (!found.empty() && found.back() < lowest) found.pop_back();
        }
    }
    std::vector<RowId> pending;
    {
        auto st = db.cached(
            "SELECT message_id FROM search_pending WHERE message_id < ?1 AND message_id >= ?2 "
            "ORDER BY message_id DESC");
        st->bind(1, below_).bind(2, lowest);
        while (st->step()) pending.push_back(st->int64(0));
    }
    if (!renoted.empty()) {
        std::vector<RowId> both;
        both.reserve(pending.size() + renoted.size());
        std::merge(pending.begin(), pending.end(), renoted.begin(), renoted.end(),
                   std::back_inserter(both), std::greater<>());
        both.erase(std::unique(both.begin(), both.end()), both.end());
        pending.swap(both);
    }
    // Both newest first: merged, a message in both taken as pending.
    std::size_t a = 0, b = 0;
    while (a < found.size() || b < pending.size()) {
        if (b == pending.size() || (a < found.size() && found[a] > pending[b])) {
            batch_.push_back({found[a++], false});
        } else {
            if (a < found.size() && found[a] == pending[b]) ++a;
            batch_.push_back({pending[b++], true});
        }
    }
    below_ = lowest;
    return true;
}

void SearchCursor::take(const Candidate& c) {
    sqlite::Database& db = store_.db();
    bool hit = false;
    if (c.pending || mode_ == Mode::ReadAll) {
        // A message deleted for good whose records are still being removed is no hit: told
        // before it is read whole (many are, after the Trash was emptied).
        if (db.cached("SELECT 1 FROM deleted_message WHERE message_id = ?1")->bind(1, c.id).step())
            return;
        ++stats_.messagesRead;
        auto parts = readLive(db, c.id);
        hit = parts && holds(*parts, scope_, folded_);
    } else if (mode_ == Mode::Exact) {
        hit = true;
    } else {
        ++stats_.indexedChecked;
        if (auto parts = readDoc(db, set_, c.id)) {
            hit = holds(*parts, scope_, folded_);
        } else if (auto live = readLive(db, c.id)) {
            hit = holds(*live, scope_, folded_);
        }
    }
    if (!hit) return;
    // A message deleted for good whose records are still being removed is no hit.
    auto st = db.cached(
        "SELECT dateSent FROM message WHERE id = ?1 "
        "AND NOT EXISTS (SELECT 1 FROM deleted_message WHERE message_id = ?1)");
    st->bind(1, c.id);
    if (!st->step()) return;
    const Hit h{st->optReal(0), c.id};
    // Newest first; a message dated before one taken earlier goes further back.
    auto at = std::upper_bound(hits_.begin(), hits_.end(), h,
                               [](const Hit& x, const Hit& y) { return y < x; });
    hits_.insert(at, h);
}

SearchCursor::Hit SearchCursor::newestNotTaken() {
    // Messages from the next candidate down are not taken yet.
    const RowId from = next_ < batch_.size() ? batch_[next_].id + 1 : below_;
    auto st = store_.db().cached(
        "SELECT dateSent, id FROM message INDEXED BY message_date_sent WHERE id < ?1 "
        "ORDER BY dateSent DESC, id DESC LIMIT 1");
    st->bind(1, from);
    if (!st->step()) return Hit{std::nullopt, 0};
    return Hit{st->optReal(0), st->int64(1)};
}

std::size_t SearchCursor::settled() {
    if (done_) return hits_.size();
    const RowId from = next_ < batch_.size() ? batch_[next_].id + 1 : below_;
    if (settledBelow_ != from) {
        settledBelow_ = from;
        const Hit newest = newestNotTaken();
        settled_ = 0;
        if (newest.id == 0) {
            settled_ = hits_.size();
        } else {
            while (settled_ < hits_.size() && newest < hits_[settled_]) ++settled_;
        }
    }
    return std::min(settled_, hits_.size());
}

bool SearchCursor::advance(double seconds, std::size_t wanted) {
    if (done_) return true;
    using Clock = std::chrono::steady_clock;
    // An endless search (an infinite budget) has no deadline.
    const auto deadline =
        seconds >= 1e9 ? Clock::time_point::max()
                       : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(std::max(0.0, seconds)));
    for (std::size_t taken = 1;; ++taken) {
        while (next_ >= batch_.size()) {
            if (!fill()) {
                done_ = true;
                batch_.clear();
                return true;
            }
        }
        take(batch_[next_++]);
        if (taken % 16 != 0 && next_ < batch_.size()) continue;
        if (Clock::now() >= deadline) return false;
        if (hits_.size() >= wanted && settled() >= wanted) return false;
    }
}

RowId SearchCursor::hitAt(std::size_t row) const {
    return row < hits_.size() ? hits_[hits_.size() - 1 - row].id : 0;
}

std::optional<std::size_t> SearchCursor::rowOf(RowId id) const {
    // Newest first: the hits on screen are near that end.
    for (std::size_t i = 0; i < hits_.size(); ++i)
        if (hits_[i].id == id) return hits_.size() - 1 - i;
    return std::nullopt;
}

std::vector<RowId> SearchCursor::hits() const {
    std::vector<RowId> out;
    out.reserve(hits_.size());
    for (auto it = hits_.rbegin(); it != hits_.rend(); ++it) out.push_back(it->id);
    return out;
}

std::vector<RowId> searchMessages(Store& store, std::string_view text, const SearchScope& scope,
                                  SearchStats* stats) {
    SearchCursor cursor(store, text, scope);
    cursor.advance(std::numeric_limits<double>::infinity());
    if (stats) *stats = cursor.stats();
    return cursor.hits();
}

}  // namespace zintar
