/*
 * Adds an activity indicator to the PIN popup; it is created in viewDidLoad, after the base
 * class's own setup, and is null until then.
 */
#include "settings/custom_login_popup.h"

namespace zintar {

CustomLoginPopup::CustomLoginPopup(TwitterOAuthClient* client, QWidget* parent)
    : OAuthPinPopup(client, parent) {
    setObjectName("CustomLoginPopup");
}

void CustomLoginPopup::viewDidLoad() {
    OAuthPinPopup::viewDidLoad();
    activityIndicator_ = new ui::ActivityIndicatorView(this);
    activityIndicator_->setObjectName("activityIndicator");
    activityIndicator_->move(24, 24);
}

}  // namespace zintar
