/*
 * Lists an account's mailboxes with icons and unread badges, opens the chosen one, and starts the
 * mail commands: a send and receive session, a new message, a new folder, a search. Rows index
 * straight into mailboxes_, a copy of the account's list that rebuildMailboxes refreshes; adding
 * or deleting a folder must therefore rebuild it and reload the table, while a reload alone is
 * enough for new unread counts. Folder changes go through moc_, which viewDidLoad sets, and are
 * saved at once. The name panel and the action sheet are each held in a member that blocks a
 * second one.
 */
#include "mailui/mailbox_vc.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "mailui/big_mail_folder_vc.h"
#include "mailui/compose_message_vc.h"
#include "mailui/mail_commander_vc.h"
#include "mailui/mail_folder_vc.h"
#include "mailui/message_rules.h"
#include "mailui/search_message_vc.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "store/store.h"
#include "ui/bar_button_item.h"
#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/idiom.h"
#include "ui/keyboard.h"
#include "ui/navigation_controller.h"
#include "ui/placeholder_screen.h"
#include "ui/tags.h"
#include "ui/window.h"

namespace zintar {

namespace {
// The size of a mailbox icon in its row.
constexpr int kIconSize = 32;
}  // namespace

mailBoxVC::mailBoxVC(AppDelegate_Shared& hub, QWidget* parent)
    : ui::ViewController(parent), hub_(hub) {
    setObjectName("mailBoxVC");
}

mailBoxVC::~mailBoxVC() {
    incomingMail_.reset();
    // The name panel may be a layer of the window instead of a child of this screen, and could
    // then outlive it.
    if (modalView_) modalView_->deleteLater();
}

QStringList mailBoxVC::iconNamesForImage(const QString& imageName) {
    // The bundle's images by their names in the desktop's icon theme, the first one
    // the theme has.
    if (imageName == "Inbox.png") return {"mail-inbox"};
    if (imageName == "Draft.png") return {"mail-drafts", "document-edit", "text-x-generic"};
    if (imageName == "Outbox.png") return {"mail-outbox"};
    if (imageName == "Trash.png") return {"user-trash"};
    return {"folder"};
}

QString mailBoxVC::imageNameForIndex(std::int64_t index) {
    switch (index) {
        case MailboxIndex::kInbox:
            return "Inbox.png";
        case MailboxIndex::kDrafts:
            return "Draft.png";
        case MailboxIndex::kOutbox:
            return "Outbox.png";
        case MailboxIndex::kTrash:
            return "Trash.png";
        default:
            return "Folder.png";
    }
}

void mailBoxVC::rebuildMailboxes() {
    mailboxes_ = account_ ? account_.mailboxesSortedByIndex() : std::vector<Mailbox>{};
}

void mailBoxVC::viewDidLoad() {
    // Filled before the table gets its data source, which counts its rows from this list.
    rebuildMailboxes();
    setTitle("Mail");
    theTableView_ = new ui::TableView(ui::TableViewStyle::Plain, this);
    theTableView_->setObjectName("theTableView");
    theTableView_->setDataSource(this);
    theTableView_->setDelegate(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(theTableView_);

    // The queued block may run after the screen is gone, which the QPointer detects.
    QPointer<mailBoxVC> self(this);
    incomingMail_ = NotificationCenter::defaultCenter().addObserver(
        kIncomingMailNotification, nullptr, [self](const Notification&) {
            mainQueue().async([self] {
                if (self) self->updateTable();
            });
        });
    moc_ = hub_.managedObjectContext();

    auto* search = new ui::BarButtonItem(ui::BarButtonSystemItem::Search, this);
    connect(search, &ui::BarButtonItem::triggered, this, [this] { showSearch(); });
    setRightBarButtonItem(search);

    auto* sendReceive =
        new ui::BarButtonItem("Send/Receive", ui::BarButtonItemStyle::Bordered, this);
    sendReceive->setIconName("mail-send-receive");
    connect(sendReceive, &ui::BarButtonItem::triggered, this, [this] { showCommands(); });
    auto* compose = new ui::BarButtonItem(ui::BarButtonSystemItem::Compose, this);
    connect(compose, &ui::BarButtonItem::triggered, this, [this] { composeMessage(); });
    auto* add = new ui::BarButtonItem(ui::BarButtonSystemItem::Add, this);
    connect(add, &ui::BarButtonItem::triggered, this, [this] { addFolder(); });
    // Send/Receive has to stay first: showCommands takes the first toolbar item as the place to
    // open its sheet.
    setToolbarItems({sendReceive,
                     new ui::BarButtonItem(ui::BarButtonSystemItem::FlexibleSpace, this), add,
                     new ui::BarButtonItem(ui::BarButtonSystemItem::FlexibleSpace, this), compose});
}

void mailBoxVC::viewDidAppear(bool) {
    // The counts follow what other screens changed.
    if (theTableView_) theTableView_->reloadData();
}

void mailBoxVC::updateTable() {
    // cellForRowAtIndexPath asks the mailbox for its unread count again, so a reload is enough;
    // the list of mailboxes is not rebuilt here.
    if (theTableView_) theTableView_->reloadData();
}

std::int64_t mailBoxVC::unreadCountForMailbox(const Mailbox& mailbox) const {
    return mailbox ? mailbox.unreadCount() : 0;
}

// --- Table ------------------------------------------------------------------------------------

int mailBoxVC::numberOfRowsInSection(ui::TableView*, int) {
    return static_cast<int>(mailboxes_.size());
}

ui::TableViewCell* mailBoxVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                    ui::IndexPath indexPath) {
    static const QString kCellId = "FolderCellID";
    auto* cell =
        qobject_cast<folderTableViewCell*>(tableView->dequeueReusableCellWithIdentifier(kCellId));
    if (!cell) cell = new folderTableViewCell(ui::TableViewCellStyle::Value1, kCellId);
    // A reused cell still carries its last row's picture and text. The picture in particular must
    // go, because a mailbox with neither a bundle image nor a theme icon sets none below.
    cell->imageView()->clear();
    cell->setAccessoryType(ui::TableViewCellAccessoryType::None);
    cell->textLabel()->clear();
    cell->detailTextLabel()->clear();
    cell->setEnabled(true);
    cell->textLabel()->setFont(ui::systemFont(20));
    if (indexPath.row < 0 || indexPath.row >= static_cast<int>(mailboxes_.size())) return cell;
    const Mailbox& box = mailboxes_[static_cast<std::size_t>(indexPath.row)];
    const std::int64_t unread = unreadCountForMailbox(box);
    // An empty string stands for no badge: 3 unread gives "3", 0 gives none.
    cell->setBadgeString(unread >= 1 ? QString::number(unread) : QString());
    cell->textLabel()->setText(QString::fromStdString(box.name()));
    // didSelectRowAtIndexPath reads the mailbox back from the cell, not from mailboxes_.
    cell->folder = box;
    cell->imageName = imageNameForIndex(box.index());
    // An image the bundle brings wins; otherwise the desktop's icon of that kind.
    const QString base = cell->imageName.section('.', 0, 0);
    // The bundle wants name and extension apart, so "Inbox.png" is looked up as "Inbox" and "png".
    const std::string path = Bundle::main().pathForResource(base.toStdString(), "png");
    if (!path.empty()) {
        cell->imageView()->setPixmap(QPixmap(QString::fromStdString(path)));
    } else if (const QIcon icon = ui::themeIcon(iconNamesForImage(cell->imageName));
               !icon.isNull()) {
        // The icon is asked for at the table's pixel ratio: at a ratio of 2 the 32 by 32 icon can
        // fill 64 by 64 pixels and stays sharp.
        cell->imageView()->setPixmap(
            icon.pixmap(QSize(kIconSize, kIconSize), tableView->devicePixelRatioF()));
    }
    return cell;
}

void mailBoxVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) {
    tableView->deselectRowAtIndexPath(indexPath, true);
    auto* cell = qobject_cast<folderTableViewCell*>(tableView->cellForRowAtIndexPath(indexPath));
    if (!cell || !cell->folder) return;
    ui::NavigationController* nav = navigationController();
    if (!nav) return;
    if (cell->folder.index() == MailboxIndex::kBigMail) {
        auto* vc = new bigMailFolderVC(hub_);
        vc->setAccount(account_);
        vc->setFolder(cell->folder);
        nav->pushViewController(vc, true);
        return;
    }
    auto* list = new mailFolderVC(hub_);
    list->setAccount(account_);
    list->setFolder(cell->folder);
    nav->pushViewController(list, true);
}

