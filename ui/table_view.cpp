/*
 * A scrolling list of sections whose rows are widgets only while they are on screen. A reload asks
 * the data source and delegate for counts, titles and heights and stores positions in `sections_`;
 * layoutVisible() then compares the scroll offset with them, returns cells that left to pools by
 * identifier and has new ones made. Clicks and keys are turned into index paths and end in
 * activateRow() or in the delete confirmation, which one row at a time can have. Counts and
 * heights are those of the last reload, so changed data needs a new one.
 */
#include "ui/table_view.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <algorithm>

#include "ui/fonts.h"
#include "ui/tags.h"

namespace zintar::ui {

namespace {

constexpr int kPad = 15;
constexpr int kAccessoryWidth = 32;
constexpr int kDeleteControlWidth = 38;
// Limit for each reuse identifier; further cells are deleted instead of pooled.
constexpr int kMaxPooled = 24;

// The grey pill with a count.
class Badge : public QWidget {
  public:
    explicit Badge(QWidget* parent) : QWidget(parent) { setObjectName("badge"); }
    QString text;
    // A short count still gets a pill wider than it is high: text 8 wide would need 22 and is
    // given 24.
    QSize sizeHint() const override {
        QFontMetrics fm(boldSystemFont(14));
        return {std::max(24, fm.horizontalAdvance(text) + 14), 20};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(142, 142, 147));
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        p.setPen(Qt::white);
        p.setFont(boldSystemFont(14));
        p.drawText(rect(), Qt::AlignCenter, text);
    }
};

// Draws the chevron or the check mark.
class AccessoryMark : public QWidget {
  public:
    AccessoryMark(TableViewCellAccessoryType type, QWidget* parent) : QWidget(parent), type_(type) {
        // Lets a press on the mark through, so that it counts as a press on the row.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(type == TableViewCellAccessoryType::Checkmark ? "checkmark"
                                                                    : "disclosureIndicator");
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPointF c = QRectF(rect()).center();
        if (type_ == TableViewCellAccessoryType::Checkmark) {
            p.setPen(QPen(tintColor(), 2.2));
            // Offsets from the centre: a short stroke down to the right, then a long one up.
            p.drawPolyline(QPolygonF({c + QPointF(-6, 0), c + QPointF(-2, 5), c + QPointF(6, -6)}));
        } else {
            p.setPen(QPen(QColor(199, 199, 204), 2.2));
            p.drawPolyline(QPolygonF({c + QPointF(-3, -6), c + QPointF(3, 0), c + QPointF(-3, 6)}));
        }
    }

  private:
    TableViewCellAccessoryType type_;
};

// Labels let the mouse through for the same reason as the accessory mark: the table, not the
// label, decides what a press on a row does.
QLabel* makeCellLabel(QWidget* parent, const char* name) {
    QLabel* l = plainLabel({}, parent);
    l->setObjectName(name);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

// Rounds a height to the nearest pixel, 44.5 to 45. It is meant for values from zero up: -1, the
// sign for "not given", would turn into 0, so callers test for negative values first.
int toInt(double v) {
    return static_cast<int>(v + 0.5);
}

}  // namespace

// ---- TableViewCell

TableViewCell::TableViewCell(TableViewCellStyle style, const QString& reuseIdentifier,
                             QWidget* parent)
    : QWidget(parent), style_(style), reuseIdentifier_(reuseIdentifier) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    // Holds the image, labels and badge. The accessory and the delete controls are its siblings,
    // so layoutSubviews() can narrow it to make room for them.
    contentView_ = new QWidget(this);
    contentView_->setObjectName("contentView");
    imageView_ = makeCellLabel(contentView_, "imageView");
    imageView_->setAlignment(Qt::AlignCenter);
    imageView_->hide();
    textLabel_ = makeCellLabel(contentView_, "textLabel");
    detailTextLabel_ = makeCellLabel(contentView_, "detailTextLabel");
    textLabel_->setFont(systemFont(17));
    QPalette grey = detailTextLabel_->palette();
    grey.setColor(QPalette::WindowText, secondaryTextColor());
    switch (style) {
        case TableViewCellStyle::Default:
            // Hidden for good in this style; the layout reads that to leave the detail text out.
            detailTextLabel_->hide();
            break;
        case TableViewCellStyle::Value1:
            detailTextLabel_->setFont(systemFont(17));
            detailTextLabel_->setPalette(grey);
            detailTextLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            break;
        case TableViewCellStyle::Value2: {
            textLabel_->setFont(boldSystemFont(12));
            QPalette blue = textLabel_->palette();
            blue.setColor(QPalette::WindowText, tintColor());
            textLabel_->setPalette(blue);
            textLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            detailTextLabel_->setFont(systemFont(15));
            break;
        }
        case TableViewCellStyle::Subtitle:
            detailTextLabel_->setFont(systemFont(12));
            break;
    }
    auto* badge = new Badge(contentView_);
    badge->hide();
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    badgeView_ = badge;
    accessoryBox_ = new QWidget(this);
    accessoryBox_->setObjectName("accessory");
    accessoryBox_->hide();
    deleteControl_ = new QToolButton(this);
    deleteControl_->setObjectName("deleteControl");
    deleteControl_->setText(QString::fromUtf8("\u2212"));
    deleteControl_->setAutoRaise(true);
    // Without focus of their own, the delete controls don't take the keyboard from the table when
    // clicked.
    deleteControl_->setFocusPolicy(Qt::NoFocus);
    deleteControl_->setStyleSheet(
        "QToolButton { background: rgb(255,59,48); color: white; border-radius: 11px; font-weight: "
        "bold; }");
    deleteControl_->setFixedSize(22, 22);
    deleteControl_->hide();
    // The cell only passes the taps on as signals. The table connects to them in makeCell() and
    // works out which row is meant.
    connect(deleteControl_, &QToolButton::clicked, this, &TableViewCell::deleteControlTapped);
    deleteButton_ = new QPushButton(this);
    deleteButton_->setObjectName("deleteConfirmationButton");
    deleteButton_->setFocusPolicy(Qt::NoFocus);
    deleteButton_->setStyleSheet(
        "QPushButton { background: rgb(255,59,48); color: white; border: none; }");
    deleteButton_->hide();
    connect(deleteButton_, &QPushButton::clicked, this, &TableViewCell::deleteConfirmed);
}

TableViewCell::~TableViewCell() = default;

void TableViewCell::setAccessoryType(TableViewCellAccessoryType type) {
    accessoryType_ = type;
    refreshAccessory();
}

// The cell takes the view and deletes the one it replaces. Null goes back to the accessory type.
void TableViewCell::setAccessoryView(QWidget* view) {
    if (accessoryView_ == view) return;
    if (accessoryView_) accessoryView_->deleteLater();
    accessoryView_ = view;
    refreshAccessory();
}

