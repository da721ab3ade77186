// The main menu in both idioms and both editions: rows, footers, the
// visibility of "Connection control", what each row opens, and popovers.
#include "app/main_menu.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include "linkui/connection_control_vc.h"
#include "linkui/web_commander_iphone.h"
#include "platform/bundle.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "tests/support/screen_test.h"
#include "ui/navigation_controller.h"
#include "ui/window.h"

namespace zintar {
namespace {

using ui::IndexPath;
using ui::UserInterfaceIdiom;
using ui::testing::ScreenHarness;

// Checks the main menu without the start-up code: the fixture builds a hub, gives it an edition
// name, puts it into one of these states and shows the menu on a phone or a tablet. The state
// decides which rows appear; the idiom decides whether a row pushes a screen, presents it or opens
// a popover. Edition and account have to be in place before show(), because the title is taken
// from the hub at that moment. The popover tests also follow object lifetimes, using weak pointers
// that must become empty once events have run.
enum class State { NoAccount, Account, ConnectionAbove0, Demo };

// The names go into failure traces and screenshot file names, so they must differ from each other.
// The return after the switch covers values outside the enum.
const char* stateName(State s) {
    switch (s) {
        case State::NoAccount:
            return "no_account";
        case State::Account:
            return "account";
        case State::ConnectionAbove0:
            return "connection_index_2";
        case State::Demo:
            return "demo";
    }
    return "";
}

// Takes a Value and not an int, so that tests can store a number, a text or nothing at all as the
// index. The whole dictionary is replaced on each call.
void setConnectionIndex(Value index) {
    Dict settings{{"index", index}, {"ipproto", Value("ccp")}};
    UserDefaults::standard().setObject("connectionSettings",
                                       Dict{{"name", Value("Tidehub")}, {"settings", settings}});
}

// Counts how often the screen hosted by a popover hears that the user closed
// it: a placeholder says so, web mode cancels.
struct ToldWatch {
    // Must be made before the popover closes, while the hosted screen still exists. The lambda
    // copies the shared counter, so neither side depends on the other's lifetime.
    explicit ToldWatch(ui::ViewController* hosted) {
        if (auto* web = qobject_cast<webCommanderiPhone*>(hosted)) engine = web->commander();
        if (auto* placeholder = qobject_cast<PlaceholderScreen*>(hosted))
            QObject::connect(placeholder, &PlaceholderScreen::popoverDismissedByUser,
                             [count = placeholderTold] { ++*count; });
    }
    // A placeholder adds one per signal, web mode adds one at most, however often it was
    // cancelled. When the hosted screen is of neither type nothing is watched and the result is 0.
    int told() const { return *placeholderTold + (engine && engine->isCancelled() ? 1 : 0); }
    std::shared_ptr<int> placeholderTold = std::make_shared<int>(0);
    std::shared_ptr<WebCommander> engine;  // outlives the screen
};

// A missing label and an invisible one both give "<hidden>", which keeps them apart from a visible
// label with empty text.
QString footerText(ui::TableView* t, int section) {
    QWidget* f = t->footerViewForSection(section);
    auto* label = f ? f->findChild<QLabel*>("footerLabel") : nullptr;
    return label && label->isVisible() ? label->text() : QString("<hidden>");
}

class MainMenuTest : public test::ScreenTest {
  protected:
    void SetUp() override {
        // These two values come back in the second footer as "Version 2.5 build 41".
        Bundle::main().overrideInfoValue("CFBundleShortVersionString", Value("2.5"));
        Bundle::main().overrideInfoValue("CFBundleVersion", Value("41"));
        setEdition("Zintar");
        AppDelegate_Shared::setShared(hub.get());
    }
    void TearDown() override {
        harness.reset();
        ui::testing::processEvents();
        AppDelegate_Shared::setShared(nullptr);
        // An empty Value takes each override back, so other tests in the process do not see this
        // one's bundle.
        for (const char* key : {"CFBundleName", "CFBundleShortVersionString", "CFBundleVersion"}) {
            Bundle::main().overrideInfoValue(key, Value());
        }
    }
    void setEdition(const std::string& name) {
        Bundle::main().overrideInfoValue("CFBundleName", Value(name));
        // The name is set first because the launch sequence runs with it. Accounts are made after
        // this call, and createAccount() checks that a store is there.
        hub->runLaunchSequence();
    }
    void createAccount(const std::string& name = "Bob Example") {
        Store* store = hub->managedObjectContext();
        ASSERT_NE(store, nullptr);
        Mail account = store->insertMail();
        account.setName(name);
        ASSERT_TRUE(hub->mocSave());
        // Saving alone does not make the hub take up the account; this call tells it.
        hub->didChangeAccount();
    }
    void enter(State s) {
        if (s != State::NoAccount) createAccount();
        // Without an account the index is 2 as well, so the empty menu in that state is due to the
        // missing account and not to the connection. Demo also uses 2, which shows that the demo
        // flag hides a row that would otherwise appear.
        setConnectionIndex(s == State::Account ? Value(0) : Value(2));
        if (s == State::Demo) UserDefaults::standard().setString("AppleTestUser", "1");
    }
    MainMenu* show(UserInterfaceIdiom idiom) {
        harness = std::make_unique<ScreenHarness>(idiom);
        menu = new MainMenu(*hub);
        // No start-up code runs here to title the menu, so the helper takes the name from the hub,
        // or an empty title if it has none.
        menu->setTitle(QString::fromStdString(hub->appName().value_or("")));
        nav = harness->showInNavigationController(menu);
        return menu;
    }
    ui::TableView* table() const { return menu->myTableView(); }

