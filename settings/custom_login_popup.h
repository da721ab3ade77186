#pragma once
// The Twitter sign-in's PIN popup with a grey activity indicator in its top
// left corner, which the settings page turns while a request is out.
#include "social/oauth_pin_popup.h"
#include "ui/activity_indicator.h"

namespace zintar {

class CustomLoginPopup : public OAuthPinPopup {
    Q_OBJECT
  public:
    explicit CustomLoginPopup(TwitterOAuthClient* client, QWidget* parent = nullptr);

    ui::ActivityIndicatorView* activityIndicator() const { return activityIndicator_; }

    void viewDidLoad() override;

  private:
    ui::ActivityIndicatorView* activityIndicator_ = nullptr;
};

}  // namespace zintar
