#include "store/search_index.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "platform/log.h"
#include "store/search_fold.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/utf8.h"

namespace zintar {

namespace {

// The parts of a message in the order of the index's columns.
enum Part { kSubject, kRecipients, kSender, kBody, kPartCount };
constexpr std::array<const char*, kPartCount> kColumnNames = {"subject", "recipients", "sender",
                                                              "body"};
// The first letter of a part's tokens in the table of short texts.
constexpr std::array<char, kPartCount> kGramKinds = {'s', 'r', 'f', 'b'};

// Joins the values of one part in the index; a match of a text without it stays in one value.
constexpr char kValueSeparator = '\x1f';

// The index's own layout: a change here (or in the folding) builds it again.
constexpr const char* kIndexLayout = "layout-1";

// Up to this many hits, their dates are read one by one; more are picked out of every
// message's place in date order.
constexpr std::size_t kFewHits = 512;

const char* kSearchSchema = R"SQL(
CREATE TABLE IF NOT EXISTS search_pending (message_id INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS search_state (key TEXT PRIMARY KEY, value TEXT);
CREATE INDEX IF NOT EXISTS message_date_sent ON message(dateSent);
CREATE TRIGGER IF NOT EXISTS search_message_inserted AFTER INSERT ON message BEGIN
  INSERT OR IGNORE INTO search_pending VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS search_message_changed
AFTER UPDATE OF id, subjectLine, messageBody, messageBodyHTML ON message BEGIN
  INSERT OR IGNORE INTO search_pending VALUES (OLD.id);
  INSERT OR IGNORE INTO search_pending VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS search_message_deleted AFTER DELETE ON message BEGIN
  INSERT OR IGNORE INTO search_pending VALUES (OLD.id);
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

// The index tables. Trigram tokens are taken as they are (the texts are folded already).
const char* kIndexTables = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS message_search USING fts5(
  subject, recipients, sender, body, tokenize = 'trigram case_sensitive 1', columnsize = 0);
CREATE VIRTUAL TABLE IF NOT EXISTS message_search_grams USING fts5(
  grams, content = '', detail = 'none', tokenize = 'ascii', columnsize = 0);
)SQL";

// A level of the index's segments is merged once eight segments wait there instead of
// four: filling the index writes far less, and a search reads a few more segments.
const char* kIndexMerging = R"SQL(
INSERT INTO message_search(message_search, rank) VALUES ('automerge', 8);
INSERT INTO message_search_grams(message_search_grams, rank) VALUES ('automerge', 8);
)SQL";

std::string indexVersion() {
    return std::string(kIndexLayout) + "/" + searchFoldVersion();
}

// The folded, non-empty values of each part of one message.
struct FoldedParts {
    std::array<std::vector<std::string>, kPartCount> values;
    std::string joined(Part p) const {
        std::string out;
        for (const auto& v : values[p]) {
            if (!out.empty()) out.push_back(kValueSeparator);
            out += v;
        }
        return out;
    }
};

void addFolded(std::vector<std::string>& to, const std::string& raw) {
    if (raw.empty()) return;
    std::string folded = foldForSearch(raw);
    if (!folded.empty()) to.push_back(std::move(folded));
}

// Reads what a search looks in of one message; false when there is no such message.
bool readParts(sqlite::Database& db, RowId id, FoldedParts& out) {
    out = {};
    auto m =
        db.cached("SELECT subjectLine, messageBody, messageBodyHTML FROM message WHERE id = ?1");
    m->bind(1, id);
    if (!m->step()) return false;
    addFolded(out.values[kSubject], m->text(0));
    addFolded(out.values[kBody], m->text(1));
    addFolded(out.values[kBody], m->text(2));
    m->reset();
    auto addresses = [&](const char* sql, Part part) {
        auto st = db.cached(sql);
        st->bind(1, id);
        while (st->step()) {
            addFolded(out.values[part], st->text(0));
            addFolded(out.values[part], st->text(1));
        }
    };
    addresses("SELECT name, emailAddress FROM addressee WHERE message_id = ?1 ORDER BY id",
              kRecipients);
    addresses("SELECT name, emailAddress FROM cc_addressee WHERE message_id = ?1 ORDER BY id",
              kRecipients);
    addresses("SELECT name, emailAddress FROM from_address WHERE message_id = ?1 ORDER BY id",
              kSender);
    return true;
}

// The token that stands for a folded text of one or two characters in one part.
std::string gramToken(Part part, std::string_view gram) {
    static const char* hex = "0123456789abcdef";
    std::string out(1, kGramKinds[part]);
    for (unsigned char c : gram) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// A set of numbers (a text's grams, many of them repeated) with open addressing.
class DistinctKeys {
  public:
    void insert(std::uint64_t key) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        place(key + 1);  // 0 marks an empty slot
    }
    std::vector<std::uint64_t> take() const {
        std::vector<std::uint64_t> out;
        out.reserve(count_);
        for (std::uint64_t slot : slots_)
            if (slot) out.push_back(slot - 1);
        return out;
    }

  private:
    void place(std::uint64_t stored) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = (stored * 0x9E3779B97F4A7C15ull) >> 20 & mask;; i = (i + 1) & mask) {
            if (slots_[i] == stored) return;
            if (!slots_[i]) {
                slots_[i] = stored;
                ++count_;
                return;
            }
        }
    }
    void grow() {
        std::vector<std::uint64_t> old(slots_.empty() ? 512 : 2 * slots_.size());
        old.swap(slots_);
        count_ = 0;
        for (std::uint64_t stored : old)
            if (stored) place(stored);
    }
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
};

