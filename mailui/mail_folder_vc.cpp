/*
 * Shows one mailbox as a table of messages and leads on to the reader or the composer. The rows
 * come from the snapshot in messages_: updateTable rebuilds it and then reloads the table, both
 * when the screen is about to appear and when an incoming-mail notification has reached the main
 * queue. Edit mode adds a red bar below the table, whose commands run a bulk change with callbacks
 * for its progress and its end; the end leaves edit mode. Readers and composers are given this
 * controller, and handOver replaces the screen on top of it with a composer.
 */
#include "mailui/mail_folder_vc.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QVBoxLayout>

#include "mailui/message_rules.h"
#include "mailui/the_message_vc.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "ui/alert_view.h"
#include "ui/bar_button_item.h"
#include "ui/fonts.h"
#include "ui/keyboard.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"

namespace zintar {

// --- The row ------------------------------------------------------------------------------------

mailFolderCell::mailFolderCell(const QString& reuseIdentifier, QWidget* parent)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, reuseIdentifier, parent) {
    const auto make = [this](Tag tag, const char* name, const QFont& font, bool grey) {
        QLabel* l = ui::plainLabel({}, contentView());
        l->setObjectName(name);
        // The labels cover much of the row; letting the mouse through leaves clicks and double
        // clicks to the widget beneath them.
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
        l->setFont(font);
        if (grey) {
            QPalette p = l->palette();
            p.setColor(QPalette::WindowText, ui::secondaryTextColor());
            l->setPalette(p);
        }
        ui::setTag(l, tag);
        return l;
    };
    dot_ = make(kDot, "dot", ui::systemFont(12), false);
    dot_->setAlignment(Qt::AlignCenter);
    sender_ = make(kSender, "sender", ui::boldSystemFont(16), false);
    date_ = make(kDate, "date", ui::systemFont(14), true);
    date_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    subject_ = make(kSubject, "subject", ui::systemFont(15), false);
    preview_ = make(kPreview, "preview", ui::systemFont(14), true);
    preview_->setWordWrap(true);
    preview_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    textLabel()->hide();
}

QLabel* mailFolderCell::label(Tag tag) const {
    switch (tag) {
        case kDot:
            return dot_;
        case kSender:
            return sender_;
        case kDate:
            return date_;
        case kSubject:
            return subject_;
        case kPreview:
            return preview_;
    }
    return nullptr;
}

void mailFolderCell::configure(const MessageList::Cell& cell) {
    dotImage_ = cell.dot ? QString("blueDot.png") : QString();
    // A reused cell may still show the dot of its last row, so the dot is cleared first. If the
    // bundle has no such image the dot stays blank, although dotImage_ names it.
    dot_->clear();
    if (cell.dot) {
        const std::string path = Bundle::main().pathForResource("blueDot", "png");
        if (!path.empty()) dot_->setPixmap(QPixmap(QString::fromStdString(path)));
    }
    sender_->setText(cell.sender);
    date_->setText(cell.date);
    subject_->setText(cell.subject);
    preview_->setText(cell.preview);
    // Laid out again here because the width of the date, and with it the room for the sender,
    // depends on the new text.
    layoutSubviews();
}

void mailFolderCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    const int w = contentView()->width();
    constexpr int kLeft = 28, kRight = 12;
    dot_->setGeometry(8, 11, 14, 14);
    // The date gets the width its text asks for and the sender the rest. In a row 400 wide with a
    // date of 80, the date starts at 308 and the sender is 272 wide, from 28 to 300, which leaves
    // a gap of 8. In a very narrow row the sender's width stops at 0.
    const int dateWidth = date_->text().isEmpty() ? 0 : date_->sizeHint().width();
    date_->setGeometry(w - kRight - dateWidth, 6, dateWidth, 22);
    sender_->setGeometry(kLeft, 6, std::max(0, w - kRight - dateWidth - 8 - kLeft), 22);
    subject_->setGeometry(kLeft, 28, std::max(0, w - kLeft - kRight), 20);
    // Two lines of the body; the label cuts what does not fit.
    preview_->setGeometry(kLeft, 48, std::max(0, w - kLeft - kRight),
                          std::max(0, height() - 48 - 4));
}

// --- The list -----------------------------------------------------------------------------------

mailFolderVC::mailFolderVC(AppDelegate_Shared& hub, QWidget* parent)
    : ui::ViewController(parent), hub_(hub), messages_(hub) {
    setObjectName("mailFolderVC");
}

mailFolderVC::~mailFolderVC() {
    incomingMail_.reset();
}

void mailFolderVC::setFolder(const Mailbox& folder) {
    messages_.setFolder(folder);
    setTitle(folder ? QString::fromStdString(folder.name()) : QString());
}

