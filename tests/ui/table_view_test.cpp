// The table view: sections, headers and footers, cell styles, accessories, the
// badge, taps, reuse of cells and deleting rows.
#include "ui/table_view.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <map>

#include "tests/support/screen_test.h"

namespace zintar {
namespace {

using namespace ui;
using ui::testing::ScreenHarness;

// A screen with a table driven by plain data.
class ListScreen : public TableViewController {
  public:
    explicit ListScreen(TableViewStyle style = TableViewStyle::Plain)
        : TableViewController(style) {}

    // A test fills these fields before showing the screen, because the table asks for them while
    // laying out. A later change needs a reload or a delete call before the table takes it up.
    std::vector<QStringList> rows;  // per section
    std::map<int, QString> headers, footers;
    std::map<int, double> footerHeights;
    std::map<int, QWidget*> footerViews;
    // Cells of any style share the identifier "Cell", so the style must be chosen before the first
    // cell is made. A cell that is reused keeps the style it was created with.
    TableViewCellStyle cellStyle = TableViewCellStyle::Default;
    QString deleteTitle = "Delete";
    int firstFixedRows = 0;  // rows of section 0 that offer no delete
    // Each request for a cell raises exactly one of these two counters, so together they tell how
    // many requests there were and how many of them needed a new cell.
    int cellsMade = 0;
    int cellsReused = 0;
    std::vector<IndexPath> selected;

