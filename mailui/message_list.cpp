/*
 * Keeps a mailbox's message ids as a snapshot, turns them into the text of rows and carries out
 * deletions and mark-all changes. setFolder builds the snapshot, cellAtRow reads rows through it
 * into a cache keyed by message id, and a deletion updates store, cache and snapshot in turn.
 * Changes to the whole list go through changeAll, which lets one run at a time and puts the
 * snapshot right when the run ends. The free functions at the top supply the date texts.
 */
#include "mailui/message_list.h"

#include <QLocale>
#include <QRegularExpression>
#include <algorithm>

#include "mailui/message_rules.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "store/store.h"

namespace zintar {

// Edits the locale's own long format instead of using a fixed one, so the order of day, month and
// year stays local. In US English "dddd, MMMM d, yyyy" loses "dddd, " and then becomes "MMM d,
// yyyy".
QString mediumDateText(const QDate& date) {
    const QLocale locale;
    QString format = locale.dateFormat(QLocale::LongFormat);
    static const QRegularExpression weekdayFirst(R"(d{4}[,.]?\s*)");
    static const QRegularExpression weekdayLast(R"([,\s]*d{4})");
    format.remove(weekdayFirst).remove(weekdayLast);
    format.replace("MMMM", "MMM");
    return locale.toString(date, format.trimmed());
}

QString shortTimeText(const QTime& time) {
    const QLocale locale;
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // Qt's C locale keeps the seconds even in its short form.
    static const QRegularExpression seconds(R"([:.]ss)");
    // "HH:mm:ss" becomes "HH:mm"; an AM/PM mark after the seconds stays.
    format.remove(seconds);
    return locale.toString(time, format);
}

// Compares calendar days, not elapsed time: a message sent at 23:50 reads "Yesterday" at 00:10,
// only twenty minutes later.
QString relativeDateText(const Date& date) {
    const auto local = [](const Date& d) {
        return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(d.secondsSince1970 * 1000))
            .date();
    };
    const QDate day = local(date);
    const QDate today = local(clock::now());
    if (day == today) return "Today";
    if (day == today.addDays(-1)) return "Yesterday";
    return mediumDateText(day);
}

void MessageList::setFolder(const Mailbox& folder) {
    folder_ = folder;
    rebuild();
}

void MessageList::rebuild() {
    rows_.clear();
    Store* store = hub_.managedObjectContext();
    // Without a mailbox or a store the snapshot is empty, so count() is 0 and the row lookups
    // return nothing.
    listing_ = folder_ && store ? MailboxListing(*store, folder_) : MailboxListing();
}

// Gives an empty message for a row out of range, a missing store or an id the listing no longer
// has, so callers must test the result.
Message_zintar MessageList::messageAtRow(int row) const {
    if (row < 0 || row >= count()) return {};
    Store* store = hub_.managedObjectContext();
    const RowId id = listing_.idAtRow(static_cast<std::size_t>(row));
    return store && id ? Message_zintar(store, id) : Message_zintar();
}

std::optional<int> MessageList::rowOfMessage(const Message_zintar& message) const {
    if (!message) return std::nullopt;
    auto row = listing_.rowOf(message.rowId());
    if (!row) return std::nullopt;
    return static_cast<int>(*row);
}

bool MessageList::opensInComposer() const {
    const std::int64_t index = folder_ ? folder_.index() : -1;
    return index == MailboxIndex::kDrafts || index == MailboxIndex::kOutbox ||
           index == MailboxIndex::kSentMail;
}

bool MessageList::isTrash() const {
    return folder_ && folder_.index() == MailboxIndex::kTrash;
}

MessageList::Cell MessageList::makeCell(const MessageRow& row) const {
    Cell cell;
    if (!row.found) return cell;
    // Relies on the numeric order of the statuses: whatever sorts below kRead gets the dot. A new
    // status value has to be placed with this in mind.
    cell.dot = row.status < MessageStatus::kRead || row.status == MessageStatus::kTooLarge;
    const auto nameOr = [](const std::string& name, const std::string& address) {
        return QString::fromStdString(name.empty() ? address : name);
    };
    if (folder_ && folder_.index() == MailboxIndex::kOutbox) {
        QStringList names;
        for (const auto& [name, address] : row.recipients) names << nameOr(name, address);
        cell.sender = "To: " + names.join(", ");
    } else if (row.hasSender) {
        cell.sender = nameOr(row.senderName, row.senderEmailAddress);
    }
    if (row.dateSent) cell.date = relativeDateText(*row.dateSent);
    cell.subject =
        row.subjectLine.empty() ? QString("No subject") : QString::fromStdString(row.subjectLine);
    // simplified() turns line breaks and runs of spaces into single spaces, which keeps the
    // preview on one line.
    cell.preview = QString::fromStdString(row.bodyStart).simplified();
    return cell;
}

