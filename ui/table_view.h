#pragma once
// A table view: sections of rows with headers and footers, asked from a data
// source and a delegate as the phone's table view asks them. Only the rows on
// screen have cells; cells with a reuse identifier are handed back by
// dequeueReusableCellWithIdentifier() once they scroll away.
#include <QAbstractScrollArea>
#include <QColor>
#include <QHash>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QString>
#include <compare>
#include <map>
#include <optional>
#include <vector>

#include "ui/view_controller.h"

class QPushButton;
class QToolButton;

namespace zintar::ui {

struct IndexPath {
    int section = 0;
    int row = 0;
    static IndexPath forRow(int row, int section) { return IndexPath{section, row}; }
    friend auto operator<=>(const IndexPath&, const IndexPath&) = default;
};

enum class TableViewStyle { Plain, Grouped };
enum class TableViewCellStyle { Default, Value1, Value2, Subtitle };
enum class TableViewCellAccessoryType {
    None,
    DisclosureIndicator,
    DetailDisclosureButton,
    Checkmark
};
enum class TableViewCellEditingStyle { None, Delete, Insert };
enum class TableViewCellSelectionStyle { None, Blue, Gray };
enum class TableViewScrollPosition { None, Top, Middle, Bottom };
enum class TableViewRowAnimation { None, Fade, Right, Left, Top, Bottom, Automatic };
enum class TableViewCellSeparatorStyle { None, SingleLine };
// A height the table works out itself.
inline constexpr double TableViewAutomaticDimension = -1;

class TableView;

class TableViewCell : public QWidget {
    Q_OBJECT
  public:
    explicit TableViewCell(TableViewCellStyle style = TableViewCellStyle::Default,
                           const QString& reuseIdentifier = {}, QWidget* parent = nullptr);
    ~TableViewCell() override;

    TableViewCellStyle style() const { return style_; }
    QString reuseIdentifier() const { return reuseIdentifier_; }

    // The standard views; every label shows plain text. The content view
    // holds them and whatever a screen adds.
    QLabel* textLabel() const { return textLabel_; }
    QLabel* detailTextLabel() const { return detailTextLabel_; }
    QLabel* imageView() const { return imageView_; }
    QWidget* contentView() const { return contentView_; }

    TableViewCellAccessoryType accessoryType() const { return accessoryType_; }
    void setAccessoryType(TableViewCellAccessoryType type);
    QWidget* accessoryView() const { return accessoryView_; }
    void setAccessoryView(QWidget* view);  // the cell takes the view

    TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(TableViewCellSelectionStyle style);
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected, bool animated);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted);

    // The count badge at the right of the row; none when empty.
    QString badgeString() const { return badge_; }
    void setBadgeString(const QString& badge);
    QWidget* badgeView() const { return badgeView_; }

    bool isEditing() const { return editing_; }
    void setEditing(bool editing, bool animated);
    bool showingDeleteConfirmation() const { return confirming_; }
    QPushButton* deleteConfirmationButton() const { return deleteButton_; }
    QToolButton* deleteControl() const { return deleteControl_; }

    virtual void prepareForReuse();
    // Places the standard views; subclasses may place their own after calling it.
    virtual void layoutSubviews();

  signals:
    void deleteControlTapped();
    void deleteConfirmed();
    void accessoryButtonTapped();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    friend class TableView;
    void setEditingControl(TableViewCellEditingStyle style);
    void setShowingDeleteConfirmation(bool showing, const QString& title);
    void refreshAccessory();

    TableViewCellStyle style_;
    QString reuseIdentifier_;
    QWidget* contentView_ = nullptr;
    QLabel* textLabel_ = nullptr;
    QLabel* detailTextLabel_ = nullptr;
    QLabel* imageView_ = nullptr;
    QWidget* badgeView_ = nullptr;
    QWidget* accessoryBox_ = nullptr;
    QPointer<QWidget> accessoryView_;
    QToolButton* deleteControl_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QString badge_;
    TableViewCellAccessoryType accessoryType_ = TableViewCellAccessoryType::None;
    TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::Blue;
    TableViewCellEditingStyle editingStyle_ = TableViewCellEditingStyle::None;
    bool selected_ = false;
    bool highlighted_ = false;
    bool editing_ = false;
    bool confirming_ = false;
    bool separator_ = true;
    bool lastInGroup_ = false;
    int separatorInset_ = 15;
};

