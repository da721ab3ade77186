#pragma once
// The connection detail screen: the device's address in four fields, its
// port, the dial number (the service's edition only), the device password and,
// for the Tidehub and Drex devices, the firewall choice; Reset goes back to
// the stored settings and Defaults to the connection type's own. While a field
// is being edited (from the first change to it until it is left) the save
// button reads "Dismiss" and only ends the editing.
// A field holding a number the dialers would misread cannot be left. Save
// hands the settings back to the type screen. The logic is ConnectionDetailEditor.
#include <QList>
#include <QPointer>
#include <array>
#include <memory>

#include "link/connection_settings.h"
#include "ui/view_controller.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zintar {

class connectionTypeVC;

// The save button's tags.
inline constexpr int kDetailSaveTag = 0;
inline constexpr int kDetailDismissTag = 1;

class connectionDetailVC : public ui::ViewController {
    Q_OBJECT
  public:
    // `serviceEdition`: the dial number is shown.
    explicit connectionDetailVC(bool serviceEdition, QWidget* parent = nullptr);
    ~connectionDetailVC() override;

    void setConn(connectionTypeVC* conn);
    connectionTypeVC* conn() const;
    // Set before the screen is shown.
    void setConnectionSettings(const Value& settings) { settings_ = settings; }
    void setDefaultSettings(const Value& settings) { defaults_ = settings; }
    ConnectionDetailEditor& editor() const { return *editor_; }

    QLineEdit* IPAddress(int i) const { return address_[i]; }  // 0 to 3
    QLineEdit* IPPort() const { return port_; }
    QLineEdit* DialNumber() const { return dialNumber_; }
    QLineEdit* DevicePassword() const { return password_; }
    QLabel* IDLabel() const { return idLabel_; }
    QLabel* dialLabel() const { return dialLabel_; }
    QLabel* messageLabel() const { return messageLabel_; }
    // Under the password field while the keyring could not give the stored password.
    QLabel* passwordProblem() const { return passwordProblem_; }
    QPushButton* configureFirewallButton() const { return firewallButton_; }
    QPushButton* resetButton() const { return resetButton_; }
    QPushButton* defaultButton() const { return defaultButton_; }
    ui::BarButtonItem* saveButton() const { return saveButton_; }

    // The save button: "Save" hands the settings back and closes; "Dismiss" ends the editing.
    void save();
    void cancel();
    void reset();
    void useDefaultSettings();
    void configureFirewall();
    void setFirewallSetting(int setting);
    // Fills the form from the settings.
    void setText(bool withPassword = true);

    void viewDidLoad() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLineEdit* makeField(const QString& name);
    // A dotted address pasted or typed into one box goes on into the boxes after it.
    void spreadAddress(QLineEdit* box);
    // The field's number is one the dialers read correctly (or the field is locked).
    bool checkField(QLineEdit* field);
    void endEditing();
    void setEditingButton(bool editing);
    void showMessage(const QString& text);
    void showPasswordProblem();
    ConnectionDetailForm form() const;

    bool serviceEdition_;
    QPointer<connectionTypeVC> conn_;
    Value settings_;
    Value defaults_;
    std::unique_ptr<ConnectionDetailEditor> editor_;
    ConnectionDetailForm shown_;        // what setText filled, with which fields are editable
    QPointer<QLineEdit> editingField_;  // the field the user is changing
    QPointer<QLineEdit> messageField_;  // the field the message speaks of

    std::array<QLineEdit*, 4> address_{};
    QLineEdit* port_ = nullptr;
    QLineEdit* dialNumber_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* idLabel_ = nullptr;
    QLabel* dialLabel_ = nullptr;
    QLabel* passwordLabel_ = nullptr;
    QLabel* messageLabel_ = nullptr;
    QLabel* passwordProblem_ = nullptr;
    QPushButton* firewallButton_ = nullptr;
    QPushButton* resetButton_ = nullptr;
    QPushButton* defaultButton_ = nullptr;
    ui::BarButtonItem* saveButton_ = nullptr;
    QList<QLineEdit*> fields_;
};

}  // namespace zintar