void mailFolderVC::viewDidLoad() {
    tableview_ = new ui::TableView(ui::TableViewStyle::Plain, this);
    tableview_->setObjectName("tableview");
    tableview_->setRowHeight(kRowHeight);
    tableview_->setUniformRowHeights(true);
    // As in the desktop's mail lists: a click chooses a message, a double click opens it.
    tableview_->setOpensRowsOnDoubleClick(true);
    tableview_->setDataSource(this);
    tableview_->setDelegate(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tableview_);
    setRightBarButtonItem(editButtonItem());

    // The notification only queues the update, so the table is reloaded from the main queue. The
    // screen may be gone by the time the block runs; the QPointer is then null and nothing
    // happens.
    QPointer<mailFolderVC> self(this);
    incomingMail_ = NotificationCenter::defaultCenter().addObserver(
        kIncomingMailNotification, nullptr, [self](const Notification&) {
            mainQueue().async([self] {
                if (self) self->updateTable();
            });
        });
}

void mailFolderVC::viewWillAppear(bool) {
    // What other screens changed (a message read, moved or stored) shows at once.
    updateTable();
}

void mailFolderVC::viewWillDisappear(bool) {
    ui::NavigationController* nav = navigationController();
    // The screen also disappears when a reader or composer is pushed over it; it is then still in
    // the navigation stack and edit mode stays. Edit mode ends when the screen has left the stack
    // or has no navigation controller.
    const bool removed = !nav || !nav->viewControllers().contains(this);
    if (removed && isEditing()) setEditing(false, true);
}

void mailFolderVC::updateTable() {
    // The rows are counted and filled from this snapshot, so it must be rebuilt before the reload.
    // Before viewDidLoad there is no table and only the snapshot changes.
    messages_.rebuild();
    if (tableview_) tableview_->reloadData();
}

// --- Table --------------------------------------------------------------------------------------

int mailFolderVC::numberOfRowsInSection(ui::TableView*, int) {
    return messages_.count();
}

ui::TableViewCell* mailFolderVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                       ui::IndexPath indexPath) {
    static const QString kCellId = "Cell";
    auto* cell =
        qobject_cast<mailFolderCell*>(tableView->dequeueReusableCellWithIdentifier(kCellId));
    if (!cell) cell = new mailFolderCell(kCellId);
    cell->configure(messages_.cellAtRow(indexPath.row));
    return cell;
}

void mailFolderVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) {
    tableView->deselectRowAtIndexPath(indexPath, true);
    openRow(indexPath.row);
}

void mailFolderVC::openRow(int row) {
    const Message_zintar message = messages_.messageAtRow(row);
    ui::NavigationController* nav = navigationController();
    if (!message || !nav) return;
    // The composer edits before it is pushed, since the result decides whether it is shown at all.
    // When edit refuses, its view controller was never handed to the navigation controller, so it
    // is deleted here.
    if (messages_.opensInComposer()) {
        MessageComposer* composer = makeComposer(hub_);
        composer->setComposeDelegate(this);
        composer->setFolderVC(this);
        // A message that cannot be edited now opens nothing (the composer said why).
        if (composer->edit(message))
            nav->pushViewController(composer->viewController(), true);
        else
            composer->viewController()->deleteLater();
        return;
    }
    auto* reader = new theMessageVC(hub_);
    reader->setTheMessage(message);
    reader->setFolderVC(this);
    nav->pushViewController(reader, true);
}

void mailFolderVC::commitEditingStyle(ui::TableView* tableView, ui::TableViewCellEditingStyle style,
                                      ui::IndexPath indexPath) {
    if (style != ui::TableViewCellEditingStyle::Delete) return;
    // The refusal is asked for before anything is deleted, and a reason ends the command with an
    // alert. The table reloads only if the deletion reports success.
    if (auto refusal = messages_.deleteRefusalAtRow(indexPath.row)) {
        showDeleteRefusal(*refusal);
        return;
    }
    if (messages_.deleteMessageAtRow(indexPath.row)) tableView->reloadData();
}

// --- Hand-over to the composer ------------------------------------------------------------------

void mailFolderVC::handOver(const std::function<void(MessageComposer&)>& command) {
    // Pushes first and runs the command afterwards, the reverse of openRow, so the composer is on
    // the stack whatever the command returns. Without a navigation controller the command is
    // dropped.
    ui::NavigationController* nav = navigationController();
    if (!nav) return;
    // The reader that asked goes; the composer takes its place.
    if (nav->topViewController() != this) nav->popViewControllerAnimated(false);
    MessageComposer* composer = makeComposer(hub_);
    composer->setFolderVC(this);
    nav->pushViewController(composer->viewController(), true);
    command(*composer);
}

void mailFolderVC::edit(const Message_zintar& message) {
    // The lambda keeps its own copy of the message: the reference may belong to the reader, which
    // handOver pops before the command runs.
    handOver([message](MessageComposer& c) { c.edit(message); });
}

void mailFolderVC::forward(const Message_zintar& message) {
    handOver([message](MessageComposer& c) { c.forward(message); });
}

void mailFolderVC::reply(const Message_zintar& message, bool replyAll) {
    handOver([message, replyAll](MessageComposer& c) { c.reply(message, replyAll); });
}

// --- Edit mode ----------------------------------------------------------------------------------

