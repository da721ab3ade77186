/*
 * Reads the data of listed messages in bulk, and pages through a mailbox's ids without loading
 * them all. A listing runs from undated messages by id to dated ones by date, then id. It grows
 * from both ends: ids_ holds the first rows in order, back_ the last rows in reverse, and front_
 * and backPlace_ mark where each next query resumes. When a read finds the gap between them used
 * up, meet() joins the two lists and the row count becomes exact.
 */
#include "store/message_rows.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "store/store.h"

namespace zintar {

namespace {
// The ids as a JSON array: the query reads them with json_each, so its text stays fixed.
std::string jsonArray(const std::vector<RowId>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

// Stops the doubling in stretch(); a caller that wants more rows than this still gets them in one
// read.
constexpr std::size_t kLongestStretch = 4096;
}  // namespace

std::vector<MessageRow> readMessageRows(Store& store, const std::vector<RowId>& ids,
                                        bool withRecipients, int bodyCharacters) {
    std::vector<MessageRow> rows(ids.size());
    // Positions of each id in the caller's list: rows come back in the database's order, and an id
    // may be listed twice. For {5, 9, 5}, id 5 maps to 0 and 2, and both rows are filled.
    std::unordered_map<RowId, std::vector<std::size_t>> where;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        rows[i].id = ids[i];
        where[ids[i]].push_back(i);
    }
    if (ids.empty()) return rows;
    const std::string list = jsonArray(ids);
    {
        // The sender is joined through min(id), so a message with several senders still gives one
        // row, with the first of them.
        auto st = store.db().cached(
            "SELECT m.id, m.status, m.dateSent, m.subjectLine, substr(b.messageBody, 1, ?2), "
            "f.id, f.name, f.emailAddress FROM message m "
            "LEFT JOIN message_body b ON b.message_id = m.id "
            "LEFT JOIN from_address f ON f.id = "
            "(SELECT min(id) FROM from_address WHERE message_id = m.id) "
            "WHERE m.id IN (SELECT value FROM json_each(?1))");
        // A negative length would make SQLite's substr count backwards from the start position, so
        // it is raised to 0, which gives an empty text.
        st->bind(1, list).bind(2, static_cast<std::int64_t>(std::max(0, bodyCharacters)));
        while (st->step()) {
            auto it = where.find(st->int64(0));
            if (it == where.end()) continue;
            for (std::size_t i : it->second) {
                MessageRow& r = rows[i];
                r.found = true;
                r.status = static_cast<int>(st->int64(1));
                if (auto d = st->optReal(2)) r.dateSent = Date{*d};
                r.subjectLine = st->text(3);
                r.bodyStart = st->text(4);
                r.hasSender = !st->isNull(5);
                r.senderName = st->text(6);
                r.senderEmailAddress = st->text(7);
            }
        }
    }
    if (!withRecipients) return rows;
    // A query of its own, as joining recipients above would repeat each message once per
    // recipient. The order by id keeps a message's recipients in the order of their records.
    auto to = store.db().cached(
        "SELECT message_id, name, emailAddress FROM addressee "
        "WHERE message_id IN (SELECT value FROM json_each(?1)) ORDER BY message_id, id");
    to->bind(1, list);
    while (to->step()) {
        auto it = where.find(to->int64(0));
        if (it == where.end()) continue;
        for (std::size_t i : it->second) rows[i].recipients.emplace_back(to->text(1), to->text(2));
    }
    return rows;
}

MailboxListing::MailboxListing(Store& store, const Mailbox& mailbox)
    : store_(&store), mailbox_(mailbox.rowId()) {
    if (!mailbox || mailbox.store() != &store) {
        // Already met, so the reading methods return without a query.
        met_ = true;
        return;
    }
    // Fixes the upper id for all later reads, so that messages added afterwards do not enter a
    // listing that is partly read.
    newest_ = store.db().queryInt("SELECT max(id) FROM message").value_or(0);
    count_ = static_cast<std::size_t>(std::max<std::int64_t>(0, mailbox.messageCount()));
}

std::size_t MailboxListing::stretch(std::size_t wanted) {
    // At least what is wanted, and more with each call from either end: with stretch_ at 1024 and
    // 10 wanted, 1024 rows are read and the next call reads at least 2048. Long scrolling thus
    // takes few queries.
    const std::size_t limit = std::max(wanted, stretch_);
    stretch_ = std::min(stretch_ * 2, kLongestStretch);
    return limit;
}

void MailboxListing::meet() {
    // back_ has the last row first, so it is added reversed: {1, 2} and {9, 8} become {1, 2, 8,
    // 9}.
    ids_.insert(ids_.end(), back_.rbegin(), back_.rend());
    back_.clear();
    met_ = true;
    count_ = ids_.size();  // messages moved in or out by others since the opening
}

bool MailboxListing::readFront(std::size_t wanted) {
    if (met_ || !store_) return false;
    const std::size_t limit = stretch(wanted);
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // While the back is still among the dated messages, it sets no upper limit on the undated
    // ones.
    const bool backDated = !backStarted_ || backPlace_.dated;
    std::size_t got = 0;
    if (!front_.dated) {
        // Up to the back's place when the back has come down among the undated ones.
        auto st = store_->db().cached(
            "SELECT id FROM message WHERE mailbox_id = ?1 AND dateSent IS NULL AND id > ?2 "
            "AND id < ?3 AND id <= ?4 ORDER BY id LIMIT ?5");
        st->bind(1, mailbox_)
            .bind(2, front_.id)
            .bind(3, backDated ? std::numeric_limits<RowId>::max() : backPlace_.id)
            .bind(4, newest_)
            .bind(5, static_cast<std::int64_t>(limit));
        while (st->step()) {
            front_.id = st->int64(0);
            ids_.push_back(front_.id);
            ++got;
        }
        // A full read may have more undated rows behind it, so front_ stays undated; the next call
        // finds out.
        if (got == limit) return true;
        if (!backDated) {
            meet();
            return false;
        }
        // The undated rows are used up: go on from before the first date, with what is left of the
        // limit.
        front_ = Place{true, -kInfinity, 0};
    }
    const Place upTo = backStarted_ ? backPlace_ : Place{true, kInfinity, 0};
    // Resumes after the pair (date, id), so equal dates neither repeat nor skip rows: from (100,
    // 7), a row (100, 9) is taken and (100, 5) is not. The back's place bounds the other side in
    // the same way.
    auto st = store_->db().cached(
        "SELECT id, dateSent FROM message WHERE mailbox_id = ?1 "
        "AND dateSent >= ?2 AND (dateSent > ?2 OR id > ?3) "
        "AND dateSent <= ?4 AND (dateSent < ?4 OR id < ?5) AND id <= ?6 "
        "ORDER BY dateSent, id LIMIT ?7");
    st->bind(1, mailbox_)
        .bind(2, front_.date)
        .bind(3, front_.id)
        .bind(4, upTo.date)
        .bind(5, backStarted_ ? upTo.id : std::numeric_limits<RowId>::max())
        .bind(6, newest_)
        .bind(7, static_cast<std::int64_t>(limit - got));
    while (st->step()) {
        front_ = Place{true, st->real(1), st->int64(0)};
        ids_.push_back(front_.id);
        ++got;
    }
    // Fewer rows than asked for means that nothing is left between the ends.
    if (got < limit) {
        meet();
        return got > 0;
    }
    return true;
}

bool MailboxListing::readBack(std::size_t wanted) {
    if (met_ || !store_) return false;
    const std::size_t limit = stretch(wanted);
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // The first read from the end starts past every date. The flag also tells readFront to stop at
    // backPlace_ from now on.
    if (!backStarted_) {
        backStarted_ = true;
        backPlace_ = Place{true, kInfinity, std::numeric_limits<RowId>::max()};
    }
    std::size_t got = 0;
    if (backPlace_.dated) {
        // Down to the front's place when the front has come up among the dated ones.
        const Place downTo = front_.dated ? front_ : Place{true, -kInfinity, 0};
        auto st = store_->db().cached(
            "SELECT id, dateSent FROM message WHERE mailbox_id = ?1 "
            "AND dateSent <= ?2 AND (dateSent < ?2 OR id < ?3) "
            "AND dateSent >= ?4 AND (dateSent > ?4 OR id > ?5) AND id <= ?6 "
            "ORDER BY dateSent DESC, id DESC LIMIT ?7");
        st->bind(1, mailbox_)
            .bind(2, backPlace_.date)
            .bind(3, backPlace_.id)
            .bind(4, downTo.date)
            .bind(5, downTo.id)
            .bind(6, newest_)
            .bind(7, static_cast<std::int64_t>(limit));
        while (st->step()) {
            backPlace_ = Place{true, st->real(1), st->int64(0)};
            back_.push_back(backPlace_.id);
            ++got;
        }
        if (got == limit) return true;
        // A dated front has already taken all undated rows, so the ends meet here and the back
        // must not go on into them.
        if (front_.dated) {
            meet();
            return got > 0;
        }
        // Crosses to the undated rows, from the highest id down to the front's place.
        backPlace_ = Place{false, 0, std::numeric_limits<RowId>::max()};
    }
    auto st = store_->db().cached(
        "SELECT id FROM message WHERE mailbox_id = ?1 AND dateSent IS NULL AND id < ?2 "
        "AND id > ?3 AND id <= ?4 ORDER BY id DESC LIMIT ?5");
    st->bind(1, mailbox_)
        .bind(2, backPlace_.id)
        .bind(3, front_.id)
        .bind(4, newest_)
        .bind(5, static_cast<std::int64_t>(limit - got));
    while (st->step()) {
        backPlace_.id = st->int64(0);
        back_.push_back(backPlace_.id);
        ++got;
    }
    if (got < limit) {
        meet();
        return got > 0;
    }
    return true;
}

RowId MailboxListing::idAtRow(std::size_t row) {
    // Each pass answers from memory or reads more and tries again; 0 means that there is no such
    // row. Rows found through back_ are counted from the end by count_, so they may shift when
    // meet() corrects it.
    for (;;) {
        if (row < ids_.size()) return ids_[row];
        if (met_ || row >= count_) return 0;
        // The two ends read more than the count says: settle it by reading on.
        if (ids_.size() + back_.size() >= count_) {
            readFront(kLongestStretch);
            continue;
        }
        const std::size_t fromEnd = count_ - 1 - row;
        if (fromEnd < back_.size()) return back_[fromEnd];
        // From whichever end is nearer.
        if (row - ids_.size() <= fromEnd - back_.size()) {
            readFront(row + 1 - ids_.size());
        } else {
            readBack(fromEnd + 1 - back_.size());
        }
    }
}

std::vector<RowId> MailboxListing::idsInRows(std::size_t first, std::size_t n) {
    std::vector<RowId> out;
    for (std::size_t row = first; row < first + n; ++row) {
        const RowId id = idAtRow(row);
        // Ends at the first missing row, so the result may be shorter than n.
        if (!id) break;
        out.push_back(id);
    }
    return out;
}

std::optional<std::size_t> MailboxListing::rowOf(RowId id) {
    // What is in memory at the back is searched first, which spares reading forward to a row near
    // the end.
    if (auto it = std::find(back_.begin(), back_.end(), id); it != back_.end())
        return count_ - 1 - static_cast<std::size_t>(it - back_.begin());
    std::size_t from = 0;
    for (;;) {
        auto it = std::find(ids_.begin() + static_cast<std::ptrdiff_t>(from), ids_.end(), id);
        if (it != ids_.end()) return static_cast<std::size_t>(it - ids_.begin());
        // Only newly read ids are searched on the next pass. An id that is not in the listing
        // makes this read all of it before giving up.
        from = ids_.size();
        if (met_) return std::nullopt;
        readFront(0);
    }
}

void MailboxListing::removeRow(std::size_t row) {
    if (row < ids_.size()) {
        ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(row));
    } else if (!met_ && row < count_ && count_ - 1 - row < back_.size()) {
        // Lowering count_ along with the erase keeps the other back rows in place: of 10 rows,
        // removing row 9 erases back_[0], and row 8 is then 9 - 1 - 8 = 0, the new first entry.
        // The places stay put, so reading resumes where it was.
        back_.erase(back_.begin() + static_cast<std::ptrdiff_t>(count_ - 1 - row));
    } else {
        // A row between the ends has not been read; nothing changes, not even the count.
        return;
    }
    if (count_ > 0) --count_;
}

const std::vector<RowId>& MailboxListing::allIds() {
    // Ends once the two ends have met, so ids_ is then the whole listing. The reference is to the
    // listing's own list, which removeRow changes.
    while (readFront(kLongestStretch)) {
    }
    return ids_;
}

}  // namespace zintar