bool mailBoxVC::canEditRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) {
    // Derived from the editing style so that the two answers cannot disagree.
    return editingStyleForRowAtIndexPath(tableView, indexPath) ==
           ui::TableViewCellEditingStyle::Delete;
}

ui::TableViewCellEditingStyle mailBoxVC::editingStyleForRowAtIndexPath(ui::TableView*,
                                                                       ui::IndexPath indexPath) {
    // The six fixed mailboxes cannot be deleted.
    if (indexPath.row >= 0 && indexPath.row < static_cast<int>(mailboxes_.size()) &&
        mailboxes_[static_cast<std::size_t>(indexPath.row)].index() > MailboxIndex::kBigMail)
        return ui::TableViewCellEditingStyle::Delete;
    return ui::TableViewCellEditingStyle::None;
}

void mailBoxVC::commitEditingStyle(ui::TableView* tableView, ui::TableViewCellEditingStyle style,
                                   ui::IndexPath indexPath) {
    if (style != ui::TableViewCellEditingStyle::Delete || !moc_) return;
    // A Delete answer also proves that the row lies inside mailboxes_, which makes the indexing
    // below valid.
    if (editingStyleForRowAtIndexPath(tableView, indexPath) !=
        ui::TableViewCellEditingStyle::Delete)
        return;
    // A copy, not a reference: rebuildMailboxes replaces the vector while the folder is still
    // needed for deleteObject.
    Mailbox folder = mailboxes_[static_cast<std::size_t>(indexPath.row)];
    // Without a Trash the messages would go with the folder: it is made again first.
    const Mailbox trash = trashMailbox(hub_, account_);
    for (const auto& m : folder.messages()) m.setMailbox(trash);
    // The folder leaves the account and the list before the object itself is deleted, so the
    // reload no longer reads it. A failed save is only logged, and the rows are then built once
    // more from what the account holds.
    account_.removeMailboxesObject(folder);
    rebuildMailboxes();
    theTableView_->reloadData();
    moc_->deleteObject(folder);
    std::string error;
    if (!moc_->save(&error)) log::f("error deleting folder, {}", error);
    rebuildMailboxes();
    theTableView_->reloadData();
}