// Rebuilds the accessory from scratch. A custom view wins over the type; with neither, the box is
// hidden and the text gets its room.
void TableViewCell::refreshAccessory() {
    for (QObject* child : accessoryBox_->children()) {
        // deleteLater() leaves the list of children unchanged while this loop walks it. The custom
        // view is spared, as it is shown again below.
        if (auto* w = qobject_cast<QWidget*>(child); w && w != accessoryView_) w->deleteLater();
    }
    if (accessoryView_) {
        accessoryView_->setParent(accessoryBox_);
        // Needed because giving a widget a new parent hides it.
        accessoryView_->show();
        accessoryBox_->show();
    } else if (accessoryType_ == TableViewCellAccessoryType::DetailDisclosureButton) {
        auto* b = new QToolButton(accessoryBox_);
        b->setObjectName("detailDisclosureButton");
        b->setText("i");
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setFixedSize(24, 24);
        connect(b, &QToolButton::clicked, this, &TableViewCell::accessoryButtonTapped);
        b->show();
        accessoryBox_->show();
    } else if (accessoryType_ != TableViewCellAccessoryType::None) {
        (new AccessoryMark(accessoryType_, accessoryBox_))->show();
        accessoryBox_->show();
    } else {
        accessoryBox_->hide();
    }
    layoutSubviews();
}

void TableViewCell::setSelectionStyle(TableViewCellSelectionStyle style) {
    selectionStyle_ = style;
}

void TableViewCell::setSelected(bool selected, bool) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

void TableViewCell::setHighlighted(bool highlighted) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    update();
}

void TableViewCell::setBadgeString(const QString& badge) {
    badge_ = badge;
    // Valid because the constructor puts a Badge in `badgeView_`.
    auto* b = static_cast<Badge*>(badgeView_);
    b->text = badge;
    b->setVisible(!badge.isEmpty());
    layoutSubviews();
}

void TableViewCell::setEditing(bool editing, bool) {
    editing_ = editing;
    // Leaving the editing mode also takes down the delete button, so a row that is to show it
    // outside that mode must be told so after this call.
    if (!editing) setShowingDeleteConfirmation(false, {});
    deleteControl_->setVisible(editing_ && editingStyle_ == TableViewCellEditingStyle::Delete);
    layoutSubviews();
}

void TableViewCell::setEditingControl(TableViewCellEditingStyle style) {
    editingStyle_ = style;
    deleteControl_->setVisible(editing_ && editingStyle_ == TableViewCellEditingStyle::Delete);
    layoutSubviews();
}

void TableViewCell::setShowingDeleteConfirmation(bool showing, const QString& title) {
    confirming_ = showing;
    // A single ampersand in a button's text marks a shortcut letter and isn't drawn; doubled, it
    // shows as one.
    if (showing) deleteButton_->setText(QString(title).replace('&', "&&"));
    deleteButton_->setVisible(showing);
    layoutSubviews();
}

// Resets selection, highlight and delete button, and nothing else. Texts, image, badge and
// accessory are still those of the row the cell showed before, so the data source has to set or
// clear each of them.
void TableViewCell::prepareForReuse() {
    setSelected(false, false);
    setHighlighted(false);
    setShowingDeleteConfirmation(false, {});
}

void TableViewCell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutSubviews();
}

// Divides the width from the outside in: the delete control takes a strip on the left, the delete
// button or accessory one on the right, and the content view gets the rest. Inside it the image
// and badge take their parts first and the labels share what is left.
void TableViewCell::layoutSubviews() {
    const int w = width(), h = height();
    int left = 0, right = w;
    // isVisibleTo, not isVisible: a cell laid out before it is shown (the first
    // paint) must already leave room for its delete control and accessory.
    const bool accessoryShown = accessoryBox_->isVisibleTo(this);
    if (deleteControl_->isVisibleTo(this)) {
        // Centred in the strip after a margin of 8: 8 + (38 - 8 - 22) / 2 puts the control at 12.
        deleteControl_->move(8 + (kDeleteControlWidth - 8 - 22) / 2, (h - 22) / 2);
        left = kDeleteControlWidth;
    }
    if (confirming_) {
        int bw = std::max(72, deleteButton_->sizeHint().width() + 16);
        deleteButton_->setGeometry(w - bw, 0, bw, h);
        // Raised above the accessory, which isn't moved in this case.
        deleteButton_->raise();
        right = w - bw;
    } else if (accessoryShown && !editing_) {
        int aw = kAccessoryWidth;
        // A custom view sets the width of its box, with 10 to spare: one 50 wide gets a box of 60.
        if (accessoryView_)
            aw = std::max(accessoryView_->sizeHint().width(), accessoryView_->width()) + 10;
        accessoryBox_->setGeometry(right - aw, 0, aw, h);
        for (QObject* c : accessoryBox_->children()) {
            auto* cw = qobject_cast<QWidget*>(c);
            if (!cw) continue;
            // A custom view keeps the larger of its size and its hint, a tool button its fixed
            // size, and a drawn mark fills the height of the row.
            QSize s =
                cw == accessoryView_ ? cw->size().expandedTo(cw->sizeHint()) : QSize(aw - 6, h);
            if (qobject_cast<QToolButton*>(cw)) s = cw->size();
            // The last 6 pixels stay free as a margin. A button 24 wide in a box of 32 starts at
            // (32 - 6 - 24) / 2 = 1.
            cw->setGeometry(std::max(0, (aw - 6 - s.width()) / 2), (h - s.height()) / 2, s.width(),
                            s.height());
        }
        right -= aw;
    }
    // Shrunk to nothing rather than hidden: the hidden state is what tells this method whether
    // there is an accessory, so it must still be right when editing ends.
    if (editing_) accessoryBox_->setGeometry(0, 0, 0, 0);
    contentView_->setGeometry(left, 0, std::max(0, right - left), h);

    const int cw = contentView_->width();
    int x = kPad;
    // The accessory brings its own margin, so the text may come closer to it than to the bare
    // edge.
    int textRight = cw - (accessoryShown && !editing_ ? 4 : kPad);
    if (!imageView_->pixmap().isNull()) {
        imageView_->show();
        // Logical pixels: an 80 pixel image made for a ratio of 2 counts as 40.
        QSize ps = imageView_->pixmap().deviceIndependentSize().toSize();
        // The image's box is no larger than the row is high. In a row of 44, a 60 x 60 image gets
        // 44 x 44 and the text starts at 15 + 44 + 15 = 74.
        int iw = std::min(ps.width(), h), ih = std::min(ps.height(), h);
        imageView_->setGeometry(x, (h - ih) / 2, iw, ih);
        x += iw + kPad;
    } else {
        imageView_->hide();
    }
    // The separator starts under the text, as the phone draws it.
    separatorInset_ = contentView_->x() + x;
    // Not isVisible(): a cell laid out before it is shown still places its badge.
    if (!badge_.isEmpty()) {
        // The badge sits at the right end of the text area, and the labels stop 8 before it.
        QSize bs = badgeView_->sizeHint();
        badgeView_->setGeometry(textRight - bs.width(), (h - bs.height()) / 2, bs.width(),
                                bs.height());
        textRight -= bs.width() + 8;
    }
    const bool hasDetail =
        detailTextLabel_->isVisibleTo(this) && !detailTextLabel_->text().isEmpty();
    switch (style_) {
        case TableViewCellStyle::Default:
            textLabel_->setGeometry(x, 0, std::max(0, textRight - x), h);
            break;
        case TableViewCellStyle::Value1: {
            // The detail text takes what it needs, up to half the room, so that the title can't be
            // squeezed out. From 15 to 284 that is at most 134, which leaves the title 284 - 134 -
            // 15 - 6 = 129.
            int dw =
                hasDetail ? std::min(detailTextLabel_->sizeHint().width(), (textRight - x) / 2) : 0;
            detailTextLabel_->setGeometry(textRight - dw, 0, dw, h);
            textLabel_->setGeometry(x, 0, std::max(0, textRight - dw - x - (dw ? 6 : 0)), h);
            break;
        }
        case TableViewCellStyle::Value2: {
            // A fixed caption column, so that the values of neighbouring rows line up.
            int lw = 67;
            textLabel_->setGeometry(x, 0, lw, h);
            detailTextLabel_->setGeometry(x + lw + 6, 0, std::max(0, textRight - x - lw - 6), h);
            break;
        }
        case TableViewCellStyle::Subtitle: {
            int th = textLabel_->sizeHint().height();
            int dh = hasDetail ? detailTextLabel_->sizeHint().height() : 0;
            // Centres the two lines as one block. In a row of 44, lines of 21 and 15 start at 4;
            // without a detail text the title is centred alone.
            int y = (h - th - dh) / 2;
            textLabel_->setGeometry(x, y, std::max(0, textRight - x), th);
            detailTextLabel_->setGeometry(x, y + th, std::max(0, textRight - x), dh);
            break;
        }
    }
}

void TableViewCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor bg = palette().color(QPalette::Base);
    // With the selection style None a row can be selected or pressed without any change to be
    // seen.
    if ((selected_ || highlighted_) && selectionStyle_ != TableViewCellSelectionStyle::None) {
        bg = selectionStyle_ == TableViewCellSelectionStyle::Blue ? QColor(0, 122, 255, 70)
                                                                  : QColor(217, 217, 217);
    }
    p.fillRect(rect(), bg);
    if (separator_) {
        p.setPen(separatorColor());
        // Drawn on the cell's last pixel line, from the text's start or, under the last row of a
        // grouped section, from the edge.
        p.drawLine(lastInGroup_ ? 0 : separatorInset_, height() - 1, width(), height() - 1);
    }
}

// ---- TableView

TableView::TableView(TableViewStyle style, QWidget* parent)
    : QAbstractScrollArea(parent), style_(style) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    // A grouped table has a limited column width from the start; setMaximumContentWidth() can
    // change or lift it.
    if (style == TableViewStyle::Grouped) maxContentWidth_ = kReadableContentWidth;
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setSingleStep(20);
    viewport()->setAutoFillBackground(true);
    // The table's own colour shows between cells; cells keep the base colour.
    viewport()->setBackgroundRole(QPalette::Window);
    setBackgroundColor(style == TableViewStyle::Grouped ? groupedBackgroundColor()
                                                        : QColor(Qt::white));
}

TableView::~TableView() = default;

void TableView::setBackgroundColor(const QColor& color) {
    QPalette p = viewport()->palette();
    p.setColor(QPalette::Window, color);
    viewport()->setPalette(p);
}

void TableView::setSeparatorStyle(TableViewCellSeparatorStyle style) {
    separatorStyle_ = style;
    // Reaches the cells on screen; the others get the style from makeCell() when their rows
    // appear.
    for (auto* c : visibleCells()) {
        c->separator_ = style != TableViewCellSeparatorStyle::None;
        c->update();
    }
}

// The table takes the view and deletes the one it replaces. Its height moves all rows, hence the
// reload, which also drops the selection. Null removes the header.
void TableView::setTableHeaderView(QWidget* view) {
    if (tableHeader_ && tableHeader_ != view) tableHeader_->deleteLater();
    tableHeader_ = view;
    if (view) view->setParent(viewport());
    reloadKeepingOffset();
}

void TableView::setTableFooterView(QWidget* view) {
    if (tableFooter_ && tableFooter_ != view) tableFooter_->deleteLater();
    tableFooter_ = view;
    if (view) view->setParent(viewport());
    reloadKeepingOffset();
}

int TableView::numberOfRowsInSection(int section) const {
    // An unknown section has no rows, which lets validIndexPath() and others ask without a check
    // of their own.
    if (section < 0 || section >= numberOfSections()) return 0;
    return sections_[section].count();
}

bool TableView::validIndexPath(IndexPath ip) const {
    return ip.section >= 0 && ip.section < numberOfSections() && ip.row >= 0 &&
           ip.row < numberOfRowsInSection(ip.section);
}

// Finds the last row that starts at or above `y`, or -1 if there is none. A `y` below the rows
// gives the last row, so callers also compare with that row's bottom.
int TableView::Section::rowAt(int y) const {
    if (rows == 0 || y < rowsTop) return -1;
    // With rows of 44 from 30 on, y = 130 gives 100 / 44 = row 2. Rows of height zero are answered
    // apart to avoid dividing by zero.
    if (uniformHeight >= 0)
        return uniformHeight == 0 ? rows - 1 : std::min(rows - 1, (y - rowsTop) / uniformHeight);
    // With row tops 0, 44, 44, 88 and y = 44, the search stops at 88 and gives row 2, passing over
    // row 1, which has no height.
    auto it = std::upper_bound(rowTop.begin(), rowTop.end(), y);
    return static_cast<int>(it - rowTop.begin()) - 1;
}

void TableView::reloadData() {
    reload(std::nullopt);
}

// `below` is the distance between what is shown and the end, as distanceFromEnd() gives it. Read
// before the data changes and passed here, it keeps the same rows in view when others were added
// above them.
void TableView::reloadDataKeepingDistanceFromEnd(int below) {
    reload(below);
}

void TableView::reload(std::optional<int> distanceFromEnd) {
    // These name rows by position, which may mean other rows after the reload.
    selected_.reset();
    pressed_.reset();
    confirming_.reset();
    // Returned to the pools before the data source is asked for cells again, so that it can
    // dequeue these.
    for (auto& [ip, cell] : visible_) {
        if (cell) recycle(cell);
    }
    visible_.clear();
    computeLayout();
    // The keyboard stays where it was while that row is still there.
    if (keyboardRow_ && !validIndexPath(*keyboardRow_)) keyboardRow_ = rowAwayFromKeyboardRow(0);
    if (distanceFromEnd) {
        QScrollBar* bar = verticalScrollBar();
        // A distance longer than the list can now scroll ends at the top.
        bar->setValue(std::max(0, bar->maximum() - *distanceFromEnd));
    }
    // Needed even if the bar was just moved: an unchanged value causes no scroll event, and
    // `visible_` was emptied above.
    layoutVisible();
}

