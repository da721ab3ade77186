#include "mailui/search_message_vc.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include "mailui/mail_folder_vc.h"
#include "mailui/the_message_vc.h"
#include "store/store.h"
#include "ui/bar_button_item.h"
#include "ui/keyboard.h"
#include "ui/navigation_controller.h"

namespace zintar {

namespace {

constexpr const char* kCellId = "Cell";
constexpr const char* kCheckMark = "✓";

}  // namespace

// --- The screen -------------------------------------------------------------------------------

searchMessageVC::searchMessageVC(AppDelegate_Shared& hub, QWidget* parent)
    : ui::ViewController(parent), hub_(hub) {
    setObjectName("searchMessageVC");
    setTitle("Search");
}

void searchMessageVC::viewDidLoad() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    theSearchBar_ = new QLineEdit(this);
    theSearchBar_->setObjectName("theSearchBar");
    theSearchBar_->setPlaceholderText("Search all mail");
    theSearchBar_->setClearButtonEnabled(true);
    theSearchBar_->setMinimumHeight(32);
    ui::setReturnKeyType(theSearchBar_, ui::ReturnKeyType::Search);
    auto* bar = new QWidget(this);
    auto* barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(8, 6, 8, 6);
    barLayout->addWidget(theSearchBar_);
    layout->addWidget(bar);
    theTableView_ = new ui::TableView(ui::TableViewStyle::Plain, this);
    theTableView_->setObjectName("theTableView");
    theTableView_->setRowHeight(kRowHeight);
    // A list of mail, as the message list: a click chooses a hit, a double click or Return
    // opens it.
    theTableView_->setOpensRowsOnDoubleClick(true);
    theTableView_->setDataSource(this);
    theTableView_->setDelegate(this);
    layout->addWidget(theTableView_, 1);

    // Every change of the text searches at once.
    connect(theSearchBar_, &QLineEdit::textChanged, this,
            [this](const QString& t) { doSearch(t); });
    // Return hands the keyboard to the hits, as the phone's search key puts the keyboard away.
    connect(theSearchBar_, &QLineEdit::returnPressed, this, [this] {
        if (messages_.empty()) return;
        theTableView_->setFocus();
        theTableView_->setKeyboardRow(ui::IndexPath{0, 0});
    });

    const char* titles[] = {"Subject", "To", "From", "Body"};
    QList<ui::BarButtonItem*> items{
        new ui::BarButtonItem(ui::BarButtonSystemItem::FlexibleSpace, this)};
    for (int i = 0; i < 4; ++i) {
        auto* item = new ui::BarButtonItem(QString("%1 %2").arg(kCheckMark, titles[i]),
                                           ui::BarButtonItemStyle::Bordered, this);
        item->setTag(i);
        item->setObjectName(QString(titles[i]).toLower() + "Button");
        connect(item, &ui::BarButtonItem::triggered, this, [this, item] { toggleButton(item); });
        buttons_[static_cast<std::size_t>(i)] = item;
        items.append(item);
    }
    items.append(new ui::BarButtonItem(ui::BarButtonSystemItem::FlexibleSpace, this));
    setToolbarItems(items);
    theTableView_->reloadData();
}

void searchMessageVC::toggleButton(ui::BarButtonItem* button) {
    if (!button || button->tag() < 0 || button->tag() > 3) return;
    bool& on = searchSettings_[static_cast<std::size_t>(button->tag())];
    const QString prefix = QString(kCheckMark) + " ";
    if (!on) {
        button->setTitle(QString("%1 %2").arg(kCheckMark, button->title()));
        on = true;
    } else {
        // The title after the check mark and its space; one without a mark stays.
        if (button->title().startsWith(prefix))
            button->setTitle(button->title().mid(prefix.size()));
        on = false;
    }
    doSearch(theSearchBar_ ? theSearchBar_->text() : QString());
}

void searchMessageVC::doSearch(const QString& text) {
    if (text.isEmpty()) return;
    Store* store = hub_.managedObjectContext();
    if (!store) return;
    const SearchScope scope{searchSettings_[kSubject], searchSettings_[kTo], searchSettings_[kFrom],
                            searchSettings_[kBody]};
    if (!search_) search_ = std::make_unique<MessageSearch>(*store);
    messages_ = search_->find(text.toStdString(), scope);
    rows_.clear();
    rowReads_ = 0;
    if (theTableView_) theTableView_->reloadData();
}

void searchMessageVC::readRowsAround(int row) {
    Store* store = hub_.managedObjectContext();
    if (!store) return;
    const int first = row - row % kRowsPerRead;
    const int last = std::min(static_cast<int>(messages_.size()), first + kRowsPerRead);
    std::vector<RowId> ids(messages_.begin() + first, messages_.begin() + last);
    std::vector<MessageRow> read =
        readMessageRows(*store, ids, false, MessageList::kPreviewCharacters);
    ++rowReads_;
    for (int i = first; i < last; ++i)
        rows_[i] = std::move(read[static_cast<std::size_t>(i - first)]);
}

MessageList::Cell searchMessageVC::contentForRow(int row) {
    MessageList::Cell c;
    if (row < 0 || row >= static_cast<int>(messages_.size())) return c;
    if (!rows_.count(row)) readRowsAround(row);
    const MessageRow& r = rows_[row];
    if (!r.found) return c;
    // The dot for a message not queued or unread only; the sender in every mailbox.
    c.dot = r.status <= MessageStatus::kUnread;
    if (r.hasSender)
        c.sender =
            QString::fromStdString(r.senderName.empty() ? r.senderEmailAddress : r.senderName);
    if (r.dateSent) c.date = relativeDateText(*r.dateSent);
    c.subject =
        r.subjectLine.empty() ? QString("No subject") : QString::fromStdString(r.subjectLine);
    c.preview = QString::fromStdString(r.bodyStart).simplified();
    return c;
}

int searchMessageVC::numberOfRowsInSection(ui::TableView*, int) {
    return static_cast<int>(messages_.size());
}

ui::TableViewCell* searchMessageVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                          ui::IndexPath indexPath) {
    auto* cell =
        qobject_cast<mailFolderCell*>(tableView->dequeueReusableCellWithIdentifier(kCellId));
    if (!cell) cell = new mailFolderCell(kCellId);
    cell->configure(contentForRow(indexPath.row));
    return cell;
}

void searchMessageVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) {
    tableView->deselectRowAtIndexPath(indexPath, true);
    if (indexPath.row < 0 || indexPath.row >= static_cast<int>(messages_.size())) return;
    Store* store = hub_.managedObjectContext();
    const Message_zintar message(store, messages_[static_cast<std::size_t>(indexPath.row)]);
    // A hit deleted since the search opens nothing.
    if (!store || !store->exists(message)) return;
    ui::NavigationController* nav = navigationController();
    if (!nav) return;
    // The reader with no message list behind it (marks the message read).
    auto* reader = new theMessageVC(hub_);
    reader->setTheMessage(message);
    nav->pushViewController(reader, true);
}

}  // namespace zintar
