#pragma once
// The firewall choice: four rows, the chosen one with a checkmark. Save hands
// the choice to the detail screen (which drops the Drex device's firewall
// checksum so that the firewall is written at its next log-on); Cancel closes.
#include <QPointer>

#include "ui/table_view.h"

namespace zintar {

class connectionDetailVC;

class configureFirewallVC : public ui::TableViewController {
    Q_OBJECT
  public:
    explicit configureFirewallVC(QWidget* parent = nullptr);

    void setDetailVC(connectionDetailVC* detail);
    connectionDetailVC* detailVC() const;
    int firewallSetting() const { return firewallSetting_; }
    void setFirewallSetting(int setting) { firewallSetting_ = setting; }
    ui::TableView* theTableView() const { return tableView(); }

    void save();
    void cancel();

    void viewDidLoad() override;
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

  private:
    QPointer<connectionDetailVC> detailVC_;
    int firewallSetting_ = 2;
};

}  // namespace zintar
