/*
 * Lets the user choose how to connect: the widgets show what a ConnectionTypeChooser holds and
 * pass the user's actions on to it. viewDidLoad loads the chooser, then fills the list and the
 * switch from it. A click or Return leads to pickRow; the settings button opens a
 * connectionDetailVC, which answers through updateSettings. On a phone an accepted pick or Save
 * closes the screen, while on a tablet it stays open and edited settings are saved as they come
 * back.
 */
#include "linkui/connection_type_vc.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "linkui/cancel_save_items.h"
#include "linkui/connection_detail_vc.h"
#include "store/app_delegate_shared.h"
#include "ui/alert_view.h"
#include "ui/fonts.h"
#include "ui/idiom.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"

namespace zintar {

connectionTypeVC::connectionTypeVC(AppDelegate_Shared& hub, QWidget* parent)
    : ui::ViewController(parent), hub_(hub), chooser_(hub) {
    setObjectName("connectionTypeVC");
    setTitle("Connection");
}

connectionTypeVC::~connectionTypeVC() = default;

// detail_ is a QPointer, so this gives null once the detail screen has been deleted.
connectionDetailVC* connectionTypeVC::detailVC() const {
    return detail_;
}

void connectionTypeVC::viewDidLoad() {
    // A tablet's popover has neither: a pick is stored at once.
    if (!ui::isPad())
        addCancelAndSaveItems(
            this, [this] { cancel(); }, [this] { save(); });

    // Has to come before the widgets: the rows, the selected row and the switch state are read
    // from the chooser below.
    chooser_.load();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    QLabel* heading = ui::plainLabel("Connect through:", this);
    heading->setFont(ui::boldSystemFont(16));
    layout->addWidget(heading);

    thePicker_ = new QListWidget(this);
    thePicker_->setObjectName("thePicker");
    thePicker_->setFont(ui::systemFont(16));
    thePicker_->setStyleSheet("QListWidget::item { padding-left: 20px; }");
    for (const std::string& name : chooser_.keys()) {
        auto* item = new QListWidgetItem(QString::fromStdString(name), thePicker_);
        item->setSizeHint(QSize(0, 40));
    }
    // Selecting from code emits neither itemClicked nor itemActivated, so opening the screen does
    // not count as a pick.
    if (!chooser_.keys().empty()) thePicker_->setCurrentRow(chooser_.selectedRow());
    // A click or Return picks a row; moving through the list with the arrows does not.
    connect(thePicker_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { pickRow(thePicker_->row(item)); });
    connect(thePicker_, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { pickRow(thePicker_->row(item)); });
    layout->addWidget(thePicker_, 1);

    configButton_ = new QPushButton("Connection settings...", this);
    configButton_->setObjectName("configButton");
    connect(configButton_, &QPushButton::clicked, this, [this] { modifySettings(); });
    layout->addWidget(configButton_);

    diagSwitch_ = new QCheckBox("Show diagnostic messages", this);
    diagSwitch_->setObjectName("diagSwitch");
    // Set before toggled is connected, so that showing the stored state does not run
    // setDiagnostics.
    diagSwitch_->setChecked(chooser_.diagnostics());
    connect(diagSwitch_, &QCheckBox::toggled, this, [this](bool on) { setDiagnostics(on); });
    layout->addWidget(diagSwitch_);

    refreshConfigButton();
}

void connectionTypeVC::refreshConfigButton() {
    // There is no button until viewDidLoad has built it.
    if (configButton_) configButton_->setVisible(chooser_.showsConfigButton());
}

void connectionTypeVC::pickRow(int row) {
    // The type already chosen stays as it is, with the user's own settings.
    if (row == chooser_.selectedRow() && !chooser_.connectionSettings()["name"].isNull()) return;
    // A row the chooser refuses ends here: no alert, and the screen stays open.
    if (!chooser_.pickRow(row)) return;
    refreshConfigButton();
    if (chooser_.keepsOtherConnectionsDevicePassword()) {
        // Shown over the window, so it stays when the screen closes.
        auto* alert = new ui::AlertView(kOtherConnectionsDevicePasswordTitle,
                                        kOtherConnectionsDevicePasswordMessage, "Ok", {});
        alert->show();
    }
    if (!ui::isPad()) close();
}

void connectionTypeVC::save() {
    chooser_.save();
    if (!ui::isPad()) close();
}

void connectionTypeVC::cancel() {
    close();
}

// Pops the screen when it is on top of a stack with another below it, say two controllers with
// this one last. As the sole controller of its stack it has nothing to go back to, so it is
// dismissed instead.
void connectionTypeVC::close() {
    ui::NavigationController* nav = navigationController();
    if (nav && nav->topViewController() == this && nav->viewControllers().size() > 1) {
        nav->popViewControllerAnimated(true);
    } else {
        dismissViewControllerAnimated(true);
    }
}

void connectionTypeVC::setDiagnostics(bool on) {
    chooser_.setDiagnostics(on);
}

void connectionTypeVC::modifySettings() {
    std::optional<Value> defaults = chooser_.defaultSettings();
    // A type without defaults has nothing to edit, so no screen opens.
    if (!defaults) return;
    auto* detail = new connectionDetailVC(hub_.isZintarEdition());
    detail->setConn(this);
    detail->setDefaultSettings(*defaults);
    detail->setConnectionSettings(chooser_.connectionSettings()["settings"]);
    detail_ = detail;
    presentViewController(new ui::NavigationController(detail), true);
}

void connectionTypeVC::updateSettings(const Value& settings) {
    // On a phone the new settings wait in the chooser until Save; Cancel closes the screen without
    // storing them.
    chooser_.updateSettings(settings);
    // A tablet's popover has no save button: what the detail screen hands back is kept at once.
    if (ui::isPad()) chooser_.save();
}

}  // namespace zintar