// The document of a message's short texts: every distinct character and pair of
// characters inside one value, per part. Made from the index's own columns, so that
// the same document can be taken out again when the message changes.
std::string gramDocument(const std::array<std::string, kPartCount>& columns) {
    // A gram as one number: its part, its first character and its second (+1; 0 for none).
    DistinctKeys keys;
    for (std::uint64_t p = 0; p < kPartCount; ++p) {
        std::string_view text = columns[p];
        std::uint64_t previous = 0;
        for (std::size_t i = 0; i < text.size();) {
            char32_t cp = 0xFFFD;
            const std::size_t n = std::max<std::size_t>(1, utf8SequenceLength(text, i, &cp));
            i += n;
            if (cp == static_cast<char32_t>(kValueSeparator)) {
                previous = 0;
                continue;
            }
            keys.insert(p << 44 | std::uint64_t{cp} << 22);
            if (previous) keys.insert(p << 44 | (previous - 1) << 22 | (std::uint64_t{cp} + 1));
            previous = std::uint64_t{cp} + 1;
        }
    }
    std::vector<std::uint64_t> sorted = keys.take();
    std::sort(sorted.begin(), sorted.end());
    std::string doc, gram;
    for (std::uint64_t key : sorted) {
        gram.clear();
        appendUTF8(gram, static_cast<char32_t>(key >> 22 & 0x3FFFFF));
        if (key & 0x3FFFFF) appendUTF8(gram, static_cast<char32_t>((key & 0x3FFFFF) - 1));
        if (!doc.empty()) doc.push_back(' ');
        doc += gramToken(static_cast<Part>(key >> 44), gram);
    }
    return doc;
}

bool tableExists(sqlite::Database& db, const char* name) {
    sqlite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE name = ?1");
    st.bind(1, name);
    return st.step();
}

// Both tables answer a query (a token no message has: "x" is no part's letter).
bool usable(sqlite::Database& db) {
    return db.queryInt("SELECT count(*) FROM message_search WHERE message_search MATCH 'xxx'")
               .has_value() &&
           db.queryInt(
                 "SELECT count(*) FROM message_search_grams "
                 "WHERE message_search_grams MATCH 'x00'")
               .has_value();
}

// Takes one message out of the index and, when it still exists, puts it in again.
bool reindex(sqlite::Database& db, RowId id) {
    auto old =
        db.cached("SELECT subject, recipients, sender, body FROM message_search WHERE rowid = ?1");
    old->bind(1, id);
    if (old->step()) {
        std::array<std::string, kPartCount> columns;
        for (int p = 0; p < kPartCount; ++p) columns[static_cast<std::size_t>(p)] = old->text(p);
        old->reset();
        auto forget = db.cached(
            "INSERT INTO message_search_grams(message_search_grams, rowid, grams) "
            "VALUES ('delete', ?1, ?2)");
        forget->bind(1, id).bind(2, gramDocument(columns));
        if (!forget->run()) return false;
        auto drop = db.cached("DELETE FROM message_search WHERE rowid = ?1");
        drop->bind(1, id);
        if (!drop->run()) return false;
    } else if (old->failed()) {
        return false;
    }
    FoldedParts parts;
    if (readParts(db, id, parts)) {
        std::array<std::string, kPartCount> columns;
        for (int p = 0; p < kPartCount; ++p)
            columns[static_cast<std::size_t>(p)] = parts.joined(static_cast<Part>(p));
        auto add = db.cached(
            "INSERT INTO message_search(rowid, subject, recipients, sender, body) "
            "VALUES (?1, ?2, ?3, ?4, ?5)");
        add->bind(1, id);
        for (int p = 0; p < kPartCount; ++p) add->bind(p + 2, columns[static_cast<std::size_t>(p)]);
        if (!add->run()) return false;
        auto grams = db.cached("INSERT INTO message_search_grams(rowid, grams) VALUES (?1, ?2)");
        grams->bind(1, id).bind(2, gramDocument(columns));
        if (!grams->run()) return false;
    }
    auto done = db.cached("DELETE FROM search_pending WHERE message_id = ?1");
    done->bind(1, id);
    return done->run();
}

