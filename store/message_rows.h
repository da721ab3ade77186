#pragma once
// What a message list reads: the messages of a mailbox in their order, a stretch
// at a time, and what the rows show, for many messages at once: one query for
// the messages with their senders and, when asked, one for their To recipients,
// never a query per field or per row.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/model.h"

namespace zintar {

struct MessageRow {
    RowId id = 0;
    bool found = false;  // false when the message is gone from the store
    int status = 0;
    std::optional<Date> dateSent;
    std::string subjectLine;
    std::string bodyStart;  // the first characters of messageBody
    bool hasSender = false;
    std::string senderName, senderEmailAddress;
    // The To recipients (name, emailAddress) in the order they were added.
    std::vector<std::pair<std::string, std::string>> recipients;
};

// The rows of the messages `ids`, in that order. bodyStart holds at most
// `bodyCharacters` characters; recipients are read only when asked for.
std::vector<MessageRow> readMessageRows(Store& store, const std::vector<RowId>& ids,
                                        bool withRecipients, int bodyCharacters);

// The messages of one mailbox sorted by dateSent, oldest first (those without a date
// first), then by id: the list's snapshot. Opening one costs the same whatever the mailbox
// holds: the count comes from the mailbox's tally and the ids are read from the
// (mailbox, dateSent) index only as far as the rows asked for, from whichever end is nearer
// (the newest messages without reading those before them). Messages that arrive after the
// listing was opened are not in it; rows removed through it leave it. A message moved into
// or out of the mailbox by others while the listing is open shows or not depending on
// whether its stretch was read before; the count follows once the two ends have met.
class MailboxListing {
  public:
    MailboxListing() = default;
    MailboxListing(Store& store, const Mailbox& mailbox);

    std::size_t count() const { return count_; }
    // The message at that row; 0 when there is none.
    RowId idAtRow(std::size_t row);
    // The messages of rows first to first + n - 1 (fewer at the end).
    std::vector<RowId> idsInRows(std::size_t first, std::size_t n);
    // The row of a message; none when it is not listed.
    std::optional<std::size_t> rowOf(RowId id);
    // Takes the row out of the listing (the list deleted or moved its message).
    void removeRow(std::size_t row);
    // Every listed message, in order (reads what is not read yet).
    const std::vector<RowId>& allIds();
    // Messages with larger ids came after the listing was opened and are not in it.
    RowId newest() const { return newest_; }

  private:
    // A place in the listing's order: messages without a date come first, by id.
    struct Place {
        bool dated = false;
        double date = 0;
        RowId id = 0;
    };
    // Read the next stretch from the oldest or from the newest end, of at least `wanted`
    // ids; false once the two ends have met (everything is read).
    bool readFront(std::size_t wanted);
    bool readBack(std::size_t wanted);
    std::size_t stretch(std::size_t wanted);
    // Everything between the two ends is read: the back joins the front.
    void meet();

    Store* store_ = nullptr;
    RowId mailbox_ = 0;
    RowId newest_ = 0;  // messages with a larger id came later
    std::size_t count_ = 0;
    std::vector<RowId> ids_;   // from the oldest, in order
    std::vector<RowId> back_;  // from the newest, newest first
    Place front_;              // the last one read from the oldest end
    Place backPlace_;          // the last one read from the newest end
    bool backStarted_ = false;
    bool met_ = false;
    std::size_t stretch_ = 64;
};

}  // namespace zintar