    // Owned through a pointer so that a test can swap in a fresh hub for each case. It is declared
    // before the harness and therefore destroyed after it.
    std::unique_ptr<AppDelegate_Shared> hub = std::make_unique<AppDelegate_Shared>();
    std::unique_ptr<ScreenHarness> harness;
    QPointer<MainMenu> menu;
    ui::NavigationController* nav = nullptr;
};

TEST_F(MainMenuTest, SectionsAndFootersInBothIdiomsEditionsAndStates) {
    const QStringList four{"Mail", "Web", "Send Photo", "Social Media"};
    struct Expect {
        State state;
        QStringList rows;
        QString accountFooter;
    };
    // The account footer depends on the account alone: three states with different rows or
    // settings share the same text.
    const Expect cases[] = {
        {State::NoAccount, {}, "User information is not configured"},
        {State::Account, four, "Using account for Bob Example"},
        {State::ConnectionAbove0, four + QStringList{"Connection control"},
         "Using account for Bob Example"},
        {State::Demo, four, "Using account for Bob Example"},
    };
    // Two idioms, two editions and four states make 16 cases, each with its own screenshot.
    for (auto idiom : {UserInterfaceIdiom::Phone, UserInterfaceIdiom::Pad}) {
        for (const char* edition : {"Zintar", "Tidehub"}) {
            for (const auto& c : cases) {
                const char* idiomName = idiom == UserInterfaceIdiom::Pad ? "tablet" : "phone";
                SCOPED_TRACE(std::string(idiomName) + " " + edition + " " + stateName(c.state));
                // The old screen refers to the old hub, so it has to go before the hub is replaced
                // on the next line.
                harness.reset();
                hub = std::make_unique<AppDelegate_Shared>();
                // The previous hub was destroyed by the assignment above, so the shared pointer
                // must be moved to the new one before anything uses it.
                AppDelegate_Shared::setShared(hub.get());
                test::TempDataDir fresh;  // a new store and new defaults for each case
                // Runs after the fresh data directory exists, so that the launch sequence does not
                // work with the last case's data.
                setEdition(edition);
                enter(c.state);
                show(idiom);
                EXPECT_EQ(nav->titleLabel()->text(), edition);
                ASSERT_EQ(table()->numberOfSections(), 2);
                EXPECT_EQ(ui::testing::rowTexts(table(), 0), c.rows);
                EXPECT_EQ(ui::testing::rowTexts(table(), 1),
                          (QStringList{"Settings", QString(edition) + " Help"}));
                EXPECT_EQ(footerText(table(), 0), c.accountFooter);
                EXPECT_EQ(footerText(table(), 1), "Version 2.5 build 41");
                harness->screenshot(screenshotName(
                    QString("%1_%2_%3").arg(idiomName, edition, stateName(c.state))));
                // Closes the screen before the temporary directory goes out of scope at the end of
                // the pass.
                harness.reset();
                ui::testing::processEvents();
            }
        }
    }
}

TEST_F(MainMenuTest, FootersAreReadableAndShowTheNameAsPlainText) {
    // A name that looks like markup: rendered as rich text, the tags would vanish and the name
    // would turn bold.
    createAccount("<b>Bob</b>");
    show(UserInterfaceIdiom::Phone);
    EXPECT_EQ(footerText(table(), 0), "Using account for <b>Bob</b>");
    for (int section : {0, 1}) {
        QWidget* footer = table()->footerViewForSection(section);
        ASSERT_NE(footer, nullptr);
        EXPECT_EQ(footer->height(), 20) << "section " << section;
        auto* label = footer->findChild<QLabel*>("footerLabel");
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        // The label starts 50 pixels in and ends at 300, and fills the footer's full height of 20.
        EXPECT_EQ(label->geometry(), QRect(50, 0, 250, 20));
        EXPECT_EQ(label->font().pixelSize(), 10);
    }
    EXPECT_TRUE(table()->footerViewForSection(1)->findChild<QLabel*>("footerLabel")->alignment() &
                Qt::AlignRight);
}

TEST_F(MainMenuTest, ConnectionIndexReadAsNumberOrText) {
    createAccount();
    show(UserInterfaceIdiom::Phone);
    // The text "3" counts like the number 3 and "0" like 0; an empty value counts as 0. Only an
    // index above 0 adds the fifth row.
    for (auto [index, shown] : std::vector<std::pair<Value, bool>>{{Value(0), false},
                                                                   {Value(1), true},
                                                                   {Value("3"), true},
                                                                   {Value("0"), false},
                                                                   {Value(), false}}) {
        setConnectionIndex(index);
        // Called directly, since this test is about how the index is read and not about what
        // triggers a reload.
        menu->updateTable();
        EXPECT_EQ(table()->numberOfRowsInSection(0), shown ? 5 : 4) << index.toString();
    }
    // With the whole setting gone the menu behaves as it does for index 0.
    UserDefaults::standard().removeObjectForKey("connectionSettings");
    menu->updateTable();
    EXPECT_EQ(table()->numberOfRowsInSection(0), 4);
}

TEST_F(MainMenuTest, PhoneRowsPushOrPresentTheirScreens) {
    // This state is needed because the fifth row, opened below, exists only with an index above 0.
    enter(State::ConnectionAbove0);
    show(UserInterfaceIdiom::Phone);
    struct Case {
        IndexPath row;
        QString title;
    };
    // "Send Photo" opens the composer with its attachment sheet (the composer's tests).
    for (const auto& c :
         {Case{{0, 0}, "Mail"}, Case{{0, 3}, "Social Media"}, Case{{0, 4}, "Connection control"},
          Case{{1, 0}, "Settings"}, Case{{1, 1}, "Help"}}) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(ui::testing::tapRow(table(), c.row));
        ASSERT_EQ(nav->viewControllers().size(), 2);
        EXPECT_EQ(nav->topViewController()->title(), c.title);
        EXPECT_FALSE(table()->indexPathForSelectedRow().has_value()) << "the row is deselected";
        // Back to the menu each time, otherwise the next case would find three screens in the
        // stack and not two.
        ASSERT_TRUE(ui::testing::pressBackButton(nav));
    }

