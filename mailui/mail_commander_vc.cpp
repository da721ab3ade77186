/*
 * Shows a running mail session and passes the user's actions on to it. Clicks, alert answers and
 * skipped rows go to session_, and the session reports back through the MailSessionView methods,
 * which update the widgets. The widgets exist only after viewDidLoad, so those methods either
 * check for null or load the view first. The big-mail prompt, its popover and the alert are held
 * in QPointers, which empty themselves when the object is destroyed, so they are tested before
 * use.
 */
#include "mailui/mail_commander_vc.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "mailui/big_mail_vc.h"
#include "transfer/mail_session.h"
#include "transfer/outbound_batch.h"
#include "ui/fonts.h"
#include "ui/idiom.h"
#include "ui/keyboard.h"
#include "ui/tags.h"
#include "ui/window.h"

namespace zintar {

mailCommanderiPhoneVC::mailCommanderiPhoneVC(AppDelegate_Shared& hub,
                                             MailSession::Dependencies deps, QWidget* parent)
    : ui::ViewController(parent) {
    setObjectName("mailCommanderiPhoneVC");
    session_ = MailSession::create(hub, std::move(deps));
    // From here on the session can call this screen, even before its view is loaded.
    session_->setView(this);
}

mailCommanderiPhoneVC::~mailCommanderiPhoneVC() {
    // The session may outlive the screen for a moment (its worker holds it): it
    // reaches the screen no more, and a worker waiting for big mail gives up.
    session_->setView(nullptr);
    // The alert is given no parent here, so the screen has to see to its deletion.
    if (alert_) alert_->deleteLater();
}

void mailCommanderiPhoneVC::viewDidLoad() {
    progressView_ = new QProgressBar(this);
    progressView_->setObjectName("progressView");
    // The bar counts in thousandths; setProgressValue scales its fraction to match.
    progressView_->setRange(0, 1000);
    progressView_->setValue(0);
    progressView_->setTextVisible(false);
    statusLabel_ = ui::plainLabel({}, this);
    statusLabel_->setObjectName("statusLabel");
    statusTextView_ = new QPlainTextEdit(this);
    statusTextView_->setObjectName("statusTextView");
    statusTextView_->setReadOnly(true);
    cancelButton_ = new QPushButton("Cancel", this);
    cancelButton_->setObjectName("cancelButton");
    ui::setTag(cancelButton_, kCancelButtonTag);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    // Escape is the button while the session runs (it asks how to cancel); Return
    // presses it only once it reads "Done".
    ui::setCancelButton(this, cancelButton_);
    // The tablet places its widgets by hand in layoutForPad and the phone uses a layout. With the
    // back button hidden, the tablet's user leaves through cancelButton_.
    if (ui::isPad()) {
        setHidesBackButton(true);
        cancelButton_->setFont(ui::systemFont(24));
        layoutForPad();
    } else {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(20, 20, 20, 20);
        layout->addWidget(statusLabel_);
        layout->addWidget(progressView_);
        layout->addWidget(statusTextView_, 1);
        layout->addWidget(cancelButton_);
    }
    // Fetches the log gathered so far, because statusTextChanged drops text that comes before the
    // widgets exist.
    statusTextChanged(session_->statusText());
}

void mailCommanderiPhoneVC::layoutForPad() {
    // A resize can arrive before viewDidLoad has made the widgets.
    if (!progressView_) return;
    const QSize pad = ui::screenSizeForIdiom(ui::UserInterfaceIdiom::Pad);
    const int w = width() > 0 ? width() : pad.width();
    const int h = height() > 0 ? height() : pad.height();
    // The tablet's frames, kept to the window's height: on the tablet's own screen
    // the log is 800 high and the button stands at 923.
    const int buttonTop = std::max(71 + 60, h - 74 - 27);
    statusLabel_->setGeometry(20, 30, w - 40, 20);
    progressView_->setGeometry(20, 54, w - 40, 9);
    // The log takes what is left above the button, less a gap of 52. A window 700 high puts the
    // button at 599 and makes the log 476 high. Below a height of 232 the button stays at 131,
    // which still leaves the log 8.
    statusTextView_->setGeometry(20, 71, w - 40, buttonTop - 52 - 71);
    cancelButton_->setGeometry(20, buttonTop, w - 40, 74);
}

void mailCommanderiPhoneVC::resizeEvent(QResizeEvent* event) {
    ui::ViewController::resizeEvent(event);
    if (ui::isPad()) layoutForPad();
}

void mailCommanderiPhoneVC::setMode(int mode) {
    session_->setMode(mode);
}

int mailCommanderiPhoneVC::mode() const {
    return session_->mode();
}

void mailCommanderiPhoneVC::sendAndReceiveMail() {
    session_->sendAndReceiveMail();
}

void mailCommanderiPhoneVC::cancel() {
    session_->cancel();
}

// --- What the session shows ---------------------------------------------------------------

void mailCommanderiPhoneVC::statusTextChanged(const std::string& text) {
    // Nothing is lost by returning here: viewDidLoad asks the session for the text.
    if (!statusTextView_) return;
    // `text` replaces the whole log, so it has to be the complete text and not just the new lines.
    // Replacing it also resets the scroll position, hence the jump to the end.
    statusTextView_->setPlainText(QString::fromStdString(text));
    statusTextView_->verticalScrollBar()->setValue(statusTextView_->verticalScrollBar()->maximum());
}

// Fractions outside 0 to 1 are clamped: 0.25 sets 250 and 1.7 sets 1000.
void mailCommanderiPhoneVC::setProgressValue(float fraction) {
    if (progressView_)
        progressView_->setValue(static_cast<int>(std::clamp(fraction, 0.0f, 1.0f) * 1000));
}

void mailCommanderiPhoneVC::setProgressCaption(const std::string& caption) {
    if (statusLabel_) statusLabel_->setText(QString::fromStdString(caption));
}

void mailCommanderiPhoneVC::buttonChanged(int tag, const std::string& title) {
    // Unlike the log, a button change is not fetched again later, so the view is loaded now rather
    // than the change dropped.
    loadViewIfNeeded();
    ui::setTag(cancelButton_, tag);
    cancelButton_->setText(QString::fromStdString(title));
    ui::setDefaultButton(this, tag == 1 ? cancelButton_ : nullptr);
}

void mailCommanderiPhoneVC::showBigMailVC() {
    auto* vc = new bigMailVC;
    vc->setMc(this);
    bigVC_ = vc;
    if (ui::isPad()) {
        // An earlier popover is forgotten first; if it reports its dismissal late, it no longer
        // matches pop_ and is ignored.
        dropPopover();
        auto* popover = new ui::PopoverController(vc, this);
        popover->setDelegate(this);
        pop_ = popover;
        popover->presentPopoverFromRect(QRect(20, 20, 20, 20), view(), ui::PopoverArrowDirectionAny,
                                        true);
    } else {
        presentViewController(vc, true);
    }
}

void mailCommanderiPhoneVC::closeBigMailVC() {
    if (ui::isPad()) {
        if (pop_) pop_->dismissPopoverAnimated(true);
        // Does nothing if the dismissal has already led to pop_ being cleared.
        dropPopover();
    } else if (bigVC_ && presentedViewController() == bigVC_) {
        // Reached only while the prompt is what this screen presents. closeScreen uses the same
        // call to close the screen itself, so an unchecked call could close the wrong thing.
        dismissViewControllerAnimated(true);
    }
    bigVC_ = nullptr;
}

// pop_ is cleared before the deletion is scheduled, and the deletion is deferred because this also
// runs inside the popover's own callback.
void mailCommanderiPhoneVC::dropPopover() {
    if (!pop_) return;
    ui::PopoverController* old = pop_;
    pop_ = nullptr;
    old->deleteLater();
}

void mailCommanderiPhoneVC::popoverControllerDidDismissPopover(ui::PopoverController* popover) {
    if (popover != pop_) return;
    // The session is told while the prompt is still recorded here. If it answers by calling
    // closeBigMailVC, the two lines below find nothing left to do.
    session_->popoverControllerDidDismissPopover();
    dropPopover();
    bigVC_ = nullptr;
}

void mailCommanderiPhoneVC::showCancelAlert(int tag, const std::vector<std::string>& otherButtons) {
    QStringList others;
    for (const auto& b : otherButtons) others << QString::fromStdString(b);
    // One alert at a time: a new one replaces the old, whose answer is then no longer expected.
    if (alert_) alert_->deleteLater();
    auto* a = new ui::AlertView(kCancelAlertTitle, kCancelAlertMessage, kContinueNowButton, others);
    a->setTag(tag);
    alert_ = a;
    connect(a, &ui::AlertView::clickedButtonAtIndex, this, [this](int index) {
        // Cleared before the session reacts. The session may show another alert in that call, and
        // clearing afterwards would lose the pointer to the new one.
        alert_ = nullptr;
        session_->alertViewClickedButtonAtIndex(index);
    });
    a->show();
}

// No click handler is connected, so the session does not hear when this warning is closed. It also
// replaces a cancel alert that is still open.
void mailCommanderiPhoneVC::showAttachmentWarning() {
    if (alert_) alert_->deleteLater();
    auto* a = new ui::AlertView(kAttachmentFailureTitle, kAttachmentFailureMessage, "Ok", {});
    alert_ = a;
    a->show();
}

void mailCommanderiPhoneVC::dismissAlert() {
    // alert_ is already empty when the user has answered a cancel alert, since its click handler
    // clears it.
    if (alert_) alert_->dismissWithClickedButtonIndex(0, false);
    alert_ = nullptr;
}

void mailCommanderiPhoneVC::closeScreen() {
    // The popover goes first and without animation, because it is attached to the view that is
    // about to disappear.
    if (pop_) {
        pop_->dismissPopoverAnimated(false);
        dropPopover();
    }
    dismissViewControllerAnimated(true);
}

// --- The prompt's table -----------------------------------------------------------------------

int mailCommanderiPhoneVC::numberOfRowsInSection(ui::TableView*, int) {
    // No side effect: the hand-over after the last skipped row happens in the skip itself.
    return static_cast<int>(session_->bigMailArray().size());
}

ui::TableViewCell* mailCommanderiPhoneVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                                ui::IndexPath indexPath) {
    static const QString kCellId = "BigMailCellID";
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier(kCellId);
    if (!cell) {
        cell = new ui::TableViewCell(ui::TableViewCellStyle::Subtitle, kCellId);
        // The row's own Skip button: what the delete button does, one click away.
        auto* skip = new QPushButton("Skip");
        skip->setObjectName("skipButton");
        skip->setFocusPolicy(Qt::TabFocus);
        // Connected once per cell, but a cell is reused for other rows, so the row is looked up at
        // the click. A cell made for row 0 that now shows row 3 skips row 3. A cell no longer in
        // the table has no index path and the click does nothing.
        connect(skip, &QPushButton::clicked, this, [this, tableView, cell] {
            if (const auto ip = tableView->indexPathForCell(cell))
                commitEditingStyle(tableView, ui::TableViewCellEditingStyle::Delete, *ip);
        });
        cell->setAccessoryView(skip);
    }
    // This is a copy, so `e` stays valid if the session's list changes meanwhile. The list may
    // also have shrunk since the table counted its rows; the check below then returns the cell
    // without filling it.
    const auto entries = session_->bigMailArray();
    if (indexPath.row < 0 || indexPath.row >= static_cast<int>(entries.size())) return cell;
    const auto& e = entries[static_cast<std::size_t>(indexPath.row)];
    cell->textLabel()->setText("Subject: " + QString::fromStdString(e.Subject));
    cell->textLabel()->setFont(ui::boldSystemFont(14));
    cell->detailTextLabel()->setText(
        QString("Message size: %1").arg(static_cast<qulonglong>(e.Size)));
    return cell;
}

void mailCommanderiPhoneVC::commitEditingStyle(ui::TableView* tableView,
                                               ui::TableViewCellEditingStyle style,
                                               ui::IndexPath indexPath) {
    // Both the table's delete button and the row's Skip button end here. A negative row would
    // become a huge index in the cast below.
    if (style != ui::TableViewCellEditingStyle::Delete || indexPath.row < 0) return;
    session_->skipBigMailAtIndex(static_cast<std::size_t>(indexPath.row));
    // bigVC_ is tested after the skip because skipping the last row can close the prompt.
    // Otherwise the reload makes the table count its rows again.
    if (bigVC_ && tableView == bigVC_->tableView()) tableView->reloadData();
}

QString mailCommanderiPhoneVC::titleForDeleteConfirmationButtonForRowAtIndexPath(
    ui::TableView* tableView, ui::IndexPath) {
    // Only the prompt's own table says "Skip"; without a prompt the title is "Delete".
    return bigVC_ && tableView == bigVC_->tableView() ? QString("Skip") : QString("Delete");
}

}  // namespace zintar
