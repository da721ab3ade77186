/*
 * Keeps the chosen row number in firewallSetting_ while the list is open and draws the checkmark
 * from it. A tap changes only that number; the detail screen hears of it in save(), so cancel()
 * has nothing to undo. The detail screen and the current setting are to be set before the list is
 * shown, because the cells read the setting as they are filled.
 */
#include "linkui/configure_firewall_vc.h"

#include "link/connection_settings.h"
#include "linkui/cancel_save_items.h"
#include "linkui/connection_detail_vc.h"

namespace zintar {

configureFirewallVC::configureFirewallVC(QWidget* parent)
    : ui::TableViewController(ui::TableViewStyle::Grouped, parent) {
    setObjectName("configureFirewallVC");
    setTitle("Firewall");
}

void configureFirewallVC::setDetailVC(connectionDetailVC* detail) {
    detailVC_ = detail;
}

connectionDetailVC* configureFirewallVC::detailVC() const {
    return detailVC_;
}

void configureFirewallVC::viewDidLoad() {
    addCancelAndSaveItems(
        this, [this] { cancel(); }, [this] { save(); });
    tableView()->setObjectName("theTableView");
}

int configureFirewallVC::numberOfRowsInSection(ui::TableView*, int) {
    return kFirewallChoiceCount;
}

ui::TableViewCell* configureFirewallVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                              ui::IndexPath ip) {
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier(QStringLiteral("Cell"));
    if (!cell)
        cell = new ui::TableViewCell(ui::TableViewCellStyle::Default, QStringLiteral("Cell"));
    // A reused cell still carries the text and checkmark of its earlier row, so both are set each
    // time, None included.
    cell->textLabel()->setText(QString::fromLatin1(firewallChoiceTitle(ip.row)));
    cell->setAccessoryType(ip.row == firewallSetting_ ? ui::TableViewCellAccessoryType::Checkmark
                                                      : ui::TableViewCellAccessoryType::None);
    return cell;
}

void configureFirewallVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    tableView->deselectRowAtIndexPath(ip, true);
    // The row number is itself the setting. With 2 set, a tap on the second row stores 1, and the
    // reload moves the checkmark there from the third.
    firewallSetting_ = ip.row;
    tableView->reloadData();
}

void configureFirewallVC::save() {
    // The pointer turns null when the detail screen is destroyed; the choice is then dropped and
    // the list still closes.
    if (detailVC_) detailVC_->setFirewallSetting(firewallSetting_);
    dismissViewControllerAnimated(true);
}

void configureFirewallVC::cancel() {
    dismissViewControllerAnimated(true);
}

}  // namespace zintar
