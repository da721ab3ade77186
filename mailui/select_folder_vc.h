#pragma once
// The folder picker: the mailboxes the reader can move its message to (the
// Inbox and the user's own folders, by index). The reader pushes it and gets
// the choice through moveMessageToFolder().
#include <vector>

#include "store/model.h"
#include "ui/table_view.h"
#include "ui/weak_delegate.h"

namespace zintar {

class AppDelegate_Shared;

// What the reader offers the picker.
class FolderPickerTarget {
  public:
    virtual ~FolderPickerTarget() = default;
    virtual void moveMessageToFolder(const Mailbox& mailbox) = 0;
};

class selectFolderVC : public ui::TableViewController {
    Q_OBJECT
  public:
    explicit selectFolderVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);

    // The reader whose message is to be moved (held weakly when it is a QObject).
    void setMessageView(FolderPickerTarget* reader) { messageView_.set(reader); }
    FolderPickerTarget* messageView() const { return messageView_.get(); }

    // The mailboxes offered, in index order; built once, when the view loads.
    const std::vector<Mailbox>& mailboxes() const { return mailboxes_; }

    void viewDidLoad() override;
    int numberOfRowsInSection(ui::TableView* tableView, int section) override;
    ui::TableViewCell* cellForRowAtIndexPath(ui::TableView* tableView,
                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) override;

  private:
    AppDelegate_Shared& hub_;
    std::vector<Mailbox> mailboxes_;
    ui::WeakDelegate<FolderPickerTarget> messageView_;
};

}  // namespace zintar
