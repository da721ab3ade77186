// The desktop's habits that every screen gets from the layer: the window's
// title, size and kept frame; the keyboard on screens, tables, alerts, sheets
// and popovers; drawn disabled and default states.
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>
#include <cstdio>
#include <cstdlib>

#include "platform/bundle.h"
#include "platform/user_defaults.h"
#include "tests/support/screen_test.h"
#include "ui/alert_view.h"
#include "ui/idiom.h"
#include "ui/keyboard.h"
#include "ui/navigation_controller.h"
#include "ui/popover_controller.h"
#include "ui/window.h"

namespace zintar {
namespace {

using namespace ui;
using ui::testing::focusedWidget;
using ui::testing::pressKey;
using ui::testing::ScreenHarness;

// A form: a text field, Save (Done style) and Cancel on the bar, an item on the toolbar.
class FormScreen : public ViewController {
  public:
    // The field and the items are given this screen as parent, so Qt deletes them with it. The
    // lambdas only touch counters of the same object, and tests read those to see which item a key
    // pressed.
    FormScreen() {
        setTitle("Form");
        field = new QLineEdit(this);
        field->setGeometry(10, 10, 200, 30);
        save = new BarButtonItem(BarButtonSystemItem::Save, this);
        cancel = new BarButtonItem(BarButtonSystemItem::Cancel, this);
        tool = new BarButtonItem("Tool", BarButtonItemStyle::Bordered, this);
        QObject::connect(save, &BarButtonItem::triggered, [this] { ++saves; });
        QObject::connect(cancel, &BarButtonItem::triggered, [this] { ++cancels; });
        setRightBarButtonItem(save);
        setLeftBarButtonItem(cancel);
        setToolbarItems({tool});
    }
    QLineEdit* field;
    BarButtonItem *save, *cancel, *tool;
    int saves = 0, cancels = 0;
};

// A list of rows in two sections; rows of section 1 offer delete.
class Rows : public TableViewController {
  public:
    explicit Rows(QString name = "Rows", TableViewStyle style = TableViewStyle::Plain)
        : TableViewController(style) {
        setTitle(name);
    }
    // Three rows in section 0 and two in section 1. Tests walk across that border and delete from
    // the second section, so the expected index paths depend on these sizes.
    std::vector<QStringList> rows{{"a", "b", "c"}, {"d", "e"}};
    // Index paths in the order the table reported them; a row opened twice appears twice.
    std::vector<IndexPath> opened, deleted;
    QString footerText(int s) const { return QString("Footer %1").arg(s); }
    QString titleForFooterInSection(TableView*, int s) override { return footerText(s); }
    int numberOfSectionsInTableView(TableView*) override { return int(rows.size()); }
    int numberOfRowsInSection(TableView*, int s) override { return int(rows[s].size()); }
    TableViewCell* cellForRowAtIndexPath(TableView*, IndexPath ip) override {
        auto* cell = new TableViewCell;
        cell->textLabel()->setText(rows[ip.section][ip.row]);
        cell->setAccessoryType(TableViewCellAccessoryType::DisclosureIndicator);
        return cell;
    }
    // Records the row and then deselects it, so what stays highlighted afterwards comes from the
    // keyboard row and not from a leftover selection.
    void didSelectRowAtIndexPath(TableView* t, IndexPath ip) override {
        opened.push_back(ip);
        t->deselectRowAtIndexPath(ip, true);
    }
    bool canEditRowAtIndexPath(TableView*, IndexPath ip) override { return ip.section == 1; }
    // The row leaves the data before the table is told, so a row count the table asks for during
    // the call is already the new one.
    void commitEditingStyle(TableView* t, TableViewCellEditingStyle, IndexPath ip) override {
        deleted.push_back(ip);
        rows[ip.section].removeAt(ip.row);
        t->deleteRowsAtIndexPaths({ip}, TableViewRowAnimation::Automatic);
    }
};

QWidget* barButton(BarButtonItem* item) {
    return widgetForBarButtonItem(item);
}

class DesktopTest : public test::ScreenTest {
  protected:
    // Bundle::main() is shared by the whole process, so a name set by one test is replaced with an
    // empty Value before the next one runs.
    void TearDown() override {
        Bundle::main().overrideInfoValue("CFBundleName", Value());
        test::ScreenTest::TearDown();
    }
};

// ---- The window -------------------------------------------------------------------------

TEST_F(DesktopTest, TheWindowIsTitledWithTheProgramAndTheScreenOnTop) {
    // The name is set before the harness makes its window, so the very first title is already
    // built from it.
    Bundle::main().overrideInfoValue("CFBundleName", Value("Zintar"));
    ScreenHarness h(UserInterfaceIdiom::Pad);
    auto* root = new Rows("Zintar");  // the first screen bears the program's name
    NavigationController* nav = h.showInNavigationController(root);
    EXPECT_EQ(h.window()->windowTitle(), "Zintar");
    nav->pushViewController(new Rows("Mail"), false);
    EXPECT_EQ(h.window()->windowTitle(), QString::fromUtf8("Zintar \u2014 Mail"));
    // Renaming the screen that is already on top must reach the window too, without a push or pop
    // to trigger it.
    nav->topViewController()->setTitle("Inbox");
    EXPECT_EQ(h.window()->windowTitle(), QString::fromUtf8("Zintar \u2014 Inbox"));
    auto* modal = new Rows("Session");
    nav->topViewController()->presentViewController(modal, false);
    EXPECT_EQ(h.window()->windowTitle(), QString::fromUtf8("Zintar \u2014 Session"));
    // Pending events are run before the title is read, so a dismissal that finishes through the
    // event loop has finished by then.
    modal->dismissViewControllerAnimated(false);
    ui::testing::processEvents();
    EXPECT_EQ(h.window()->windowTitle(), QString::fromUtf8("Zintar \u2014 Inbox"));
    nav->popViewControllerAnimated(false);
    EXPECT_EQ(h.window()->windowTitle(), "Zintar");
}

TEST_F(DesktopTest, ANewWindowFitsTheScreenAndAKeptFrameComesBack) {
    // The tablet's 768 x 1024 within the free area, leaving room for the frame.
    const QSize free(1366, 768);
    // Width 768 fits into 1366 and stays, while height 1024 exceeds 768 and is cut to 768 less the
    // frame's height. On 1920 x 1080 nothing is cut, which holds as long as the frame takes no
    // more than 1080 - 1024 = 56.
    EXPECT_EQ(fitWindowSize(QSize(768, 1024), free),
              QSize(768, 768 - windowFrameAllowance().height()));
    EXPECT_EQ(fitWindowSize(QSize(768, 1024), QSize(1920, 1080)), QSize(768, 1024));
    {
        // The minimum size wins over the fitted one, hence expandedTo here and the std::max below:
        // on a very small screen the window may be larger than the free area.
        Window w;
        const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
        EXPECT_EQ(w.size(), fitWindowSize(defaultWindowSize(userInterfaceIdiom()), available)
                                .expandedTo(w.minimumSize()));
        EXPECT_LE(w.height() + windowFrameAllowance().height(),
                  std::max(available.height(), w.minimumHeight() + 48));
    }
    UserDefaults& defaults = UserDefaults::standard();
    // The rest of the test relies on starting with no kept frame; a leftover one would make the
    // later checks pass or fail for the wrong reason.
    EXPECT_EQ(defaults.stringForKey("windowFrame"), "");
    {
        // The inner scope ends this window before the frame is looked up, so the value must have
        // been stored by the close or the destruction, and the next window can get it from nowhere
        // but the defaults.
        Window w;
        w.setFrameAutosaveName("windowFrame");
        w.setRootViewController(new Rows);
        w.makeKeyAndVisible();
        w.resize(640, 500);
        ui::testing::processEvents();
        w.close();
    }
    EXPECT_NE(defaults.stringForKey("windowFrame"), "");
    Window again;
    // Naming the key is enough to bring the size back: this window has no root controller and has
    // not been shown.
    again.setFrameAutosaveName("windowFrame");
    EXPECT_EQ(again.size(), QSize(640, 500));
    // A window without a key keeps nothing.
    const std::string kept = defaults.stringForKey("windowFrame");
    {
        // The size 700 x 480 differs from the kept 640 x 500, so a frame stored by mistake would
        // show up as a changed string.
        Window other;
        other.resize(700, 480);
        other.show();
        other.close();
    }
    EXPECT_EQ(defaults.stringForKey("windowFrame"), kept);
}

// In a fresh process whose screen is the one QT_QPA_PLATFORM describes: a window
// kept at 900 x 600 (saved) or reopened (restored), the kept frame passed on in a file.
[[noreturn]] void keepOrRestoreTheFrame(bool save, const std::string& file) {
    bool ok = true;
    if (!save) {
        // The buffer starts zeroed, so a file that can't be opened yields an empty string and ok
        // turns false. fgets takes one line of at most 255 characters, which matches the single
        // string written by the saving run.
        char kept[256] = {};
        FILE* in = std::fopen(file.c_str(), "r");
        ok = in && std::fgets(kept, sizeof kept, in);
        if (in) std::fclose(in);
        // The string must be in the defaults before the window below names its key, because that
        // call is where the frame is read.
        UserDefaults::standard().setString("windowFrame", kept);
    }
    {
        Window w;
        w.setFrameAutosaveName("windowFrame");
        if (save) {
            w.setRootViewController(new ViewController);
            w.makeKeyAndVisible();
            w.resize(900, 600);
            ui::testing::processEvents();
            w.close();
            FILE* out = std::fopen(file.c_str(), "w");
            const std::string kept = UserDefaults::standard().stringForKey("windowFrame");
            // The order of the conditions matters: fputs is reached only with an open file and a
            // frame that is not empty, so a window that kept nothing fails the saving run itself.
            ok = out && !kept.empty() && std::fputs(kept.c_str(), out) >= 0;
            if (out) std::fclose(out);
        } else {
            const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
            // The parent matches this line against its expected text, which proves that the child
            // really ran on the larger screen and not just that the sizes agreed.
            std::fprintf(stderr, "screen %dx%d window %dx%d\n", screen.width(), screen.height(),
                         w.width(), w.height());
            // Keeps an earlier read failure: a window that happens to be 900 x 600 does not make
            // up for a missing file.
            ok = ok && w.size() == QSize(900, 600);
        }
    }
    // _Exit ends the process without flushing streams or running destructors of static objects, so
    // the output is flushed by hand first.
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

TEST_F(DesktopTest, AFrameKeptOnOneScreenComesBackOnALargerOne) {
    // In this style the child is a new run of the test program that repeats this test up to its
    // own EXPECT_EXIT. It therefore makes a new QApplication, which a plain fork would not.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set once, in this process: the children re-run the test with what it set.
    test::TempDir dir;
    // The last argument 0 means "don't overwrite". The parent sets its own directory here; a child
    // makes another TempDir but keeps the inherited value, so both sides use the same frame file.
    setenv("ZINTAR_TEST_FRAME_DIR", dir.path().c_str(), 0);
    const std::string shared = getenv("ZINTAR_TEST_FRAME_DIR");
    // getenv may return null, which std::string can't take, so an unset variable is read as an
    // empty string.
    const std::string platform = getenv("QT_QPA_PLATFORM") ? getenv("QT_QPA_PLATFORM") : "";
    // Writes a one-screen description for Qt's offscreen platform and returns the platform string
    // that points to it. Each screen has its own file name, and a child that passes through here
    // again writes the same contents.
    const auto screenOf = [&](const char* name, int width, int height) {
        const std::string config = shared + "/" + name + ".json";
        FILE* f = std::fopen(config.c_str(), "w");
        std::fprintf(f,
                     R"({"screens":[{"name":"%s","x":0,"y":0,"width":%d,"height":%d,)"
                     R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})",
                     name, width, height);
        std::fclose(f);
        return "offscreen:configfile=" + config;
    };
    const std::string frame = shared + "/frame";
    // Qt reads this variable when the application object is made, so it decides the screen of the
    // child started next. The application already running in this process keeps the screen it has.
    setenv("QT_QPA_PLATFORM", screenOf("laptop", 1366, 768).c_str(), 1);
    EXPECT_EXIT(keepOrRestoreTheFrame(true, frame), ::testing::ExitedWithCode(0), "");
    // The restoring run comes second because it reads the frame file that the first child wrote.
    setenv("QT_QPA_PLATFORM", screenOf("desktop", 1920, 1080).c_str(), 1);
    EXPECT_EXIT(keepOrRestoreTheFrame(false, frame), ::testing::ExitedWithCode(0),
                "screen 1920x1080 window 900x600");
    // Later tests in this process may start children or read the environment too, so both
    // variables are put back.
    setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    unsetenv("ZINTAR_TEST_FRAME_DIR");

