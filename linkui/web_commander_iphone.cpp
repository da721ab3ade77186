/*
 * Puts the web mode engine on screen and carries the user's answers back to it. The screen creates
 * a WebCommander and registers itself as its view: buttons and alert answers go to the engine, and
 * the engine calls back through the WebCommanderView methods to change the log, the button, the
 * notice and the alerts. Both kinds of alert share alert_, so one is tracked at a time. The
 * registration lasts from the constructor to the destructor.
 */
#include "linkui/web_commander_iphone.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/fonts.h"
#include "ui/idiom.h"
#include "ui/tags.h"

namespace zintar {

webCommanderiPhone::webCommanderiPhone(AppDelegate_Shared& hub, WebCommanderDependencies deps,
                                       QWidget* parent)
    : ui::ViewController(parent) {
    setObjectName("webCommanderiPhone");
    setTitle("Web");
    setContentSizeForViewInPopover(QSize(500, 600));
    // The engine is held by a shared pointer and may outlive the screen, so the view set here has
    // to be taken back in the destructor.
    commander_ = WebCommander::create(hub, std::move(deps));
    commander_->setView(this);
}

webCommanderiPhone::~webCommanderiPhone() {
    // The engine lets its web client and dialers go without hanging up.
    commander_->setView(nullptr);
    // An alert still showing would be left with no screen to take its answer.
    if (alert_ && alert_->isVisible()) alert_->dismissWithClickedButtonIndex(0, false);
}

void webCommanderiPhone::viewDidLoad() {
    statusTextView_ = new QPlainTextEdit(this);
    statusTextView_->setObjectName("statusTextView");
    statusTextView_->setReadOnly(true);
    statusTextView_->setFont(ui::systemFont(14));
    linkUpLabel_ = ui::plainLabel(kLinkUpNotice, this);
    linkUpLabel_->setObjectName("linkUpLabel");
    linkUpLabel_->setWordWrap(true);
    linkUpLabel_->setFont(ui::boldSystemFont(14));
    linkUpLabel_->setContentsMargins(8, 8, 8, 8);
    linkUpLabel_->hide();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(linkUpLabel_);
    layout->addWidget(statusTextView_);

    connectButton_ = new ui::BarButtonItem("Connect", ui::BarButtonItemStyle::Done, this);
    connectButton_->setObjectName("connectButton");
    // The class's own connect() hides QObject::connect, so signals have to be connected with the
    // qualified name here.
    QObject::connect(connectButton_, &ui::BarButtonItem::triggered, this, [this] { connect(); });
    setRightBarButtonItem(connectButton_);
    // A popover closes by a click outside it: no Cancel button there.
    if (!ui::isPad()) {
        auto* cancelItem = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, this);
        QObject::connect(cancelItem, &ui::BarButtonItem::triggered, this, [this] { cancel(); });
        setLeftBarButtonItem(cancelItem);
    }
    // Comes last, because the engine may at once call back for the log, the button or the notice.
    commander_->viewDidLoad();
}

void webCommanderiPhone::connect() {
    commander_->connect();
}

void webCommanderiPhone::cancel() {
    commander_->cancel();
}

void webCommanderiPhone::didDismissPopover() {
    commander_->didDismissPopover();
}

// --- What the engine shows ---------------------------------------------------------------

void webCommanderiPhone::statusTextViewChanged(const std::string& text) {
    // The engine may report before the screen was ever shown; this builds the log view first.
    loadViewIfNeeded();
    statusTextView_->setPlainText(QString::fromStdString(text));
    // Replacing the text loses the scroll position, so the view is moved to the end, where the
    // newest lines are.
    statusTextView_->verticalScrollBar()->setValue(statusTextView_->verticalScrollBar()->maximum());
}

void webCommanderiPhone::setConnectEnabled(bool enabled) {
    // Before viewDidLoad there is no button and the call has no effect.
    if (connectButton_) connectButton_->setEnabled(enabled);
}

void webCommanderiPhone::showSwitchingAlert() {
    // An alert that is already up stays, whichever kind it is, and the new notice is dropped.
    if (alert_) return;
    auto* a = new ui::AlertView(kSwitchingAlertTitle, kSwitchingAlertMessage, kSwitchingAlertOk,
                                {kSwitchingAlertHide});
    // Return answers "Ok": hiding the notice for good takes a deliberate choice.
    a->setDefaultButtonIndex(0);
    alert_ = a;
    QObject::connect(a, &ui::AlertView::clickedButtonAtIndex, this, [this](int index) {
        // Cleared before the engine hears the answer, so that it can put up another alert from
        // within that call.
        alert_ = nullptr;
        commander_->alertViewClickedButtonAtIndex(index);
    });
    a->show();
}

void webCommanderiPhone::dismissSwitchingAlert() {
    // Index 0 is "Ok", so closing the notice from code does not choose to hide it for good.
    if (alert_) alert_->dismissWithClickedButtonIndex(0, false);
    alert_ = nullptr;
}

void webCommanderiPhone::showBrowserFailedAlert(bool linkUp) {
    // Unlike the switching notice, this alert replaces one that is already up. With the link up it
    // offers keeping the link or hanging up; otherwise it has a single button.
    if (alert_) alert_->dismissWithClickedButtonIndex(0, false);
    auto* a = linkUp ? new ui::AlertView(kBrowserFailedTitle, kBrowserFailedLinkUpMessage,
                                         kBrowserFailedKeepLink, {kBrowserFailedHangUp})
                     : new ui::AlertView(kBrowserFailedTitle, kBrowserFailedMessage,
                                         kBrowserFailedOk, {});
    // Return hangs up: the call costs for as long as it stays up.
    if (linkUp) a->setDefaultButtonIndex(kBrowserFailedHangUpIndex);
    alert_ = a;
    QObject::connect(a, &ui::AlertView::clickedButtonAtIndex, this, [this](int index) {
        alert_ = nullptr;
        commander_->browserAlertClickedButtonAtIndex(index);
    });
    a->show();
}

void webCommanderiPhone::showLinkUp(bool up) {
    loadViewIfNeeded();
    linkUpLabel_->setVisible(up);
}

void webCommanderiPhone::dismissMe() {
    dismissViewControllerAnimated(true);
}

void webCommanderiPhone::closePopover() {
    // Without a callback from setClosePopover, as on a phone, this does nothing.
    if (closePopover_) closePopover_();
}

bool webCommanderiPhone::isPad() const {
    return ui::isPad();
}

}  // namespace zintar