int TableView::distanceFromEnd() const {
    const QScrollBar* bar = verticalScrollBar();
    return bar->maximum() - bar->value();
}

void TableView::reloadKeepingOffset() {
    // Read before the reload, which may shorten the scroll range and so pull the value down. When
    // it is set again, the bar holds it to the new range.
    int offset = verticalScrollBar()->value();
    reloadData();
    verticalScrollBar()->setValue(offset);
    layoutVisible();
}

QWidget* TableView::makeTitleView(const QString& text, bool header) {
    QLabel* l = plainLabel(text, viewport());
    l->setObjectName(header ? "sectionHeader" : "sectionFooter");
    l->setWordWrap(true);
    QPalette p = l->palette();
    // The header of a plain table is a filled bar; the other titles are grey text on the table's
    // own colour.
    if (style_ == TableViewStyle::Plain && header) {
        l->setFont(boldSystemFont(15));
        l->setAutoFillBackground(true);
        p.setColor(QPalette::Window, QColor(247, 247, 247));
    } else {
        l->setFont(systemFont(header ? 14 : 13));
        p.setColor(QPalette::WindowText, QColor(109, 109, 114));
    }
    l->setPalette(p);
    l->setContentsMargins(kPad, header && style_ == TableViewStyle::Grouped ? 12 : 4, kPad, 4);
    l->setAlignment(header ? Qt::AlignLeft | Qt::AlignBottom : Qt::AlignLeft | Qt::AlignTop);
    return l;
}

// Must agree with makeTitleView(): same fonts, and room for the margins set there. A grouped
// header has 12 + 4 and is given 20, the others have 4 + 4 and are given 10. A change there needs
// one here, or wrapped titles are cut off.
int TableView::titleHeight(const QString& text, bool header) const {
    if (text.isEmpty()) return 0;
    if (style_ == TableViewStyle::Plain && header) return 28;
    QFont f = systemFont(header ? 14 : 13);
    QFontMetrics fm(f);
    // The floor of 50 keeps the width usable while the viewport is still very narrow. The height
    // of 10000 below only has to be more than any title needs.
    int w = std::max(50, contentWidth() - 2 * kPad);
    int th = fm.boundingRect(QRect(0, 0, w, 10000), Qt::TextWordWrap, text).height();
    return th + (header && style_ == TableViewStyle::Grouped ? 20 : 10);
}

