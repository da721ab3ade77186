#pragma once
// A screen that stands where a module's screen will go until that module
// lands: it shows its title. Presented on its own, it offers "Done" to close.
#include <QString>

#include "ui/view_controller.h"

namespace zintar::ui {

class PlaceholderScreen : public ViewController {
    Q_OBJECT
  public:
    explicit PlaceholderScreen(const QString& title, QWidget* parent = nullptr);
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void didDismissPopover() override { emit popoverDismissedByUser(); }

  signals:
    void popoverDismissedByUser();
};

}  // namespace zintar::ui