MessageList::Cell MessageList::cellAtRow(int row) {
    if (row < 0 || row >= count()) return {};
    const RowId id = listing_.idAtRow(static_cast<std::size_t>(row));
    if (!id) return {};  // moved out by others since the list was opened
    if (auto it = rows_.find(id); it != rows_.end()) return it->second;
    Store* store = hub_.managedObjectContext();
    if (!store) return {};
    // This row and those near it not read yet (ahead first, then behind), in one query.
    std::vector<RowId> wanted;
    // Leaves out rows already cached. The requested row missed the cache just above, so it is the
    // first id added.
    const auto want = [&](int r) {
        const RowId rid = listing_.idAtRow(static_cast<std::size_t>(r));
        if (rid && !rows_.count(rid)) wanted.push_back(rid);
    };
    for (int r = row; r < std::min(count(), row + kRowsPerRead); ++r) want(r);
    // Rows behind only fill what the rows ahead left free. With 100 rows, none cached, and row 90
    // asked for, rows 90 to 99 give 10 ids and rows 89 down to 60 the other 30.
    for (int r = row - 1;
         r >= std::max(0, row - kRowsPerRead) && static_cast<int>(wanted.size()) < kRowsPerRead;
         --r)
        want(r);
    ++rowReads_;
    const bool outbox = folder_ && folder_.index() == MailboxIndex::kOutbox;
    for (const MessageRow& r : readMessageRows(*store, wanted, outbox, kPreviewCharacters))
        rows_[r.id] = makeCell(r);
    // If the query returned nothing for this id, the lookup stores an empty cell, and the row is
    // not queried again until the cache is cleared.
    return rows_[id];
}

// Changes the store's objects without saving; the caller saves afterwards.
void MessageList::moveToTrashOrDelete(Store& store, const Message_zintar& message,
                                      const Mailbox& trash, bool inTrash) {
    if (!message) return;
    if (inTrash) {
        deleteMessageForGood(store, message);
    } else {
        message.setMailbox(trash);
        message.setStatus(MessageStatus::kRead);
    }
}

void MessageList::save() {
    if (!hub_.mocSave()) log::line("saved failed for deleting message");
}

std::optional<std::string> MessageList::deleteRefusalAtRow(int row) const {
    return deleteRefusal(messageAtRow(row));
}

// Makes every check before the first change, so a false return leaves store and snapshot
// untouched. A Trash mailbox is required only when the message is not already in it.
bool MessageList::deleteMessageAtRow(int row) {
    const Message_zintar message = messageAtRow(row);
    if (!message || deleteRefusal(message)) return false;
    const Mailbox trash = trashMailbox(hub_, account_);
    if (!isTrash() && !trash) return false;
    if (Store* store = hub_.managedObjectContext())
        moveToTrashOrDelete(*store, message, trash, isTrash());
    save();
    // The cache is keyed by id, so dropping this one entry is enough: the rows below move up by
    // one and keep their cells.
    rows_.erase(message.rowId());
    listing_.removeRow(static_cast<std::size_t>(row));
    return true;
}

void MessageList::changeAll(BulkChange::Kind kind, const Mailbox& trash, Progress progress,
                            std::function<void(std::size_t kept)> done) {
    if (changingAll_ || !hub_.managedObjectContext()) return;
    // Set before the start because a short list is finished inside start(); set afterwards, the
    // flag would stay true and block later changes.
    changingAll_ = true;
    std::weak_ptr<const int> alive = alive_;
    BulkChange::start(hub_, kind, folder_, listing_.newest(), trash, std::move(progress),
                      [this, alive, kind, done = std::move(done)](const BulkChange::Outcome& o) {
                          if (!o.saved) log::line("saved failed for deleting message");
                          // The list may be gone by now, so this test has to come before any use
                          // of its members. In that case the caller's done is not called either.
                          if (alive.expired()) return;
                          changingAll_ = false;
                          // What was moved or deleted leaves the list; what was kept stays.
                          if (kind != BulkChange::Kind::MarkRead) {
                              // Kept messages are found by building the snapshot again from the
                              // store; with none kept an empty listing does without that.
                              if (o.kept > 0)
                                  rebuild();
                              else
                                  listing_ = MailboxListing();
                          }
                          rows_.clear();
                          // Called last, so that the callback sees the final rows and may start
                          // another change.
                          if (done) done(o.kept);
                      });
}

void MessageList::markAllAsRead(Progress progress, std::function<void()> done) {
    changeAll(BulkChange::Kind::MarkRead, {}, std::move(progress),
              [done = std::move(done)](std::size_t) {
                  if (done) done();
              });
}

void MessageList::deleteAll(Progress progress, std::function<void(int kept)> done) {
    const Mailbox trash = trashMailbox(hub_, account_);
    // Ends without calling done when there is no Trash to move to.
    if (!isTrash() && !trash) return;
    changeAll(isTrash() ? BulkChange::Kind::DeleteForGood : BulkChange::Kind::MoveToTrash, trash,
              std::move(progress), [done = std::move(done)](std::size_t kept) {
                  if (done) done(static_cast<int>(kept));
              });
}

}  // namespace zintar
