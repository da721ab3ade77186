#pragma once
// What the session screen shows for the mail session (transfer/mail_session.h),
// kept apart so that screens can include it without the transfer client.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zintar {

class ipDialBase;

// The cancel alert's texts.
inline constexpr const char* kCancelAlertTitle = "Select an option";
inline constexpr const char* kCancelAlertMessage = "Select an option to continue";
inline constexpr const char* kContinueNowButton = "Continue Now";
inline constexpr const char* kContinueLaterButton = "Continue later";
inline constexpr const char* kResetOutboundQueueButton = "Reset Outbound Queue";
inline constexpr const char* kResetTheServerButton = "Reset The Server";
inline constexpr const char* kUndoBigMailButton = "Undo BigMail";
// Alert tags: the upload phase and the download phase.
inline constexpr int kOutboundAlertTag = 0;
inline constexpr int kInboundAlertTag = 1;
// The button's tags: the session runs (cancel), the session is over ("Done").
inline constexpr int kCancelButtonTag = 0;
inline constexpr int kDoneButtonTag = 1;

// What the session screen does for the session; called on the main thread only.
class MailSessionView {
  public:
    virtual ~MailSessionView() = default;
    // The whole log, to show and scroll to its end.
    virtual void statusTextChanged(const std::string& text) = 0;
    virtual void setProgressValue(float fraction) = 0;
    virtual void setProgressCaption(const std::string& caption) = 0;
    // The button's tag and title ("Done" once tag 1).
    virtual void buttonChanged(int tag, const std::string& title) = 0;
    // Present the big-mail prompt (`showBigMailVC`).
    virtual void showBigMailVC() = 0;
    // Close the prompt (`closePopover` on a tablet, the presented screen on a phone).
    virtual void closeBigMailVC() = 0;
    // The cancel alert: the title and message above, "Continue Now" as its cancel
    // button, then the other buttons; the answer goes to alertViewClickedButtonAtIndex.
    virtual void showCancelAlert(int tag, const std::vector<std::string>& otherButtons) = 0;
    // The "Attachment failure" alert ("Ok").
    virtual void showAttachmentWarning() = 0;
    // Dismiss a shown alert (as its button 0, not animated).
    virtual void dismissAlert() = 0;
    // Close the session screen.
    virtual void closeScreen() = 0;
};

struct MailSessionDependencies {
    // The dialer for an "ipproto" ("ccp", "at", "drex", "corvel"); none for any
    // other. Default: the program's dialers.
    std::function<std::shared_ptr<ipDialBase>(const std::string& ipproto)> makeDialer;
};

}  // namespace zintar
