#include "mailui/search_message_vc.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "mailui/mail_dates.h"
#include "platform/bundle.h"
#include "store/store.h"
#include "ui/bar_button_item.h"
#include "ui/fonts.h"
#include "ui/keyboard.h"
#include "ui/navigation_controller.h"
#include "ui/placeholder_screen.h"
#include "ui/tags.h"

namespace zintar {

namespace {

constexpr const char* kCellId = "Cell";
constexpr const char* kCheckMark = "✓";
// Characters of the body read for a row's preview: more than two lines hold.
constexpr int kPreviewCharacters = 240;

// The unread dot: the bundle's "blueDot.png", or one drawn in the tint colour.
QPixmap blueDot() {
    static const QPixmap dot = [] {
        const std::string path = Bundle::main().pathForResource("blueDot", "png");
        QPixmap p;
        if (!path.empty() && p.load(QString::fromStdString(path))) return p;
        p = QPixmap(12, 12);
        p.fill(Qt::transparent);
        QPainter painter(&p);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::tintColor());
        painter.drawEllipse(QRectF(1, 1, 10, 10));
        return p;
    }();
    return dot;
}

// The body's start on one line.
QString previewText(const std::string& body) {
    return QString::fromStdString(body).simplified();
}

}  // namespace

// --- The row ----------------------------------------------------------------------------------

messageRowCell::messageRowCell(const QString& reuseIdentifier, QWidget* parent)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, reuseIdentifier, parent) {
    QWidget* content = contentView();
    dotView_ = new QLabel(content);
    sender_ = ui::plainLabel({}, content);
    sender_->setFont(ui::boldSystemFont(15));
    date_ = ui::plainLabel({}, content);
    date_->setFont(ui::systemFont(13));
    date_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    subject_ = ui::plainLabel({}, content);
    subject_->setFont(ui::systemFont(14));
    preview_ = ui::plainLabel({}, content);
    preview_->setFont(ui::systemFont(13));
    preview_->setWordWrap(true);
    preview_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    for (QLabel* l : {date_, preview_}) {
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, ui::secondaryTextColor());
        l->setPalette(pal);
    }
    const std::pair<QLabel*, Tag> tagged[] = {{dotView_, kDot},
                                              {sender_, kSender},
                                              {date_, kDate},
                                              {subject_, kSubject},
                                              {preview_, kPreview}};
    for (const auto& [view, tag] : tagged) ui::setTag(view, tag);
}

QLabel* messageRowCell::label(Tag tag) const {
    switch (tag) {
        case kDot:
            return dotView_;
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

void messageRowCell::show(const Content& content) {
    dot_ = content.dot;
    if (dot_)
        dotView_->setPixmap(blueDot());
    else
        dotView_->clear();
    sender_->setText(content.sender);
    date_->setText(content.date);
    subject_->setText(content.subject);
    preview_->setText(content.preview);
    layoutSubviews();
}

void messageRowCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    const int w = contentView()->width();
    const int left = 24, right = 10;
    const int dateWidth = std::min(120, date_->sizeHint().width());
    dotView_->setGeometry(7, 12, 12, 12);
    date_->setGeometry(w - right - dateWidth, 6, dateWidth, 20);
    sender_->setGeometry(left, 6, std::max(0, w - left - right - dateWidth - 8), 20);
    subject_->setGeometry(left, 27, std::max(0, w - left - right), 19);
    preview_->setGeometry(left, 47, std::max(0, w - left - right), 36);
}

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
    std::vector<SearchRow> read = readSearchRows(*store, ids, kPreviewCharacters);
    ++rowReads_;
    for (int i = first; i < last; ++i)
        rows_[i] = std::move(read[static_cast<std::size_t>(i - first)]);
}

messageRowCell::Content searchMessageVC::contentForRow(int row) {
    messageRowCell::Content c;
    if (row < 0 || row >= static_cast<int>(messages_.size())) return c;
    if (!rows_.count(row)) readRowsAround(row);
    const SearchRow& r = rows_[row];
    if (!r.found) return c;
    // The dot for a message not queued or unread; the sender in every mailbox.
    c.dot = r.status <= MessageStatus::kUnread;
    if (r.hasSender)
        c.sender =
            QString::fromStdString(r.senderName.empty() ? r.senderEmailAddress : r.senderName);
    if (r.dateSent) c.date = listDateText(*r.dateSent);
    c.subject =
        r.subjectLine.empty() ? QString("No subject") : QString::fromStdString(r.subjectLine);
    c.preview = previewText(r.bodyStart);
    return c;
}

int searchMessageVC::numberOfRowsInSection(ui::TableView*, int) {
    return static_cast<int>(messages_.size());
}

ui::TableViewCell* searchMessageVC::cellForRowAtIndexPath(ui::TableView* tableView,
                                                          ui::IndexPath indexPath) {
    auto* cell =
        qobject_cast<messageRowCell*>(tableView->dequeueReusableCellWithIdentifier(kCellId));
    if (!cell) cell = new messageRowCell(kCellId);
    cell->show(contentForRow(indexPath.row));
    return cell;
}

ui::ViewController* searchMessageVC::readerFor(AppDelegate_Shared& hub,
                                               const Message_zintar& message) {
    // The message reader, once it lands; until then a stand-in with the reader's title.
    (void)hub;
    const std::string subject = message.subjectLine();
    return new ui::PlaceholderScreen(subject.empty() ? QString("No subject")
                                                     : QString::fromStdString(subject));
}

void searchMessageVC::didSelectRowAtIndexPath(ui::TableView* tableView, ui::IndexPath indexPath) {
    tableView->deselectRowAtIndexPath(indexPath, true);
    if (indexPath.row < 0 || indexPath.row >= static_cast<int>(messages_.size())) return;
    Store* store = hub_.managedObjectContext();
    const Message_zintar message(store, messages_[static_cast<std::size_t>(indexPath.row)]);
    // A hit deleted since the search opens nothing.
    if (!store || !store->exists(message)) return;
    if (ui::NavigationController* nav = navigationController())
        nav->pushViewController(readerFor(hub_, message), true);
}

}  // namespace zintar
