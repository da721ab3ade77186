/*
 * Puts the question about oversized outgoing messages on screen and turns the answer into changes
 * on the mail session. The session screen serves the table's rows and also gives both answers
 * their way to the session. Sending and cancelling each set the mode, deal with the big files, set
 * the continue flag and then close, in that order.
 */
#include "mailui/big_mail_vc.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "mailui/mail_commander_vc.h"
#include "platform/log.h"
#include "transfer/mail_session.h"
#include "ui/idiom.h"
#include "ui/keyboard.h"
#include "ui/tags.h"

namespace zintar {

bigMailVC::bigMailVC(QWidget* parent) : ui::ViewController(parent) {
    setObjectName("bigMailVC");
    setTitle("Big Mail");
}

void bigMailVC::viewDidLoad() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 20, 10, 10);
    description_ = ui::plainLabel(
        "These messages are larger than your outgoing size limit. Skip the ones that should "
        "wait, then click Send; Cancel sends nothing now.",
        this);
    description_->setObjectName("description");
    description_->setWordWrap(true);
    layout->addWidget(description_);
    tableView_ = new ui::TableView(ui::TableViewStyle::Plain, this);
    tableView_->setObjectName("bigMailTable");
    // A row has nothing to open: a click chooses it, so that Delete skips it as in the
    // lists of mail.
    tableView_->setOpensRowsOnDoubleClick(true);
    layout->addWidget(tableView_, 1);
    auto* buttons = new QHBoxLayout;
    cancelButton_ = new QPushButton("Cancel", this);
    sendButton_ = new QPushButton("Send", this);
    buttons->addWidget(cancelButton_);
    buttons->addStretch(1);
    buttons->addWidget(sendButton_);
    layout->addLayout(buttons);
    connect(sendButton_, &QPushButton::clicked, this, [this] { send(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    // Return sends, Escape cancels.
    ui::setDefaultButton(this, sendButton_);
    ui::setCancelButton(this, cancelButton_);
    setContentSizeForViewInPopover(QSize(320, 460));
    // The table gets its rows only from a session screen set before the view loads, since setMc()
    // by itself attaches nothing to the table.
    if (mc_) {
        tableView_->setDataSource(mc_);
        tableView_->setDelegate(mc_);
    }
    tableView_->reloadData();
}

void bigMailVC::send() {
    // The guarded pointer turns null once the session screen is destroyed, and then there is no
    // session left to answer.
    if (!mc_) return;
    MailSession& s = mc_->session();
    s.setMode(-1);
    s.concatenateBigMailFiles();
    log::line("continuing after processing big mail");
    // The answer is given only after the files have been put together, so that a worker that goes
    // on because of it finds them ready.
    s.setContinue(true);
    close();
}

void bigMailVC::cancel() {
    if (!mc_) return;
    MailSession& s = mc_->session();
    s.addStringToStatus("canceling sending of mail...");
    s.setMode(-1);
    // The big files are dropped before the answer is given, in the same place where send() puts
    // them together.
    s.removeBigFiles();
    s.setContinue(false);
    close();
}

void bigMailVC::close() {
    // On a tablet the session closes its popover; on a phone it dismisses what it presented.
    if (mc_) mc_->session().closePopover();
}

}  // namespace zintar
