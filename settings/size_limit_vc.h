#pragma once
// The two size-limit screens: a picker of eleven sizes in kilobytes with Done
// and Cancel on the bar (Cancel is left out on a tablet, whose bar keeps its
// back control). A thin view over SizeLimit.
#include <QPointer>

#include "settings/option_page.h"
#include "settings/size_limit.h"
#include "ui/table_view.h"

namespace zintar {

class sizeLimitVC : public accountOptionPage,
                    public ui::TableViewDataSource,
                    public ui::TableViewDelegate {
    Q_OBJECT
  public:
    // The hub must outlive the screen.
    sizeLimitVC(AppDelegate_Shared& hub, SizeLimitKind kind, QWidget* parent = nullptr);

    SizeLimit& limit() { return limit_; }
    ui::TableView* pickerView() const { return pickerView_; }
    ui::BarButtonItem* doneButton() const { return done_; }
    ui::BarButtonItem* cancelButton() const { return cancel_; }

    void done();
    void cancel();

    void viewDidLoad() override;
    void viewDidDisappear(bool animated) override;

    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;
    bool canEditRowAtIndexPath(ui::TableView*, ui::IndexPath) override { return false; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void popoverWillClose(ui::PopoverController* popover) override;

  private:
    SizeLimit limit_;
    ui::TableView* pickerView_ = nullptr;
    QPointer<ui::BarButtonItem> done_;
    QPointer<ui::BarButtonItem> cancel_;
};

// "outboundSizeLimit": an outgoing message over it waits for the user's decision.
class outboundSizeVC : public sizeLimitVC {
    Q_OBJECT
  public:
    explicit outboundSizeVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);
};

// "inboundSizeLimit": the service holds back incoming mail over it; a change is sent
// to the service.
class inboundSizeVC : public sizeLimitVC {
    Q_OBJECT
  public:
    explicit inboundSizeVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);
};

}  // namespace zintar
