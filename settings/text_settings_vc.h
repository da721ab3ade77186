#pragma once
// The SMS notice screen: the switch, the phone number and the list of phone
// types, with Save and Cancel on the bar (Cancel is left out on a tablet). A
// thin view over TextSettings.
#include <QPointer>

#include "settings/option_page.h"
#include "settings/text_settings.h"
#include "ui/table_view.h"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace zintar {

class textSettingsVC : public accountOptionPage,
                       public ui::TableViewDataSource,
                       public ui::TableViewDelegate {
    Q_OBJECT
  public:
    // The hub must outlive the screen.
    explicit textSettingsVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);

    TextSettings& settings() { return settings_; }
    QCheckBox* smsSwitch() const { return smsSwitch_; }
    QLineEdit* number() const { return number_; }
    ui::TableView* phoneType() const { return phoneType_; }
    QLabel* numberProblem() const { return problem_; }
    ui::BarButtonItem* saveButton() const { return saveButton_; }
    ui::BarButtonItem* cancelButton() const { return cancel_; }

    void save();
    void cancel();
    void switchDidChange(bool on);
    void textDidChange(const QString& text);
    void updateSendButton();

    void viewDidLoad() override;

    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    // Shows what the logic holds: the switch (without running its handler), Save and
    // the reason a number cannot be used.
    void refresh();

    TextSettings settings_;
    QCheckBox* smsSwitch_ = nullptr;
    QLineEdit* number_ = nullptr;
    QLabel* problem_ = nullptr;
    ui::TableView* phoneType_ = nullptr;
    QPointer<ui::BarButtonItem> saveButton_;
    QPointer<ui::BarButtonItem> cancel_;
};

}  // namespace zintar