    int numberOfSectionsInTableView(TableView*) override { return static_cast<int>(rows.size()); }
    int numberOfRowsInSection(TableView*, int s) override {
        return static_cast<int>(rows[s].size());
    }
    // A waiting cell is taken first and a new one is made only when there is none. The table
    // scrolls long lists with few cells because of this.
    TableViewCell* cellForRowAtIndexPath(TableView* t, IndexPath ip) override {
        TableViewCell* cell = t->dequeueReusableCellWithIdentifier("Cell");
        if (cell) {
            ++cellsReused;
        } else {
            cell = new TableViewCell(cellStyle, "Cell");
            ++cellsMade;
        }
        // All contents are set on each pass, for new and reused cells alike, since a reused cell
        // still carries the texts and badge of its former row.
        cell->textLabel()->setText(rows[ip.section][ip.row]);
        cell->detailTextLabel()->setText("detail");
        cell->setAccessoryType(TableViewCellAccessoryType::DisclosureIndicator);
        // Odd rows get their number as the badge, so row 3 shows "3". Even rows get an empty
        // string, which also clears a badge left from earlier use.
        cell->setBadgeString(ip.row % 2 ? QString::number(ip.row) : QString());
        return cell;
    }
    QString titleForHeaderInSection(TableView*, int s) override {
        // The section is looked up with count first because operator[] on a map would add an empty
        // entry for a section that has none.
        return headers.count(s) ? headers[s] : QString();
    }
    QString titleForFooterInSection(TableView*, int s) override {
        return footers.count(s) ? footers[s] : QString();
    }
    double heightForFooterInSection(TableView*, int s) override {
        // Zero is a real height that hides the footer, so a section without an entry answers with
        // the automatic value instead.
        return footerHeights.count(s) ? footerHeights[s] : TableViewAutomaticDimension;
    }
    QWidget* viewForFooterInSection(TableView*, int s) override {
        // Each view is given out once. A second request for the same section finds no entry and
        // gets null, so the screen never hands over a view that already belongs to the table.
        auto it = footerViews.find(s);
        if (it == footerViews.end()) return nullptr;
        QWidget* v = it->second;
        footerViews.erase(it);  // the table takes it
        return v;
    }
    void didSelectRowAtIndexPath(TableView* t, IndexPath ip) override {
        selected.push_back(ip);
        // The row is deselected within the same call, so after a tap the selection is found in the
        // selected list and no longer in the table.
        t->deselectRowAtIndexPath(ip, true);
    }
    TableViewCellEditingStyle editingStyleForRowAtIndexPath(TableView*, IndexPath ip) override {
        // With firstFixedRows at 2, rows 0 and 1 of section 0 offer no delete and row 2 does. The
        // limit does not apply to other sections.
        return ip.section == 0 && ip.row < firstFixedRows ? TableViewCellEditingStyle::None
                                                          : TableViewCellEditingStyle::Delete;
    }
    QString titleForDeleteConfirmationButtonForRowAtIndexPath(TableView*, IndexPath) override {
        return deleteTitle;
    }
    void commitEditingStyle(TableView* t, TableViewCellEditingStyle style, IndexPath ip) override {
        if (style != TableViewCellEditingStyle::Delete) return;
        // The data changes before the table is told, so that row counts asked for during the
        // deletion already match the new state. In the other order the table would still be told
        // the old count.
        rows[ip.section].removeAt(ip.row);
        t->deleteRowsAtIndexPaths({ip}, TableViewRowAnimation::Fade);
    }
};

QStringList numbered(int n, const QString& prefix = "Row ") {
    // Numbering starts at 0, so the text matches the row's index: numbered(3) gives "Row 0", "Row
    // 1" and "Row 2".
    QStringList out;
    for (int i = 0; i < n; ++i) out << prefix + QString::number(i);
    return out;
}

class TableViewTest : public test::ScreenTest {};

TEST_F(TableViewTest, SectionsHeadersAndFootersAreLaidOutInOrder) {
    ScreenHarness h;
    auto* s = new ListScreen(TableViewStyle::Grouped);
    s->rows = {{"Inbox", "Drafts"}, {"Settings"}};
    s->headers[0] = "Mail";
    s->footers[0] = "Using account for <i>bob</i>";
    s->footers[1] = "Version 1.0 build 1";
    h.showInNavigationController(s);
    h.screenshot(screenshotName());
    TableView* t = s->tableView();
    ASSERT_EQ(t->numberOfSections(), 2);
    EXPECT_EQ(ui::testing::rowTexts(t, 0), (QStringList{"Inbox", "Drafts"}));
    EXPECT_EQ(ui::testing::rowTexts(t, 1), (QStringList{"Settings"}));
    // Header, rows, footer, next section: each below the last.
    EXPECT_LE(t->rectForHeaderInSection(0).bottom(), t->rectForRowAtIndexPath({0, 0}).top());
    // The comparisons use each rectangle's bottom and the next one's top, so gaps are allowed but
    // overlaps are not. Section 1 has no header text, so its first row is compared directly with
    // the footer above it.
    EXPECT_LE(t->rectForRowAtIndexPath({0, 1}).bottom(), t->rectForFooterInSection(0).top());
    EXPECT_LE(t->rectForFooterInSection(0).bottom(), t->rectForRowAtIndexPath({1, 0}).top());
    // The cast gives null if the footer is not a label, and the assertion after it stops the test
    // before the label is used.
    auto* footer = qobject_cast<QLabel*>(t->footerViewForSection(0));
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->text(), "Using account for <i>bob</i>");
    EXPECT_EQ(footer->textFormat(), Qt::PlainText);
    EXPECT_TRUE(footer->isVisible());
}

TEST_F(TableViewTest, AFooterOfHeightZeroIsHiddenAndAGivenViewTakesTheGivenHeight) {
    ScreenHarness h;
    auto* s = new ListScreen;
    s->rows = {{"a"}, {"b"}};
    auto* v0 = new QWidget;
    // Both views come with a height of 40, which neither keeps: the heights given for the
    // sections, 20 and 0, take precedence.
    v0->resize(320, 40);
    auto* v1 = new QWidget;
    v1->resize(320, 40);
    s->footerViews = {{0, v0}, {1, v1}};
    s->footerHeights = {{0, 20}, {1, 0}};
    h.show(s);
    TableView* t = s->tableView();
    ASSERT_EQ(t->footerViewForSection(0), v0);
    EXPECT_TRUE(v0->isVisible());
    EXPECT_EQ(v0->height(), 20);
    // The width is not kept either. It follows the table's viewport, whatever the view was given
    // before.
    EXPECT_EQ(v0->width(), t->viewport()->width());
    EXPECT_FALSE(v1->isVisible());
    EXPECT_EQ(t->rectForFooterInSection(1).height(), 0);
}

TEST_F(TableViewTest, CellStylesPlaceTheirLabels) {
    struct Case {
        TableViewCellStyle style;
        const char* name;
    };
    for (auto c :
         {Case{TableViewCellStyle::Default, "default"}, Case{TableViewCellStyle::Value1, "value1"},
          Case{TableViewCellStyle::Subtitle, "subtitle"}}) {
        SCOPED_TRACE(c.name);
        ScreenHarness h;
        auto* s = new ListScreen;
        s->cellStyle = c.style;
        // Two rows are enough for both badge cases: row 0 is even and has none, row 1 is odd and
        // shows "1". The checks below therefore use row 1.
        s->rows = {{"Outbox", "Sent <b>Mail</b>"}};
        h.showInNavigationController(s);
        h.screenshot(screenshotName(c.name));
        TableViewCell* cell = s->tableView()->cellForRowAtIndexPath({0, 1});
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->textLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(cell->textLabel()->text(), "Sent <b>Mail</b>");
        QRect text = cell->textLabel()->geometry(), detail = cell->detailTextLabel()->geometry();
        switch (c.style) {
            case TableViewCellStyle::Default:
                // The screen sets a detail text for each style, so the label is hidden here
                // because of the style and not for lack of text.
                EXPECT_FALSE(cell->detailTextLabel()->isVisible());
                break;
            case TableViewCellStyle::Value1:
                EXPECT_TRUE(cell->detailTextLabel()->isVisible());
                // The detail stands to the right of the text in this style. In the subtitle style
                // it stands below, with the same left edge.
                EXPECT_GE(detail.left(), text.right());
                break;
            case TableViewCellStyle::Subtitle:
                EXPECT_GE(detail.top(), text.bottom());
                EXPECT_EQ(detail.left(), text.left());
                break;
            default:
                break;
        }
        // The badge (odd rows) sits right of the text, left of the accessory.
        ASSERT_TRUE(cell->badgeView()->isVisible());
        EXPECT_GE(cell->badgeView()->geometry().left(), text.left());
        // The content has to end early enough to leave the mark its place: in a cell 320 wide, its
        // right edge may be at most 300.
        EXPECT_LE(cell->contentView()->geometry().right(), cell->width() - 20)
            << "room for the disclosure mark";
        EXPECT_FALSE(s->tableView()->cellForRowAtIndexPath({0, 0})->badgeView()->isVisible());
    }
}

TEST_F(TableViewTest, AReusedCellPlacesTheCheckmarkItGainsAtTheRight) {
    // A choice list: the checkmark moves to the tapped row.
    class Choices : public TableViewController {
      public:
        // Row 0 has the mark at first, so both rows tapped below are unmarked until their tap.
        int checked = 0;
        int numberOfRowsInSection(TableView*, int) override { return 4; }
        TableViewCell* cellForRowAtIndexPath(TableView* t, IndexPath ip) override {
            TableViewCell* cell = t->dequeueReusableCellWithIdentifier("Cell");
            if (!cell) cell = new TableViewCell(TableViewCellStyle::Default, "Cell");
            cell->textLabel()->setText(QString("Choice %1").arg(ip.row));
            // The type is set for unmarked rows too. Otherwise a cell that had the mark before
            // would bring it along to its new row.
            cell->setAccessoryType(ip.row == checked ? TableViewCellAccessoryType::Checkmark
                                                     : TableViewCellAccessoryType::None);
            return cell;
        }
        void didSelectRowAtIndexPath(TableView* t, IndexPath ip) override {
            checked = ip.row;
            // Reloading fills the rows again from cells already in use, so a cell laid out without
            // a mark may now gain one. Its content must then be narrowed anew.
            t->reloadData();
        }
    };
    ScreenHarness h;
    auto* s = new Choices;
    h.showInNavigationController(s);
    for (int row : {3, 1}) {
        ASSERT_TRUE(ui::testing::tapRow(s->tableView(), {0, row}));
        // The cell is looked up after the tap, because the reload may have given the row a
        // different cell.
        TableViewCell* cell = s->tableView()->cellForRowAtIndexPath({0, row});
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->accessoryType(), TableViewCellAccessoryType::Checkmark);
        EXPECT_LE(cell->contentView()->geometry().right(), cell->width() - 20)
            << "the mark stands right of the text";
    }
}

