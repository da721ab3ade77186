#pragma once
// Search over every message of the store: its subject, its recipients (To, Cc
// and Bcc, by name and address), its sender (by name and address) and its body,
// each part switched on or off. A message is a hit when a switched-on part holds
// the text, both folded by foldForSearch(); the text is matched literally ("%"
// and "_" are characters like any other). The body searched is the text the
// reader shows: the visible text of the HTML body when the message has one
// (readerText), otherwise the plain body.
//
// The answer comes from an index kept in the store, so that a search does not
// read every message:
// - message_search_grams (FTS5, contentless, rowids only) holds, per part, each
//   message's distinct characters and runs of two and of three characters inside
//   one value. A text of one to three characters is answered by it exactly; a
//   longer one by the messages holding all its runs of three, each checked
//   against what was indexed of it;
// - search_doc keeps what was indexed of each message (its folded parts), to
//   check those messages and to take a message out again.
// The store keeps it up to date: triggers note each message whose searched texts
// change (messages, bodies, senders and recipients) in search_pending, and the
// index catches up with those on save and in the background. A search reads the
// pending messages themselves, so its answer is exact whether or not the index
// has caught up; a text that holds U+001F, or a store whose index cannot be used,
// is answered by reading every message.
//
// Messages deleted for good whose records are still being removed (BulkChange) are no hits
// and leave the index at once.
//
// A search is found a stretch at a time, newest message first, so that the screen
// shows the first hits at once and the rest as they are found.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model.h"

namespace zintar {

namespace sqlite {
class Database;
}

// The parts of a message a search looks in.
struct SearchScope {
    bool subject = true;
    bool recipients = true;  // To, Cc and Bcc: names and addresses
    bool sender = true;      // name and address
    bool body = true;        // the text the reader shows
    bool any() const { return subject || recipients || sender || body; }
};

// How a search was answered.
struct SearchStats {
    bool usedIndex = false;          // the index answered (for the messages it has taken)
    std::size_t messagesRead = 0;    // messages whose texts were read and folded
    std::size_t indexedChecked = 0;  // indexed messages checked against what was indexed
};

// The folded texts of one message that search looks in, per part; the values of a part
// (several recipients) are joined by U+001F, so that a match never spans two of them.
struct SearchParts {
    std::string subject, recipients, sender, body;
};
// What search looks in of a message as it stands; none when there is no such message.
std::optional<SearchParts> searchPartsOf(Store& store, RowId message);

// One search, found a stretch at a time: the messages are taken newest first (by id,
// the order they came in), and the hits kept in the list's order, dateSent ascending
// (messages without a date first), then id. Changes to the store while it runs show as
// far as the messages not yet taken.
class SearchCursor {
  public:
    // An empty text, one that folds to nothing, or no part switched on finds nothing.
    SearchCursor(Store& store, std::string_view text, const SearchScope& scope);
    ~SearchCursor();
    SearchCursor(const SearchCursor&) = delete;
    SearchCursor& operator=(const SearchCursor&) = delete;

    // Looks further for up to `seconds` (and one message at least); stops sooner once
    // `wanted` hits at the newest end are final. True when the search is done.
    bool advance(double seconds, std::size_t wanted = SIZE_MAX);
    bool done() const { return done_; }

    // The hits found so far, in the list's order.
    std::size_t count() const { return hits_.size(); }
    RowId hitAt(std::size_t row) const;
    // The row of a hit found so far.
    std::optional<std::size_t> rowOf(RowId id) const;
    std::vector<RowId> hits() const;
    // How many hits at the newest end are final: no later stretch adds a hit among them
    // or after them.
    std::size_t settled();
    const SearchStats& stats() const { return stats_; }

  private:
    struct Candidate {
        RowId id;
        bool pending;  // changed since the index took it (or not taken yet)
    };
    struct Hit {
        std::optional<double> date;
        RowId id;
        bool operator<(const Hit& o) const;
    };
    bool fill();
    void take(const Candidate& c);
    Hit newestNotTaken();

    Store& store_;
    std::string folded_;
    SearchScope scope_;
    enum class Mode { Nothing, Exact, Check, ReadAll } mode_ = Mode::Nothing;
    std::string query_;
    std::vector<Candidate> batch_;  // the stretch being taken, newest first
    std::size_t next_ = 0;
    RowId below_ = 0;  // messages with smaller ids are not taken yet
    std::size_t stretches_ = 0;
    int set_ = 0;            // the index's set of tables when the stretch was found
    std::vector<Hit> hits_;  // newest first
    std::optional<RowId> settledBelow_;
    std::size_t settled_ = 0;
    bool done_ = false;
    SearchStats stats_;
};

// Every message with a hit, each once, in the list's order.
std::vector<RowId> searchMessages(Store& store, std::string_view text, const SearchScope& scope,
                                  SearchStats* stats = nullptr);

namespace search_index {

// Creates what is missing (tables, triggers, the dateSent index) and, for an index that
// is new or was made by another rule or layout, notes every message as pending. Idempotent;
// run inside a transaction at every open. False when the index cannot be used; searches
// then read every message.
bool ensure(sqlite::Database& db);

// Brings up to `limit` pending messages into the index (oldest ids first), as one step
// that fully happens or not at all; with a budget, the step ends once that many seconds
// have passed (after one message at least). Returns how many are still pending.
std::int64_t update(sqlite::Database& db, std::int64_t limit, double budgetSeconds = 0);
std::int64_t backlog(sqlite::Database& db);

// When the pending messages that were deleted outnumber the indexed ones still there,
// starts an empty index and notes every message as pending, so that it is built anew; the old
// index is set aside whole and cleared by clearRetired(). True when it did.
bool rebuildWhenMostlyDeleted(sqlite::Database& db);
// Whether an index set aside by a rebuild is still to be cleared.
bool hasRetired(sqlite::Database& db);
// Clears some of the index set aside (with a budget, for about that many seconds; without,
// all of it); true when some is left for the next step.
bool clearRetired(sqlite::Database& db, double budgetSeconds = 0);

}  // namespace search_index

}  // namespace zintar