class TableViewDataSource {
  public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSectionsInTableView(TableView* tableView) { return 1; }
    virtual int numberOfRowsInSection(TableView* tableView, int section) = 0;
    virtual TableViewCell* cellForRowAtIndexPath(TableView* tableView, IndexPath indexPath) = 0;
    virtual QString titleForHeaderInSection(TableView* tableView, int section) { return {}; }
    virtual QString titleForFooterInSection(TableView* tableView, int section) { return {}; }
    virtual bool canEditRowAtIndexPath(TableView* tableView, IndexPath indexPath) { return true; }
    virtual void commitEditingStyle(TableView* tableView, TableViewCellEditingStyle style,
                                    IndexPath indexPath) {}
};

class TableViewDelegate {
  public:
    virtual ~TableViewDelegate() = default;
    virtual double heightForRowAtIndexPath(TableView* tableView, IndexPath indexPath) {
        return TableViewAutomaticDimension;
    }
    virtual double heightForHeaderInSection(TableView* tableView, int section) {
        return TableViewAutomaticDimension;
    }
    virtual double heightForFooterInSection(TableView* tableView, int section) {
        return TableViewAutomaticDimension;
    }
    // The table takes the views it is given.
    virtual QWidget* viewForHeaderInSection(TableView* tableView, int section) { return nullptr; }
    virtual QWidget* viewForFooterInSection(TableView* tableView, int section) { return nullptr; }
    virtual void willDisplayCell(TableView* tableView, TableViewCell* cell, IndexPath indexPath) {}
    virtual void didSelectRowAtIndexPath(TableView* tableView, IndexPath indexPath) {}
    virtual void didDeselectRowAtIndexPath(TableView* tableView, IndexPath indexPath) {}
    virtual void accessoryButtonTappedForRowWithIndexPath(TableView* tableView,
                                                          IndexPath indexPath) {}
    virtual TableViewCellEditingStyle editingStyleForRowAtIndexPath(TableView* tableView,
                                                                    IndexPath indexPath) {
        return TableViewCellEditingStyle::Delete;
    }
    virtual QString titleForDeleteConfirmationButtonForRowAtIndexPath(TableView* tableView,
                                                                      IndexPath indexPath) {
        return "Delete";
    }
};

class TableView : public QAbstractScrollArea {
    Q_OBJECT
  public:
    explicit TableView(TableViewStyle style = TableViewStyle::Plain, QWidget* parent = nullptr);
    ~TableView() override;

    TableViewStyle style() const { return style_; }
    TableViewDataSource* dataSource() const { return dataSource_; }
    void setDataSource(TableViewDataSource* dataSource) { dataSource_ = dataSource; }
    TableViewDelegate* delegate() const { return delegate_; }
    void setDelegate(TableViewDelegate* delegate) { delegate_ = delegate; }

    // Asks the data source and the delegate again; the selection is cleared.
    void reloadData();
    // Reloads with the end of the content `below` pixels under the bottom of the view (0: the
    // last rows in view): rows that come above the view leave what is shown where it was.
    void reloadDataKeepingDistanceFromEnd(int below);
    // How far the end of the content is under the bottom of the view.
    int distanceFromEnd() const;
    // The changes redraw the whole table (after the data source has changed).
    void beginUpdates() {}
    void endUpdates() { reloadKeepingOffset(); }
    void insertRowsAtIndexPaths(const QList<IndexPath>&, TableViewRowAnimation) {
        reloadKeepingOffset();
    }
    void deleteRowsAtIndexPaths(const QList<IndexPath>&, TableViewRowAnimation) {
        reloadKeepingOffset();
    }
    void reloadRowsAtIndexPaths(const QList<IndexPath>&, TableViewRowAnimation) {
        reloadKeepingOffset();
    }
    void reloadSections(const QList<int>&, TableViewRowAnimation) { reloadKeepingOffset(); }