TEST_F(TableViewTest, TapSelectsTheRowUnderThePointerEvenAfterScrolling) {
    ScreenHarness h;
    auto* s = new ListScreen;
    s->rows = {numbered(30), numbered(30, "Other ")};
    h.showInNavigationController(s);
    TableView* t = s->tableView();
    // Rows 29 of the first section and 17 of the second lie further down than one screen, and the
    // last tap goes back up to row 3. Taps are thus tried after scrolling both ways and across a
    // section border.
    for (IndexPath ip : {IndexPath{0, 0}, IndexPath{0, 29}, IndexPath{1, 17}, IndexPath{0, 3}}) {
        ASSERT_TRUE(ui::testing::tapRow(t, ip));
        ASSERT_FALSE(s->selected.empty());
        EXPECT_EQ(s->selected.back(), ip);
    }
    // Four taps leave four entries, so no tap selected twice and scrolling selected nothing.
    EXPECT_EQ(s->selected.size(), 4u);
    EXPECT_FALSE(t->indexPathForSelectedRow().has_value()) << "the delegate deselected it";
}

TEST_F(TableViewTest, OnlyRowsOnScreenHaveCellsAndScrolledAwayCellsAreReused) {
    ScreenHarness h;
    auto* s = new ListScreen;
    s->rows = {numbered(10000)};
    h.showInNavigationController(s);
    TableView* t = s->tableView();
    EXPECT_EQ(t->numberOfRowsInSection(0), 10000);
    int onScreen = t->visibleCells().size();
    EXPECT_GT(onScreen, 5);
    EXPECT_LT(onScreen, 20);
    // As many cells were made as are visible, so none are prepared ahead for rows still off
    // screen.
    EXPECT_EQ(s->cellsMade, onScreen);
    t->scrollToRowAtIndexPath({0, 9999}, TableViewScrollPosition::Bottom, false);
    ASSERT_NE(t->cellForRowAtIndexPath({0, 9999}), nullptr);
    EXPECT_EQ(t->cellForRowAtIndexPath({0, 9999})->textLabel()->text(), "Row 9999");
    // A row that is off screen has no cell and gives null, so a caller has to check the result.
    EXPECT_EQ(t->cellForRowAtIndexPath({0, 0}), nullptr);
    EXPECT_GT(s->cellsReused, 0);
    // The jump passes nearly ten thousand rows, yet at most two cells more than a screenful may be
    // made. The rest must come from the rows that left the screen.
    EXPECT_LE(s->cellsMade, onScreen + 2);
}