// Works out the position of each header, row and footer from the top down, in content coordinates.
// With `askViews` the data source and delegate are asked for everything; without it the counts,
// row heights and views come from the layout before, and just the headers and footers are measured
// again.
void TableView::computeLayout(bool askViews) {
    // The old header and footer views go, unless the delegate hands one out again.
    // Laid out again for another width, the table keeps its views and rows and only
    // measures them anew.
    std::vector<Section> old = std::move(sections_);
    sections_.clear();
    // Remembered so that resizeEvent() can tell a new width from a new height.
    laidOutWidth_ = viewport()->width();
    const bool grouped = style_ == TableViewStyle::Grouped;
    int y = 0;
    tableHeaderHeight_ = 0;
    if (tableHeader_) {
        tableHeaderHeight_ =
            tableHeader_->height() > 0 ? tableHeader_->height() : tableHeader_->sizeHint().height();
        y = tableHeaderHeight_;
    }
    int count = !askViews     ? static_cast<int>(old.size())
                : dataSource_ ? std::max(0, dataSource_->numberOfSectionsInTableView(this))
                              : 0;
    sections_.resize(count);
    // A height from the delegate goes first, then the view's own, then that of the title, then the
    // default gap. A view that has a title is a label made here, still as high as at the old
    // width, so its text is measured instead.
    auto measure = [&](QWidget* v, const QString& title, double given, bool header, double none) {
        if (given >= 0) return given;
        if (v && title.isEmpty())
            return double(v->height() > 0 ? v->height() : v->sizeHint().height());
        if (!title.isEmpty()) return double(titleHeight(title, header));
        return none;
    };
    // A section's header or footer: the delegate's view or a view made from the data
    // source's title (or, measured anew, the ones it has), and its height.
    auto supplementary = [&](int s, bool header, QPointer<QWidget>& view, QString& title,
                             int& height, double none) {
        QWidget* v = nullptr;
        if (askViews) {
            v = !delegate_ ? nullptr
                : header   ? delegate_->viewForHeaderInSection(this, s)
                           : delegate_->viewForFooterInSection(this, s);
            title = v        ? QString()
                    : header ? dataSource_->titleForHeaderInSection(this, s)
                             : dataSource_->titleForFooterInSection(this, s);
        } else {
            v = header ? old[s].header : old[s].footer;
            title = header ? old[s].headerTitle : old[s].footerTitle;
        }
        const double given = !delegate_ ? TableViewAutomaticDimension
                             : header   ? delegate_->heightForHeaderInSection(this, s)
                                        : delegate_->heightForFooterInSection(this, s);
        height = toInt(measure(v, title, given, header, none));
        // On a new measurement the label made earlier is passed in as `v` and used again.
        if (!v && !title.isEmpty()) v = makeTitleView(title, header);
        if (v) {
            // The viewport becomes the owner. From here on the view lives until a reload no longer
            // uses it.
            v->setParent(viewport());
            view = v;
        }
    };
    for (int s = 0; s < count; ++s) {
        Section& sec = sections_[s];
        sec.top = y;
        // Without titles a grouped table gets bare gaps: 30 above the first section, 10 above the
        // others and 10 below each. With three rows of 44 and no table header, section 0 has its
        // rows at 30, its footer at 162, and section 1 begins at 172.
        supplementary(s, true, sec.header, sec.headerTitle, sec.headerHeight,
                      grouped ? (s == 0 ? 30 : 10) : 0);
        y += sec.headerHeight;
        // Rows.
        if (askViews) {
            sec.rows = std::max(0, dataSource_->numberOfRowsInSection(this, s));
            // Equal heights save a question to the delegate and a stored position for each row,
            // which counts in long lists. The delegate's row heights are then not used.
            if (uniformRowHeights_) {
                sec.uniformHeight = toInt(rowHeight_);
            } else {
                sec.rowHeight.resize(sec.rows);
                for (int r = 0; r < sec.rows; ++r) {
                    double rh =
                        delegate_ ? delegate_->heightForRowAtIndexPath(this, IndexPath{s, r}) : -1;
                    // A negative height from the delegate means the table's default.
                    sec.rowHeight[r] = toInt(rh < 0 ? rowHeight_ : rh);
                }
            }
        } else {
            sec.rows = old[s].rows;
            sec.uniformHeight = old[s].uniformHeight;
            sec.rowHeight = old[s].rowHeight;
        }
        sec.rowsTop = y;
        // A `uniformHeight` of zero or more marks equal rows, whose tops are computed on demand.
        // Otherwise `rowTop` is filled, in rising order, as rowAt() needs for its search.
        if (sec.uniformHeight >= 0) {
            y += sec.rows * sec.uniformHeight;
        } else {
            sec.rowTop.resize(sec.rowHeight.size());
            for (std::size_t r = 0; r < sec.rowHeight.size(); ++r) {
                sec.rowTop[r] = y;
                y += sec.rowHeight[r];
            }
        }
        sec.footerTop = y;
        supplementary(s, false, sec.footer, sec.footerTitle, sec.footerHeight, grouped ? 10 : 0);
        y += sec.footerHeight;
    }
    if (tableFooter_) {
        int fh =
            tableFooter_->height() > 0 ? tableFooter_->height() : tableFooter_->sizeHint().height();
        y += fh;
    }
    contentHeight_ = y;
    // Done after the new sections are filled, so that a view the delegate handed out again, even
    // for another section, is recognised and kept.
    for (const Section& o : old) {
        for (QWidget* v : {o.header.data(), o.footer.data()}) {
            if (!v) continue;
            const bool kept =
                std::any_of(sections_.begin(), sections_.end(),
                            [&](const Section& n) { return n.header == v || n.footer == v; });
            if (!kept) v->deleteLater();
        }
    }
    // A shorter range pulls the scroll position back by itself if it lay beyond the new end.
    verticalScrollBar()->setRange(0, std::max(0, contentHeight_ - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
}

// Headers and footers scroll with their sections. Unlike rows they exist for the whole table, so
// each one is placed whether it is on screen or not, and those without height are hidden.
void TableView::placeSupplementary() {
    const int off = verticalScrollBar()->value();
    const int left = contentLeft(), w = contentWidth();
    auto place = [&](QWidget* v, int top, int h) {
        if (!v) return;
        if (h <= 0) {
            v->hide();
            return;
        }
        v->setGeometry(left, top - off, w, h);
        v->show();
    };
    if (tableHeader_) place(tableHeader_, 0, tableHeaderHeight_);
    for (const auto& sec : sections_) {
        place(sec.header, sec.top, sec.headerHeight);
        place(sec.footer, sec.footerTop, sec.footerHeight);
    }
    if (tableFooter_) {
        int fh =
            tableFooter_->height() > 0 ? tableFooter_->height() : tableFooter_->sizeHint().height();
        // Measured from the end of the content, where computeLayout() added the same height last.
        place(tableFooter_, contentHeight_ - fh, fh);
    }
}

void TableView::layoutVisible() {
    // Making cells runs code of the data source and delegate, which may scroll the table and so
    // come back here. The inner call returns at once, because `visible_` is being changed.
    if (inLayout_) return;
    inLayout_ = true;
    const int off = verticalScrollBar()->value();
    const int top = off, bottom = off + std::max(1, viewport()->height());
    const int left = contentLeft(), w = contentWidth();
    // The rows on screen now; cells of the others go back to the pool first,
    // so the new rows can reuse them.
    std::vector<IndexPath> wanted;
    for (int s = 0; s < numberOfSections(); ++s) {
        const Section& sec = sections_[s];
        if (sec.count() == 0) continue;
        // Starts at the row under the top edge, or at 0 when the section begins further down. Rows
        // of 44 at offset 100 in a viewport 200 high give rows 2 to 6: row 6 starts at 264, row 7
        // at 308.
        for (int r = std::max(0, sec.rowAt(top)); r < sec.count() && sec.topOf(r) < bottom; ++r) {
            // Drops rows that end above the top edge, such as the last row of a section already
            // scrolled past. The list comes out in order, which the binary search below relies on.
            if (sec.topOf(r) + sec.heightOf(r) > top) wanted.push_back(IndexPath{s, r});
        }
    }
    for (auto it = visible_.begin(); it != visible_.end();) {
        if (!it->second || !std::binary_search(wanted.begin(), wanted.end(), it->first)) {
            if (it->second) recycle(it->second);
            it = visible_.erase(it);
        } else {
            ++it;
        }
    }
    for (const IndexPath& ip : wanted) {
        QPointer<TableViewCell>& slot = visible_[ip];
        // The slot is also empty if a cell was deleted from outside; such rows were dropped above
        // and get a new cell here.
        if (!slot) slot = makeCell(ip);
        const Section& sec = sections_[ip.section];
        // A grouped section closes with a line across its whole width.
        slot->lastInGroup_ =
            style_ == TableViewStyle::Grouped && ip.row + 1 == sec.count();
        slot->setGeometry(left, sec.topOf(ip.row) - off, w, sec.heightOf(ip.row));
        // Set again at each pass, so that a cell taken from the pool doesn't carry a highlight,
        // and the pressed row or the keyboard's row gets its own back after scrolling.
        slot->setHighlighted((pressed_ && *pressed_ == ip) ||
                             (keyboardRow_ && *keyboardRow_ == ip && hasFocus()));
        slot->show();
    }
    placeSupplementary();
    inLayout_ = false;
}

// Gets the row's cell and brings it into the table's state. The delegate's willDisplayCell() comes
// after selection and editing are set, so it sees the cell as it will be shown and can still
// change it.
TableViewCell* TableView::makeCell(IndexPath ip) {
    TableViewCell* cell = dataSource_ ? dataSource_->cellForRowAtIndexPath(this, ip) : nullptr;
    // A blank cell stands in when the data source gives none, so the layout can go on.
    if (!cell) cell = new TableViewCell(TableViewCellStyle::Default);
    cell->setParent(viewport());
    cell->separator_ = separatorStyle_ != TableViewCellSeparatorStyle::None;
    cell->setSelected(selected_ && *selected_ == ip, false);
    configureEditing(cell, ip);
    if (delegate_) delegate_->willDisplayCell(this, cell, ip);
    // A pooled cell may still have the connections from its last use. Without this, one tap would
    // be handled twice.
    disconnect(cell, &TableViewCell::deleteControlTapped, this, nullptr);
    disconnect(cell, &TableViewCell::deleteConfirmed, this, nullptr);
    disconnect(cell, &TableViewCell::accessoryButtonTapped, this, nullptr);
    QPointer<TableViewCell> weak = cell;
    connect(cell, &TableViewCell::deleteControlTapped, this, [this, weak] {
        if (!weak) return;
        // The row is looked up when the tap comes, not captured now, because the cell may show
        // another row by then. A second tap on the same control takes the delete button away
        // again.
        if (auto ip = indexPathForCell(weak)) {
            if (confirming_ && *confirming_ == *ip) {
                cancelDeleteConfirmation();
            } else {
                showDeleteConfirmationForRowAtIndexPath(*ip);
            }
        }
    });
    connect(cell, &TableViewCell::deleteConfirmed, this, [this, weak] {
        if (weak) commitDelete(weak);
    });
    connect(cell, &TableViewCell::accessoryButtonTapped, this, [this, weak] {
        if (!weak || !delegate_) return;
        if (auto ip = indexPathForCell(weak))
            delegate_->accessoryButtonTappedForRowWithIndexPath(this, *ip);
    });
    return cell;
}

void TableView::configureEditing(TableViewCell* cell, IndexPath ip) {
    bool canEdit = dataSource_ && dataSource_->canEditRowAtIndexPath(this, ip);
    // Without a delegate, a row that can be edited can be deleted.
    auto style = canEdit && delegate_ ? delegate_->editingStyleForRowAtIndexPath(this, ip)
                                      : (canEdit ? TableViewCellEditingStyle::Delete
                                                 : TableViewCellEditingStyle::None);
    cell->setEditingControl(style);
    cell->setEditing(editing_, false);
    bool confirming = confirming_ && *confirming_ == ip;
    QString title = "Delete";
    if (confirming && delegate_)
        title = delegate_->titleForDeleteConfirmationButtonForRowAtIndexPath(this, ip);
    // Must come last: setEditing() with false takes the delete button down, and a row can offer it
    // outside the editing mode too.
    cell->setShowingDeleteConfirmation(confirming, title);
}

// Hides the cell and keeps it for its identifier, or deletes it if it has none or the pool is
// full. The check for a cell already pooled keeps it from being handed out for two rows.
void TableView::recycle(TableViewCell* cell) {
    cell->hide();
    cell->setHighlighted(false);
    const QString id = cell->reuseIdentifier();
    auto& pool = reuse_[id];
    pool.removeAll(nullptr);
    if (!id.isEmpty() && pool.size() < kMaxPooled && !pool.contains(cell)) {
        pool.append(cell);
    } else if (!pool.contains(cell)) {
        cell->deleteLater();
    }
}

TableViewCell* TableView::dequeueReusableCellWithIdentifier(const QString& identifier) {
    if (identifier.isEmpty()) return nullptr;
    auto it = reuse_.find(identifier);
    if (it == reuse_.end()) return nullptr;
    while (!it->isEmpty()) {
        // The cell leaves the pool here, so no other row can get it. Cells deleted meanwhile are
        // passed over; when none is left, the data source makes a new one.
        QPointer<TableViewCell> cell = it->takeLast();
        if (cell) {
            cell->prepareForReuse();
            return cell;
        }
    }
    return nullptr;
}

// Null also for a valid row that isn't on screen, so each caller has to check.
TableViewCell* TableView::cellForRowAtIndexPath(IndexPath ip) const {
    auto it = visible_.find(ip);
    return it != visible_.end() ? it->second.data() : nullptr;
}

QList<TableViewCell*> TableView::visibleCells() const {
    QList<TableViewCell*> out;
    for (const auto& [ip, c] : visible_) {
        if (c) out.append(c);
    }
    return out;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell* cell) const {
    for (const auto& [ip, c] : visible_) {
        if (c == cell) return ip;
    }
    return std::nullopt;
}

// Takes a point in content coordinates, that is with the scroll offset added. Headers, footers,
// gaps and the margins beside a narrow column belong to no row.
std::optional<IndexPath> TableView::indexPathForRowAtPoint(const QPoint& p) const {
    if (p.x() < contentLeft() || p.x() >= contentLeft() + contentWidth()) return std::nullopt;
    for (int s = 0; s < numberOfSections(); ++s) {
        const Section& sec = sections_[s];
        if (sec.count() == 0 || p.y() < sec.topOf(0) || p.y() >= sec.footerTop) continue;
        const int r = sec.rowAt(p.y());
        if (r >= 0 && p.y() < sec.topOf(r) + sec.heightOf(r)) return IndexPath{s, r};
    }
    return std::nullopt;
}

// Changes the selection without telling the delegate; activateRow() does that for the user. No
// path, or one that doesn't exist, just clears the selection.
void TableView::selectRowAtIndexPath(std::optional<IndexPath> ip, bool animated,
                                     TableViewScrollPosition pos) {
    if (selected_) {
        if (auto* c = cellForRowAtIndexPath(*selected_)) c->setSelected(false, animated);
    }
    selected_.reset();
    if (!ip || !validIndexPath(*ip)) return;
    selected_ = ip;
    if (pos != TableViewScrollPosition::None) scrollToRowAtIndexPath(*ip, pos, animated);
    // For a cell that was already on screen. One made by the scrolling above got its state from
    // makeCell().
    if (auto* c = cellForRowAtIndexPath(*ip)) c->setSelected(true, animated);
}

void TableView::deselectRowAtIndexPath(IndexPath ip, bool animated) {
    if (auto* c = cellForRowAtIndexPath(ip)) c->setSelected(false, animated);
    // Separate from the cell's state, since the selected row may be scrolled out and have no cell.
    if (selected_ && *selected_ == ip) selected_.reset();
}

QRect TableView::rectForRowAtIndexPath(IndexPath ip) const {
    if (!validIndexPath(ip)) return {};
    const Section& sec = sections_[ip.section];
    return QRect(contentLeft(), sec.topOf(ip.row), contentWidth(), sec.heightOf(ip.row));
}

QRect TableView::rectForHeaderInSection(int s) const {
    if (s < 0 || s >= numberOfSections()) return {};
    return QRect(contentLeft(), sections_[s].top, contentWidth(), sections_[s].headerHeight);
}

QRect TableView::rectForFooterInSection(int s) const {
    if (s < 0 || s >= numberOfSections()) return {};
    return QRect(contentLeft(), sections_[s].footerTop, contentWidth(), sections_[s].footerHeight);
}

QWidget* TableView::headerViewForSection(int s) const {
    return s >= 0 && s < numberOfSections() ? sections_[s].header.data() : nullptr;
}

QWidget* TableView::footerViewForSection(int s) const {
    return s >= 0 && s < numberOfSections() ? sections_[s].footer.data() : nullptr;
}

QRect TableView::viewportRectForContentRect(const QRect& rect) const {
    return rect.translated(0, -verticalScrollBar()->value());
}

// Middle, Top and Bottom move the row to that place as far as the scroll range allows. None moves
// the least distance that shows the row, and nothing if it is fully in view.
void TableView::scrollToRowAtIndexPath(IndexPath ip, TableViewScrollPosition pos, bool) {
    QRect r = rectForRowAtIndexPath(ip);
    if (r.isNull()) return;
    int vh = viewport()->height();
    int off = verticalScrollBar()->value();
    switch (pos) {
        case TableViewScrollPosition::Top:
            off = r.top();
            break;
        case TableViewScrollPosition::Middle:
            off = r.center().y() - vh / 2;
            break;
        case TableViewScrollPosition::Bottom:
            // QRect's bottom is the last pixel inside, hence the + 1. A row from 440 to 484 in a
            // viewport 300 high gives the offset 184.
            off = r.bottom() + 1 - vh;
            break;
        case TableViewScrollPosition::None:
            if (r.top() < off) {
                off = r.top();
            } else if (r.bottom() + 1 > off + vh) {
                off = r.bottom() + 1 - vh;
            }
            break;
    }
    verticalScrollBar()->setValue(off);
    // Lets callers find the row's cell directly after this call.
    layoutVisible();
}

QPoint TableView::contentOffset() const {
    return QPoint(0, verticalScrollBar()->value());
}

void TableView::setContentOffset(const QPoint& offset, bool) {
    verticalScrollBar()->setValue(offset.y());
    layoutVisible();
}

void TableView::setEditing(bool editing, bool animated) {
    if (editing_ == editing) return;
    editing_ = editing;
    confirming_.reset();
    // Rows off screen need nothing here, as makeCell() reads the new mode.
    for (auto& [ip, cell] : visible_) {
        if (cell) configureEditing(cell, ip);
    }
}

// Used by the minus control, the Delete key and the context menu, so it works outside the editing
// mode too. Rows that can't be edited, or have another editing style, are left alone.
void TableView::showDeleteConfirmationForRowAtIndexPath(IndexPath ip) {
    if (!validIndexPath(ip) || !dataSource_ || !dataSource_->canEditRowAtIndexPath(this, ip))
        return;
    auto style = delegate_ ? delegate_->editingStyleForRowAtIndexPath(this, ip)
                           : TableViewCellEditingStyle::Delete;
    if (style != TableViewCellEditingStyle::Delete) return;
    // Takes the button from the row that had it, so that there is one at a time.
    cancelDeleteConfirmation();
    confirming_ = ip;
    // `confirming_` is set before this, so that a cell made by the scrolling already shows the
    // button. The line below serves a cell that was there before.
    scrollToRowAtIndexPath(ip, TableViewScrollPosition::None, false);
    if (auto* c = cellForRowAtIndexPath(ip)) configureEditing(c, ip);
}

void TableView::cancelDeleteConfirmation() {
    if (!confirming_) return;
    IndexPath ip = *confirming_;
    // Cleared before the cell is set up again, because configureEditing() reads it.
    confirming_.reset();
    if (auto* c = cellForRowAtIndexPath(ip)) configureEditing(c, ip);
}

void TableView::commitDelete(TableViewCell* cell) {
    auto ip = indexPathForCell(cell);
    // Deletes only the row that is being confirmed; a late signal from another cell does nothing.
    if (!ip || !confirming_ || *confirming_ != *ip) return;
    confirming_.reset();
    // Done before the data source is told, because its change may give this index path to another
    // row. The table removes nothing itself: the row goes when the data source changes its data
    // and reloads.
    if (auto* c = cellForRowAtIndexPath(*ip)) configureEditing(c, *ip);
    if (dataSource_) dataSource_->commitEditingStyle(this, TableViewCellEditingStyle::Delete, *ip);
}

void TableView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // Wrapped titles and footers take another height at another width.
    if (laidOutWidth_ >= 0 && viewport()->width() != laidOutWidth_) computeLayout(false);
    verticalScrollBar()->setRange(0, std::max(0, contentHeight_ - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    layoutVisible();
}

// Zero or less lifts the limit.
void TableView::setMaximumContentWidth(int width) {
    maxContentWidth_ = std::max(0, width);
    computeLayout(false);
    layoutVisible();
}

int TableView::contentWidth() const {
    const int w = viewport()->width();
    return maxContentWidth_ > 0 ? std::min(w, maxContentWidth_) : w;
}

// Centres the column: a limit of 600 in a viewport of 1000 starts it at 200.
int TableView::contentLeft() const {
    return (viewport()->width() - contentWidth()) / 2;
}

// Places the cells anew instead of shifting pixels, since rows have to come and go as well.
void TableView::scrollContentsBy(int, int) {
    layoutVisible();
}

bool TableView::viewportEvent(QEvent* event) {
    return QAbstractScrollArea::viewportEvent(event);
}

void TableView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    QPoint p = event->position().toPoint() + QPoint(0, verticalScrollBar()->value());
    auto ip = indexPathForRowAtPoint(p);
    if (confirming_) {
        // A tap anywhere else takes the delete button away.
        cancelDeleteConfirmation();
        // This press only closed the button. With no pressed row, the release that follows opens
        // nothing.
        pressed_.reset();
        return;
    }
    // Remembered even where selection is off; activateRow() checks that again.
    pressed_ = ip;
    bool selectable = allowsSelection_ && (!editing_ || allowsSelectionDuringEditing_);
    if (ip && selectable) {
        if (auto* c = cellForRowAtIndexPath(*ip)) c->setHighlighted(true);
    }
}

void TableView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    auto pressed = pressed_;
    pressed_.reset();
    if (!pressed) return;
    if (auto* c = cellForRowAtIndexPath(*pressed)) c->setHighlighted(false);
    QPoint p = event->position().toPoint() + QPoint(0, verticalScrollBar()->value());
    auto ip = indexPathForRowAtPoint(p);
    // Letting go on another row, or beside the rows, cancels the press.
    if (!ip || *ip != *pressed) return;
    if (opensOnDoubleClick_) {
        // The click chooses the row; a double click or Return opens it.
        const bool selectable = allowsSelection_ && (!editing_ || allowsSelectionDuringEditing_);
        if (!selectable) return;
        setFocus(Qt::MouseFocusReason);
        setKeyboardRow(*ip);
        // Remembered for mouseDoubleClickEvent(), which opens a row only if this click chose it.
        clickedRow_ = *ip;
        return;
    }
    // A keyboard user who clicks goes on from the row clicked.
    if (keyboardRow_) setKeyboardRow(*ip);
    activateRow(*ip);
}

void TableView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!opensOnDoubleClick_) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    // Only the second click on the row the first one chose opens it: a double click
    // whose first click opened this list (on the screen before) must not open a row too.
    const auto clicked = clickedRow_;
    clickedRow_.reset();
    QPoint p = event->position().toPoint() + QPoint(0, verticalScrollBar()->value());
    const auto ip = indexPathForRowAtPoint(p);
    // Anything else counts as a plain press, so its release can choose a row as usual.
    if (event->button() != Qt::LeftButton || confirming_ || !ip || clicked != ip) {
        mousePressEvent(event);
        return;
    }
    // The release after a double click finds no pressed row and so doesn't act a second time.
    pressed_.reset();
    setKeyboardRow(*ip);
    activateRow(*ip);
}