    // A kept frame larger than this screen's free area is fitted into it.
    const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
    // The size check below shows that the last two numbers are width and height. The first two
    // place the window off the screen, so the position has to be corrected as well as the size.
    UserDefaults::standard().setString("windowFrame", "-40 5000 5000 4000");
    Window big;
    big.setFrameAutosaveName("windowFrame");
    EXPECT_EQ(big.size(), fitWindowSize(QSize(5000, 4000), available));
    EXPECT_TRUE(QRect(QPoint(), available).contains(QRect(big.pos(), big.size())));
}

// ---- Keys on a screen ---------------------------------------------------------------------

TEST_F(DesktopTest, ReturnEscapeAndCtrlSPressTheBarItemsTheyBelongTo) {
    ScreenHarness h(UserInterfaceIdiom::Pad);
    // A list lies under the form so that going back is possible; otherwise the checks that Escape
    // and Backspace stay on the form would prove nothing.
    NavigationController* nav = h.showInNavigationController(new Rows);
    auto* form = new FormScreen;
    nav->pushViewController(form, false);
    ui::testing::processEvents();
    // The keyboard starts in the form's text field.
    EXPECT_EQ(focusedWidget(), form->field);
    EXPECT_TRUE(form->save->isDefault());
    EXPECT_FALSE(form->cancel->isDefault());
    // The tooltips name the keys, so they have to change together with the key handling tested
    // below.
    EXPECT_EQ(barButton(form->save)->toolTip(), "Save (Return, Ctrl+S)");
    EXPECT_EQ(barButton(form->cancel)->toolTip(), "Cancel (Esc)");

    pressKey(Qt::Key_Return);
    EXPECT_EQ(form->saves, 1);
    pressKey(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(form->saves, 2);
    // The keypad's Enter is a different key code with its own modifier, and it has to count as
    // Return.
    pressKey(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(form->saves, 3);
    // A disabled default does nothing, and the key goes nowhere else.
    form->save->setEnabled(false);
    pressKey(Qt::Key_Return);
    EXPECT_EQ(form->saves, 3);
    // Escape presses Cancel, not Back: the form has a Cancel of its own.
    pressKey(Qt::Key_Escape);
    EXPECT_EQ(form->cancels, 1);
    EXPECT_EQ(nav->topViewController(), form);
    // A field whose return key reads "Next" moves on instead.
    form->save->setEnabled(true);
    auto* subject = new QLineEdit(form);
    subject->setGeometry(10, 50, 200, 30);
    subject->show();
    setReturnKeyType(subject, ReturnKeyType::Next);
    subject->setFocus();
    // The count stays at 3 although Save is enabled again, so the field's own return key type
    // comes before the screen's default button. Where the keyboard goes next is left open; it just
    // has to leave this field.
    pressKey(Qt::Key_Return);
    EXPECT_EQ(form->saves, 3);
    EXPECT_NE(focusedWidget(), subject);
    form->field->setFocus();
    // Backspace in the text field edits it; it does not go back.
    ui::testing::typeText("ab");
    pressKey(Qt::Key_Backspace);
    EXPECT_EQ(form->field->text(), "a");
    pressKey(Qt::Key_Backspace);
    // After "ab" the first Backspace left "a" and the second emptied the field. This third one
    // finds nothing to delete and still must not be taken as "go back".
    pressKey(Qt::Key_Backspace);
    EXPECT_EQ(nav->topViewController(), form);
}

TEST_F(DesktopTest, TabReachesEveryControlOfTheScreenOnTopAndNothingBelow) {
    ScreenHarness h(UserInterfaceIdiom::Pad);
    NavigationController* nav = h.showInNavigationController(new Rows);
    auto* form = new FormScreen;
    nav->pushViewController(form, false);
    ui::testing::processEvents();
    QSet<QWidget*> reached;
    // Twelve steps are more than the controls looked for, so the order and any extra stops don't
    // matter. The focus is noted before Tab is pressed, so the starting widget counts too.
    for (int i = 0; i < 12; ++i) {
        reached.insert(focusedWidget());
        pressKey(Qt::Key_Tab);
    }
    EXPECT_TRUE(reached.contains(form->field));
    for (BarButtonItem* item : {form->save, form->cancel, form->tool}) {
        EXPECT_TRUE(reached.contains(barButton(item))) << item->title().toStdString();
    }
    // A presented screen keeps Tab to itself.
    auto* modal = new FormScreen;
    form->presentViewController(modal, false);
    ui::testing::processEvents();
    for (int i = 0; i < 12; ++i) {
        pressKey(Qt::Key_Tab);
        QWidget* f = focusedWidget();
        // The bar buttons are compared one by one because they need not be descendants of the
        // screen whose items they show.
        EXPECT_TRUE(f == modal || modal->isAncestorOf(f) || f == barButton(modal->save) ||
                    f == barButton(modal->cancel))
            << f->metaObject()->className();
        EXPECT_NE(f, form->field);
    }
}

TEST_F(DesktopTest, EscapeAltLeftAndBackspaceGoBackWhereThereIsABackButton) {
    // Every key gets its own harness and stack, so each one starts from the pushed screen and not
    // from where the previous key left off.
    for (auto [key, mods] :
         {std::pair{Qt::Key_Escape, Qt::NoModifier}, std::pair{Qt::Key_Left, Qt::AltModifier},
          std::pair{Qt::Key_Backspace, Qt::NoModifier}}) {
        SCOPED_TRACE(key);
        ScreenHarness h(UserInterfaceIdiom::Pad);
        auto* root = new Rows("Root");
        NavigationController* nav = h.showInNavigationController(root);
        nav->pushViewController(new Rows("Pushed"), false);
        ui::testing::processEvents();
        // The pair holds a single modifier value, which is turned into the flags type that the key
        // helper is given.
        pressKey(key, Qt::KeyboardModifiers(mods));
        EXPECT_EQ(nav->topViewController(), root);
        // At the root there is nowhere to go.
        pressKey(key, Qt::KeyboardModifiers(mods));
        EXPECT_EQ(nav->topViewController(), root);
    }
}

TEST_F(DesktopTest, NamedDefaultAndCancelButtonsOfAScreenAnswerReturnAndEscape) {
    ScreenHarness h(UserInterfaceIdiom::Pad);
    auto* screen = new ViewController;
    auto* send = new QPushButton("Send", screen);
    auto* cancel = new QPushButton("Cancel", screen);
    send->setGeometry(10, 10, 80, 30);
    cancel->setGeometry(100, 10, 80, 30);
    int sends = 0, cancels = 0;
    QObject::connect(send, &QPushButton::clicked, [&] { ++sends; });
    QObject::connect(cancel, &QPushButton::clicked, [&] { ++cancels; });
    // The roles are assigned before the screen is shown, and the check on isDefault shows that
    // they take effect at once and don't wait for the first display.
    setDefaultButton(screen, send);
    setCancelButton(screen, cancel);
    EXPECT_TRUE(send->isDefault()) << "drawn as the default button";
    h.show(screen);
    pressKey(Qt::Key_Return);
    pressKey(Qt::Key_Escape);
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(cancels, 1);
    // Return on a button that has the keyboard presses that button.
    cancel->setFocus();
    // Cancel goes from 1 to 2 while Send stays at 1, so the focused button takes the key in place
    // of the default and not in addition to it.
    pressKey(Qt::Key_Return);
    EXPECT_EQ(cancels, 2);
    EXPECT_EQ(sends, 1);
}

// ---- Tables -------------------------------------------------------------------------------

TEST_F(DesktopTest, ArrowsMoveInATableReturnAndSpaceOpenDeleteDoesWhatTheSwipeDoes) {
    ScreenHarness h(UserInterfaceIdiom::Pad);
    auto* list = new Rows;
    NavigationController* nav = h.showInNavigationController(list);
    TableView* t = list->tableView();
    ASSERT_EQ(focusedWidget(), t) << "a screen without text fields gives its table the keyboard";
    // There is no keyboard row until an arrow is pressed, so the first Down chooses row {0, 0}
    // instead of moving on to {0, 1}.
    EXPECT_FALSE(t->indexPathForKeyboardRow());
    pressKey(Qt::Key_Down);
    EXPECT_EQ(t->indexPathForKeyboardRow(), IndexPath({0, 0}));
    EXPECT_TRUE(t->cellForRowAtIndexPath({0, 0})->isHighlighted());
    // From {0, 0} the three presses go to {0, 1}, {0, 2} and, as section 0 has three rows, {1, 0}.
    pressKey(Qt::Key_Down);
    pressKey(Qt::Key_Down);
    pressKey(Qt::Key_Down);  // into the next section
    EXPECT_EQ(t->indexPathForKeyboardRow(), IndexPath({1, 0}));
    // The highlight moves with the keyboard row, so the row left behind must lose it.
    EXPECT_FALSE(t->cellForRowAtIndexPath({0, 0})->isHighlighted());
    pressKey(Qt::Key_End);
    EXPECT_EQ(t->indexPathForKeyboardRow(), IndexPath({1, 1}));
    pressKey(Qt::Key_Down);  // stays on the last row
    EXPECT_EQ(t->indexPathForKeyboardRow(), IndexPath({1, 1}));
    pressKey(Qt::Key_Home);
    EXPECT_EQ(t->indexPathForKeyboardRow(), IndexPath({0, 0}));
    pressKey(Qt::Key_Up);
    EXPECT_EQ(t->indexPathForKeyboardRow(), IndexPath({0, 0}));

    pressKey(Qt::Key_Return);
    // The keyboard row outlives the opening: Return opened {0, 0} and its selection was cleared,
    // yet Down still continues to {0, 1}, which Space opens.
    pressKey(Qt::Key_Down);
    pressKey(Qt::Key_Space);
    EXPECT_EQ(list->opened, (std::vector<IndexPath>{{0, 0}, {0, 1}}));

    // A row that cannot be deleted ignores Delete.
    pressKey(Qt::Key_Delete);
    EXPECT_FALSE(t->cellForRowAtIndexPath({0, 1})->showingDeleteConfirmation());
    // Delete offers the delete button; Escape takes it back without leaving the screen.
    pressKey(Qt::Key_End);
    pressKey(Qt::Key_Delete);
    ASSERT_TRUE(t->cellForRowAtIndexPath({1, 1})->showingDeleteConfirmation());
    pressKey(Qt::Key_Escape);
    EXPECT_FALSE(t->cellForRowAtIndexPath({1, 1})->showingDeleteConfirmation());
    EXPECT_EQ(nav->topViewController(), list);
    // Delete, then Return, deletes; the keyboard stays on the list.
    pressKey(Qt::Key_Delete);
    // With the delete button showing, Return confirms it and does not open the row, which is why
    // opened still holds two entries at the end.
    pressKey(Qt::Key_Return);
    EXPECT_EQ(list->deleted, (std::vector<IndexPath>{{1, 1}}));
    EXPECT_EQ(t->numberOfRowsInSection(1), 1);
    // Row {1, 1} was the last one and is gone, so the keyboard falls back to the row before it.
    EXPECT_EQ(t->indexPathForKeyboardRow(), IndexPath({1, 0}));
    EXPECT_EQ(list->opened.size(), 2u);
}

TEST_F(DesktopTest, AListOfDocumentsOpensARowOnADoubleClickOnlyAndOnce) {
    ScreenHarness h(UserInterfaceIdiom::Pad);
    auto* list = new Rows;
    h.showInNavigationController(list);
    TableView* t = list->tableView();
    // A plain table opens on a click.
    ASSERT_TRUE(ui::testing::tapRow(t, {0, 2}));
    EXPECT_EQ(list->opened, (std::vector<IndexPath>{{0, 2}}));
    // Emptied so that the next checks count only what happens after the table's mode is changed.
    list->opened.clear();

    t->setOpensRowsOnDoubleClick(true);
    ASSERT_TRUE(ui::testing::tapRow(t, {0, 1}));
    // In this mode a single click still chooses the row, gives the table the keyboard and
    // highlights the row; it just doesn't open it.
    EXPECT_TRUE(list->opened.empty());
    EXPECT_EQ(t->indexPathForKeyboardRow(), IndexPath({0, 1}));
    EXPECT_EQ(focusedWidget(), t);
    EXPECT_TRUE(t->cellForRowAtIndexPath({0, 1})->isHighlighted());
    // The double click opens the row once (its first click only chose it).
    ASSERT_TRUE(ui::testing::doubleClickRow(t, {1, 0}));
    EXPECT_EQ(list->opened, (std::vector<IndexPath>{{1, 0}}));
    // Return opens the chosen row.
    pressKey(Qt::Key_Return);
    EXPECT_EQ(list->opened, (std::vector<IndexPath>{{1, 0}, {1, 0}}));

    // A double click whose first click opened this list on the screen before (so the
    // list saw only the second) chooses the row under it without opening it.
    QWidget* viewport = t->viewport();
    // Row rectangles are in content coordinates, but mouse events carry viewport coordinates, so
    // the point is converted first.
    const QPointF at(t->viewportRectForContentRect(t->rectForRowAtIndexPath({0, 0})).center());
    // The events are sent by hand because the double click helper would be expected to supply the
    // first click as well, and its absence is the case under test.
    for (QEvent::Type type : {QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
        // Qt's buttons() lists what is still held after the event, so a release names the left
        // button as its cause but passes none as held.
        QMouseEvent e(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
        QApplication::sendEvent(viewport, &e);
    }
    EXPECT_EQ(list->opened.size(), 2u);
    EXPECT_EQ(t->indexPathForKeyboardRow(), IndexPath({0, 0}));
}

TEST_F(DesktopTest, TheFirstPaintIsLaidOutAndGroupedRowsKeepAReadableColumn) {
    for (TableViewStyle style : {TableViewStyle::Plain, TableViewStyle::Grouped}) {
        ScreenHarness h(UserInterfaceIdiom::Pad);
        // Wide enough for the grouped column to be narrower than the viewport, so that there are
        // margins to measure and click in.
        h.window()->resize(1280, 800);
        auto* list = new Rows("Rows", style);
        h.showInNavigationController(list);
        TableView* t = list->tableView();
        // Cells made before the window showed leave room for their accessory at once.
        for (TableViewCell* cell : t->visibleCells()) {
            QWidget* accessory = cell->findChild<QWidget*>("accessory");
            ASSERT_NE(accessory, nullptr);
            EXPECT_LE(cell->textLabel()->geometry().right(), accessory->geometry().left())
                << cell->textLabel()->text().toStdString();
        }
        const int w = t->viewport()->width();
        const QRect row = t->rectForRowAtIndexPath({0, 0});
        const QRect footer = t->rectForFooterInSection(0);
        if (style == TableViewStyle::Plain) {
            EXPECT_EQ(row, QRect(0, row.top(), w, row.height())) << "a plain list is wide";
        } else {
            // A grouped table keeps a readable column in the middle, footers with it.
            EXPECT_EQ(row.width(), TableView::kReadableContentWidth);
            // Half of the space left over goes on each side, in whole pixels: 101 spare pixels
            // would put the column at 50.
            EXPECT_EQ(row.left(), (w - TableView::kReadableContentWidth) / 2);
            EXPECT_EQ(footer.left(), row.left());
            EXPECT_EQ(footer.width(), row.width());
            EXPECT_EQ(t->footerViewForSection(0)->geometry().left(), row.left());
            // A click beside the column opens nothing.
            ui::testing::click(t->viewport(), QPoint(row.left() / 2, row.center().y()));
            EXPECT_TRUE(list->opened.empty());
        }
        // Nothing has been opened up to here in either style, so exactly one entry is expected for
        // both.
        ui::testing::click(t->viewport(), t->viewportRectForContentRect(row).center());
        EXPECT_EQ(list->opened.size(), 1u);
        // Narrower, the column follows.
        h.window()->resize(500, 800);
        ui::testing::processEvents();
        // At 500 the full width is expected in both styles, so the column's width is an upper
        // limit and not a fixed size. The rectangle is asked for again because row still holds the
        // old layout.
        EXPECT_EQ(t->rectForRowAtIndexPath({0, 0}).width(), t->viewport()->width());
        EXPECT_EQ(t->footerViewForSection(0)->width(), t->viewport()->width());
    }
}

// ---- Alerts, sheets, popovers ---------------------------------------------------------------

struct AlertKeysCase {
    const char* what;
    QString cancel;
    QStringList others;
    // With a cancel and one other button Return gives the other, 1 in the "Delete" row. With two
    // others it gives the cancel button, 0 in the "Continue Now" row.
    int onReturn;
    int onEscape;  // -1: nothing happens
};

TEST_F(DesktopTest, AnAlertAnswersReturnWithItsDefaultAndEscapeWithItsCancel) {
    const AlertKeysCase cases[] = {
        {"one button", "Ok", {}, 0, 0},
        {"a question", "Cancel", {"Delete"}, 1, 0},
        {"several choices", "Continue Now", {"Continue later", "Reset"}, 0, 0},
        {"no cancel", "", {"One", "Two"}, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
            ScreenHarness h(UserInterfaceIdiom::Pad);
            auto* form = new FormScreen;
            h.showInNavigationController(form);
            // A QPointer turns null if the alert is deleted, so the test can ask whether it still
            // exists after the key.
            QPointer<AlertView> alert = new AlertView("Title", "Message", c.cancel, c.others);
            std::vector<int> answers;
            QObject::connect(alert, &AlertView::clickedButtonAtIndex,
                             [&](int i) { answers.push_back(i); });
            alert->show();
            ui::testing::processEvents();
            pressKey(key);
            const int expected = key == Qt::Key_Return ? c.onReturn : c.onEscape;
            if (expected < 0) {
                EXPECT_TRUE(answers.empty());
                ASSERT_TRUE(alert && alert->isVisible());
                // Escape had no effect here, so the alert is closed by hand; otherwise the check
                // that the keyboard returns to the field could not hold.
                alert->dismissWithClickedButtonIndex(0, false);
            } else {
                // Comparing the whole list also catches a key that answers twice.
                EXPECT_EQ(answers, std::vector<int>{expected});
            }
            ui::testing::processEvents();
            EXPECT_EQ(form->saves + form->cancels, 0) << "the keys stay with the alert";
            // The keyboard comes back to where it was.
            EXPECT_EQ(focusedWidget(), form->field);
        }
    }
}

TEST_F(DesktopTest, TabStaysAmongAnAlertsButtons) {
    ScreenHarness h(UserInterfaceIdiom::Pad);
    auto* form = new FormScreen;
    h.showInNavigationController(form);
    auto* alert = new AlertView("Title", "Message", "Cancel", {"One", "Two"});
    alert->show();
    ui::testing::processEvents();
    QSet<int> indexes;
    // Six presses go round the three buttons twice, so the step from the last button back to the
    // first is covered. Focus on anything but a push button inside the panel ends the test at
    // once.
    for (int i = 0; i < 6; ++i) {
        auto* b = qobject_cast<QPushButton*>(focusedWidget());
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(alert->panel()->isAncestorOf(b));
        indexes.insert(b->property("buttonIndex").toInt());
        pressKey(Qt::Key_Tab);
    }
    EXPECT_EQ(indexes, (QSet<int>{0, 1, 2}));
    // Answers the alert with its Cancel so that it is closed before the harness is taken down.
    pressKey(Qt::Key_Escape);
}

TEST_F(DesktopTest, SheetsAnswerReturnWithTheirFirstChoiceAndEscapeWithCancel) {
    for (bool anchored : {false, true}) {
        for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
            SCOPED_TRACE(anchored ? "anchored" : "at the bottom");
            // The anchored sheet is tried on the tablet idiom and the one shown in the window on
            // the phone idiom.
            ScreenHarness h(anchored ? UserInterfaceIdiom::Pad : UserInterfaceIdiom::Phone);
            auto* form = new FormScreen;
            h.showInNavigationController(form);
            auto* sheet = new ActionSheet("Send/Receive Mail", "Cancel", "Send/Receive Mail", {});
            std::vector<int> answers;
            QObject::connect(sheet, &ActionSheet::clickedButtonAtIndex,
                             [&](int i) { answers.push_back(i); });
            if (anchored) {
                sheet->showFromBarButtonItem(form->tool, false);
            } else {
                sheet->showInView(h.window());
            }
            ui::testing::processEvents();
            pressKey(key);
            // The numbering differs from the alerts above: the choice has index 0 and Cancel comes
            // after it with 1.
            EXPECT_EQ(answers, std::vector<int>{key == Qt::Key_Return ? 0 : 1});
        }
    }
}

// Counts the reports of a dismissal, so a test can tell one report from none or two.
class Dismissals : public PopoverControllerDelegate {
  public:
    int count = 0;
    void popoverControllerDidDismissPopover(PopoverController*) override { ++count; }
};

TEST_F(DesktopTest, EscapeClosesAPopoverAsTheUserAndGoesBackInsideItFirst) {
    ScreenHarness h(UserInterfaceIdiom::Pad);
    auto* list = new Rows;
    NavigationController* nav = h.showInNavigationController(list);
    (void)nav;
    // The popover holds a stack of two screens, so the first Escape has somewhere to go inside it
    // and the second has not.
    auto* inner = new NavigationController(new Rows("Page"));
    inner->pushViewController(new Rows("Deeper"), false);
    Dismissals delegate;
    // Declared after the delegate and so destroyed before it, which keeps the delegate alive for
    // as long as the popover can call it.
    PopoverController popover(inner);
    popover.setDelegate(&delegate);
    popover.presentPopoverFromRect(QRect(10, 10, 10, 10), list->tableView(),
                                   PopoverArrowDirectionAny, false);
    ui::testing::processEvents();
    ASSERT_TRUE(inner->isAncestorOf(focusedWidget())) << "the keyboard goes into the popover";
    pressKey(Qt::Key_Escape);
    EXPECT_EQ(inner->topViewController()->title(), "Page");
    EXPECT_TRUE(popover.isPopoverVisible());
    pressKey(Qt::Key_Escape);
    EXPECT_FALSE(popover.isPopoverVisible());
    // A total of one means that going back inside the popover was not reported as a dismissal and
    // that the closing was reported once.
    EXPECT_EQ(delegate.count, 1);
    EXPECT_EQ(focusedWidget(), list->tableView()) << "the keyboard comes back";
}

// ---- States -------------------------------------------------------------------------------

TEST_F(DesktopTest, DisabledAndDefaultButtonsLookSoInEveryStyle) {
    for (const QString& styleName : {QStringLiteral("Fusion"), QStringLiteral("Windows")}) {
        SCOPED_TRACE(styleName.toStdString());
        // QWidget::setStyle does not take ownership, so the style stays with this pointer and must
        // live while the buttons use it.
        std::unique_ptr<QStyle> style(QStyleFactory::create(styleName));
        ASSERT_NE(style, nullptr);
        ScreenHarness h(UserInterfaceIdiom::Pad);
        auto* form = new FormScreen;
        h.showInNavigationController(form);
        // Keeps the keyboard off both buttons, so a focus frame doesn't get into the pictures
        // compared below.
        form->field->setFocus();
        auto* save = qobject_cast<QAbstractButton*>(barButton(form->save));
        auto* cancel = qobject_cast<QAbstractButton*>(barButton(form->cancel));
        ASSERT_TRUE(save && cancel);
        save->setStyle(style.get());
        cancel->setStyle(style.get());
        // Taken before Save is disabled, since the same widget supplies both pictures.
        const QImage enabled = save->grab().toImage();
        form->save->setEnabled(false);
        ui::testing::processEvents();
        EXPECT_FALSE(save->isEnabled());
        const QImage disabled = save->grab().toImage();
        // Images of different sizes are unequal anyway, so without this check the comparison below
        // could pass on a mere change of size.
        ASSERT_EQ(enabled.size(), disabled.size());
        EXPECT_NE(enabled, disabled) << "a disabled Save looks disabled";
        // The default (Save) is drawn filled in the tint; the plain Cancel is not.
        const QImage plain = cancel->grab().toImage();
        // Samples a pixel near the left edge at half height, where the background is seen and not
        // the label.
        auto edge = [](const QImage& img) { return img.pixelColor(3, img.height() / 2); };
        // The filled button must be clearly blue, its blue more than 100 above its red. A neutral
        // grey such as 240, 240, 240 has a difference of 0, which is how the unfilled Cancel is
        // recognised.
        EXPECT_GT(edge(enabled).blue(), edge(enabled).red() + 100) << "the default is filled";
        EXPECT_LT(std::abs(edge(plain).blue() - edge(plain).red()), 20) << "nothing behind";
        // The buttons let go of the style before the pointer deletes it at the end of this round.
        save->setStyle(nullptr);
        cancel->setStyle(nullptr);
    }
}

}  // namespace
}  // namespace zintar