TEST_F(TableViewTest, EditModeDeletesOnlyRowsThatOfferDeleteWithTheDelegatesButtonTitle) {
    ScreenHarness h;
    auto* s = new ListScreen;
    s->rows = {{"Inbox", "Trash", "Mine", "Yours"}};
    s->firstFixedRows = 2;
    s->deleteTitle = "Skip";
    h.showInNavigationController(s);
    s->setRightBarButtonItem(s->editButtonItem());
    ASSERT_TRUE(ui::testing::pressBarButton(s, "Edit"));
    TableView* t = s->tableView();
    EXPECT_TRUE(t->isEditing());
    EXPECT_FALSE(t->cellForRowAtIndexPath({0, 0})->deleteControl()->isVisible());
    EXPECT_FALSE(t->cellForRowAtIndexPath({0, 1})->deleteControl()->isVisible());
    TableViewCell* mine = t->cellForRowAtIndexPath({0, 2});
    ASSERT_TRUE(mine->deleteControl()->isVisible());
    // The first click only asks for confirmation and leaves the data as it is. The row is deleted
    // by the second click, on the button that this one brings up.
    mine->deleteControl()->click();
    ASSERT_TRUE(mine->showingDeleteConfirmation());
    EXPECT_EQ(mine->deleteConfirmationButton()->text(), "Skip");
    h.screenshot(screenshotName());
    // The cell pointer is not used after this click, since the deleted row's cell may be reused or
    // gone.
    mine->deleteConfirmationButton()->click();
    ui::testing::processEvents();
    EXPECT_EQ(ui::testing::rowTexts(t, 0), (QStringList{"Inbox", "Trash", "Yours"}));

    // Fixed rows cannot be deleted, even through the row's own gesture.
    EXPECT_FALSE(ui::testing::deleteRow(t, {0, 0}));
    // The earlier deletion moved "Yours" from index 3 to 2, so this removes it and leaves just the
    // two fixed rows.
    EXPECT_TRUE(ui::testing::deleteRow(t, {0, 2}));
    EXPECT_EQ(ui::testing::rowTexts(t, 0), (QStringList{"Inbox", "Trash"}));
}

TEST_F(TableViewTest, TapsInEditModeDoNotSelect) {
    ScreenHarness h;
    auto* s = new ListScreen;
    s->rows = {{"a", "b"}};
    h.show(s);
    s->setEditing(true, false);
    // The result of the tap is not checked here. What matters is that no selection is recorded
    // while the table is editing.
    ui::testing::tapRow(s->tableView(), {0, 1});
    EXPECT_TRUE(s->selected.empty());
    s->setEditing(false, false);
    ui::testing::tapRow(s->tableView(), {0, 1});
    // The same tap on the same row selects once editing is off, which shows that the empty list
    // before was due to the edit mode and not to a tap that missed.
    EXPECT_EQ(s->selected.size(), 1u);
}

}  // namespace
}  // namespace zintar