    int numberOfSections() const { return static_cast<int>(sections_.size()); }
    int numberOfRowsInSection(int section) const;

    TableViewCell* dequeueReusableCellWithIdentifier(const QString& identifier);
    // The cell of a row on screen, else nullptr.
    TableViewCell* cellForRowAtIndexPath(IndexPath indexPath) const;
    QList<TableViewCell*> visibleCells() const;
    std::optional<IndexPath> indexPathForCell(const TableViewCell* cell) const;
    std::optional<IndexPath> indexPathForRowAtPoint(const QPoint& contentPoint) const;
    std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
    void selectRowAtIndexPath(std::optional<IndexPath> indexPath, bool animated,
                              TableViewScrollPosition position);
    void deselectRowAtIndexPath(IndexPath indexPath, bool animated);

    // Rectangles in the table's content (scrolling moves them on screen).
    QRect rectForRowAtIndexPath(IndexPath indexPath) const;
    QRect rectForHeaderInSection(int section) const;
    QRect rectForFooterInSection(int section) const;
    QRect viewportRectForContentRect(const QRect& rect) const;
    void scrollToRowAtIndexPath(IndexPath indexPath, TableViewScrollPosition position,
                                bool animated);
    QPoint contentOffset() const;
    void setContentOffset(const QPoint& offset, bool animated = false);
    int contentHeight() const { return contentHeight_; }

    // The header and footer views of a section as they stand (nullptr when none).
    QWidget* headerViewForSection(int section) const;
    QWidget* footerViewForSection(int section) const;

    bool isEditing() const { return editing_; }
    void setEditing(bool editing, bool animated);
    // The phone's swipe across a row: offers its delete button. The desktop
    // gets there by the row's context menu.
    void showDeleteConfirmationForRowAtIndexPath(IndexPath indexPath);

    double rowHeight() const { return rowHeight_; }
    void setRowHeight(double height) { rowHeight_ = height; }
    // Every row has the table's row height: the delegate is not asked row by row, so that
    // laying out a table of many rows costs what a short one does.
    void setUniformRowHeights(bool uniform) { uniformRowHeights_ = uniform; }
    bool allowsSelection() const { return allowsSelection_; }
    void setAllowsSelection(bool allows) { allowsSelection_ = allows; }
    bool allowsSelectionDuringEditing() const { return allowsSelectionDuringEditing_; }
    void setAllowsSelectionDuringEditing(bool allows) { allowsSelectionDuringEditing_ = allows; }
    TableViewCellSeparatorStyle separatorStyle() const { return separatorStyle_; }
    void setSeparatorStyle(TableViewCellSeparatorStyle style);
    void setBackgroundColor(const QColor& color);
    QWidget* tableHeaderView() const { return tableHeader_; }
    void setTableHeaderView(QWidget* view);  // the table takes the view
    QWidget* tableFooterView() const { return tableFooter_; }
    void setTableFooterView(QWidget* view);

    // The keyboard: while the table has it, one row is the keyboard's (drawn
    // highlighted). Arrows, Home, End and the page keys move it; Return or space
    // opens it as a click does; Delete offers its delete button as the phone's
    // swipe does, and Return or Delete then confirms, Escape takes it back.
    std::optional<IndexPath> indexPathForKeyboardRow() const { return keyboardRow_; }
    void setKeyboardRow(std::optional<IndexPath> indexPath);

    // A desktop list of documents (mail): a click chooses a row (the keyboard's row) and
    // a double click, like Return, opens it. Off (the default), a click opens a row as
    // the phone's tap does.
    bool opensRowsOnDoubleClick() const { return opensOnDoubleClick_; }
    void setOpensRowsOnDoubleClick(bool on) { opensOnDoubleClick_ = on; }