bool holds(const FoldedParts& parts, const SearchScope& scope, const std::string& folded) {
    const bool on[kPartCount] = {scope.subject, scope.recipients, scope.sender, scope.body};
    for (int p = 0; p < kPartCount; ++p) {
        if (!on[p]) continue;
        for (const auto& v : parts.values[static_cast<std::size_t>(p)])
            if (v.find(folded) != std::string::npos) return true;
    }
    return false;
}

// The FTS5 query for a folded text: a phrase of its trigrams in the chosen columns, or
// the tokens of the short text in the chosen parts. The text is a quoted string (or
// hexadecimal), so nothing in it is read as query syntax.
std::string indexQuery(const std::string& folded, const SearchScope& scope) {
    const bool on[kPartCount] = {scope.subject, scope.recipients, scope.sender, scope.body};
    if (foldedLength(folded) >= 3) {
        std::string phrase = "\"";
        for (char c : folded) {
            if (c == '"') phrase.push_back('"');
            phrase.push_back(c);
        }
        phrase.push_back('"');
        // With every part chosen, no column filter: one naming every column leaves
        // nothing out and costs a fifth of a long text's time on a large store.
        if (scope.subject && scope.recipients && scope.sender && scope.body) return phrase;
        std::string columns;
        for (int p = 0; p < kPartCount; ++p) {
            if (!on[p]) continue;
            if (!columns.empty()) columns.push_back(' ');
            columns.append(kColumnNames[static_cast<std::size_t>(p)]);
        }
        return "{" + columns + "} : " + phrase;
    }
    std::string q;
    for (int p = 0; p < kPartCount; ++p) {
        if (!on[p]) continue;
        if (!q.empty()) q.append(" OR ");
        q.append(gramToken(static_cast<Part>(p), folded));
    }
    return q;
}

std::unordered_set<RowId> pendingIds(sqlite::Database& db) {
    std::unordered_set<RowId> out;
    auto st = db.cached("SELECT message_id FROM search_pending");
    while (st->step()) out.insert(st->int64(0));
    return out;
}

}  // namespace

namespace search_index {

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
    const bool existed =
        tableExists(db, "message_search") && tableExists(db, "message_search_grams");
    if (!db.exec(kIndexTables, &error)) {
        // Searches then read every message.
        log::f("search: no index ({})", error);
        return false;
    }
    if (!db.exec(kIndexMerging, &error)) log::f("search: the index keeps its merging: {}", error);
    std::optional<std::string> version;
    {
        sqlite::Statement st(db, "SELECT value FROM search_state WHERE key = 'version'");
        if (st.step()) version = st.text(0);
    }
    if (existed && version == indexVersion()) return usable(db);
    // A new index, or one made under another rule: every message goes in (again).
    if (existed) {
        log::f("search: the index was made by {}, building it again",
               version.value_or("an unknown rule"));
        if (!db.exec(
                "DELETE FROM message_search;"
                "INSERT INTO message_search_grams(message_search_grams) VALUES ('delete-all');",
                &error)) {
            log::f("search: cannot clear the index: {}", error);
            return false;
        }
    }
    sqlite::Statement all(db, "INSERT OR IGNORE INTO search_pending SELECT id FROM message");
    sqlite::Statement mark(
        db, "INSERT OR REPLACE INTO search_state (key, value) VALUES ('version', ?1)");
    mark.bind(1, indexVersion());
    if (!all.run() || !mark.run()) return false;
    return usable(db);
}

std::int64_t backlog(sqlite::Database& db) {
    auto st = db.cached("SELECT count(*) FROM search_pending");
    return st->step() ? st->int64(0) : 0;
}

