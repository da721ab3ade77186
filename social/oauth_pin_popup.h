#pragma once
// The sign-in's PIN popup: it asks the provider for a request token, opens the
// authorization page for it in the user's browser, takes the PIN the user
// types there and exchanges it for the access token. It tells its delegate
// once, at the end, whether the user cancelled or authorized, and its
// feedback receiver when each request starts, succeeds or fails.
#include <QPointer>

#include "social/twitter_oauth_client.h"
#include "ui/view_controller.h"
#include "ui/weak_delegate.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zintar {

class OAuthPinPopup;

class OAuthPinPopupDelegate {
  public:
    virtual ~OAuthPinPopupDelegate() = default;
    virtual void oAuthLoginPopupDidCancel(OAuthPinPopup* popup) = 0;
    virtual void oAuthLoginPopupDidAuthorize(OAuthPinPopup* popup) = 0;
};

class OAuthPinPopupFeedback {
  public:
    virtual ~OAuthPinPopupFeedback() = default;
    virtual void tokenRequestDidStart(OAuthPinPopup*) {}
    virtual void tokenRequestDidSucceed(OAuthPinPopup*) {}
    virtual void tokenRequestDidFail(OAuthPinPopup*) {}
    virtual void authorizationRequestDidStart(OAuthPinPopup*) {}
    virtual void authorizationRequestDidSucceed(OAuthPinPopup*) {}
    virtual void authorizationRequestDidFail(OAuthPinPopup*) {}
};

class OAuthPinPopup : public ui::ViewController {
    Q_OBJECT
  public:
    // The client must outlive the popup.
    explicit OAuthPinPopup(TwitterOAuthClient* client, QWidget* parent = nullptr);

    TwitterOAuthClient* oAuth() const { return client_; }
    void setDelegate(OAuthPinPopupDelegate* delegate) { delegate_.set(delegate); }
    void setUiDelegate(OAuthPinPopupFeedback* feedback) { feedback_.set(feedback); }

    QLineEdit* pinField() const { return pinField_; }
    QPushButton* signInButton() const { return signInButton_; }
    QPushButton* openPageButton() const { return openPageButton_; }
    QLabel* statusLabel() const { return statusLabel_; }
    ui::BarButtonItem* cancelItem() const { return cancel_; }

    // Cancel: ends the popup (the delegate is told; it closes the popup).
    void cancel();
    // Sign In (or Return in the PIN field): sends the typed PIN.
    void submitPin();
    // Opens the authorization page in the browser (again).
    void openAuthorizationPage();

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

  private:
    void tokenReceived();
    void tokenFailed(const QString& reason);
    void authorized();
    void authorizationFailed(const QString& reason);
    void updateControls();
    void setStatus(const QString& text);

    QPointer<TwitterOAuthClient> client_;
    ui::WeakDelegate<OAuthPinPopupDelegate> delegate_;
    ui::WeakDelegate<OAuthPinPopupFeedback> feedback_;
    bool started_ = false;
    bool ended_ = false;
    ui::BarButtonItem* cancel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLineEdit* pinField_ = nullptr;
    QPushButton* signInButton_ = nullptr;
    QPushButton* openPageButton_ = nullptr;
};

}  // namespace zintar
