/*
 * Shows a search field above a table of hits and runs an incremental search over the store. A
 * changed text or a flipped toggle replaces the cursor, looks briefly for the newest hits and
 * shows them; searchFurther() then requeues itself on the main queue until the cursor is done.
 * Rows are addressed by their position in the cursor, while their fields are cached by message id
 * in rows_, because positions shift when older hits join at the front. Both the cursor and the
 * cache start afresh with a new search.
 */
#include "mailui/search_message_vc.h"

#include <QLineEdit>
#include <QPointer>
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

searchMessageVC::~searchMessageVC() {
    // Drops the step still waiting on the main queue; the step itself also checks that the screen
    // still exists.
    further_.cancel();
}

std::vector<RowId> searchMessageVC::messages() const {
    return cursor_ ? cursor_->hits() : std::vector<RowId>();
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
    theTableView_->setUniformRowHeights(true);
    // A list of mail, as the message list: a click chooses a hit, a double click or Return
    // opens it.
    theTableView_->setOpensRowsOnDoubleClick(true);
    theTableView_->setDataSource(this);
    theTableView_->setDelegate(this);
    layout->addWidget(theTableView_, 1);

    // Every change of the text searches at once.
    connect(theSearchBar_, &QLineEdit::textChanged, this,
            [this](const QString& t) { doSearch(t); });
    // Return hands the keyboard to the hits (the newest, where the list stands), as the
    // phone's search key puts the keyboard away.
    connect(theSearchBar_, &QLineEdit::returnPressed, this, [this] {
        if (hitCount() == 0) return;
        theTableView_->setFocus();
        theTableView_->setKeyboardRow(ui::IndexPath{0, hitCount() - 1});
    });

    // The order must match the Switch enum: the index becomes the tag, which toggleButton() uses
    // to pick the entry of searchSettings_. The titles start with the check mark because the
    // settings start switched on.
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
    // Comes before the cancel, so clearing the field leaves the running search going as well as
    // keeping its hits. A toggle flipped over an empty field changes just its setting, which
    // counts from the next search.
    if (text.isEmpty()) return;
    Store* store = hub_.managedObjectContext();
    if (!store) return;
    const SearchScope scope{searchSettings_[kSubject], searchSettings_[kTo], searchSettings_[kFrom],
                            searchSettings_[kBody]};
    // The waiting step reads cursor_ only when it runs, so it is dropped before a new cursor takes
    // the old one's place.
    further_.cancel();
    cursor_ = std::make_unique<SearchCursor>(*store, text.toStdString(), scope);
    rows_.clear();
    rowReads_ = 0;
    // The newest hits, a screenful of them, before the screen shows anything.
    const int screenful =
        theTableView_ ? theTableView_->viewport()->height() / static_cast<int>(kRowHeight) + 1 : 1;
    // A viewport 600 pixels high asks for 600 / 88 + 1 = 7 hits, the extra one for a row cut off
    // at the edge. Before the table exists, one hit is asked for.
    cursor_->advance(kKeystrokeSeconds, static_cast<std::size_t>(screenful));
    showHits(true);
    searchFurther();
}

void searchMessageVC::searchFurther() {
    // Ends the chain once the cursor is done; until then a step queues the next one.
    if (!searching()) return;
    QPointer<searchMessageVC> self(this);
    further_ = mainQueue().after(0, [self] {
        if (!self || !self->cursor_) return;
        // Cleared before the work, since the call at the end stores a new token here.
        self->further_ = {};
        SearchCursor& cursor = *self->cursor_;
        // The keyboard's row is remembered by message, as its position changes: with 5 older hits
        // found, row 3 becomes row 8.
        std::optional<RowId> keyboardMessage;
        if (auto ip = self->theTableView_ ? self->theTableView_->indexPathForKeyboardRow()
                                          : std::nullopt)
            keyboardMessage = cursor.hitAt(static_cast<std::size_t>(ip->row));
        const std::size_t before = cursor.count();
        cursor.advance(kStepSeconds);
        if (cursor.count() != before) self->showHits(false, keyboardMessage);
        self->searchFurther();
    });
}

void searchMessageVC::showHits(bool atNewest, std::optional<RowId> keyboardMessage) {
    if (!theTableView_) return;
    // Older hits join above, which changes distances from the top but not from the end, so the
    // scroll position is kept by its distance from the end.
    theTableView_->reloadDataKeepingDistanceFromEnd(atNewest ? 0 : theTableView_->distanceFromEnd());
    if (keyboardMessage && cursor_) {
        if (auto row = cursor_->rowOf(*keyboardMessage))
            theTableView_->setKeyboardRow(ui::IndexPath{0, static_cast<int>(*row)});
    }
}

void searchMessageVC::readRowsAround(int row) {
    Store* store = hub_.managedObjectContext();
    if (!store || !cursor_) return;
    // The rows of its stretch of kRowsPerRead not read yet, in one query.
    const int first = row - row % kRowsPerRead;
    const int last = std::min(hitCount(), first + kRowsPerRead);
    std::vector<RowId> ids;
    for (int r = first; r < last; ++r) {
        const RowId id = cursor_->hitAt(static_cast<std::size_t>(r));
        // Positions move as hits join, so a stretch can hold rows that an earlier read already
        // brought in.
        if (!rows_.count(id)) ids.push_back(id);
    }
    ++rowReads_;
    for (MessageRow& read : readMessageRows(*store, ids, false, MessageList::kPreviewCharacters))
        rows_[read.id] = std::move(read);
}

MessageList::Cell searchMessageVC::contentForRow(int row) {
    MessageList::Cell c;
    if (row < 0 || row >= hitCount()) return c;
    const RowId id = cursor_->hitAt(static_cast<std::size_t>(row));
    if (!rows_.count(id)) readRowsAround(row);
    // Adds a default entry when the read brought nothing for this id, so the id counts as read and
    // is not queried again in this search.
    const MessageRow& r = rows_[id];
    if (!r.found) return c;
    // The dot for a message not queued or unread only; the sender in every mailbox.
    c.dot = r.status <= MessageStatus::kUnread;
    if (r.hasSender)
        c.sender =
            QString::fromStdString(r.senderName.empty() ? r.senderEmailAddress : r.senderName);
    if (r.dateSent) c.date = relativeDateText(*r.dateSent);
    c.subject =
        r.subjectLine.empty() ? QString("No subject") : QString::fromStdString(r.subjectLine);
    // Turns line breaks and runs of spaces into single spaces, so the preview reads as running
    // text.
    c.preview = QString::fromStdString(r.bodyStart).simplified();
    return c;
}

int searchMessageVC::numberOfRowsInSection(ui::TableView*, int) {
    return hitCount();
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
    if (indexPath.row < 0 || indexPath.row >= hitCount()) return;
    Store* store = hub_.managedObjectContext();
    const Message_zintar message(store, cursor_->hitAt(static_cast<std::size_t>(indexPath.row)));
    // A hit deleted since the search opens nothing.
    if (!store || !store->exists(message)) return;
    ui::NavigationController* nav = navigationController();
    if (!nav) return;
    // The reader with no message list behind it (marks the message read).
    auto* reader = new theMessageVC(hub_);
    // Set before the push: the reader stores the message while its view is not loaded yet, and
    // draws the page when it appears.
    reader->setTheMessage(message);
    nav->pushViewController(reader, true);
}

}  // namespace zintar
