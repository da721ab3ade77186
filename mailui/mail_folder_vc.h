#pragma once
// The message list: the messages of one mailbox, oldest first, each row with
// the unread dot, the sender (or "To: " and the recipients in the Outbox), the
// date, the subject and the start of the body. A message opens (a double click
// or Return) in the reader, or in the composer in Drafts, Outbox and Sent Mail.
// A swipe (the row's context menu or the Delete key) moves a message to the
// Trash, or in the Trash deletes it; edit mode offers "mark all as read" and
// "delete all". The list is also where the reader hands a message over to the
// composer.
#include <QPointer>
#include <QProgressBar>

#include "mailui/composer_hand_over.h"
#include "mailui/message_list.h"
#include "platform/notification_center.h"
#include "ui/table_view.h"

class QLabel;

namespace zintar {

// A row (interface "mailFolderCell"); its views carry the tags 6 (the dot),
// 1 (sender or recipients), 3 (date), 4 (subject) and 5 (the body's start).
class mailFolderCell : public ui::TableViewCell {
    Q_OBJECT
  public:
    enum Tag { kDot = 6, kSender = 1, kDate = 3, kSubject = 4, kPreview = 5 };
    explicit mailFolderCell(const QString& reuseIdentifier, QWidget* parent = nullptr);

    void configure(const MessageList::Cell& cell);
    // The image name the dot shows ("blueDot.png"), empty without a dot.
    QString dotImageName() const { return dotImage_; }
    QLabel* label(Tag tag) const;

    void layoutSubviews() override;

  private:
    QLabel* dot_;
    QLabel* sender_;
    QLabel* date_;
    QLabel* subject_;
    QLabel* preview_;
    QString dotImage_;
};

class mailFolderVC : public ui::ViewController,
                     public ui::TableViewDataSource,
                     public ui::TableViewDelegate,
                     public myMessageControllerDelegate {
    Q_OBJECT
  public:
    explicit mailFolderVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);
    ~mailFolderVC() override;

    void setAccount(const Mail& account) { messages_.setAccount(account); }
    Mail account() const { return messages_.account(); }
    // Stores the mailbox and builds the list of its messages.
    void setFolder(const Mailbox& folder);
    Mailbox folder() const { return messages_.folder(); }
    // The listed messages (the snapshot the rows show).
    MessageList& messages() { return messages_; }

    ui::TableView* tableview() const { return tableview_; }
    // The edit bar, while the list is in edit mode.
    QWidget* deleteBar() const { return deleteBar_; }
    // The bar's progress while a long "mark all as read" or "delete all" runs.
    QProgressBar* changeProgress() const { return changeProgress_; }

    // Builds the list again from the store and shows it.
    void updateTable() override;

    // The reader's hand-over: the reader is closed and the composer opens on the message.
    void edit(const Message_zintar& message);
    void forward(const Message_zintar& message);
    void reply(const Message_zintar& message, bool replyAll);

    // Edit mode and its bar.
    void setEditing(bool editing, bool animated) override;
    void cancelEdit();
    void markAllAsRead();
    void deleteAll();

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // Table data source and delegate.
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return kRowHeight; }
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    ui::TableViewCellEditingStyle editingStyleForRowAtIndexPath(ui::TableView*,
                                                                ui::IndexPath) override {
        return ui::TableViewCellEditingStyle::Delete;
    }
    void commitEditingStyle(ui::TableView* tableView, ui::TableViewCellEditingStyle style,
                            ui::IndexPath indexPath) override;

    static constexpr double kRowHeight = 88;
    static constexpr int kDeleteBarHeight = 45;

  private:
    void openRow(int row);
    void handOver(const std::function<void(MessageComposer&)>& command);
    QWidget* makeDeleteBar();
    // A message in a batch awaiting its acknowledgement is not deleted: an "Ok" alert says why.
    void showDeleteRefusal(const std::string& reason);
    // "mark all as read" or "delete all"; a long one shows how far it has come in the bar.
    void changeAll(bool deleting);
    void showProgress(const BulkChange::Progress& progress, const QString& what);

    AppDelegate_Shared& hub_;
    MessageList messages_;
    ui::TableView* tableview_ = nullptr;
    QPointer<QWidget> deleteBar_;
    QPointer<QProgressBar> changeProgress_;
    ObserverHandle incomingMail_;
};

}  // namespace zintar
