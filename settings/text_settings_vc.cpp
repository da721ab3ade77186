/*
 * Builds the SMS notice screen and keeps its widgets in step with settings_, which holds the state
 * and the rules. User edits are passed to settings_, and refresh() then copies the outcome back to
 * the switch, the Save button and the problem label, since the logic may have changed more than
 * the user did. viewDidLoad() creates the widgets and loads the settings before it connects the
 * edit handlers and fills the table.
 */
#include "settings/text_settings_vc.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/alert_view.h"
#include "ui/fonts.h"
#include "ui/idiom.h"
#include "ui/tags.h"

namespace zintar {

textSettingsVC::textSettingsVC(AppDelegate_Shared& hub, QWidget* parent)
    : accountOptionPage(parent), settings_(hub) {
    setObjectName("textSettingsVC");
    settings_.setUpdateTable([this] { updateConfigTable(); });
    setTitle("SMS Notice");
    setContentSizeForViewInPopover(QSize(320, 400));
}

void textSettingsVC::viewDidLoad() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(16, 16, 16, 0);
    layout->setSpacing(8);
    outer->addLayout(layout);

    auto* switchRow = new QHBoxLayout;
    QLabel* switchLabel = ui::plainLabel("Text when mail is available", this);
    switchLabel->setFont(ui::systemFont(15));
    smsSwitch_ = new QCheckBox(this);
    smsSwitch_->setObjectName("smsSwitch");
    smsSwitch_->setAccessibleName("Text when mail is available");
    switchLabel->setBuddy(smsSwitch_);
    switchRow->addWidget(switchLabel, 1);
    switchRow->addWidget(smsSwitch_);
    layout->addLayout(switchRow);

    QLabel* numberLabel = ui::plainLabel("Phone number", this);
    numberLabel->setFont(ui::systemFont(13));
    layout->addWidget(numberLabel);
    number_ = new QLineEdit(this);
    number_->setObjectName("number");
    number_->setPlaceholderText("Satellite phone number");
    number_->setMaxLength(40);
    numberLabel->setBuddy(number_);
    layout->addWidget(number_);
    problem_ = makeProblemLabel(this);
    problem_->setObjectName("numberProblem");
    layout->addWidget(problem_);

    QLabel* typeLabel = ui::plainLabel("Phone type", this);
    typeLabel->setFont(ui::systemFont(13));
    layout->addWidget(typeLabel);
    phoneType_ = new ui::TableView(ui::TableViewStyle::Plain, this);
    phoneType_->setObjectName("phoneType");
    // The rows line up with the labels above by their own inset.
    outer->addWidget(phoneType_, 1);

    saveButton_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Save, this);
    connect(saveButton_, &ui::BarButtonItem::triggered, this, &textSettingsVC::save);
    setRightBarButtonItem(saveButton_);
    // cancel_ stays null on a tablet, so cancelButton() can return null.
    if (!ui::isPad()) {
        cancel_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, this);
        connect(cancel_, &ui::BarButtonItem::triggered, this, &textSettingsVC::cancel);
        setLeftBarButtonItem(cancel_);
    }

    // Loading and filling the field come before the connects, so the stored number does not come
    // back through textDidChange() as an edit.
    settings_.load();
    number_->setText(QString::fromStdString(settings_.number()));
    connect(smsSwitch_, &QCheckBox::toggled, this, &textSettingsVC::switchDidChange);
    connect(number_, &QLineEdit::textChanged, this, &textSettingsVC::textDidChange);
    phoneType_->setDataSource(this);
    phoneType_->setDelegate(this);
    phoneType_->reloadData();
    refresh();
}

void textSettingsVC::refresh() {
    {
        // Emptying the number turns the switch off in settings_. If toggled fired here,
        // switchDidChange() would disable the number field while the user is still typing in it.
        const QSignalBlocker quiet(smsSwitch_);
        smsSwitch_->setChecked(settings_.isSwitchOn());
    }
    if (saveButton_) saveButton_->setEnabled(settings_.isSaveEnabled());
    // The reason Save is not offered, while the number is what stops it.
    const bool numberBad = !settings_.number().empty() && !settings_.validatePhoneNumber();
    // The check has just run again, so the error text belongs to the current number and type; in
    // the other case an empty string clears the label.
    showProblem(problem_,
                numberBad ? QString::fromStdString(settings_.phoneNumberErrorText()) : QString());
}

void textSettingsVC::switchDidChange(bool on) {
    // The fields follow the click, not settings_. With an empty number the logic turns the switch
    // straight off again and refresh() unticks it, yet the fields stay enabled, so a number can be
    // typed and the switch turned on afterwards.
    number_->setEnabled(on);
    phoneType_->setEnabled(on);
    settings_.switchDidChange(on);
    refresh();
}

void textSettingsVC::textDidChange(const QString& text) {
    settings_.textDidChange(text.toStdString());
    refresh();
}

void textSettingsVC::updateSendButton() {
    settings_.updateSendButton();
    refresh();
}

void textSettingsVC::mousePressEvent(QMouseEvent* event) {
    // A click beside the fields ends the number's editing.
    if (number_) number_->clearFocus();
    updateSendButton();
    ui::ViewController::mousePressEvent(event);
}

int textSettingsVC::numberOfRowsInSection(ui::TableView*, int) {
    // In the one-type edition the count also sets the type that cellForRowAtIndexPath() compares
    // the row with.
    return settings_.numberOfTypeRows();
}

ui::TableViewCell* textSettingsVC::cellForRowAtIndexPath(ui::TableView*, ui::IndexPath ip) {
    auto* cell = new ui::TableViewCell(ui::TableViewCellStyle::Value1);
    cell->textLabel()->setFont(ui::systemFont(12));
    cell->textLabel()->setText(QString::fromStdString(settings_.typeForRow(ip.row)));
    // The checkmark is fixed when the cell is built, so a changed type shows only after
    // reloadData().
    cell->setAccessoryType(settings_.isCheckedRow(ip.row)
                               ? ui::TableViewCellAccessoryType::Checkmark
                               : ui::TableViewCellAccessoryType::None);
    return cell;
}

void textSettingsVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    tableView->deselectRowAtIndexPath(ip, true);
    settings_.didSelectTypeRow(ip.row);
    tableView->reloadData();
    // The same number may pass for one type and fail for another: ten digits suit Globalstar but
    // not Iridium.
    refresh();
}

void textSettingsVC::save() {
    switch (settings_.save()) {
        case TextSettings::SaveOutcome::Closed:
            refresh();
            closeStep();
            return;
        case TextSettings::SaveOutcome::InvalidNumber: {
            // For a type that smsOnRequest() refuses, the number check itself passes, so refresh()
            // below shows no problem and this alert is where the reason appears.
            auto* alert = new ui::AlertView(
                "Invalid SMS Number", QString::fromStdString(settings_.phoneNumberErrorText()),
                "Ok", {});
            alert->show();
            break;
        }
        case TextSettings::SaveOutcome::RequestFailed: {
            auto* alert = new ui::AlertView(
                "Can't send", "The SMS notice request could not be written for the next session.",
                "Ok", {});
            alert->show();
            break;
        }
    }
    refresh();
}

void textSettingsVC::cancel() {
    // The edited number and switch are not stored; a type picked from the list was already stored
    // by the tap.
    closeStep();
}

}  // namespace zintar
