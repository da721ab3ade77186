#include "store/message_rows.h"

#include <algorithm>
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

constexpr std::size_t kLongestStretch = 4096;
}  // namespace

std::vector<MessageRow> readMessageRows(Store& store, const std::vector<RowId>& ids,
                                        bool withRecipients, int bodyCharacters) {
    std::vector<MessageRow> rows(ids.size());
    std::unordered_map<RowId, std::vector<std::size_t>> where;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        rows[i].id = ids[i];
        where[ids[i]].push_back(i);
    }
    if (ids.empty()) return rows;
    const std::string list = jsonArray(ids);
    {
        auto st = store.db().cached(
            "SELECT m.id, m.status, m.dateSent, m.subjectLine, substr(m.messageBody, 1, ?2), "
            "f.id, f.name, f.emailAddress FROM message m "
            "LEFT JOIN from_address f ON f.id = "
            "(SELECT min(id) FROM from_address WHERE message_id = m.id) "
            "WHERE m.id IN (SELECT value FROM json_each(?1))");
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
        atEnd_ = true;
        return;
    }
    newest_ = store.db().queryInt("SELECT max(id) FROM message").value_or(0);
    count_ = static_cast<std::size_t>(std::max<std::int64_t>(0, mailbox.messageCount()));
}

bool MailboxListing::readMore(std::size_t wanted) {
    if (atEnd_ || !store_) return false;
    const std::size_t limit = std::max(wanted, stretch_);
    stretch_ = std::min(stretch_ * 2, kLongestStretch);
    std::size_t got = 0;
    if (undated_) {
        auto st = store_->db().cached(
            "SELECT id FROM message WHERE mailbox_id = ?1 AND dateSent IS NULL AND id > ?2 "
            "AND id <= ?3 ORDER BY id LIMIT ?4");
        st->bind(1, mailbox_)
            .bind(2, lastId_)
            .bind(3, newest_)
            .bind(4, static_cast<std::int64_t>(limit));
        while (st->step()) {
            lastId_ = st->int64(0);
            ids_.push_back(lastId_);
            ++got;
        }
        if (got == limit) return true;
        undated_ = false;
        lastId_ = 0;
        lastDate_ = -1e308;
    }
    auto st = store_->db().cached(
        "SELECT id, dateSent FROM message WHERE mailbox_id = ?1 AND dateSent >= ?2 "
        "AND (dateSent > ?2 OR id > ?3) AND id <= ?4 ORDER BY dateSent, id LIMIT ?5");
    st->bind(1, mailbox_)
        .bind(2, lastDate_)
        .bind(3, lastId_)
        .bind(4, newest_)
        .bind(5, static_cast<std::int64_t>(limit - got));
    while (st->step()) {
        lastId_ = st->int64(0);
        lastDate_ = st->real(1);
        ids_.push_back(lastId_);
        ++got;
    }
    if (got < limit) {
        atEnd_ = true;
        count_ = ids_.size();  // messages moved in or out by others since the opening
    } else {
        count_ = std::max(count_, ids_.size());
    }
    return got > 0;
}

RowId MailboxListing::idAtRow(std::size_t row) {
    while (row >= ids_.size() && readMore(row + 1 - ids_.size())) {
    }
    return row < ids_.size() ? ids_[row] : 0;
}

std::vector<RowId> MailboxListing::idsInRows(std::size_t first, std::size_t n) {
    if (n == 0) return {};
    idAtRow(first + n - 1);
    if (first >= ids_.size()) return {};
    auto begin = ids_.begin() + static_cast<std::ptrdiff_t>(first);
    auto end = ids_.begin() + static_cast<std::ptrdiff_t>(std::min(ids_.size(), first + n));
    return {begin, end};
}

std::optional<std::size_t> MailboxListing::rowOf(RowId id) {
    std::size_t from = 0;
    for (;;) {
        auto it = std::find(ids_.begin() + static_cast<std::ptrdiff_t>(from), ids_.end(), id);
        if (it != ids_.end()) return static_cast<std::size_t>(it - ids_.begin());
        from = ids_.size();
        if (!readMore(0)) return std::nullopt;
    }
}

void MailboxListing::removeRow(std::size_t row) {
    if (row >= ids_.size()) return;
    ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(row));
    if (count_ > 0) --count_;
}

const std::vector<RowId>& MailboxListing::allIds() {
    while (readMore(kLongestStretch)) {
    }
    return ids_;
}

}  // namespace zintar
