#pragma once
// The message list's logic, without widgets: the sorted snapshot of one
// mailbox, what each row shows, and the delete and mark-read rules. The screen
// (mailFolderVC) owns one and shows its rows.
//
// The snapshot holds the messages' ids only, read from the (mailbox, dateSent)
// index a stretch at a time as far as the rows shown, so that opening a large
// mailbox costs what opening a small one does; what a row shows is read for a
// screenful of rows at a time, in one query, and kept until the list is
// reloaded.
#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "store/app_delegate_shared.h"
#include "store/bulk_change.h"
#include "store/message_rows.h"
#include "store/model.h"

namespace zintar {

// Dates as the list shows them: "Today", "Yesterday", otherwise the medium date
// ("Mar 5, 2026" in English), in local time, against the program's clock.
QString relativeDateText(const Date& date);
// The medium date of the locale: its long date without the weekday, the month abbreviated.
QString mediumDateText(const QDate& date);
// The short time of the locale, without seconds ("10:20 AM" in English).
QString shortTimeText(const QTime& time);

class MessageList {
  public:
    explicit MessageList(AppDelegate_Shared& hub) : hub_(hub) {}

    void setAccount(const Mail& account) { account_ = account; }
    Mail account() const { return account_; }
    // Stores the mailbox and builds the snapshot.
    void setFolder(const Mailbox& folder);
    Mailbox folder() const { return folder_; }
    // Builds the snapshot again from the store.
    void rebuild();
    // Forgets what the rows showed, so that they are read again.
    void reload() { rows_.clear(); }

    int count() const { return static_cast<int>(listing_.count()); }
    Message_zintar messageAtRow(int row) const;
    std::optional<int> rowOfMessage(const Message_zintar& message) const;

    struct Cell {
        bool dot = false;  // unread, not queued, or too large and waiting
        QString sender;    // the sender, or "To: " and the recipients in the Outbox
        QString date;      // relativeDateText
        QString subject;   // or "No subject"
        QString preview;   // the start of the plain body on one line
    };
    Cell cellAtRow(int row);

    // Drafts, Outbox and Sent Mail open their messages in the composer.
    bool opensInComposer() const;
    bool isTrash() const;

    // Why the message at the row cannot be moved to the Trash or deleted now, or none.
    std::optional<std::string> deleteRefusalAtRow(int row) const;
    // The swipe: in the Trash the message goes for good; elsewhere it moves to the
    // Trash (made again when missing) and becomes read. Saved; the row leaves the
    // snapshot. False for a row that is not there or whose message is refused.
    bool deleteMessageAtRow(int row);
    // Every listed message that is not queued or unread becomes read. A long list is
    // changed and saved in groups (BulkChange): `progress` as it goes, `done` at the end
    // (at once when the list is short). Messages that left the mailbox meanwhile are left
    // alone.
    using Progress = std::function<void(const BulkChange::Progress&)>;
    void markAllAsRead(Progress progress = {}, std::function<void()> done = {});
    // Every listed message as the swipe treats it, in groups as above. The messages the
    // swipe refuses (in a batch awaiting its acknowledgement) stay, and are all the snapshot
    // keeps at the end; `done` is told how many stayed.
    void deleteAll(Progress progress = {}, std::function<void(int kept)> done = {});
    // A "mark all as read" or "delete all" is under way.
    bool changingAll() const { return changingAll_; }

    // Rows read per query: more than a screenful.
    static constexpr int kRowsPerRead = 40;
    // Characters of the body read for the preview.
    static constexpr int kPreviewCharacters = 240;
    // Queries made for rows so far (each reads up to kRowsPerRead rows).
    int rowReads() const { return rowReads_; }

  private:
    // The swipe's change of one message: in the Trash it goes for good; elsewhere it moves
    // to the Trash and becomes read.
    static void moveToTrashOrDelete(Store& store, const Message_zintar& message,
                                    const Mailbox& trash, bool inTrash);
    void changeAll(BulkChange::Kind kind, const Mailbox& trash, Progress progress,
                   std::function<void(std::size_t kept)> done);
    void save();
    Cell makeCell(const MessageRow& row) const;

    AppDelegate_Shared& hub_;
    Mail account_;
    Mailbox folder_;
    // Read further as rows are asked for, also by the const lookups.
    mutable MailboxListing listing_;
    std::unordered_map<RowId, Cell> rows_;
    int rowReads_ = 0;
    bool changingAll_ = false;
    // Expires with the list: a change of all that outlives it reports to nobody.
    std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace zintar
