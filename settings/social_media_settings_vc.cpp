/*
 * Lays out the Twitter and Facebook controls and ties them to the user defaults and the token
 * store. Turning the switch on creates an OAuth client and a PIN popup, whose callbacks return
 * here to drive the spinner, close the popup and store the tokens. The connect setting follows the
 * outcome: true after the tokens were stored, false after they were removed or could not be
 * stored. Code that moves the switch goes through resetTwitterButton(), because a bare
 * setChecked() would look like a click. The Facebook address takes a simpler path and is saved at
 * each edit.
 */
#include "settings/social_media_settings_vc.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/url_opener.h"
#include "platform/user_defaults.h"
#include "store/social_credentials.h"
#include "ui/alert_view.h"
#include "ui/fonts.h"
#include "ui/idiom.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"

namespace zintar {

namespace {

// The palette is copied, changed and set back because a widget's own palette can't be edited in
// place.
QLabel* noteLabel(const QString& text, QWidget* parent) {
    QLabel* note = ui::plainLabel(text, parent);
    note->setWordWrap(true);
    note->setFont(ui::systemFont(12));
    QPalette p = note->palette();
    p.setColor(QPalette::WindowText, ui::secondaryTextColor());
    note->setPalette(p);
    return note;
}

QLabel* heading(const QString& text, QWidget* parent) {
    QLabel* label = ui::plainLabel(text, parent);
    label->setFont(ui::boldSystemFont(15));
    return label;
}

}  // namespace

SocialMediaSettingsVC::SocialMediaSettingsVC(AppDelegate_Shared& hub, QWidget* parent)
    : ui::ViewController(parent), hub_(hub) {
    setObjectName("SocialMediaSettingsVC");
    setTitle("Social Media");
}

void SocialMediaSettingsVC::viewDidLoad() {
    setContentSizeForViewInPopover(QSize(320, 480));

    QLabel* twitterLabel = ui::plainLabel("Sign in to Twitter", this);
    twitterLabel->setFont(ui::systemFont(15));
    twitterSwith_ = new QCheckBox(this);
    twitterSwith_->setObjectName("twitterSwith");
    twitterSwith_->setAccessibleName("Twitter sign-in");
    twitterLabel->setBuddy(twitterSwith_);
    // toggled is emitted for setChecked() as well as for clicks, which is why clickTwitter() has
    // to check manualTwitterReset_.
    connect(twitterSwith_, &QCheckBox::toggled, this, &SocialMediaSettingsVC::clickTwitter);

    QLabel* fbLabel = ui::plainLabel("Upload e-mail address", this);
    fbLabel->setFont(ui::systemFont(15));
    fbemail_ = new QLineEdit(this);
    fbemail_->setObjectName("fbemail");
    fbemail_->setPlaceholderText("name@m.facebook.com");
    fbemail_->setMaxLength(254);
    fbemail_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    fbLabel->setBuddy(fbemail_);
    // textEdited, unlike textChanged, stays silent on setText(), so filling the field in
    // viewWillAppear() does not write the address back.
    connect(fbemail_, &QLineEdit::textEdited, this, &SocialMediaSettingsVC::fbemailDidChange);
    connect(fbemail_, &QLineEdit::returnPressed, this, [this] {
        fbemail_->clearFocus();
        fbemailDidChange(fbemail_->text());
    });

    gotoFacebook_ = new QPushButton("Open Facebook", this);
    gotoFacebook_->setObjectName("gotoFacebook");
    gotoFacebook_->setToolTip("Opens Facebook's mobile site in your browser");
    // Keeps Return in the address field from pressing this button if the page sits inside a
    // dialog.
    gotoFacebook_->setAutoDefault(false);
    connect(gotoFacebook_, &QPushButton::clicked, this, &SocialMediaSettingsVC::clickGotoFacebook);

    auto* twitterRow = new QHBoxLayout;
    twitterRow->addWidget(twitterLabel);
    twitterRow->addStretch(1);
    twitterRow->addWidget(twitterSwith_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    layout->addWidget(heading("Twitter", this));
    layout->addLayout(twitterRow);
    layout->addWidget(noteLabel(
        "Switch Twitter on to sign in to your Twitter account: Twitter's authorization page "
        "opens in your browser and gives you a PIN to type here. Switch it off to sign out.",
        this));
    layout->addSpacing(12);
    layout->addWidget(heading("Facebook", this));
    layout->addWidget(fbLabel);
    layout->addWidget(fbemail_);
    layout->addWidget(noteLabel(
        "Posts to Facebook are mailed to your Facebook upload address. Click Open Facebook "
        "to find that address on Facebook's mobile site.",
        this));
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(gotoFacebook_);
    layout->addLayout(buttonRow);
    layout->addStretch(1);
}

void SocialMediaSettingsVC::viewWillAppear(bool) {
    setTitle("Social Media");
    auto& defaults = UserDefaults::standard();
    resetTwitterButton(defaults.boolForKey(kTwitterConnectKey));
    const std::string address = defaults.stringForKey(kFacebookEmailKey);
    // An empty setting leaves the field as it is instead of clearing it.
    if (!address.empty()) fbemail_->setText(QString::fromStdString(address));
}

// setChecked() emits toggled before it returns, so the flag covers exactly that call. It must be
// cleared afterwards, or the user's next click would be ignored.
void SocialMediaSettingsVC::resetTwitterButton(bool on) {
    manualTwitterReset_ = true;
    twitterSwith_->setChecked(on);
    manualTwitterReset_ = false;
}

// Handles the user's own switch movements. Off removes the tokens first and clears the setting
// only if that worked. On merely starts a sign-in: the setting stays untouched until
// oAuthLoginPopupDidAuthorize() knows whether the tokens were stored.
void SocialMediaSettingsVC::clickTwitter(bool on) {
    if (manualTwitterReset_) return;
    auto& defaults = UserDefaults::standard();
    if (!on) {
        // Signing out is local: nothing is sent to Twitter. A token that the keyring keeps
        // (locked or not running) could still sign posts: then the sign-in stays as it was,
        // and the user hears why.
        if (!removeTwitterTokens()) {
            resetTwitterButton(defaults.boolForKey(kTwitterConnectKey));
            auto* alert = new ui::AlertView(
                "Can't sign out",
                "The Twitter sign-in could not be removed: the desktop's keyring is locked or "
                "not running. Unlock the keyring, then switch Twitter off again.",
                "Ok", {});
            alert->show();
            return;
        }
        defaults.setBool(kTwitterConnectKey, false);
        defaults.synchronize();
        return;
    }
    const auto consumer = TwitterOAuthClient::consumerCredentialsForEdition(hub_.isZintarEdition());
    // Deletion is deferred because a popup still open from an earlier attempt was built on the old
    // client and is closed only a few lines below.
    if (oAuth_) oAuth_->deleteLater();
    oAuth_ = new TwitterOAuthClient(consumer.key, consumer.secret, this);
    oAuth_->restoreState();

    if (loginPopup_) closeLoginPopup();
    loginPopup_ = new CustomLoginPopup(oAuth_);
    loginPopup_->setDelegate(this);
    loginPopup_->setUiDelegate(this);
    ui::NavigationController* nav = navigationController();
    // Remembers how the popup was opened, so that closeLoginPopup() can undo it the same way. A
    // tablet without a navigation controller presents it, just as a phone does.
    popupPushed_ = ui::isPad() && nav;
    if (popupPushed_) {
        nav->pushViewController(loginPopup_, true);
    } else {
        presentViewController(new ui::NavigationController(loginPopup_), true);
    }
}

// Clears loginPopup_ before closing, so a callback that arrives during the close finds no popup to
// act on. Calling it with no popup open does nothing.
void SocialMediaSettingsVC::closeLoginPopup() {
    CustomLoginPopup* popup = loginPopup_;
    loginPopup_ = nullptr;
    if (!popup) return;
    if (popupPushed_) {
        ui::NavigationController* nav = popup->navigationController();
        // Pops only while the popup is on top; otherwise another page would be removed in its
        // place.
        if (nav && nav->topViewController() == popup) nav->popViewControllerAnimated(true);
    } else if (presentedViewController()) {
        dismissViewControllerAnimated(false);
    }
}

void SocialMediaSettingsVC::setSpinner(bool on) {
    // Feedback may come when the popup is already gone or has no indicator yet; it is then
    // dropped.
    if (!loginPopup_ || !loginPopup_->activityIndicator()) return;
    if (on)
        loginPopup_->activityIndicator()->startAnimating();
    else
        loginPopup_->activityIndicator()->stopAnimating();
}

void SocialMediaSettingsVC::oAuthLoginPopupDidCancel(OAuthPinPopup*) {
    // What an earlier sign-in stored stays; only the switch goes back.
    closeLoginPopup();
    resetTwitterButton(false);
}

// The client must still exist here, as the tokens are read from it. If it is gone or the store
// refuses them, the setting and the switch both end up off, so the two agree either way.
void SocialMediaSettingsVC::oAuthLoginPopupDidAuthorize(OAuthPinPopup*) {
    closeLoginPopup();
    auto& defaults = UserDefaults::standard();
    std::string error;
    const bool stored =
        oAuth_ && storeTwitterTokens({oAuth_->accessToken(), oAuth_->accessTokenSecret()}, &error);
    defaults.setBool(kTwitterConnectKey, stored);
    defaults.synchronize();
    resetTwitterButton(stored);
    if (!stored) {
        // Without the credential store the sign-in cannot be kept, and is not claimed.
        auto* alert = new ui::AlertView(
            "Can't save",
            "The Twitter sign-in could not be stored: the desktop's keyring is locked or not "
            "running.",
            "Ok", {});
        alert->show();
    }
}

void SocialMediaSettingsVC::tokenRequestDidStart(OAuthPinPopup*) {
    setSpinner(true);
}

void SocialMediaSettingsVC::tokenRequestDidSucceed(OAuthPinPopup*) {
    setSpinner(false);
}

// Puts the switch back but leaves the popup open and the stored setting alone.
void SocialMediaSettingsVC::tokenRequestDidFail(OAuthPinPopup*) {
    setSpinner(false);
    resetTwitterButton(false);
}

void SocialMediaSettingsVC::authorizationRequestDidStart(OAuthPinPopup*) {
    setSpinner(true);
}

void SocialMediaSettingsVC::authorizationRequestDidSucceed(OAuthPinPopup*) {
    setSpinner(false);
}

// The popup is not closed here; the switch goes off and the alert gives the reason.
void SocialMediaSettingsVC::authorizationRequestDidFail(OAuthPinPopup*) {
    setSpinner(false);
    resetTwitterButton(false);
    auto* alert = new ui::AlertView("Error", "Incorrect Pin Entered", "Ok", {});
    alert->show();
}

// Runs on each keystroke and again on Return, so a half-typed address is saved as it stands, and
// an emptied field stores an empty string.
void SocialMediaSettingsVC::fbemailDidChange(const QString& text) {
    auto& defaults = UserDefaults::standard();
    defaults.setString(kFacebookEmailKey, text.toStdString());
    defaults.synchronize();
}

void SocialMediaSettingsVC::clickGotoFacebook() {
    const std::string address = UserDefaults::standard().stringForKey(kFacebookMobileURLKey);
    // The order of the test matters: the browser is tried only with a non-empty address. Both
    // failures share one alert, whose text depends on which of them occurred.
    if (address.empty() || !openURL(address)) {
        auto* alert = new ui::AlertView(
            "Can't open Facebook",
            address.empty() ? QString("No address of Facebook's mobile site is set.")
                            : "Your browser could not be opened. Facebook's mobile site is at " +
                                  QString::fromStdString(address) + ".",
            "Ok", {});
        alert->show();
    }
}

}  // namespace zintar
