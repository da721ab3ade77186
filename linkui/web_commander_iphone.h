#pragma once
// The web mode screen: a log (or the proxy help text when the system proxy
// does not point at the service), "Connect" on the right of its bar and, on a
// phone, "Cancel" on the left; above the log, while web mode has brought the
// satellite link up, a notice that it is up and how to end it. The logic is
// the engine's WebCommander, which this screen owns and shows. The main menu
// presents it modally on a phone and in a popover on a tablet; there it hands
// over how to close that popover.
#include <QPointer>
#include <functional>
#include <memory>

#include "ui/alert_view.h"
#include "ui/view_controller.h"
#include "web/web_commander.h"

class QLabel;
class QPlainTextEdit;

namespace zintar {

class AppDelegate_Shared;

class webCommanderiPhone : public ui::ViewController, public WebCommanderView {
    Q_OBJECT
  public:
    // The hub must outlive the screen.
    explicit webCommanderiPhone(AppDelegate_Shared& hub, WebCommanderDependencies deps = {},
                                QWidget* parent = nullptr);
    ~webCommanderiPhone() override;

    // How to close the main menu's popover that hosts the screen (tablet).
    void setClosePopover(std::function<void()> closePopover) {
        closePopover_ = std::move(closePopover);
    }

    const std::shared_ptr<WebCommander>& commander() const { return commander_; }
    QPlainTextEdit* statusTextView() const { return statusTextView_; }
    QLabel* linkUpLabel() const { return linkUpLabel_; }
    ui::BarButtonItem* connectButton() const { return connectButton_; }
    ui::AlertView* alert() const { return alert_; }

    // The Connect button (`connect:`) and the Cancel button (`cancel:`).
    void connect();
    void cancel();

    void viewDidLoad() override;
    void didDismissPopover() override;

    // WebCommanderView.
    void statusTextViewChanged(const std::string& text) override;
    void setConnectEnabled(bool enabled) override;
    void showSwitchingAlert() override;
    void dismissSwitchingAlert() override;
    void showBrowserFailedAlert(bool linkUp) override;
    void showLinkUp(bool up) override;
    void dismissMe() override;
    void closePopover() override;
    bool isPad() const override;

  private:
    std::shared_ptr<WebCommander> commander_;
    std::function<void()> closePopover_;
    QPlainTextEdit* statusTextView_ = nullptr;
    QLabel* linkUpLabel_ = nullptr;
    QPointer<ui::BarButtonItem> connectButton_;
    QPointer<ui::AlertView> alert_;
};

}  // namespace zintar