    // A grouped table on a wide window keeps its rows, headers and footers in a
    // column of this width in the middle (0: the whole width). Grouped tables
    // start at kReadableContentWidth, plain ones at 0.
    static constexpr int kReadableContentWidth = 680;
    int maximumContentWidth() const { return maxContentWidth_; }
    void setMaximumContentWidth(int width);
    // Where that column stands in the viewport.
    int contentLeft() const;
    int contentWidth() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    struct Section {
        int top = 0;
        int headerHeight = 0;
        int footerHeight = 0;
        int footerTop = 0;
        QPointer<QWidget> header;
        QPointer<QWidget> footer;
        QString headerTitle, footerTitle;  // when the table made the view from a title
        // The rows: each one's top and height, or (rows of one height) their count, the
        // first one's top and the height.
        std::vector<int> rowTop;
        std::vector<int> rowHeight;
        int rows = 0;
        int rowsTop = 0;
        int uniformHeight = -1;
        int count() const { return rows; }
        int topOf(int r) const { return uniformHeight >= 0 ? rowsTop + r * uniformHeight : rowTop[r]; }
        int heightOf(int r) const { return uniformHeight >= 0 ? uniformHeight : rowHeight[r]; }
        // The row at height y (the last one starting at or above it), or -1.
        int rowAt(int y) const;
    };
    void reloadKeepingOffset();
    void reload(std::optional<int> distanceFromEnd);
    // Asks the data source and the delegate (askViews) or measures the sections it has.
    void computeLayout(bool askViews = true);
    void layoutVisible();
    void placeSupplementary();
    void recycle(TableViewCell* cell);
    TableViewCell* makeCell(IndexPath indexPath);
    void configureEditing(TableViewCell* cell, IndexPath indexPath);
    void commitDelete(TableViewCell* cell);
    void cancelDeleteConfirmation();
    bool validIndexPath(IndexPath indexPath) const;
    QWidget* makeTitleView(const QString& text, bool header);
    int titleHeight(const QString& text, bool header) const;
    // The row `steps` rows away from the keyboard's row, across sections, within the table.
    std::optional<IndexPath> rowAwayFromKeyboardRow(int steps) const;
    void showKeyboardRow();
    void activateRow(IndexPath indexPath);

    TableViewStyle style_;
    TableViewDataSource* dataSource_ = nullptr;
    TableViewDelegate* delegate_ = nullptr;
    std::vector<Section> sections_;
    std::map<IndexPath, QPointer<TableViewCell>> visible_;
    QHash<QString, QList<QPointer<TableViewCell>>> reuse_;
    std::optional<IndexPath> selected_;
    std::optional<IndexPath> pressed_;
    std::optional<IndexPath> confirming_;
    std::optional<IndexPath> keyboardRow_;
    QPointer<QWidget> tableHeader_;
    QPointer<QWidget> tableFooter_;
    int tableHeaderHeight_ = 0;
    int contentHeight_ = 0;
    double rowHeight_ = 44;
    bool editing_ = false;
    bool allowsSelection_ = true;
    bool allowsSelectionDuringEditing_ = false;
    bool opensOnDoubleClick_ = false;
    std::optional<IndexPath> clickedRow_;  // the row the last click chose
    bool inLayout_ = false;
    bool uniformRowHeights_ = false;
    int maxContentWidth_ = 0;
    int laidOutWidth_ = -1;
    TableViewCellSeparatorStyle separatorStyle_ = TableViewCellSeparatorStyle::SingleLine;
};

// A screen that is a table: its own data source and delegate.
class TableViewController : public ViewController,
                            public TableViewDataSource,
                            public TableViewDelegate {
    Q_OBJECT
  public:
    explicit TableViewController(TableViewStyle style = TableViewStyle::Plain,
                                 QWidget* parent = nullptr);
    TableView* tableView() const { return tableView_; }
    void setEditing(bool editing, bool animated) override;
    void viewWillAppear(bool animated) override;

    int numberOfRowsInSection(TableView*, int) override { return 0; }
    TableViewCell* cellForRowAtIndexPath(TableView*, IndexPath) override { return nullptr; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    TableView* tableView_;
    bool loadedOnce_ = false;
};

}  // namespace zintar::ui
