#pragma once
// The "Social Media" settings page: the Twitter sign-in switch and the
// Facebook upload address, with a button that opens Facebook's mobile site.
// Switching Twitter on by hand starts a sign-in in the PIN popup; switching it
// off by hand signs out; the program moving the switch starts nothing.
#include <QPointer>

#include "settings/custom_login_popup.h"
#include "social/twitter_oauth_client.h"
#include "store/app_delegate_shared.h"
#include "ui/view_controller.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace zintar {

// The setting that holds the address of Facebook's mobile site.
inline constexpr const char* kFacebookMobileURLKey = "facebookMobileURL";

class SocialMediaSettingsVC : public ui::ViewController,
                              public OAuthPinPopupDelegate,
                              public OAuthPinPopupFeedback {
    Q_OBJECT
  public:
    // The hub (which gives the edition) must outlive the page.
    explicit SocialMediaSettingsVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);

    QCheckBox* twitterSwith() const { return twitterSwith_; }
    QLineEdit* fbemail() const { return fbemail_; }
    QPushButton* gotoFacebookButton() const { return gotoFacebook_; }
    TwitterOAuthClient* oAuth() const { return oAuth_; }
    CustomLoginPopup* loginPopup() const { return loginPopup_; }
    bool manualTwitterReset() const { return manualTwitterReset_; }

    void clickTwitter(bool on);
    void clickGotoFacebook();
    // Sets the switch without starting or ending a sign-in.
    void resetTwitterButton(bool on);

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    // The popup's delegate.
    void oAuthLoginPopupDidCancel(OAuthPinPopup* popup) override;
    void oAuthLoginPopupDidAuthorize(OAuthPinPopup* popup) override;
    // The popup's feedback.
    void tokenRequestDidStart(OAuthPinPopup* popup) override;
    void tokenRequestDidSucceed(OAuthPinPopup* popup) override;
    void tokenRequestDidFail(OAuthPinPopup* popup) override;
    void authorizationRequestDidStart(OAuthPinPopup* popup) override;
    void authorizationRequestDidSucceed(OAuthPinPopup* popup) override;
    void authorizationRequestDidFail(OAuthPinPopup* popup) override;

  private:
    void fbemailDidChange(const QString& text);
    void closeLoginPopup();
    void setSpinner(bool on);

    AppDelegate_Shared& hub_;
    QCheckBox* twitterSwith_ = nullptr;
    QLineEdit* fbemail_ = nullptr;
    QPushButton* gotoFacebook_ = nullptr;
    QPointer<TwitterOAuthClient> oAuth_;
    QPointer<CustomLoginPopup> loginPopup_;
    bool popupPushed_ = false;  // pushed on a tablet, presented on a phone
    bool manualTwitterReset_ = false;
};

}  // namespace zintar
