#pragma once
// A page of the settings that stands where its screen will go until that
// screen is built: it shows its title. Its object name is the screen's class,
// so that the opener's choice can be seen.
#include <QString>

#include "ui/view_controller.h"

namespace zintar {

class SettingsPlaceholder : public ui::ViewController {
    Q_OBJECT
  public:
    SettingsPlaceholder(const QString& title, const QString& screenClass,
                        QWidget* parent = nullptr);
    void viewDidLoad() override;
};

}  // namespace zintar