// --- New folder -------------------------------------------------------------------------------

void mailBoxVC::addFolder() {
    if (modalView_) return;
    ui::Window* window = ui::Window::forWidget(this);
    // A panel in the middle of the dimmed window, as the desktop's dialogs are.
    auto* overlay = new QWidget;
    overlay->setObjectName("modalView");
    overlay->setAttribute(Qt::WA_StyledBackground, true);
    overlay->setStyleSheet("#modalView { background-color: rgba(0, 0, 0, 128); }");
    auto* panel = new QWidget(overlay);
    panel->setObjectName("modalSubView");
    panel->setAttribute(Qt::WA_StyledBackground, true);
    panel->setStyleSheet("#modalSubView { background-color: white; border-radius: 10px; }");
    panel->setFixedWidth(320);
    // One grid cell with centre alignment keeps the panel at its own size in the middle, however
    // large the overlay becomes.
    auto* centre = new QGridLayout(overlay);
    centre->addWidget(panel, 0, 0, Qt::AlignCenter);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(10);
    QLabel* label = ui::plainLabel("New Folder Name:", panel);
    column->addWidget(label);
    auto* field = new QLineEdit(panel);
    field->setObjectName("theTextField");
    field->setMinimumHeight(31);
    column->addWidget(field);
    auto* buttons = new QHBoxLayout;
    auto* save = new QPushButton("Save", panel);
    save->setMinimumSize(72, 37);
    auto* cancel = new QPushButton("Cancel", panel);
    cancel->setMinimumSize(74, 37);
    buttons->addWidget(save);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    column->addLayout(buttons);
    connect(save, &QPushButton::clicked, this, [this] { saveNewFolder(); });
    connect(cancel, &QPushButton::clicked, this, [this] { cancelNewFolder(); });
    // Return saves, Escape cancels.
    ui::setDefaultButton(overlay, save);
    ui::setCancelButton(overlay, cancel);
    modalView_ = overlay;
    modalSubView_ = panel;
    theTextField_ = field;
    // Without a window the overlay becomes a child of this screen and covers just its area.
    if (window) {
        window->addLayer(overlay, true);
    } else {
        overlay->setParent(this);
        overlay->setGeometry(rect());
        overlay->show();
    }
    field->setFocus();
}

