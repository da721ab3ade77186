/*
 * Lists the mailboxes a message can be moved to and passes the chosen one to the target set by
 * setMessageView(). The list is built when the view loads and the table calls index into it by
 * row, so a folder added afterwards does not appear.
 */
#include "mailui/select_folder_vc.h"

#include <algorithm>

#include "store/app_delegate_shared.h"

namespace zintar {

selectFolderVC::selectFolderVC(AppDelegate_Shared& hub, QWidget* parent)
    : ui::TableViewController(ui::TableViewStyle::Plain, parent), hub_(hub) {
    setObjectName("selectFolderVC");
}

void selectFolderVC::viewDidLoad() {
    setTitle("Move to Folder");
    Mail account = hub_.mailAccount();
    mailboxes_ = account ? account.mailboxesSortedByIndex() : std::vector<Mailbox>{};
    // Drafts, Outbox, Sent Mail, Trash and Big Mail have rules of their own.
    std::erase_if(mailboxes_, [](const Mailbox& box) {
        // A range test: it relies on these five indexes lying next to each other, from kDrafts to
        // kBigMail.
        return box.index() >= MailboxIndex::kDrafts && box.index() <= MailboxIndex::kBigMail;
    });
}

int selectFolderVC::numberOfRowsInSection(ui::TableView*, int) {
    return static_cast<int>(mailboxes_.size());
}

ui::TableViewCell* selectFolderVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                         ui::IndexPath indexPath) {
    static const QString kCellId = "Cell";
    ui::TableViewCell* cell = tableView->dequeueReusableCellWithIdentifier(kCellId);
    if (!cell) cell = new ui::TableViewCell(ui::TableViewCellStyle::Default, kCellId);
    const bool valid = indexPath.row >= 0 && indexPath.row < static_cast<int>(mailboxes_.size());
    cell->textLabel()->setText(
        valid ? QString::fromStdString(mailboxes_[static_cast<std::size_t>(indexPath.row)].name())
              : QString());
    return cell;
}

void selectFolderVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) {
    tableView->deselectRowAtIndexPath(indexPath, true);
    if (indexPath.row < 0 || indexPath.row >= static_cast<int>(mailboxes_.size())) return;
    // The target can be null, and then nothing is moved. The picker does not pop itself; that is
    // up to the target.
    if (FolderPickerTarget* reader = messageView())
        reader->moveMessageToFolder(mailboxes_[static_cast<std::size_t>(indexPath.row)]);
}

}  // namespace zintar
