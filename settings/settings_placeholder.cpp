/*
 * Shows a page's title as one centred, bold, wrapping label, created when the view loads from the
 * title the constructor set.
 */
#include "settings/settings_placeholder.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/fonts.h"
#include "ui/tags.h"

namespace zintar {

SettingsPlaceholder::SettingsPlaceholder(const QString& title, const QString& screenClass,
                                         QWidget* parent)
    : ui::ViewController(parent) {
    setTitle(title);
    setObjectName(screenClass);
}

void SettingsPlaceholder::viewDidLoad() {
    // Constructed with the page as parent, the layout installs itself and keeps the label sized to
    // the page.
    auto* layout = new QVBoxLayout(this);
    QLabel* label = ui::plainLabel(title(), this);
    label->setObjectName("placeholderTitle");
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(ui::boldSystemFont(20));
    layout->addWidget(label);
}

}  // namespace zintar
