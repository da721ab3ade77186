#pragma once
// The top of the settings: the account row, then the connection, server,
// image and social media pages. Each page is pushed on a phone and shown in a
// popover on a tablet; the account form is always pushed.
#include <QPointer>
#include <QSize>

#include "store/app_delegate_shared.h"
#include "ui/popover_controller.h"
#include "ui/table_view.h"

namespace zintar {

class Settings : public ui::TableViewController {
    Q_OBJECT
  public:
    // The hub must outlive the screen.
    explicit Settings(AppDelegate_Shared& hub, QWidget* parent = nullptr);
    ~Settings() override;

    // The account shown in the first row, re-read before every display.
    Mail account() const { return account_; }
    // The popover of the page last opened on a tablet.
    ui::PopoverController* popover() const { return popover_; }
    void setPopover(ui::PopoverController* popover);

    // Re-reads the account and reloads the table.
    void reloadData();

    // The text of a row, and the content size of a page's popover (section 1).
    QString rowText(ui::IndexPath indexPath) const;
    static QSize popoverContentSizeForRow(int row);

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    int numberOfSectionsInTableView(ui::TableView* tableView) override;
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

  private:
    AppDelegate_Shared& hub_;
    Mail account_;
    QPointer<ui::PopoverController> popover_;
};

// What the main menu opens from its "Settings" row.
ui::ViewController* makeSettingsScreen(AppDelegate_Shared& hub);

}  // namespace zintar
