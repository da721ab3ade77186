/*
 * Runs a PIN sign-in as a chain of client signals: viewDidAppear() asks for a request token, its
 * arrival opens the authorization page in the browser, and submitPin() hands the typed PIN to the
 * client, whose answer ends the popup or lets the user try again. updateControls() works out which
 * controls are usable from the client's state and ended_, so the handlers call it when either may
 * have changed. Both authorized() and cancel() set ended_, which keeps the delegate to one call.
 */
#include "social/oauth_pin_popup.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/url_opener.h"
#include "ui/fonts.h"
#include "ui/tags.h"

namespace zintar {

OAuthPinPopup::OAuthPinPopup(TwitterOAuthClient* client, QWidget* parent)
    : ui::ViewController(parent), client_(client) {
    setObjectName("OAuthPinPopup");
    setTitle("Twitter Sign-In");
}

void OAuthPinPopup::viewDidLoad() {
    cancel_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, this);
    connect(cancel_, &ui::BarButtonItem::triggered, this, &OAuthPinPopup::cancel);
    setLeftBarButtonItem(cancel_);
    // Leaving goes through Cancel, which stops the client and tells the delegate.
    setHidesBackButton(true);

    statusLabel_ = ui::plainLabel({}, this);
    statusLabel_->setObjectName("statusLabel");
    statusLabel_->setWordWrap(true);
    statusLabel_->setFont(ui::boldSystemFont(14));
    // The status holds the page's address when no browser opens, so the user must be able to
    // select and copy it.
    statusLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    statusLabel_->setMinimumHeight(20);

    QLabel* steps = ui::plainLabel(
        "1. Sign in to Twitter on the authorization page in your browser and click "
        "Authorize app.\n"
        "2. Type the PIN that Twitter then shows into the field below and click Sign In.",
        this);
    steps->setObjectName("instructions");
    steps->setWordWrap(true);
    steps->setFont(ui::systemFont(13));

    QLabel* pinLabel = ui::plainLabel("PIN", this);
    pinLabel->setFont(ui::systemFont(15));
    pinField_ = new QLineEdit(this);
    pinField_->setObjectName("pinField");
    pinField_->setMaxLength(64);
    pinField_->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData |
                                   Qt::ImhNoPredictiveText);
    pinField_->setPlaceholderText("PIN from Twitter");
    pinLabel->setBuddy(pinField_);
    connect(pinField_, &QLineEdit::textChanged, this, &OAuthPinPopup::updateControls);
    connect(pinField_, &QLineEdit::returnPressed, this, &OAuthPinPopup::submitPin);

    signInButton_ = new QPushButton("Sign In", this);
    signInButton_->setObjectName("signInButton");
    signInButton_->setDefault(true);
    connect(signInButton_, &QPushButton::clicked, this, &OAuthPinPopup::submitPin);
    openPageButton_ = new QPushButton("Open the Page Again", this);
    openPageButton_->setObjectName("openPageButton");
    openPageButton_->setToolTip("Opens Twitter's authorization page in your browser");
    connect(openPageButton_, &QPushButton::clicked, this, &OAuthPinPopup::openAuthorizationPage);

    auto* statusRow = new QHBoxLayout;
    // Room on the left for an activity indicator beside the status.
    statusRow->addSpacing(36);
    statusRow->addWidget(statusLabel_, 1);

    auto* pinRow = new QHBoxLayout;
    pinRow->addWidget(pinLabel);
    pinRow->addWidget(pinField_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(openPageButton_);
    buttons->addStretch(1);
    buttons->addWidget(signInButton_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 24, 16, 16);
    layout->setSpacing(14);
    layout->addLayout(statusRow);
    layout->addWidget(steps);
    layout->addLayout(pinRow);
    layout->addLayout(buttons);
    layout->addStretch(1);

    // Connected before viewDidAppear() makes its request, so no signal of it is missed. With the
    // popup as context the connections end with it; without a client the controls stay off.
    if (client_) {
        connect(client_, &TwitterOAuthClient::tokenRequestStarted, this, [this] {
            setStatus("Asking Twitter for an authorization page\u2026");
            updateControls();
            if (auto* f = feedback_.get()) f->tokenRequestDidStart(this);
        });
        connect(client_, &TwitterOAuthClient::tokenRequestSucceeded, this,
                &OAuthPinPopup::tokenReceived);
        connect(client_, &TwitterOAuthClient::tokenRequestFailed, this,
                &OAuthPinPopup::tokenFailed);
        connect(client_, &TwitterOAuthClient::authorizationRequestStarted, this, [this] {
            setStatus("Checking the PIN with Twitter\u2026");
            updateControls();
            if (auto* f = feedback_.get()) f->authorizationRequestDidStart(this);
        });
        connect(client_, &TwitterOAuthClient::authorizationRequestSucceeded, this,
                &OAuthPinPopup::authorized);
        connect(client_, &TwitterOAuthClient::authorizationRequestFailed, this,
                &OAuthPinPopup::authorizationFailed);
    }
    updateControls();
}