// The common end of a click, a double click and the keys. The old row is deselected and reported
// before the new one is selected. Choosing the selected row again reports it again, without a
// deselection. The delegate is called last, as it may reload the table or leave the screen.
void TableView::activateRow(IndexPath ip) {
    bool selectable = allowsSelection_ && (!editing_ || allowsSelectionDuringEditing_);
    if (!validIndexPath(ip) || !selectable) return;
    if (selected_ && *selected_ != ip) {
        IndexPath old = *selected_;
        deselectRowAtIndexPath(old, false);
        if (delegate_) delegate_->didDeselectRowAtIndexPath(this, old);
    }
    selectRowAtIndexPath(ip, false, TableViewScrollPosition::None);
    if (delegate_) delegate_->didSelectRowAtIndexPath(this, ip);
}

// ---- Keyboard

std::optional<IndexPath> TableView::rowAwayFromKeyboardRow(int steps) const {
    // Strings the rows of all sections together, so that a step goes over section borders and
    // empty sections. The result is held to the first and last row.
    std::vector<IndexPath> rows;
    for (int s = 0; s < numberOfSections(); ++s) {
        for (int r = 0; r < numberOfRowsInSection(s); ++r) rows.push_back(IndexPath{s, r});
    }
    if (rows.empty()) return std::nullopt;
    const long last = static_cast<long>(rows.size()) - 1;
    long to = 0;
    if (!keyboardRow_) {
        // Without a row yet the keys start from just outside the list: Down and Home
        // reach the first row, Up and End the last.
        to = steps > 0 ? steps - 1 : steps < 0 ? last + 1 + steps : 0;
    } else {
        // If the row no longer exists, this finds the next one in order, or the last. After a list
        // of five rows loses one, a keyboard on row 4 moves to row 3 with 0 steps.
        auto it = std::lower_bound(rows.begin(), rows.end(), *keyboardRow_);
        to = std::min<long>(it - rows.begin(), last) + steps;
    }
    return rows[static_cast<std::size_t>(std::clamp<long>(to, 0, last))];
}

