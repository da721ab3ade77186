#pragma once
// The main menu: the first screen, a table of two sections that leads to every
// part of the program. The menu is its table's data source and delegate and
// the delegate of the popovers it opens on a tablet.
#include <QPointer>
#include <QString>

#include "ui/placeholder_screen.h"
#include "ui/popover_controller.h"
#include "ui/table_view.h"

namespace zintar {

class AppDelegate_Shared;

namespace app {
struct StartupScreens;
}

// A popover that remembers the screen it hosts, so that the screen hears when
// the user closes it.
class myPopoverController : public ui::PopoverController {
    Q_OBJECT
  public:
    using ui::PopoverController::PopoverController;
    ui::ViewController* commander() const { return commander_; }
    void setCommander(ui::ViewController* commander) { commander_ = commander; }

  private:
    QPointer<ui::ViewController> commander_;  // not owned
};

class MainMenu : public ui::TableViewController, public ui::PopoverControllerDelegate {
    Q_OBJECT
  public:
    // The hub must outlive the menu.
    explicit MainMenu(AppDelegate_Shared& hub, QWidget* parent = nullptr);
    ~MainMenu() override;

    // The menu on screen now (the account form reloads it after saving), or nullptr.
    static MainMenu* shared();

    ui::TableView* myTableView() const { return tableView(); }
    myPopoverController* pop() const { return pop_; }

    // Reload the table (connection type changed, defaults changed, account saved).
    void updateTable();
    void prefsDidChange();
    // Closes the menu's popover from code (web mode hands over to the browser);
    // the hosted screen is not told.
    void closePopover();

    // The rows' titles (section 0 by visibility, section 1 always two).
    static QString rowTitle(const QString& appName, int section, int row);
    // Section 0's rows as the state stands now.
    int numberOfMenuRows() const;
    bool showsConnectionControl() const;

    // Table data source and delegate.
    int numberOfSectionsInTableView(ui::TableView* tableView) override;
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    QWidget* viewForFooterInSection(ui::TableView* tableView, int section) override;
    double heightForFooterInSection(ui::TableView* tableView, int section) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

    // Popover delegate: the user closed a popover.
    void popoverControllerDidDismissPopover(ui::PopoverController* popover) override;

    void viewDidLoad() override;

  private:
    QString appName() const;
    bool hasAccount() const;
    QString accountFooter() const;
    // Shows content (the screen, or a navigation controller holding it) in a
    // popover at the row; the screen is told when the user closes it.
    void showInPopover(ui::ViewController* content, ui::ViewController* screen,
                       ui::IndexPath indexPath);
    void dropPopover();

    AppDelegate_Shared& hub_;
    QPointer<myPopoverController> pop_;
};

// The placeholder screen lives in the UI layer; this name stays for callers of the menu.
using PlaceholderScreen = ui::PlaceholderScreen;

namespace app {
// Puts the main menu into the program's start-up: its first screen and its reloads.
void addMainMenu(StartupScreens& screens, AppDelegate_Shared& hub);
}  // namespace app

}  // namespace zintar
