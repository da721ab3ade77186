/*
 * Shows the first screen's table and opens the other parts of the program from it. The rows are
 * worked out from the store, the user defaults and the hub each time the table asks, so a reload
 * is enough to bring the menu up to date. A chosen row pushes a screen, or on a tablet opens Web
 * and Connection control in a popover, of which the menu holds at most one through pop_. Start-up
 * creates and reloads the menu through the two hooks that addMainMenu sets.
 */
#include "app/main_menu.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/app_startup.h"
#include "linkui/connection_control_vc.h"
#include "linkui/web_commander_iphone.h"
#include "mailui/compose_message_vc.h"
#include "mailui/mailbox_vc.h"
#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "settings/help_vc.h"
#include "settings/settings_menu.h"
#include "social/social_media_top_level_vc.h"
#include "store/app_delegate_shared.h"
#include "ui/fonts.h"
#include "ui/idiom.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"

namespace zintar {

namespace {

// Holds the menu built last; the QPointer turns null by itself when that menu is destroyed, so
// shared() never returns a dangling pointer.
QPointer<MainMenu>& sharedMenu() {
    static QPointer<MainMenu> menu;
    return menu;
}

// The values are the row numbers of the table. Connection control stands last, so leaving it out
// gives rows 0 to 3 without moving the others.
enum MenuRow { kMail, kWeb, kSendPhoto, kSocialMedia, kConnectionControl };
enum SettingsRow { kSettings, kHelp };

// Footer of a section: a clear view with a small label, 50 points in from the left
// and 20 from the right as on the phone's 320-point screen, and as wide as the table.
QWidget* makeFooter(const QString& text, Qt::Alignment alignment) {
    auto* footer = new QWidget;
    footer->resize(320, 40);
    footer->setAttribute(Qt::WA_TranslucentBackground);
    QLabel* label = ui::plainLabel(text, footer);
    label->setObjectName("footerLabel");
    label->setFont(ui::systemFont(10));
    label->setAlignment(alignment | Qt::AlignVCenter);
    // As high as the 20-point footer that heightForFooterInSection asks for; set at the top, the
    // label shows in full there although the view starts 40 high.
    label->setFixedHeight(20);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(50, 0, 20, 0);
    row->addWidget(label, 1, Qt::AlignTop);
    return footer;
}

}  // namespace

// ---- myPopoverController is all in its header.

// ---- MainMenu

MainMenu::MainMenu(AppDelegate_Shared& hub, QWidget* parent)
    : ui::TableViewController(ui::TableViewStyle::Grouped, parent), hub_(hub) {
    sharedMenu() = this;
}

MainMenu::~MainMenu() {
    // The popover has this menu as its delegate, so it goes while the menu is still whole.
    if (pop_) delete pop_.data();
}

MainMenu* MainMenu::shared() {
    return sharedMenu();
}

void MainMenu::viewDidLoad() {
    myTableView()->setObjectName("myTableView");
}

QString MainMenu::appName() const {
    return QString::fromStdString(hub_.appName().value_or(""));
}

bool MainMenu::hasAccount() const {
    Store* store = hub_.managedObjectContext();
    return store && !store->fetchMails().empty();
}

// The row needs a chosen connection with an index above 0: index 1 shows it, index 0 hides it, and
// so does a missing "settings" entry. A value stored under "AppleTestUser" hides it too, whatever
// that value is.
bool MainMenu::showsConnectionControl() const {
    UserDefaults& defaults = UserDefaults::standard();
    if (!defaults.objectForKey("AppleTestUser").isNull()) return false;
    Dict connection = defaults.dictionaryForKey("connectionSettings");
    auto it = connection.find("settings");
    if (it == connection.end()) return false;
    return it->second["index"].toInt() > 0;
}

// Without an account the section is empty and only Settings and Help remain; with one it has 4
// rows, or 5 with Connection control.
int MainMenu::numberOfMenuRows() const {
    if (!hasAccount()) return 0;
    return showsConnectionControl() ? 5 : 4;
}

QString MainMenu::rowTitle(const QString& appName, int section, int row) {
    if (section == 0) {
        switch (row) {
            case kMail:
                return "Mail";
            case kWeb:
                return "Web";
            case kSendPhoto:
                return "Send Photo";
            case kSocialMedia:
                return "Social Media";
            case kConnectionControl:
                return "Connection control";
            default:
                return {};
        }
    }
    if (section == 1) {
        if (row == kSettings) return "Settings";
        if (row == kHelp) return QStringLiteral("%1 Help").arg(appName);
    }
    return {};
}

// An active account with an empty name gets the same text as no active account.
QString MainMenu::accountFooter() const {
    if (hub_.hasActiveAccount()) {
        Mail account = const_cast<AppDelegate_Shared&>(hub_).activeAccount();
        if (account && !account.name().empty()) {
            return QStringLiteral("Using account for %1")
                .arg(QString::fromStdString(account.name()));
        }
    }
    return "User information is not configured";
}

void MainMenu::updateTable() {
    myTableView()->reloadData();
}

void MainMenu::prefsDidChange() {
    myTableView()->reloadData();
}

int MainMenu::numberOfSectionsInTableView(ui::TableView*) {
    return 2;
}

int MainMenu::numberOfRowsInSection(ui::TableView*, int section) {
    return section == 0 ? numberOfMenuRows() : 2;
}

ui::TableViewCell* MainMenu::cellForRowAtIndexPath(ui::TableView*, ui::IndexPath ip) {
    // The menu is short: a new cell per row.
    auto* cell = new ui::TableViewCell(ui::TableViewCellStyle::Default);
    cell->textLabel()->setFont(ui::systemFont(16));
    cell->textLabel()->setText(rowTitle(appName(), ip.section, ip.row));
    cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
    return cell;
}

QWidget* MainMenu::viewForFooterInSection(ui::TableView*, int section) {
    if (section == 0) return makeFooter(accountFooter(), Qt::AlignLeft);
    const Bundle& bundle = Bundle::main();
    QString version = QStringLiteral("Version %1 build %2")
                          .arg(QString::fromStdString(bundle.shortVersion()),
                               QString::fromStdString(bundle.version()));
    return makeFooter(version, Qt::AlignRight);
}

double MainMenu::heightForFooterInSection(ui::TableView*, int) {
    // Both footers are 20 points high: the version footer is meant to be read.
    return 20;
}

// Pushed screens need a navigation controller, and without one those rows do nothing; Web does not
// depend on it, being presented or put in a popover.
void MainMenu::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath ip) {
    tableView->deselectRowAtIndexPath(ip, true);
    ui::NavigationController* nav = navigationController();
    if (ip.section == 0) {
        switch (ip.row) {
            case kMail:
                if (nav) {
                    auto* mail = new mailBoxVC(hub_);
                    mail->setAccount(hub_.mailAccount());
                    nav->pushViewController(mail, true);
                }
                break;
            case kWeb: {
                auto* screen = new webCommanderiPhone(hub_);
                if (ui::isPad()) {
                    screen->setClosePopover([this] { closePopover(); });
                    // The popover shows the navigation controller, but its size and the closing
                    // message go by the screen inside.
                    showInPopover(new ui::NavigationController(screen), screen, ip);
                } else {
                    presentViewController(new ui::NavigationController(screen), true);
                }
                break;
            }
            case kSendPhoto:
                // The composer, offering the attachment choice at once.
                if (nav) {
                    auto* composer = new composeMessageVC(hub_);
                    composer->actions();
                    nav->pushViewController(composer, true);
                }
                break;
            case kSocialMedia:
                if (nav)
                    nav->pushViewController(
                        new SocialMediaTopLevelVC(hub_, ui::TableViewStyle::Grouped), true);
                break;
            case kConnectionControl: {
                auto* screen = new connectionControlVC;
                if (ui::isPad()) {
                    showInPopover(screen, screen, ip);
                } else if (nav) {
                    nav->pushViewController(screen, true);
                }
                break;
            }
            default:
                break;
        }
    } else if (ip.section == 1) {
        if (nav)
            nav->pushViewController(
                ip.row == kSettings ? makeSettingsScreen(hub_) : makeHelpScreen(), true);
    }
}