void OAuthPinPopup::viewDidAppear(bool) {
    // The sign-in starts once, when the popup is first on screen.
    if (started_ || !client_) return;
    // Set before the request and not reset on failure: appearing again does not ask for a second
    // token, and a failed request is not repeated by this popup.
    started_ = true;
    pinField_->setFocus(Qt::OtherFocusReason);
    client_->requestToken();
}

void OAuthPinPopup::setStatus(const QString& text) {
    statusLabel_->setText(text);
}

void OAuthPinPopup::updateControls() {
    // cancel() can be called before the view is built, while the widgets are still null.
    if (!isViewLoaded()) return;
    const bool ready = client_ && client_->hasRequestToken() && !client_->isBusy() && !ended_;
    pinField_->setEnabled(ready);
    openPageButton_->setEnabled(ready);
    // A PIN of spaces alone counts as empty here, though submitPin() passes the text on untrimmed.
    signInButton_->setEnabled(ready && !pinField_->text().trimmed().isEmpty());
    // A disabled field loses the focus, so it gets it back once a request has ended and a PIN can
    // be typed.
    if (ready && !pinField_->hasFocus()) pinField_->setFocus(Qt::OtherFocusReason);
}

void OAuthPinPopup::openAuthorizationPage() {
    if (!client_ || !client_->hasRequestToken()) return;
    const QUrl page = client_->authorizationURL();
    if (openURL(page.toString(QUrl::FullyEncoded).toStdString())) {
        setStatus("Twitter's authorization page is open in your browser.");
    } else {
        setStatus("Your browser could not be opened. Open this address in it yourself: " +
                  page.toString(QUrl::FullyEncoded));
    }
}

void OAuthPinPopup::tokenReceived() {
    if (auto* f = feedback_.get()) f->tokenRequestDidSucceed(this);
    updateControls();
    // Comes last because it replaces the status text and sends the user to the browser, with the
    // controls already brought up to date.
    openAuthorizationPage();
}

void OAuthPinPopup::tokenFailed(const QString& reason) {
    setStatus(reason + "\nClick Cancel, then switch Twitter on to try again.");
    updateControls();
    if (auto* f = feedback_.get()) f->tokenRequestDidFail(this);
}

void OAuthPinPopup::authorized() {
    // An answer that arrives after Cancel is dropped, since the delegate has had its one call.
    if (ended_) return;
    setStatus("Signed in to Twitter.");
    if (auto* f = feedback_.get()) f->authorizationRequestDidSucceed(this);
    ended_ = true;
    updateControls();
    // The delegate comes last because it may close the popup; no member is used after it.
    if (auto* d = delegate_.get()) d->oAuthLoginPopupDidAuthorize(this);
}

void OAuthPinPopup::authorizationFailed(const QString& reason) {
    setStatus(reason +
              "\nType the PIN again, or click Cancel and switch Twitter on to get a new PIN.");
    updateControls();
    // Selected after updateControls() has given the field the focus again, so typing replaces the
    // rejected PIN.
    pinField_->selectAll();
    if (auto* f = feedback_.get()) f->authorizationRequestDidFail(this);
}

void OAuthPinPopup::submitPin() {
    // Return in the field does not go through the button, so the button's state is checked here:
    // an empty PIN, or one entered while a request runs, is ignored.
    if (!client_ || !signInButton_->isEnabled()) return;
    client_->authorize(pinField_->text());
}

void OAuthPinPopup::cancel() {
    if (ended_) return;
    // Set before the client is cancelled, so that an answer emitted during the cancelling cannot
    // reach the delegate as an authorization. A second click finds it set and does nothing.
    ended_ = true;
    if (client_) client_->cancel();
    updateControls();
    if (auto* d = delegate_.get()) d->oAuthLoginPopupDidCancel(this);
}

}  // namespace zintar