std::int64_t update(sqlite::Database& db, std::int64_t limit, double budgetSeconds) {
    std::vector<RowId> ids;
    {
        auto st = db.cached("SELECT message_id FROM search_pending ORDER BY message_id LIMIT ?1");
        st->bind(1, limit);
        while (st->step()) ids.push_back(st->int64(0));
    }
    if (!ids.empty()) {
        if (!db.exec("SAVEPOINT search_index")) return backlog(db);
        // A message's cost follows the size of its texts: the budget bounds a step, not the count.
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        for (RowId id : ids) {
            if (!(ok = reindex(db, id))) break;
            if (budgetSeconds > 0 &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                    budgetSeconds)
                break;
        }
        if (!ok) {
            log::f("search: the index could not take changed messages: {}", db.lastError());
            db.exec("ROLLBACK TO search_index");
        }
        db.exec("RELEASE search_index");
    }
    return backlog(db);
}

}  // namespace search_index

std::vector<RowId> searchMessages(Store& store, std::string_view text, const SearchScope& scope,
                                  SearchStats* stats) {
    return MessageSearch(store).find(text, scope, stats);
}

std::vector<RowId> MessageSearch::find(std::string_view text, const SearchScope& scope,
                                       SearchStats* stats) {
    SearchStats local;
    SearchStats& counted = stats ? *stats : local;
    counted = {};
    const std::string folded = foldForSearch(text);
    if (folded.empty() || !scope.any()) return {};
    sqlite::Database& db = store_.db();
    std::vector<RowId> hits;
    FoldedParts parts;
    bool answered = false;
    if (store_.searchIndexUsable() && folded.find(kValueSeparator) == std::string::npos) {
        const std::unordered_set<RowId> pending = pendingIds(db);
        const char* sql = foldedLength(folded) >= 3
                              ? "SELECT rowid FROM message_search WHERE message_search MATCH ?1"
                              : "SELECT rowid FROM message_search_grams "
                                "WHERE message_search_grams MATCH ?1";
        auto st = db.cached(sql);
        st->bind(1, indexQuery(folded, scope));
        while (st->step()) {
            if (pending.empty() || !pending.count(st->int64(0))) hits.push_back(st->int64(0));
        }
        answered = !st->failed();
        st->reset();
        if (answered) {
            // What the index has not taken yet is read as it stands.
            counted.usedIndex = true;
            for (RowId id : pending) {
                ++counted.messagesRead;
                if (readParts(db, id, parts) && holds(parts, scope, folded)) hits.push_back(id);
            }
        } else {
            hits.clear();
            log::line("search: the index did not answer; reading every message");
        }
    }
    if (!answered) {
        std::vector<RowId> all;
        auto st = db.cached("SELECT id FROM message");
        while (st->step()) all.push_back(st->int64(0));
        st->reset();
        for (RowId id : all) {
            ++counted.messagesRead;
            if (readParts(db, id, parts) && holds(parts, scope, folded)) hits.push_back(id);
        }
    }
    return inDateOrder(std::move(hits));
}

std::vector<RowId> MessageSearch::inDateOrder(std::vector<RowId> hits) {
    // The index answers in rowid order; only the pending messages come after.
    if (!std::is_sorted(hits.begin(), hits.end())) std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    if (hits.empty()) return hits;
    sqlite::Database& db = store_.db();
    const std::pair<std::int64_t, std::int64_t> now{store_.changesMade(), store_.rollbacks()};
    std::vector<RowId> out;
    if (orderRead_ != now && hits.size() <= kFewHits) {
        // A few hits: their dates are read one by one.
        std::vector<std::pair<std::optional<double>, RowId>> dated;
        auto st = db.cached("SELECT dateSent FROM message WHERE id = ?1");
        for (RowId id : hits) {
            st->reset();
            st->bind(1, id);
            if (st->step()) dated.emplace_back(st->optReal(0), id);
        }
        st->reset();
        std::sort(dated.begin(), dated.end());
        for (const auto& d : dated) out.push_back(d.second);
        return out;
    }
    if (orderRead_ != now) {
        // Every message's place, from the dateSent index alone (never the messages' rows).
        order_.clear();
        auto st =
            db.cached("SELECT id FROM message INDEXED BY message_date_sent ORDER BY dateSent, id");
        while (st->step()) order_.push_back(st->int64(0));
        orderRead_ = now;
    }
    out.reserve(hits.size());
    if (hits.front() > 0 && hits.back() <= static_cast<RowId>(8 * order_.size() + 65536)) {
        // Row ids as dense as a store's: one bit each.
        std::vector<bool> hit(static_cast<std::size_t>(hits.back()) + 1);
        for (RowId id : hits) hit[static_cast<std::size_t>(id)] = true;
        for (RowId id : order_) {
            if (id > 0 && id <= hits.back() && hit[static_cast<std::size_t>(id)]) out.push_back(id);
        }
        return out;
    }
    for (RowId id : order_) {
        if (std::binary_search(hits.begin(), hits.end(), id)) out.push_back(id);
    }
    return out;
}

}  // namespace zintar
