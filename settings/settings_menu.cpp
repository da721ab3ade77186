/*
 * Builds the two-section settings table and opens the page behind a tapped row. Row texts, the row
 * count and popover sizes of section 1 all come from one table, kPages, while the account row
 * shows a Mail object cached by reloadData(). A tap is checked against the table, turned into a
 * newly created page, and then pushed or wrapped in a popover that setPopover() keeps track of.
 * Loading and each appearance go through reloadData(), so the cached account is replaced before
 * the cells are asked for again.
 */
#include "settings/settings_menu.h"

#include "linkui/connection_type_vc.h"
#include "settings/account_config_view.h"
#include "settings/image_settings_vc.h"
#include "settings/server_settings_vc.h"
#include "settings/social_media_settings_vc.h"
#include "ui/idiom.h"
#include "ui/navigation_controller.h"

namespace zintar {

namespace {

// Section 1: the row's text and its page's popover size on a tablet.
struct Page {
    const char* text;
    QSize popoverSize;
};
// The order matters: didSelectRowAtIndexPath() picks the page by row number, so entry 1 ("Server")
// must stay in step with case 1 there.
const Page kPages[] = {
    {"Connection", QSize(320, 480)},
    {"Server", QSize(400, 680)},
    {"Images", QSize(320, 480)},
    {"Social Media", QSize(320, 480)},
};
constexpr int kPageCount = static_cast<int>(std::size(kPages));

}  // namespace

Settings::Settings(AppDelegate_Shared& hub, QWidget* parent)
    : ui::TableViewController(ui::TableViewStyle::Grouped, parent), hub_(hub) {
    setTitle("Settings");
    setObjectName("Settings");
}

Settings::~Settings() = default;

// Replacing a popover closes the old one without animation and deletes it once control is back in
// the event loop. Passing the current popover again changes nothing, and passing null just closes
// it. The QPointer reads as null if the popover was destroyed elsewhere.
void Settings::setPopover(ui::PopoverController* popover) {
    if (popover_ && popover_ != popover) {
        ui::PopoverController* old = popover_;
        old->dismissPopoverAnimated(false);
        old->deleteLater();
    }
    popover_ = popover;
}

void Settings::reloadData() {
    account_ = hub_.mailAccount();
    tableView()->reloadData();
}

void Settings::viewDidLoad() {
    reloadData();
}

void Settings::viewWillAppear(bool animated) {
    reloadData();
    ui::TableViewController::viewWillAppear(animated);
}

QString Settings::rowText(ui::IndexPath ip) const {
    // A missing account and an account with an empty name give the same text.
    if (ip.section == 0) {
        const std::string name = account_ ? account_.name() : std::string();
        return name.empty() ? QStringLiteral("No account configured")
                            : QString::fromStdString(name);
    }
    if (ip.section == 1 && ip.row >= 0 && ip.row < kPageCount) {
        return QString::fromLatin1(kPages[ip.row].text);
    }
    return {};
}

QSize Settings::popoverContentSizeForRow(int row) {
    return row >= 0 && row < kPageCount ? kPages[row].popoverSize : QSize();
}

int Settings::numberOfSectionsInTableView(ui::TableView*) {
    return 2;
}

int Settings::numberOfRowsInSection(ui::TableView*, int section) {
    return section == 0 ? 1 : section == 1 ? kPageCount : 0;
}

ui::TableViewCell* Settings::cellForRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier(QStringLiteral("Cell"));
    if (!cell)
        cell = new ui::TableViewCell(ui::TableViewCellStyle::Default, QStringLiteral("Cell"));
    cell->textLabel()->setText(rowText(ip));
    cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
    return cell;
}

void Settings::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    tableView->deselectRowAtIndexPath(ip, true);
    ui::NavigationController* nav = navigationController();
    if (ip.section == 0 && ip.row == 0) {
        // The account form is pushed on both idioms.
        if (nav) nav->pushViewController(new accountConfigView(hub_), true);
        return;
    }
    // Must come before kPages is indexed, and before a page is created that nobody would own.
    if (ip.section != 1 || ip.row < 0 || ip.row >= kPageCount) return;
    const Page& page = kPages[ip.row];
    ui::ViewController* screen = nullptr;
    switch (ip.row) {
        case 0:
            screen = new connectionTypeVC(hub_);
            break;
        case 1:
            screen = new serverSettingsVC(hub_);
            break;
        case 2:
            screen = new ImageSettingsVC;
            break;
        // The range check above leaves only row 3 for this branch; a fifth entry in kPages would
        // also land here until it gets its own case.
        default:
            screen = new SocialMediaSettingsVC(hub_);
            break;
    }
    if (!ui::isPad()) {
        if (nav) {
            nav->pushViewController(screen, true);
        } else {
            // Without a navigation controller nothing takes over the new page, so it is released
            // here.
            screen->deleteLater();
        }
        return;
    }
    auto* popover = new ui::PopoverController(new ui::NavigationController(screen), this);
    // Closes the popover of an earlier tap before the new one is shown.
    setPopover(popover);
    popover->setPopoverContentSize(page.popoverSize);
    popover->presentPopoverFromRect(tableView->rectForRowAtIndexPath(ip), tableView,
                                    ui::PopoverArrowDirectionAny, true);
}

ui::ViewController* makeSettingsScreen(AppDelegate_Shared& hub) {
    return new Settings(hub);
}

}  // namespace zintar
