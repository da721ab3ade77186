#pragma once
// The "Big Mail" mailbox: the summaries of large messages that the service
// holds back, oldest first. A summary opens in its own page, from which the
// user asks the server for the whole message ("retrieve") or drops it
// ("delete"); the folder asks the server to send every summary again ("sync")
// or to drop every held message ("purge"). Each request is a control message
// that the next send and receive carries. A summary (or the list) goes only
// once its request is safely in the outbound folder; a request that cannot be
// written keeps everything and says so.
#include <QPointer>
#include <vector>

#include "store/app_delegate_shared.h"
#include "ui/popover_controller.h"
#include "ui/table_view.h"

class QPushButton;

namespace zintar {

namespace ui {
class MailPageBrowser;
}

class bigMailSummaryVC;

class bigMailFolderVC : public ui::ViewController,
                        public ui::TableViewDataSource,
                        public ui::TableViewDelegate,
                        public ui::PopoverControllerDelegate {
    Q_OBJECT
  public:
    explicit bigMailFolderVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);
    ~bigMailFolderVC() override;

    void setAccount(const Mail& account) { account_ = account; }
    Mail account() const { return account_; }
    // Stores the mailbox and lists its summaries.
    void setFolder(const Mailbox& folder);
    Mailbox folder() const { return folder_; }
    const std::vector<Message_zintar>& messages() const { return messages_; }
    ui::TableView* tableview() const { return tableview_; }
    AppDelegate_Shared& hub() const { return hub_; }

    // Lists the summaries again from the store and reloads the table.
    void updateTable();

    // Writes a control message named by its subject: true once it is in the outbound folder.
    bool sendMessage(const std::string& subject, const std::string& text);
    bool sendMessage(const std::string& subject, const std::string& text, int priority);

    // The toolbar's actions.
    void resyncFolder();
    void purgeServer();
    // Removes every listed summary from the store.
    void deleteContents();

    ui::PopoverController* pop() const { return pop_; }
    void setPop(ui::PopoverController* pop);
    // The summary shown now (in the popover or presented), if any.
    bigMailSummaryVC* summary() const;

    // The alert of a request that could not be written.
    static void showUnableToSendAlert();

    void viewDidLoad() override;

    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    void commitEditingStyle(ui::TableView* tableView, ui::TableViewCellEditingStyle style,
                            ui::IndexPath indexPath) override;
    void popoverControllerDidDismissPopover(ui::PopoverController* popover) override;

    // The row's detail line: "From: <sender>   size:<bytes> bytes".
    static QString detailText(const Message_zintar& summary);

  private:
    void rebuild();
    void saveDeletion();

    AppDelegate_Shared& hub_;
    Mail account_;
    Mailbox folder_;
    std::vector<Message_zintar> messages_;
    ui::TableView* tableview_ = nullptr;
    QPointer<ui::PopoverController> pop_;
    QPointer<bigMailSummaryVC> presented_;
};

// One summary: its page (from the template "bigMailHeader") and the buttons
// Retrieve, Delete and Cancel (Cancel hidden in a popover).
class bigMailSummaryVC : public ui::ViewController {
    Q_OBJECT
  public:
    explicit bigMailSummaryVC(QWidget* parent = nullptr);

    void setTheMessage(const Message_zintar& message) { theMessage_ = message; }
    Message_zintar theMessage() const { return theMessage_; }
    void setFolderVC(bigMailFolderVC* folder) { folderVC_ = folder; }
    bigMailFolderVC* folderVC() const { return folderVC_; }

    ui::MailPageBrowser* webView() const { return webView_; }
    QPushButton* retrieveButton() const { return retrieveButton_; }
    QPushButton* deleteButton() const { return deleteButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }

    void retrieve();
    void deleteBigMail();
    void cancel();
    void hideCancelButton();

    // The page of a summary: the template filled with its sender, date, subject and
    // size, each escaped.
    static QString pageFor(const Message_zintar& summary, AppDelegate_Shared& hub);

    void viewDidLoad() override;

  private:
    // Passes the request on; on success removes the summary and closes the screen.
    void request(const std::string& text, int priority, bool setsPending, const char* failureLog);
    void close();

    Message_zintar theMessage_;
    QPointer<bigMailFolderVC> folderVC_;
    ui::MailPageBrowser* webView_ = nullptr;
    QPushButton* retrieveButton_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    bool cancelHidden_ = false;
};

}  // namespace zintar