void MainMenu::showInPopover(ui::ViewController* content, ui::ViewController* screen,
                             ui::IndexPath ip) {
    dropPopover();
    auto* popover = new myPopoverController(content, this);
    pop_ = popover;
    popover->setCommander(screen);
    popover->setPopoverContentSize(screen->contentSizeForViewInPopover());
    popover->setDelegate(this);
    popover->presentPopoverFromRect(myTableView()->rectForRowAtIndexPath(ip), myTableView(),
                                    ui::PopoverArrowDirectionAny, true);
}

// pop_ is cleared before the dismissal, so a report of it coming back to the delegate method finds
// no match and ends there. The object is deleted later, because this may run inside one of its own
// calls.
void MainMenu::dropPopover() {
    if (!pop_) return;
    myPopoverController* old = pop_;
    pop_ = nullptr;
    old->dismissPopoverAnimated(false);
    old->deleteLater();
}

void MainMenu::popoverControllerDidDismissPopover(ui::PopoverController* popover) {
    if (popover != pop_) return;
    // Told before dropPopover gives the popover up; commander() is null when the screen is already
    // gone.
    if (ui::ViewController* commander = pop_->commander()) commander->didDismissPopover();
    dropPopover();
}

// The Web screen calls this from inside the popover it closes; dropPopover only schedules the
// deletion, so the popover still exists when the call returns.
void MainMenu::closePopover() {
    if (!pop_) return;
    pop_->dismissPopoverAnimated(true);
    dropPopover();
}

}  // namespace zintar

// ---- Start-up hook

namespace zintar::app {

// Both hooks share one weak pointer, which stays shared when StartupScreens is copied. A reload
// before the menu exists or after it is destroyed does nothing, and a later menu takes the earlier
// one's place.
void addMainMenu(StartupScreens& screens, AppDelegate_Shared& hub) {
    auto menu = std::make_shared<QPointer<MainMenu>>();
    screens.makeMainMenu = [&hub, menu] {
        auto* m = new MainMenu(hub);
        *menu = m;
        return m;
    };
    screens.reloadMainMenu = [menu] {
        if (*menu) (*menu)->updateTable();
    };
}

}  // namespace zintar::app
