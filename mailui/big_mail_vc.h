#pragma once
// The big-mail question: the messages over the outgoing size limit, each with
// its subject and size, a send button and a cancel button. A row's delete
// button reads "Skip" and leaves that message out. The table is served by the
// session screen (`mc`), which shows this screen and whose worker waits for
// the answer.
#include <QPointer>

#include "ui/table_view.h"
#include "ui/view_controller.h"

class QLabel;
class QPushButton;

namespace zintar {

class mailCommanderiPhoneVC;

class bigMailVC : public ui::ViewController {
    Q_OBJECT
  public:
    explicit bigMailVC(QWidget* parent = nullptr);

    void setMc(mailCommanderiPhoneVC* mc) { mc_ = mc; }
    mailCommanderiPhoneVC* mc() const { return mc_; }

    ui::TableView* tableView() const { return tableView_; }
    QLabel* description() const { return description_; }
    QPushButton* sendButton() const { return sendButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }

    void send();
    void cancel();

    void viewDidLoad() override;

  private:
    void close();

    ui::TableView* tableView_ = nullptr;
    QLabel* description_ = nullptr;
    QPushButton* sendButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPointer<mailCommanderiPhoneVC> mc_;
};

}  // namespace zintar
