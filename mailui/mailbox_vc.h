#pragma once
// The screen "Mail": the account's mailboxes, each with its icon and a badge
// with its count of unread (or waiting) messages. From here the user opens a
// mailbox, adds and deletes folders of their own, starts a send-and-receive,
// writes a message and searches.
#include <QLineEdit>
#include <QPointer>
#include <QStringList>
#include <vector>

#include "mailui/mail_commander_vc.h"
#include "platform/notification_center.h"
#include "store/app_delegate_shared.h"
#include "transfer/mail_session_view.h"
#include "ui/alert_view.h"
#include "ui/table_view.h"

namespace zintar {

// A row: a cell with a count badge and the mailbox it shows.
class folderTableViewCell : public ui::TableViewCell {
    Q_OBJECT
  public:
    using ui::TableViewCell::TableViewCell;
    Mailbox folder;
    QString imageName;  // the row's icon resource
};

class mailBoxVC : public ui::ViewController,
                  public ui::TableViewDataSource,
                  public ui::TableViewDelegate {
    Q_OBJECT
  public:
    explicit mailBoxVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);
    ~mailBoxVC() override;

    void setAccount(const Mail& account) { account_ = account; }
    Mail account() const { return account_; }
    // What a session started here uses (tests give it fake dialers).
    void setSessionDependencies(MailSessionDependencies deps) { sessionDeps_ = std::move(deps); }

    ui::TableView* theTableView() const { return theTableView_; }
    const std::vector<Mailbox>& mailboxes() const { return mailboxes_; }
    QWidget* modalView() const { return modalView_; }
    QLineEdit* theTextField() const { return theTextField_; }
    ui::ActionSheet* sheet() const { return sheet_; }
    mailCommanderiPhoneVC* commander() const { return commander_; }

    // The messages of a mailbox that count as unread.
    std::int64_t unreadCountForMailbox(const Mailbox& mailbox) const;
    void updateTable();

    // Toolbar and navigation bar actions.
    void showCommands();
    void composeMessage();
    void addFolder();
    void showSearch();
    void saveNewFolder();
    void cancelNewFolder();

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

    // Table data source and delegate.
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    ui::TableViewCellEditingStyle editingStyleForRowAtIndexPath(ui::TableView* tableView,
                                                                ui::IndexPath indexPath) override;
    void commitEditingStyle(ui::TableView* tableView, ui::TableViewCellEditingStyle style,
                            ui::IndexPath indexPath) override;

    // The icon of a mailbox index (the bundle image's name) and that image's
    // freedesktop names in the desktop's icon theme, in order of preference.
    static QString imageNameForIndex(std::int64_t index);
    static QStringList iconNamesForImage(const QString& imageName);

  private:
    void rebuildMailboxes();
    void actionSheetDidDismissWithButtonIndex(int index);
    void startSession();

    AppDelegate_Shared& hub_;
    Mail account_;
    Store* moc_ = nullptr;
    std::vector<Mailbox> mailboxes_;
    MailSessionDependencies sessionDeps_;
    ui::TableView* theTableView_ = nullptr;
    QPointer<QWidget> modalView_;
    QPointer<QWidget> modalSubView_;
    QPointer<QLineEdit> theTextField_;
    QPointer<ui::ActionSheet> sheet_;
    QPointer<mailCommanderiPhoneVC> commander_;
    ObserverHandle incomingMail_;
};

}  // namespace zintar
