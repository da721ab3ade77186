#pragma once
// The connection type screen: a list of the service's connection types (from
// "Net.plist") in which picking a type makes it the connection and stores it
// at once, a button that opens the chosen connection's details (not for the
// plain network connection), and the switch for the dialers' diagnostic
// lines. Pushed on a phone with Cancel and Save; in a popover on a tablet,
// where every change is stored at once. The logic is ConnectionTypeChooser.
#include <QPointer>

#include "link/connection_settings.h"
#include "ui/view_controller.h"

class QCheckBox;
class QListWidget;
class QPushButton;

namespace zintar {

class AppDelegate_Shared;
class connectionDetailVC;

class connectionTypeVC : public ui::ViewController {
    Q_OBJECT
  public:
    // The hub must outlive the screen.
    explicit connectionTypeVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);
    ~connectionTypeVC() override;

    ConnectionTypeChooser& chooser() { return chooser_; }
    QListWidget* thePicker() const { return thePicker_; }
    QPushButton* configButton() const { return configButton_; }
    QCheckBox* diagSwitch() const { return diagSwitch_; }
    // The detail screen while it is shown.
    connectionDetailVC* detailVC() const;

    // A row of the list picked by a click or by Return.
    void pickRow(int row);
    // The configuration button: presents the detail screen.
    void modifySettings();
    // Stores the connection and posts "connectionTypeUpdated"; closes the screen on a phone.
    void save();
    // Closes the screen without storing.
    void cancel();
    void setDiagnostics(bool on);
    // The detail screen hands back the edited settings.
    void updateSettings(const Value& settings);

    void viewDidLoad() override;

  private:
    void close();
    void refreshConfigButton();

    AppDelegate_Shared& hub_;
    ConnectionTypeChooser chooser_;
    QListWidget* thePicker_ = nullptr;
    QPushButton* configButton_ = nullptr;
    QCheckBox* diagSwitch_ = nullptr;
    QPointer<connectionDetailVC> detail_;
};

}  // namespace zintar
