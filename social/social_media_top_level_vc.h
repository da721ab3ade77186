#pragma once
// "Social Media" of the main menu: a choice of Facebook or Twitter, each
// opening a post editor once its settings are in place.
#include "ui/table_view.h"

namespace zintar {

class AppDelegate_Shared;

class SocialMediaTopLevelVC : public ui::TableViewController {
    Q_OBJECT
  public:
    // The hub must outlive the screen.
    SocialMediaTopLevelVC(AppDelegate_Shared& hub, ui::TableViewStyle style,
                          QWidget* parent = nullptr);

    void viewDidLoad() override;

    int numberOfSectionsInTableView(ui::TableView* tableView) override;
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

  private:
    AppDelegate_Shared& hub_;
};

}  // namespace zintar
