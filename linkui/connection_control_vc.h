#pragma once
// The "Connection control" screen: the state image, one button that asks for
// the link's state and then brings the link up or takes it down, and the
// time-stamped log of what the dialer reports. The logic is the engine's
// ConnectionControl (link/connection_control.h), which this screen owns and
// shows. Pushed on a phone, in a popover on a tablet; leaving it releases the
// dialer without hanging up.
#include <memory>

#include "link/connection_control.h"
#include "ui/view_controller.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace zintar {

class connectionControlVC : public ui::ViewController, public ConnectionControlView {
    Q_OBJECT
  public:
    explicit connectionControlVC(ConnectionControl::Dependencies deps = {},
                                 QWidget* parent = nullptr);
    ~connectionControlVC() override;

    ConnectionControl& control() const { return *control_; }
    QPushButton* controlButton() const { return controlButton_; }
    QLabel* image() const { return image_; }
    QPlainTextEdit* statusTextView() const { return statusTextView_; }
    // The name of the state image shown now ("redDot.png", ...).
    QString imageName() const { return imageName_; }

    // The button.
    void buttonPressed();

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    // On a phone leaving the screen is its view going away.
    void viewDidDisappear(bool animated) override;
    // On a tablet it is the user closing the popover.
    void didDismissPopover() override;

    // ConnectionControlView.
    void controlChanged(const std::string& image, const std::string& title, bool enabled) override;
    void statusTextChanged(const std::string& text) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void layoutForPad();

    std::shared_ptr<ConnectionControl> control_;
    QLabel* image_ = nullptr;
    QPushButton* controlButton_ = nullptr;
    QPlainTextEdit* statusTextView_ = nullptr;
    QString imageName_;
};

}  // namespace zintar
