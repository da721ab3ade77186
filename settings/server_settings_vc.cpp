/*
 * Shows the servers and ports as two table sections with a checkmark on the current choice of
 * each. viewDidLoad() loads the model before the table asks for rows, and a tap passes the row
 * number to the model, which stores it. Rows and keys share one order, so a row number is also the
 * index of its key.
 */
#include "settings/server_settings_vc.h"

#include "ui/fonts.h"

namespace zintar {

serverSettingsVC::serverSettingsVC(AppDelegate_Shared& hub, QWidget* parent)
    : ui::TableViewController(ui::TableViewStyle::Grouped, parent), model_(hub) {
    setObjectName("serverSettingsVC");
    setTitle("Server");
}

void serverSettingsVC::viewDidLoad() {
    model_.load();
    tableView()->reloadData();
}

int serverSettingsVC::numberOfSectionsInTableView(ui::TableView*) {
    return 2;
}

QString serverSettingsVC::titleForHeaderInSection(ui::TableView*, int section) {
    return section == 0 ? QStringLiteral("Servers:") : QStringLiteral("Ports:");
}

int serverSettingsVC::numberOfRowsInSection(ui::TableView*, int section) {
    const auto& keys = section == 0 ? model_.hostKeys() : model_.portKeys();
    return static_cast<int>(keys.size());
}

ui::TableViewCell* serverSettingsVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                           ui::IndexPath ip) {
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier(QStringLiteral("Cell"));
    if (!cell)
        cell = new ui::TableViewCell(ui::TableViewCellStyle::Subtitle, QStringLiteral("Cell"));
    cell->textLabel()->setFont(ui::systemFont(16));
    std::string text, subtitle;
    bool checked = false;
    if (ip.section == 0) {
        // at() throws for a row beyond the list, so the table must be reloaded whenever the keys
        // change.
        text = model_.hostKeys().at(ip.row);
        subtitle = model_.addressOf(text);
        checked = text == model_.currentServer();
    } else {
        text = model_.portKeys().at(ip.row);
        checked = text == model_.currentPort();
    }
    cell->textLabel()->setText(QString::fromStdString(text));
    // Set for ports too, where it is empty, because a reused cell could still show a server's
    // address.
    cell->detailTextLabel()->setText(QString::fromStdString(subtitle));
    cell->setAccessoryType(checked ? ui::TableViewCellAccessoryType::Checkmark
                                   : ui::TableViewCellAccessoryType::None);
    return cell;
}

void serverSettingsVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    tableView->deselectRowAtIndexPath(ip, true);
    if (ip.section == 0) {
        model_.chooseServer(static_cast<std::size_t>(ip.row));
    } else {
        model_.choosePort(static_cast<std::size_t>(ip.row));
    }
    // A full reload clears the old checkmark as well as setting the new one.
    tableView->reloadData();
}

}  // namespace zintar