QWidget* mailFolderVC::makeDeleteBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("deleteBar");
    bar->setAttribute(Qt::WA_StyledBackground, true);
    bar->setStyleSheet("#deleteBar { background-color: rgb(204, 36, 36); }");
    bar->setFixedHeight(kDeleteBarHeight);
    auto* cancel = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, bar);
    connect(cancel, &ui::BarButtonItem::triggered, this, [this] { cancelEdit(); });
    auto* markAll =
        new ui::BarButtonItem("mark all as read", ui::BarButtonItemStyle::Bordered, bar);
    connect(markAll, &ui::BarButtonItem::triggered, this, [this] { markAllAsRead(); });
    auto* deleteAll = new ui::BarButtonItem("delete all", ui::BarButtonItemStyle::Bordered, bar);
    // Written with this-> because the local variable deleteAll hides the method of the same name.
    connect(deleteAll, &ui::BarButtonItem::triggered, this, [this] { this->deleteAll(); });
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 4, 8, 4);
    for (ui::BarButtonItem* item : {cancel, markAll, deleteAll}) {
        QWidget* button = ui::makeBarButton(item, bar);
        // White on the red bar.
        if (auto* b = qobject_cast<ui::BarButton*>(button)) {
            b->setTextColor(Qt::white);
            // Escape leaves edit mode rather than the list.
            if (item == cancel) ui::setCancelButton(this, b);
        }
        if (item != cancel) row->addStretch(1);
        row->addWidget(button);
    }
    return bar;
}

void mailFolderVC::setEditing(bool editing, bool animated) {
    // Asking for the state already held does nothing. The end of a bulk change relies on this when
    // the user has left edit mode before it.
    if (editing == isEditing()) return;
    ui::ViewController::setEditing(editing, animated);
    if (!tableview_) return;
    tableview_->setEditing(editing, animated);
    if (editing && !deleteBar_) {
        deleteBar_ = makeDeleteBar();
        static_cast<QVBoxLayout*>(layout())->addWidget(deleteBar_);
    } else if (!editing && deleteBar_) {
        // Escape must stop pointing at the bar's button before the bar goes. deleteLater waits for
        // the event loop, so the bar is hidden at once, and the cleared pointer lets the next
        // start of edit mode build a new one. The progress bar is a child of this bar and is
        // destroyed with it.
        ui::setCancelButton(this, nullptr);
        deleteBar_->hide();
        deleteBar_->deleteLater();
        deleteBar_ = nullptr;
    }
}

void mailFolderVC::cancelEdit() {
    setEditing(false, true);
}

void mailFolderVC::markAllAsRead() {
    changeAll(false);
}

void mailFolderVC::deleteAll() {
    changeAll(true);
}

void mailFolderVC::changeAll(bool deleting) {
    if (messages_.changingAll()) return;
    QPointer<mailFolderVC> self(this);
    // QProgressBar fills in %v with its value and %m with its maximum, so 40 of 200 outside the
    // Trash reads "Moving 40 of 200 to the Trash".
    const QString what = !deleting             ? QString("Marking %v of %m as read")
                         : messages_.isTrash() ? QString("Deleting %v of %m")
                                               : QString("Moving %v of %m to the Trash");
    auto progress = [self, what](const BulkChange::Progress& p) {
        if (self) self->showProgress(p, what);
    };
    // The change may finish after the screen is gone, hence the QPointer. Leaving edit mode takes
    // the bar and its progress away, then the table shows the changed list.
    auto done = [self] {
        if (!self) return;
        self->setEditing(false, true);
        if (self->tableview_) self->tableview_->reloadData();
    };
    if (deleting) {
        messages_.deleteAll(progress, [self, done](int kept) {
            done();
            if (self && kept > 0) self->showDeleteRefusal(keptInBatchNotice(kept));
        });
    } else {
        messages_.markAllAsRead(progress, done);
    }
}

void mailFolderVC::showProgress(const BulkChange::Progress& p, const QString& what) {
    // A report where done has reached total is skipped and the end left to the done callback. A
    // change whose first report is 5 of 5 therefore never swaps the buttons for a progress bar.
    if (!deleteBar_ || p.done >= p.total) return;
    if (!changeProgress_) {
        // The bar's buttons wait for the end; the progress takes their place.
        for (QWidget* child :
             deleteBar_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            child->hide();
        // Created after the loop, which would otherwise hide it with the buttons. Its stretch of
        // 100 against the two spacers of 1 gives it almost the whole width.
        changeProgress_ = new QProgressBar(deleteBar_);
        changeProgress_->setObjectName("changeProgress");
        changeProgress_->setTextVisible(true);
        changeProgress_->setFormat(what);
        // Across the bar, where the buttons were.
        static_cast<QHBoxLayout*>(deleteBar_->layout())->addWidget(changeProgress_, 100);
        changeProgress_->show();
    }
    changeProgress_->setRange(0, static_cast<int>(p.total));
    changeProgress_->setValue(static_cast<int>(p.done));
}

void mailFolderVC::showDeleteRefusal(const std::string& reason) {
    auto* alert = new ui::AlertView("Can't delete", QString::fromStdString(reason), "Ok", {});
    alert->show();
}

}  // namespace zintar
