/*
 * Shows its title in bold in the middle of an otherwise blank screen.
 */
#include "ui/placeholder_screen.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/fonts.h"
#include "ui/tags.h"

namespace zintar::ui {

PlaceholderScreen::PlaceholderScreen(const QString& title, QWidget* parent)
    : ViewController(parent) {
    setTitle(title);
    setObjectName("placeholder");
}

void PlaceholderScreen::viewDidLoad() {
    auto* layout = new QVBoxLayout(this);
    QLabel* label = plainLabel(title(), this);
    label->setObjectName("placeholderTitle");
    label->setAlignment(Qt::AlignCenter);
    label->setFont(boldSystemFont(20));
    layout->addWidget(label);
}

// Runs at each appearance, so an existing left button is checked first: a Done added earlier, or a
// button set from outside, stays and no second one is made.
void PlaceholderScreen::viewWillAppear(bool) {
    // Presented on its own, it needs a way back.
    if (presentingViewController() && !leftBarButtonItem()) {
        auto* done = new BarButtonItem(BarButtonSystemItem::Done, this);
        connect(done, &BarButtonItem::triggered, this,
                [this] { dismissViewControllerAnimated(true); });
        setLeftBarButtonItem(done);
    }
}

}  // namespace zintar::ui
