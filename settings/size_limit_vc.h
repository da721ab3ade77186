#pragma once
// The two size-limit screens: a picker of eleven sizes in kilobytes with Done
// and Cancel on the bar (Cancel is left out on a tablet, whose bar keeps its
// back control). A thin view over SizeLimit.
#include <QPointer>

#include "settings/size_limit.h"
#include "ui/popover_controller.h"
#include "ui/table_view.h"

namespace zintar {

class accountConfigView;

class sizeLimitVC : public ui::ViewController,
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

    // The account form whose rows show the stored value.
    accountConfigView* config() const { return config_; }
    void setConfig(accountConfigView* config);
    ui::PopoverController* pop() const { return pop_; }
    void setPop(ui::PopoverController* pop) { pop_ = pop; }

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

  private:
    void closeStep();

    SizeLimit limit_;
    ui::TableView* pickerView_ = nullptr;
    QPointer<ui::BarButtonItem> done_;
    QPointer<ui::BarButtonItem> cancel_;
    QPointer<accountConfigView> config_;
    QPointer<ui::PopoverController> pop_;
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
