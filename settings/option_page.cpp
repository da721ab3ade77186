/*
 * Closes settings pages and shows the problems of their fields. An option page leaves through
 * closeStep, which dismisses the popover that holds it or else falls back to closePage. The form
 * and the popover are held by QPointer, so each reads as null once destroyed.
 */
#include "settings/option_page.h"

#include <QLabel>

#include "settings/account_config_view.h"
#include "ui/fonts.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"

namespace zintar {

void closePage(ui::ViewController* page) {
    if (ui::NavigationController* nav = page->navigationController()) {
        // Popping needs the page on top with another beneath it. The root page of a stack falls
        // through to the dismissal instead.
        if (nav->topViewController() == page && nav->viewControllers().size() > 1) {
            nav->popViewControllerAnimated(true);
            return;
        }
    }
    if (page->presentingViewController()) page->dismissViewControllerAnimated(true);
}

QLabel* makeProblemLabel(QWidget* parent) {
    QLabel* line = ui::plainLabel({}, parent);
    line->setFont(ui::systemFont(11));
    line->setWordWrap(true);
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, QColor(0xC0, 0x20, 0x20));
    line->setPalette(p);
    line->hide();
    return line;
}

void showProblem(QLabel* line, const QString& problem) {
    line->setText(problem);
    line->setVisible(!problem.isEmpty());
}

accountConfigView* accountOptionPage::config() const {
    return config_;
}

void accountOptionPage::setConfig(accountConfigView* config) {
    config_ = config;
}

void accountOptionPage::updateConfigTable() {
    if (config_) config_->updateTable();
}

void accountOptionPage::closeStep() {
    if (pop_) {
        // The local copy keeps the same popover for both calls, even if an override of
        // popoverWillClose changes pop_.
        ui::PopoverController* popover = pop_;
        popoverWillClose(popover);
        popover->dismissPopoverAnimated(true);
        return;
    }
    closePage(this);
}

}  // namespace zintar
