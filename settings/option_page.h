#pragma once
// What the settings pages share: closing a page the way it was opened, the
// line under a field that says why it cannot be saved, and the base of the
// pages that the account form's option rows open.
#include <QPointer>

#include "ui/popover_controller.h"
#include "ui/view_controller.h"

class QLabel;

namespace zintar {

class accountConfigView;

// Back to the page underneath when the page was pushed, else dismissed when presented.
void closePage(ui::ViewController* page);

// A small red line for a field's problem; hidden until it has a text.
QLabel* makeProblemLabel(QWidget* parent);
// Shows the problem (or hides the line when there is none).
void showProblem(QLabel* line, const QString& problem);

// A page opened from an option row of the account form (size limits, SMS notice): it
// refreshes the form's rows after it stores a value and closes from its own bar.
class accountOptionPage : public ui::ViewController {
    Q_OBJECT
  public:
    using ui::ViewController::ViewController;

    // The account form whose rows show the stored values.
    accountConfigView* config() const;
    void setConfig(accountConfigView* config);
    // A popover that holds the page; none when it is pushed, as the account form does.
    ui::PopoverController* pop() const { return pop_; }
    void setPop(ui::PopoverController* pop) { pop_ = pop; }

  protected:
    void updateConfigTable();
    // The close step of Done, Save and Cancel: the page's popover is dismissed when it
    // has one (after popoverWillClose), else the page closes as it was opened.
    void closeStep();
    virtual void popoverWillClose(ui::PopoverController* popover) {}

  private:
    QPointer<accountConfigView> config_;
    QPointer<ui::PopoverController> pop_;
};

}  // namespace zintar
