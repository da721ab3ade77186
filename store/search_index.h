#pragma once
// Search over every message of the store: its subject, its recipients (To, Cc
// and Bcc, by name and address), its sender (by name and address) and its
// bodies (plain and HTML), each part switched on or off. A message is a hit
// when a switched-on part holds the text, both folded by foldForSearch(); the
// text is matched literally ("%" and "_" are characters like any other).
//
// The answer comes from an index kept in the store, so that a search does not
// read every body:
// - message_search (FTS5, trigram tokens over the folded texts) answers texts
//   of three characters and more; the values of one part (several recipients,
//   the two bodies) are joined by U+001F, so a match never spans two values;
// - message_search_grams (FTS5, contentless, rowids only) holds each message's
//   distinct folded characters and pairs of characters per part, and answers
//   texts of one and two characters.
// The store keeps it up to date: triggers note each message whose searched
// texts change (inserts, changes and deletes of messages, senders and
// recipients) in search_pending, and the index catches up with those on save
// and in the background. A search reads the pending messages themselves, so
// its answer is exact whether or not the index has caught up; a text that
// holds U+001F, or a store whose index cannot be used, is answered by reading
// every message.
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
    bool body = true;        // plain and HTML
    bool any() const { return subject || recipients || sender || body; }
};

// How a search was answered.
struct SearchStats {
    bool usedIndex = false;        // the index answered (for the messages it has taken)
    std::size_t messagesRead = 0;  // messages whose texts were read and folded
};

// Every message with a hit, each once, sorted by dateSent ascending (messages
// without a date first), then by id. An empty text, or one that folds to
// nothing, finds nothing.
std::vector<RowId> searchMessages(Store& store, std::string_view text, const SearchScope& scope,
                                  SearchStats* stats = nullptr);

// The same search run again and again over one store (a screen's, as the user types).
// Between searches it keeps every message's place in dateSent order, read again only
// after the store changed.
class MessageSearch {
  public:
    explicit MessageSearch(Store& store) : store_(store) {}
    std::vector<RowId> find(std::string_view text, const SearchScope& scope,
                            SearchStats* stats = nullptr);

  private:
    std::vector<RowId> inDateOrder(std::vector<RowId> hits);
    Store& store_;
    std::vector<RowId> order_;  // every message by dateSent (none first), then id
    std::optional<std::pair<std::int64_t, std::int64_t>> orderRead_;  // the store's state then
};

namespace search_index {

// Creates what is missing (tables, triggers, the dateSent index) and, for an
// index that is new or was folded by another rule, notes every message as
// pending. Idempotent; run inside a transaction at every open. False when the
// index cannot be used (no FTS5 trigram tokenizer); searches then read every message.
bool ensure(sqlite::Database& db);

// Brings up to `limit` pending messages into the index (oldest ids first), as one
// step that fully happens or not at all; with a budget, the step ends once that many
// seconds have passed (after one message at least). Returns how many are still pending.
std::int64_t update(sqlite::Database& db, std::int64_t limit, double budgetSeconds = 0);
std::int64_t backlog(sqlite::Database& db);

}  // namespace search_index

}  // namespace zintar