    // Web mode is presented over the menu, and comes back with "Cancel".
    ASSERT_TRUE(ui::testing::tapRow(table(), {0, 1}));
    // Web mode arrives wrapped in a navigation controller of its own, which supplies the bar with
    // the "Cancel" button.
    auto* presented = qobject_cast<ui::NavigationController*>(menu->presentedViewController());
    ASSERT_NE(presented, nullptr);
    EXPECT_NE(qobject_cast<webCommanderiPhone*>(presented->topViewController()), nullptr);
    EXPECT_EQ(presented->topViewController()->title(), "Web");
    EXPECT_EQ(harness->window()->topFullScreenViewController(), presented);
    harness->screenshot(screenshotName("web"));
    ASSERT_TRUE(ui::testing::pressBarButton(presented->topViewController(), "Cancel"));
    EXPECT_EQ(menu->presentedViewController(), nullptr);
    // On a phone no popover is involved at any point.
    EXPECT_EQ(menu->pop(), nullptr);
}

TEST_F(MainMenuTest, TheConnectionControlPopoverShowsAllOfItselfInALaptopsWindow) {
    enter(State::ConnectionAbove0);
    // The window a 1366 x 768 desktop leaves, and the tablet's own height.
    for (const QSize size : {QSize(1366, 700), QSize(768, 1024)}) {
        SCOPED_TRACE(size.height());
        show(UserInterfaceIdiom::Pad);
        // Resized before the row is tapped, so the popover is laid out for this window.
        harness->window()->resize(size);
        ui::testing::processEvents();
        ASSERT_TRUE(ui::testing::tapRow(table(), {0, 4}));
        QPointer<myPopoverController> pop = menu->pop();
        ASSERT_NE(pop, nullptr);
        auto* screen = qobject_cast<connectionControlVC*>(pop->commander());
        ASSERT_NE(screen, nullptr);
        ui::testing::processEvents();
        // The panel stays in the window and the screen's controls stay in the screen.
        EXPECT_TRUE(harness->window()->rect().contains(pop->panel()->geometry()));
        for (QWidget* part : {static_cast<QWidget*>(screen->controlButton()),
                              static_cast<QWidget*>(screen->statusTextView())}) {
            EXPECT_TRUE(part->isVisible());
            EXPECT_TRUE(screen->rect().contains(part->geometry()))
                << part->objectName().toStdString() << " in " << screen->width() << "x"
                << screen->height();
        }
        // Being inside the screen is not enough: a status text squeezed to a line or two would
        // pass the check above, so a usable height is asked for too.
        EXPECT_GE(screen->statusTextView()->height(), 100);
        harness->screenshot(screenshotName(QString::number(size.height())));
        // The popover is closed while its window still exists; the harness goes afterwards.
        ASSERT_TRUE(ui::testing::tapOutsidePopover(pop));
        harness.reset();
        ui::testing::processEvents();
    }
}

TEST_F(MainMenuTest, TabletPopoversTellTheHostedScreenOnlyWhenTheUserClosesThem) {
    enter(State::ConnectionAbove0);
    show(UserInterfaceIdiom::Pad);
    struct Case {
        IndexPath row;
        QString title;
        QSize size;
    };
    for (const auto& c : {Case{{0, 1}, "Web", {500, 600}}}) {
        SCOPED_TRACE(c.title);
        // The user closes it: the hosted screen hears it and the popover is dropped.
        ASSERT_TRUE(ui::testing::tapRow(table(), c.row));
        QPointer<myPopoverController> pop = menu->pop();
        ASSERT_NE(pop, nullptr);
        EXPECT_EQ(nav->viewControllers().size(), 1) << "nothing is pushed on a tablet";
        QPointer<ui::ViewController> hosted = pop->commander();
        ASSERT_NE(hosted, nullptr);
        // Keeps a share of the web engine, so the count can still be read after the screen has
        // been deleted.
        ToldWatch watch(hosted);
        EXPECT_EQ(hosted->title(), c.title);
        EXPECT_EQ(pop->popoverContentSize(), c.size);
        // Anchored at the row.
        QRect row = table()->rectForRowAtIndexPath(c.row);
        // The row's rectangle is in content coordinates. It is converted to the viewport, which
        // accounts for scrolling, and then to the window, where the panel's geometry can be
        // compared with it.
        QPoint rowInWindow = table()->viewport()->mapTo(
            harness->window(), table()->viewportRectForContentRect(row).center());
        QRect panel = pop->panel()->geometry();
        // The panel must lie wholly below or wholly above the middle of the row. With the middle
        // at y = 100, a panel from 110 to 710 passes and one from 50 to 650 does not.
        EXPECT_TRUE(panel.top() >= rowInWindow.y() || panel.bottom() <= rowInWindow.y());
        harness->screenshot(screenshotName(c.title.left(3)));
        ASSERT_TRUE(ui::testing::tapOutsidePopover(pop));
        EXPECT_EQ(watch.told(), 1);
        // The menu lets go of the popover at once, but the objects are deleted later from the
        // event loop. That is why the null checks come after processEvents().
        EXPECT_EQ(menu->pop(), nullptr);
        ui::testing::processEvents();
        EXPECT_TRUE(pop.isNull());
        EXPECT_TRUE(hosted.isNull());

        // The program closes it: the hosted screen is not told.
        ASSERT_TRUE(ui::testing::tapRow(table(), c.row));
        pop = menu->pop();
        ASSERT_NE(pop, nullptr);
        hosted = pop->commander();
        ToldWatch closedByProgram(hosted);
        menu->closePopover();
        EXPECT_EQ(menu->pop(), nullptr);
        // Right after the call the popover may be gone already or only hidden; both are accepted
        // here, and the deletion is checked below.
        EXPECT_FALSE(pop && pop->isPopoverVisible());
        EXPECT_EQ(closedByProgram.told(), 0);
        ui::testing::processEvents();
        EXPECT_TRUE(pop.isNull());
    }

    // "Connection control": closed by the user, the screen lets its dialer go; closed by
    // the program, it is released all the same.
    for (bool byUser : {true, false}) {
        SCOPED_TRACE(byUser ? "by the user" : "by the program");
        ASSERT_TRUE(ui::testing::tapRow(table(), {0, 4}));
        QPointer<myPopoverController> pop = menu->pop();
        ASSERT_NE(pop, nullptr);
        QPointer<connectionControlVC> hosted = qobject_cast<connectionControlVC*>(pop->commander());
        ASSERT_NE(hosted, nullptr);
        EXPECT_EQ(pop->popoverContentSize(), QSize(400, 500));
        // A weak pointer does not keep the control alive, so when it expires, nobody holds the
        // control any more, neither the screen nor a running task.
        std::weak_ptr<ConnectionControl> control = hosted->control().shared_from_this();
        if (byUser) {
            harness->screenshot(screenshotName("Con"));
            ASSERT_TRUE(ui::testing::tapOutsidePopover(pop));
            // Checked before events run: at this point the control may still exist, but then it
            // must have been cancelled.
            EXPECT_TRUE(control.lock() == nullptr || control.lock()->isCancelled());
        } else {
            menu->closePopover();
        }
        EXPECT_EQ(menu->pop(), nullptr);
        ui::testing::processEvents();
        EXPECT_TRUE(hosted.isNull());
        // Holds for both ways of closing. A leftover reference would keep the dialer alive after
        // its screen is gone.
        EXPECT_TRUE(control.expired());
    }

    // A new popover replaces the one shown; the old one's screen is not told.
    struct Replace {
        IndexPath first, second;
        QString secondTitle;
    };
    // Both orders are tried, so each of the two screens is once the one replaced and once the one
    // that replaces.
    for (const auto& r :
         {Replace{{0, 1}, {0, 4}, "Connection control"}, Replace{{0, 4}, {0, 1}, "Web"}}) {
        ASSERT_TRUE(ui::testing::tapRow(table(), r.first));
        // The watch is set on the first screen before the second tap, because that tap takes the
        // first popover away.
        ToldWatch firstWatch(menu->pop()->commander());
        ASSERT_TRUE(ui::testing::tapRow(table(), r.second));
        EXPECT_EQ(menu->pop()->commander()->title(), r.secondTitle);
        EXPECT_EQ(firstWatch.told(), 0);
    }
    // Settings and help are pushed on a tablet too.
    menu->closePopover();
    ASSERT_TRUE(ui::testing::tapRow(table(), {1, 0}));
    EXPECT_EQ(nav->topViewController()->title(), "Settings");
}

}  // namespace
}  // namespace zintar