void mailBoxVC::cancelNewFolder() {
    // Also the way out after saveNewFolder has added a folder. The layer leaves the window before
    // it is deleted, and the cleared pointers let addFolder open a new panel.
    if (!modalView_) return;
    if (ui::Window* window = ui::Window::forWidget(modalView_)) window->removeLayer(modalView_);
    modalView_->deleteLater();
    modalView_ = nullptr;
    modalSubView_ = nullptr;
    theTextField_ = nullptr;
}

void mailBoxVC::saveNewFolder() {
    if (!theTextField_ || !moc_) return;
    const std::string name = theTextField_->text().toStdString();
    log::f("name is {}", name);
    // Names are compared exactly, so "Work" and "work" are two folders. On a duplicate the panel
    // stays open, and the user can change the name.
    for (const auto& box : mailboxes_) {
        if (box.name() == name) {
            auto* alert = new ui::AlertView(
                "Duplicate name", QString("'%1' already exists").arg(QString::fromStdString(name)),
                "Ok", {});
            alert->show();
            return;
        }
    }
    // rebuildMailboxes leaves the list empty when there is no account, so this also stops a folder
    // from being added to none.
    if (mailboxes_.empty()) return;
    // The new folder goes one above the highest index in use: with 0 to 5 and 9 present it gets
    // 10, and the gap is not filled, so no listed mailbox shares its index. An index above
    // kBigMail is also what lets a folder be deleted later.
    std::int64_t highest = 0;
    for (const auto& box : mailboxes_) highest = std::max(highest, box.index());
    Mailbox folder = moc_->insertMailbox();
    folder.setName(name);
    folder.setIndex(highest + 1);
    account_.addMailboxesObject(folder);
    std::string error;
    if (!moc_->save(&error)) log::f("error is {}", error);
    // mailboxes_ does not see the new folder until it is rebuilt. A failed save is only logged;
    // the list is rebuilt and the panel closes either way.
    rebuildMailboxes();
    theTableView_->reloadData();
    cancelNewFolder();
}

// --- Send and receive, compose, search -----------------------------------------------------------

void mailBoxVC::showCommands() {
    if (sheet_) return;
    // Sending and receiving destroys nothing: an ordinary choice, not drawn red. As the first
    // button it keeps index 0 and stays the one Return takes.
    auto* sheet = new ui::ActionSheet("Send/Receive Mail", "Cancel", {}, {"Send/Receive Mail"});
    sheet_ = sheet;
    connect(sheet, &ui::ActionSheet::didDismissWithButtonIndex, this,
            [this](int index) { actionSheetDidDismissWithButtonIndex(index); });
    ui::BarButtonItem* item = toolbarItems().isEmpty() ? nullptr : toolbarItems().first();
    if (ui::isPad() && item) {
        sheet->showFromBarButtonItem(item, true);
    } else {
        // Away from the pad the sheet goes to the key window, or to this screen if there is none.
        ui::Window* window = ui::Window::keyWindow();
        sheet->showInView(window ? static_cast<QWidget*>(window) : this);
    }
}

void mailBoxVC::actionSheetDidDismissWithButtonIndex(int index) {
    // Cleared whichever button was chosen, so that the sheet can be opened again; only index 0
    // starts a session.
    sheet_ = nullptr;
    if (index == 0) startSession();
}

void mailBoxVC::startSession() {
    auto* vc = new mailCommanderiPhoneVC(hub_, sessionDeps_);
    vc->setMode(0);
    commander_ = vc;
    ui::ViewController* presenter = navigationController();
    if (!presenter) presenter = this;
    presenter->presentViewController(vc, true);
    vc->setLeftBarButtonItem(nullptr);
    QPointer<mailCommanderiPhoneVC> session(vc);
    // The session starts 300 ms after the screen is presented rather than within this call. The
    // timer has vc as its context and does not fire once vc is destroyed; the QPointer checks the
    // same again.
    QTimer::singleShot(300, vc, [session] {
        if (session) session->sendAndReceiveMail();
    });
}

void mailBoxVC::composeMessage() {
    // The screen is created only when there is a controller to push it onto; without one nothing
    // happens.
    if (auto* nav = navigationController()) nav->pushViewController(new composeMessageVC(hub_), true);
}

void mailBoxVC::showSearch() {
    if (auto* nav = navigationController())
        nav->pushViewController(new searchMessageVC(hub_), true);
}

}  // namespace zintar
