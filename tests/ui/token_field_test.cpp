// The token field: where tokens stand (a pure function, called with the tests'
// fixed font), the backspace rule, removal by identity, focus, and the
// attachment actions of a long press.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <cmath>
#include <filesystem>

#include "platform/notification_center.h"
#include "platform/paths.h"
#include "tests/support/screen_test.h"
#include "ui/alert_view.h"
#include "ui/fonts.h"
#include "ui/message_field.h"
#include "ui/picker_text_field.h"
#include "ui/tags.h"
#include "ui/token_layout.h"
#include "ui/view_controller.h"

namespace zintar::ui {
namespace {

// --- Layout ---------------------------------------------------------------------------------

// A field 320 wide with a title 30 wide and a right view: tokens start at x 42 and
// keep 46 free on the right.
TokenLayoutInput field320(std::vector<int> tokenWidths, int lineHeight) {
    TokenLayoutInput in;
    in.lineHeight = lineHeight;
    in.width = 320;
    in.leftViewWidth = 30;
    in.hasRightView = true;
    for (int w : tokenWidths) in.tokenSizes.push_back(QSize(w, lineHeight + 6));
    return in;
}

TEST(TokenLayout, TableOfPlacements) {
    const int h = tokenLineHeight(systemFont(14));
    ASSERT_GT(h, 0);
    const int marginY = static_cast<int>(h / 1.75);
    const int step = h + 12;
    struct Case {
        const char* name;
        std::vector<int> widths;
        std::vector<QPoint> origins;  // of each token
        QPoint cursor;
        int lines;
    };
    const Case cases[] = {
        {"no token", {}, {}, {42, marginY}, 1},
        {"single token", {100}, {{42, marginY - 3}}, {150, marginY}, 1},
        // 42 + 180 + 8 = 230 leaves 320 - (230 + 46) = 44 < 50 for typing: a new line.
        {"fifty-point rule", {180}, {{42, marginY - 3}}, {42, marginY + step}, 2},
        // The second does not fit after the first: it opens line 2.
        {"wrap",
         {150, 150},
         {{42, marginY - 3}, {42, marginY + step - 3}},
         {200, marginY + step},
         2},
        // Too wide for its line even as the line's first token: it moves on all the same.
        {"first token too wide", {250}, {{42, marginY + step - 3}}, {42, marginY + 2 * step}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TokenLayout layout = layoutTokens(field320(c.widths, h));
        ASSERT_EQ(layout.tokenFrames.size(), c.origins.size());
        for (std::size_t i = 0; i < c.origins.size(); ++i)
            EXPECT_EQ(layout.tokenFrames[i].topLeft(), c.origins[i]) << "token " << i;
        EXPECT_EQ(layout.cursor, c.cursor);
        EXPECT_EQ(layout.lineCount, c.lines);
        // The height formula: n·h + (n - 1)·12 + 2·marginY.
        EXPECT_EQ(layout.height, c.lines * h + (c.lines - 1) * 12 + 2 * marginY);
        EXPECT_EQ(layout.height, tokenFieldHeightWithLines(c.lines, h));
    }
    EXPECT_EQ(tokenFieldTopOfLine(0, h), 0);
    EXPECT_EQ(tokenFieldTopOfLine(2, h), 2 * step - 12 + marginY);
    // Without a width nothing is placed and one line is asked for.
    TokenLayoutInput unsized = field320({100}, h);
    unsized.width = 0;
    EXPECT_EQ(layoutTokens(unsized).lineCount, 1);
}

TEST(TokenLayout, TokensAreCappedAt250AndCutAtTheTail) {
    const QFont font = systemFont(14);
    const QString longName = "Commander of the Antarctic survey ship RRS Sir David Attenborough";
    EXPECT_EQ(tokenSizeForLabel(font, longName).width(), kTokenMaxWidth);
    const QSize shortSize = tokenSizeForLabel(font, "Bob");
    EXPECT_EQ(shortSize.width(),
              static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance("Bob"))) + 16);
    // A label that fits is drawn whole.
    myPickerViewCell bob(nullptr, "Bob", font);
    bob.resize(bob.sizeHint());
    EXPECT_EQ(bob.shownLabel(), "Bob");
    EXPECT_EQ(shortSize.height(), tokenLineHeight(font) + 6);

