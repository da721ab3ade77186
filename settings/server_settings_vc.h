#pragma once
// The mail server page: "Servers:" with each server's address under its name,
// then "Ports:"; the current choice of each carries a checkmark. A tap takes
// effect at once (ServerSettings); there is no save or cancel.
#include "settings/server_settings.h"
#include "ui/table_view.h"

namespace zintar {

class AppDelegate_Shared;

class serverSettingsVC : public ui::TableViewController {
    Q_OBJECT
  public:
    // The hub must outlive the screen.
    explicit serverSettingsVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);

    ServerSettings& model() { return model_; }

    void viewDidLoad() override;
    int numberOfSectionsInTableView(ui::TableView* tableView) override;
    QString titleForHeaderInSection(ui::TableView* tableView, int section) override;
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

  private:
    ServerSettings model_;
};

}  // namespace zintar