// A path that doesn't exist clears the keyboard's row.
void TableView::setKeyboardRow(std::optional<IndexPath> ip) {
    if (ip && !validIndexPath(*ip)) ip.reset();
    const auto old = keyboardRow_;
    keyboardRow_ = ip;
    if (old && old != ip) {
        if (auto* c = cellForRowAtIndexPath(*old)) c->setHighlighted(false);
    }
    showKeyboardRow();
}

void TableView::showKeyboardRow() {
    if (!keyboardRow_) return;
    // Scrolled first, so that the row has a cell to highlight. The highlight needs the focus;
    // without it the row is just remembered.
    scrollToRowAtIndexPath(*keyboardRow_, TableViewScrollPosition::None, false);
    if (auto* c = cellForRowAtIndexPath(*keyboardRow_)) c->setHighlighted(hasFocus());
}

void TableView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // Tabbing into a list lands on a row, so that the user sees where the keys act.
    if (!keyboardRow_ &&
        (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)) {
        keyboardRow_ = rowAwayFromKeyboardRow(0);
    }
    showKeyboardRow();
}

void TableView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    // The row itself is kept, so that the keyboard goes on from it when the focus returns.
    if (keyboardRow_) {
        if (auto* c = cellForRowAtIndexPath(*keyboardRow_)) c->setHighlighted(false);
    }
}

