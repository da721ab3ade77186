/*
 * Shows a two-row table and turns a tap on a row into a post editor for that service. The table
 * view asks for counts and cells through the overrides; the selection handler then reads the
 * settings and either pushes the editor or explains in an alert what is missing. Settings are read
 * at the tap, so a change made elsewhere counts without reopening the screen.
 */
#include "social/social_media_top_level_vc.h"

#include "platform/user_defaults.h"
#include "social/social_media_entry_vc.h"
#include "store/social_credentials.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"

namespace zintar {

namespace {
enum Row { kFacebookRow = 0, kTwitterRow = 1 };
}  // namespace

SocialMediaTopLevelVC::SocialMediaTopLevelVC(AppDelegate_Shared& hub, ui::TableViewStyle style,
                                             QWidget* parent)
    : ui::TableViewController(style, parent), hub_(hub) {
    setObjectName("SocialMediaTopLevelVC");
    setTitle("Social Media");
}

void SocialMediaTopLevelVC::viewDidLoad() {
    tableView()->setObjectName("tableView");
}

int SocialMediaTopLevelVC::numberOfSectionsInTableView(ui::TableView*) {
    return 1;
}

int SocialMediaTopLevelVC::numberOfRowsInSection(ui::TableView*, int) {
    return 2;
}

ui::TableViewCell* SocialMediaTopLevelVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                                ui::IndexPath indexPath) {
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier(QStringLiteral("Cell"));
    // A reused cell still carries the text of its former row, so the label is set below in both
    // cases.
    if (!cell)
        cell = new ui::TableViewCell(ui::TableViewCellStyle::Default, QStringLiteral("Cell"));
    cell->textLabel()->setText(indexPath.row == kFacebookRow ? "Facebook" : "Twitter");
    return cell;
}

void SocialMediaTopLevelVC::didSelectRowAtIndexPath(ui::TableView* tableView,
                                                    ui::IndexPath indexPath) {
    // Deselected before the checks, so the row does not stay marked when an alert ends the method
    // early.
    tableView->deselectRowAtIndexPath(indexPath, true);
    UserDefaults& defaults = UserDefaults::standard();
    int mode = SocialMediaEntryVC::kFacebook;
    if (indexPath.row == kFacebookRow) {
        // An empty address is no address.
        if (defaults.stringForKey(kFacebookEmailKey).empty()) {
            auto* alert = new ui::AlertView(
                "Error", "Please first set up your Facebook email in Social Media settings.", "Ok",
                {});
            alert->show();
            return;
        }
    } else {
        if (!defaults.boolForKey(kTwitterConnectKey)) {
            auto* alert = new ui::AlertView(
                "Error", "Please first set up your Twitter account in Social Media settings.", "Ok",
                {});
            alert->show();
            return;
        }
        mode = SocialMediaEntryVC::kTwitter;
    }
    // Outside a navigation controller no editor is created, so a tap on a configured service then
    // does nothing.
    if (ui::NavigationController* nav = navigationController())
        nav->pushViewController(new SocialMediaEntryVC(hub_, mode), true);
}

}  // namespace zintar