    myPickerViewCell cell(nullptr, longName, font);
    cell.resize(cell.sizeHint());
    EXPECT_EQ(cell.width(), 250);
    EXPECT_TRUE(cell.shownLabel().endsWith(QChar(0x2026))) << cell.shownLabel();
    EXPECT_TRUE(longName.startsWith(cell.shownLabel().chopped(1)));
}

// --- The field's content without a widget ------------------------------------------------------

struct RecordingDelegate : TokenFieldModelDelegate {
    void textFieldDidAddCellAtIndex(TokenFieldModel*, int index) override {
        added.push_back(index);
    }
    void textFieldDidRemoveCellAtIndex(TokenFieldModel*, int index) override {
        removed.push_back(index);
    }
    std::vector<int> added, removed;
};

TokenObjectPtr file(const QString& path) {
    return std::make_shared<FileToken>(path);
}

TEST(TokenFieldModel, BackspaceSelectsTheLastTokenThenRemovesIt) {
    TokenFieldModel field;
    RecordingDelegate delegate;
    field.setDelegate(&delegate);
    // With no tokens and no text a deletion changes nothing.
    EXPECT_TRUE(field.proposeChange(0, 0, QString()));
    EXPECT_EQ(field.text(), "");

    field.addCellWithObject(file("/a/one.pdf"));
    field.addCellWithObject(file("/a/two.pdf"));
    EXPECT_EQ(delegate.added, (std::vector<int>{0, 1}));
    EXPECT_FALSE(field.proposeChange(0, 0, QString()));
    EXPECT_EQ(field.selectedCell(), 1);
    EXPECT_EQ(field.cellViews().size(), 2u);
    EXPECT_FALSE(field.proposeChange(0, 0, QString()));
    EXPECT_EQ(field.cellViews().size(), 1u);
    EXPECT_EQ(delegate.removed, std::vector<int>{1});
    EXPECT_FALSE(field.selectedCell().has_value());
    EXPECT_EQ(field.cellViews()[0].label, "one.pdf");

    // Typing while a token is selected replaces it with what is typed.
    field.selectLastCell();
    EXPECT_TRUE(field.proposeChange(0, 0, "x"));
    EXPECT_TRUE(field.cellViews().empty());
    EXPECT_EQ(field.text(), "x");
    EXPECT_EQ(delegate.removed, (std::vector<int>{1, 0}));

    // With typed text a deletion edits the text and leaves the tokens.
    field.addCellWithObject(file("/a/three.pdf"));
    field.setText("ab");
    EXPECT_TRUE(field.proposeChange(1, 1, QString()));
    EXPECT_EQ(field.text(), "a");
    EXPECT_EQ(field.cellViews().size(), 1u);
}

TEST(TokenFieldModel, RemovalIsByIdentityNotEquality) {
    TokenFieldModel field;
    RecordingDelegate delegate;
    field.setDelegate(&delegate);
    auto first = file("/a/same.pdf");
    auto second = file("/a/same.pdf");
    field.addCellWithObject(first);
    field.addCellWithObject(second);
    EXPECT_TRUE(field.removeCellWithObject(second.get()));
    ASSERT_EQ(field.cells().size(), 1u);
    EXPECT_EQ(field.cells()[0], first);
    EXPECT_EQ(delegate.removed, std::vector<int>{1});
    EXPECT_FALSE(field.removeCellWithObject(second.get()));
    // removeAllCells tells nobody.
    field.removeAllCells();
    EXPECT_TRUE(field.cells().empty());
    EXPECT_EQ(delegate.removed, std::vector<int>{1});
}

// --- The widget ---------------------------------------------------------------------------------

class TokenFieldWidgetTest : public test::ScreenTest {
  protected:
    void SetUp() override {
        harness = std::make_unique<testing::ScreenHarness>();
        screen = new ViewController;
        harness->show(screen);
    }
    void TearDown() override {
        harness.reset();
        test::ScreenTest::TearDown();
    }
    myPickerTextField* addField(myMessageField& descriptor) {
        myPickerTextField* field = descriptor.createViewForController(&controller);
        field->setParent(screen);
        field->setLeftView(plainLabel(descriptor.title()));
        field->setGeometry(0, 0, 320, field->heightForWidth(320));
        field->show();
        testing::processEvents();
        return field;
    }
    void key(QWidget* w, int key, const QString& text = {}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
        QApplication::sendEvent(w, &release);
    }
    void press(QWidget* w) {
        QMouseEvent e(QEvent::MouseButtonPress, QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }
    void release(QWidget* w) {
        QMouseEvent e(QEvent::MouseButtonRelease, QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }

    MessageFieldController controller;
    std::unique_ptr<testing::ScreenHarness> harness;
    ViewController* screen = nullptr;
};

TEST_F(TokenFieldWidgetTest, KeysEditTextAndTokensAndTheFieldGrowsWithItsLines) {
    myMessageRecipientField to("To:", true, 0);
    myPickerTextField* field = addField(to);
    const int oneLine = field->height();
    field->setFocus();
    for (QChar c : QString("ab")) key(field, 0, c);
    EXPECT_EQ(to.model().text(), "ab");
    EXPECT_EQ(field->text(), "ab");
    key(field, Qt::Key_Backspace);
    EXPECT_EQ(to.model().text(), "a");
    key(field, Qt::Key_Backspace);
    EXPECT_EQ(to.model().text(), "");

    for (const char* name : {"Ada Lovelace", "Grace Hopper", "Katherine Johnson"})
        to.model().addCellWithObject(file(name));
    EXPECT_EQ(field->cellViews().size(), 3u);
    EXPECT_EQ(field->lineCount(),
              layoutTokens(field->font(), {"Ada Lovelace", "Grace Hopper", "Katherine Johnson"},
                           320, field->leftView()->sizeHint().width(), true)
                  .lineCount);
    EXPECT_GT(field->lineCount(), 1);
    EXPECT_EQ(field->heightForWidth(320),
              tokenFieldHeightWithLines(field->lineCount(), tokenLineHeight(field->font())));
    EXPECT_GT(field->heightForWidth(320), oneLine);
    // The typing position follows the last token.
    EXPECT_EQ(field->textRect().topLeft(), field->cursorOrigin());

    // Backspace twice on empty text removes the last token.
    key(field, Qt::Key_Backspace);
    EXPECT_TRUE(field->cellViews()[2]->isSelected());
    key(field, Qt::Key_Backspace);
    EXPECT_EQ(field->cellViews().size(), 2u);
    // A click on a token selects it and gives the field the keyboard.
    field->clearFocus();
    press(field->cellViews()[0]);
    release(field->cellViews()[0]);
    EXPECT_TRUE(field->cellViews()[0]->isSelected());
    EXPECT_TRUE(field->hasFocus());
    // A delegate that does not answer Return lets the field give up the keyboard, and
    // the end of editing clears the token selection.
    key(field, Qt::Key_Return);
    EXPECT_FALSE(field->hasFocus());
    EXPECT_FALSE(field->cellViews()[0]->isSelected());
}

TEST_F(TokenFieldWidgetTest, LongPressOnAnAttachmentOffersDeleteOnceAndDeletesOnlyOurFiles) {
    const std::string dir = paths::applicationSupportDirectory() + "/ABC";
    ASSERT_TRUE(paths::ensureDirectory(dir));
    const std::string inside = dir + "/chart.pdf";
    test::writeFileOrDie(inside, "pdf");
    test::TempDir elsewhere;
    const std::string outside = elsewhere.file("notes.txt");
    test::writeFileOrDie(outside, "text");

    myMessageRecipientField attachments("", false, 4);
    myPickerTextField* field = addField(attachments);
    EXPECT_FALSE(field->canBecomeFirstResponder());
    attachments.model().addCellWithText("chart.pdf", file(QString::fromStdString(inside)), true);
    attachments.model().addCellWithText("notes.txt", file(QString::fromStdString(outside)), true);
    std::vector<std::string> posted;
    ObserverHandle observer = NotificationCenter::defaultCenter().addObserver(
        kDeletedAttachmentNotification, &attachments.model(),
        [&](const Notification& n) { posted.push_back(n.userInfo["filePath"].toString()); });

    // A press selects the token but the attachment field never takes the keyboard.
    myPickerViewCell* chart = field->cellViews()[0];
    press(chart);
    EXPECT_TRUE(chart->isSelected());
    EXPECT_FALSE(field->hasFocus());
    ASSERT_TRUE(testing::runUntil([] { return testing::visibleAlert() != nullptr; }, 30));
    release(chart);
    AlertView* alert = testing::visibleAlert();
    EXPECT_EQ(alert->title(), "Attachment actions");
    EXPECT_EQ(alert->message(), "Deleting an attachment cannot be undone!");
    harness->screenshot(screenshotName());

    // "Cancel" keeps both; a later long press offers the actions again.
    ASSERT_TRUE(testing::pressAlertButton("Cancel"));
    EXPECT_TRUE(std::filesystem::exists(inside));
    EXPECT_EQ(field->cellViews().size(), 2u);
    EXPECT_FALSE(chart->isSelected());
    press(chart);
    ASSERT_TRUE(testing::runUntil([] { return testing::visibleAlert() != nullptr; }, 30));
    release(chart);
    ASSERT_TRUE(testing::pressAlertButton("Delete"));
    EXPECT_FALSE(std::filesystem::exists(inside));
    ASSERT_EQ(field->cellViews().size(), 1u);
    EXPECT_EQ(posted, std::vector<std::string>{inside});

    // A file outside the data folder loses its token but stays on disk.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(5, 5));
    QApplication::sendEvent(field->cellViews()[0], &menu);
    ASSERT_NE(testing::visibleAlert(), nullptr);
    ASSERT_TRUE(testing::pressAlertButton("Delete"));
    EXPECT_TRUE(field->cellViews().empty());
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_EQ(posted, (std::vector<std::string>{inside, outside}));
}

}  // namespace
}  // namespace zintar::ui
