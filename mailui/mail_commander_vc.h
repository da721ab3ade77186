#pragma once
// The session screen: a status log, a progress bar with its caption and one
// button that cancels while the session runs (tag 0) and closes the screen once
// it is over (tag 1, "Done"). The session itself is the engine's MailSession,
// which this screen owns and shows. It also serves the big-mail prompt's table
// and is the delegate of the prompt's popover on a tablet.
#include <QPointer>
#include <memory>

#include "mailui/big_mail_vc.h"
#include "transfer/mail_session_view.h"
#include "ui/alert_view.h"
#include "ui/popover_controller.h"
#include "ui/table_view.h"
#include "ui/view_controller.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace zintar {

class AppDelegate_Shared;
class MailSession;

class mailCommanderiPhoneVC : public ui::ViewController,
                              public MailSessionView,
                              public ui::TableViewDataSource,
                              public ui::TableViewDelegate,
                              public ui::PopoverControllerDelegate {
    Q_OBJECT
  public:
    explicit mailCommanderiPhoneVC(AppDelegate_Shared& hub, MailSessionDependencies deps = {},
                                   QWidget* parent = nullptr);
    ~mailCommanderiPhoneVC() override;

    void setMode(int mode);
    int mode() const;
    void sendAndReceiveMail();
    MailSession& session() const { return *session_; }

    QPlainTextEdit* statusTextView() const { return statusTextView_; }
    QProgressBar* progressView() const { return progressView_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    bigMailVC* bigVC() const { return bigVC_; }
    ui::PopoverController* pop() const { return pop_; }
    ui::AlertView* alert() const { return alert_; }

    // The button.
    void cancel();

    void viewDidLoad() override;

    // MailSessionView.
    void statusTextChanged(const std::string& text) override;
    void setProgressValue(float fraction) override;
    void setProgressCaption(const std::string& caption) override;
    void buttonChanged(int tag, const std::string& title) override;
    void showBigMailVC() override;
    void closeBigMailVC() override;
    void showCancelAlert(int tag, const std::vector<std::string>& otherButtons) override;
    void showAttachmentWarning() override;
    void dismissAlert() override;
    void closeScreen() override;

    // The prompt's table.
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void commitEditingStyle(ui::TableView* tableView, ui::TableViewCellEditingStyle style,
                            ui::IndexPath indexPath) override;
    QString titleForDeleteConfirmationButtonForRowAtIndexPath(ui::TableView* tableView,
                                                              ui::IndexPath indexPath) override;

    // The user closed the prompt's popover.
    void popoverControllerDidDismissPopover(ui::PopoverController* popover) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void layoutForPad();
    void dropPopover();

    std::shared_ptr<MailSession> session_;
    QPlainTextEdit* statusTextView_ = nullptr;
    QProgressBar* progressView_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPointer<bigMailVC> bigVC_;
    QPointer<ui::PopoverController> pop_;
    QPointer<ui::AlertView> alert_;
};

}  // namespace zintar