void TableView::keyPressEvent(QKeyEvent* event) {
    // One row less than fits, so that a row of the old page stays in view: 480 / 44 is 10, so a
    // page is 9. It goes by the default height, even if rows differ, and is at least 1.
    const int pageRows = std::max(1, viewport()->height() / std::max(1, toInt(rowHeight_)) - 1);
    // Keys on the number pad carry a modifier of their own, which must not count as a shortcut.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (!plain) {
        event->ignore();  // Alt+Left and the other shortcuts belong to the window
        return;
    }
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End: {
            int steps = 0;
            switch (event->key()) {
                case Qt::Key_Up:
                    steps = -1;
                    break;
                case Qt::Key_Down:
                    steps = 1;
                    break;
                case Qt::Key_PageUp:
                    steps = -pageRows;
                    break;
                case Qt::Key_PageDown:
                    steps = pageRows;
                    break;
                case Qt::Key_Home:
                    // Far beyond any list, to be cut to its ends in rowAwayFromKeyboardRow(), yet
                    // small enough that adding a row number still fits in 32 bits.
                    steps = -1000000000;
                    break;
                default:
                    steps = 1000000000;
                    break;
            }
            cancelDeleteConfirmation();
            setKeyboardRow(rowAwayFromKeyboardRow(steps));
            event->accept();
            return;
        }
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
        case Qt::Key_Delete:
            // With no row to act on, the key is left to the window.
            if (!keyboardRow_) break;
            event->accept();
            // A delete button on offer takes the key as its click.
            if (confirming_ && *confirming_ == *keyboardRow_) {
                if (auto* c = cellForRowAtIndexPath(*keyboardRow_)) commitDelete(c);
            } else if (event->key() == Qt::Key_Delete) {
                showDeleteConfirmationForRowAtIndexPath(*keyboardRow_);
            } else {
                activateRow(*keyboardRow_);
            }
            return;
        case Qt::Key_Escape:
            // Escape belongs to the table only while a delete button is up; otherwise it goes on,
            // for instance to close a popover.
            if (!confirming_) break;
            event->accept();
            cancelDeleteConfirmation();
            return;
        default:
            break;
    }
    // The window's keys (Escape, Backspace, Tab...) go on up.
    event->ignore();
}

void TableView::contextMenuEvent(QContextMenuEvent* event) {
    QPoint p = event->pos() + QPoint(0, verticalScrollBar()->value());
    if (auto ip = indexPathForRowAtPoint(p)) showDeleteConfirmationForRowAtIndexPath(*ip);
}

// ---- TableViewController

TableViewController::TableViewController(TableViewStyle style, QWidget* parent)
    : ViewController(parent) {
    // The controller is both data source and delegate of its table, so a subclass supplies rows by
    // overriding those calls.
    tableView_ = new TableView(style, this);
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
}

void TableViewController::setEditing(bool editing, bool animated) {
    ViewController::setEditing(editing, animated);
    tableView_->setEditing(editing, animated);
}

void TableViewController::viewWillAppear(bool) {
    // The data is loaded at the first appearance. Coming back only clears the selection, so that
    // the user sees the row left behind no longer marked; a subclass whose data changed meanwhile
    // has to reload the table itself.
    if (!loadedOnce_) {
        loadedOnce_ = true;
        tableView_->reloadData();
    } else if (auto ip = tableView_->indexPathForSelectedRow()) {
        tableView_->deselectRowAtIndexPath(*ip, false);
    }
}

void TableViewController::resizeEvent(QResizeEvent* event) {
    ViewController::resizeEvent(event);
    tableView_->setGeometry(rect());
}

}  // namespace zintar::ui
