// The program as a desktop program: the first start done with the keyboard
// alone, Ctrl+Q with the life-cycle save, the screens at desktop sizes
// (footers, scroll bars, icons, a visibly disabled Save), and the account form
// when the desktop's keyring does not take the password.
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/app_startup.h"
#include "app/main_menu.h"
#include "mailui/big_mail_vc.h"
#include "mailui/mail_commander_vc.h"
#include "mailui/mailbox_vc.h"
#include "platform/bundle.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"
#include "settings/account_config_view.h"
#include "settings/settings_menu.h"
#include "store/store.h"
#include "tests/support/screen_test.h"
#include "tests/transfer/outbound_test_support.h"
#include "ui/alert_view.h"
#include "ui/keyboard.h"
#include "ui/navigation_controller.h"
#include "ui/popover_controller.h"
#include "ui/window.h"

namespace zintar {
namespace {

using ui::IndexPath;
using ui::testing::focusedWidget;
using ui::testing::pressKey;
using ui::testing::ScreenHarness;

// The same constant is typed into the forms, set on the test server and compared with what is
// stored, so a change here stays consistent throughout.
constexpr const char* kPassword = "Tr0ub4dor-Xq";

// The search goes through all descendants of the window. isVisible() is true only when the bar and
// its ancestors are shown, so a bar that exists but is hidden does not count. The window keeps
// ownership, so use the pointers only while it lives.
QList<QScrollBar*> visibleScrollBars(QWidget* window) {
    QList<QScrollBar*> out;
    for (auto* bar : window->findChildren<QScrollBar*>()) {
        if (bar->isVisible()) out.append(bar);
    }
    return out;
}

// The bundle name, the shared delegate and the menu reload hook are process-wide, so TearDown
// resets them for the next test. Tests that drive a window of their own keep it in harness; the
// two that start the whole program get their window from AppStartup instead.
class DesktopScreensTest : public test::ScreenTest {
  protected:
    void SetUp() override { Bundle::main().overrideInfoValue("CFBundleName", Value("Zintar")); }
    void TearDown() override {
        // The window goes first, and the events its destruction leaves behind are handled before
        // the shared hooks below are cleared.
        harness.reset();
        ui::testing::processEvents();
        accountConfigView::setMainMenuReload(nullptr);
        Bundle::main().overrideInfoValue("CFBundleName", Value());
        // Tests register a hub that is local to their body, so the pointer must not stay behind
        // for the next test.
        AppDelegate_Shared::setShared(nullptr);
    }
    // A member rather than a local, so that TearDown releases the window even when a failed ASSERT
    // leaves the test body early.
    std::unique_ptr<ScreenHarness> harness;
};

// ---- The keyboard alone -------------------------------------------------------------------

TEST_F(DesktopScreensTest, AFirstStartDoneWithTheKeyboardAloneEndsInTheMainMenuWithMail) {
    // Declared before the screens and the startup object, which take it by reference, so it is
    // destroyed after them.
    AppDelegate_Shared hub;
    AppDelegate_Shared::setShared(&hub);
    app::StartupScreens screens;
    app::addMainMenu(screens, hub);
    addAccountForm(screens, hub);
    app::AppStartup startup(hub, screens);
    ASSERT_TRUE(startup.didFinishLaunching());
    ui::Window* window = startup.window();
    ui::NavigationController* nav = startup.navigationController();
    QPointer<accountConfigView> form;
    // The form comes up with the keyboard in its first field.
    ASSERT_TRUE(ui::testing::runUntil([&] {
        // Looked up anew on each poll: the cast gives null until the form is on top. The QPointer
        // also turns null by itself if the form is deleted, which matters because a successful
        // save closes it.
        form = qobject_cast<accountConfigView*>(nav->topViewController());
        return form && window->isActiveWindow() &&
               focusedWidget() == form->fieldWithTag(kYourNameTag);
    }));
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Zintar \u2014 Registration"));

    ui::testing::typeText("Ann Lee");
    pressKey(Qt::Key_Tab);
    ui::testing::typeText("ann");
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(focusedWidget(), form->fieldWithTag(kDomainTag)) << "the domain keeps its default";
    pressKey(Qt::Key_Tab);
    ui::testing::typeText(kPassword);
    QWidget* save = ui::widgetForBarButtonItem(form->saveButton());
    // Tabs until the button has the focus instead of counting fields, so the Return below presses
    // Save itself and not some field's default action.
    ASSERT_TRUE(ui::testing::tabUntil([&](QWidget* w) { return w == save; }));
    ui::testing::saveScreenshot(window, screenshotName("save"));
    pressKey(Qt::Key_Return);

    // The save finishes through the event loop. One controller left on the stack means the form
    // has closed, so form is not used from here on.
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->viewControllers().size() == 1; }));
    auto* menu = qobject_cast<MainMenu*>(nav->topViewController());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(hub.mailAccount().zintarAccount().accountName(), "ann");
    EXPECT_EQ(hub.mailAccount().zintarAccount().password(), kPassword);
    // value(0) gives an empty string when the table has no rows, so the check fails instead of
    // reading past the end.
    EXPECT_EQ(ui::testing::rowTexts(menu->myTableView(), 0).value(0), "Mail");
    EXPECT_EQ(window->windowTitle(), "Zintar");
    ui::testing::saveScreenshot(window, screenshotName("menu"));

    // Mail by the arrows and Return; Escape comes back.
    EXPECT_EQ(focusedWidget(), menu->myTableView());
    // The table has the focus but is not yet on a row: the first Down lands on row 0, "Mail", and
    // Return opens it.
    pressKey(Qt::Key_Down);
    pressKey(Qt::Key_Return);
    ASSERT_TRUE(qobject_cast<mailBoxVC*>(nav->topViewController()));
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Zintar \u2014 Mail"));
    pressKey(Qt::Key_Escape);
    EXPECT_EQ(nav->topViewController(), menu);
    // No event loop is run and quit in this test, so the end of the life cycle is called by hand.
    startup.applicationWillTerminate();
}

TEST_F(DesktopScreensTest, CtrlQQuitsWithTheLifeCycleSaveAndKeepsTheWindowsFrame) {
    AppDelegate_Shared hub;
    AppDelegate_Shared::setShared(&hub);
    hub.runLaunchSequence();
    Store& store = *hub.managedObjectContext();
    Mail account = store.insertMail();
    account.setName("Ann");
    // Saved once under the old name, so that the rename further down is the only pending change
    // when the program quits.
    ASSERT_TRUE(hub.mocSave());
    app::StartupScreens screens;
    app::addMainMenu(screens, hub);
    app::AppStartup startup(hub, screens);
    ASSERT_TRUE(startup.didFinishLaunching());
    ASSERT_TRUE(ui::testing::runUntil([&] { return startup.window()->isActiveWindow(); }));
    startup.window()->resize(700, 520);
    account.setName("Ann Lee");  // not saved yet
    // Without a pending change here, the check for none after the quit would prove nothing.
    ASSERT_TRUE(store.hasChanges());

    // Runs as soon as exec() starts its loop. Pressed before exec(), the key would ask a loop to
    // quit that is not yet running, and the quit would be lost.
    QTimer::singleShot(0, [] { pressKey(Qt::Key_Q, Qt::ControlModifier); });
    // A guard only: the quit comes from the key long before this.
    QTimer guard;
    guard.setSingleShot(true);
    // Exit code 3 makes the comparison with 0 below fail, so a Ctrl+Q that does nothing ends as a
    // failed test after 60 seconds and not as a hang.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    guard.start(60000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(store.hasChanges()) << "the life-cycle save ran";
    // Asks the database itself, since a cleared change flag alone would not show that the new name
    // was written.
    EXPECT_EQ(store.db().queryInt("SELECT count(*) FROM mail WHERE name = 'Ann Lee'"),
              std::optional<std::int64_t>(1));
    EXPECT_NE(UserDefaults::standard().stringForKey(app::kWindowFrameKey), "");
}

// ---- Desktop sizes ------------------------------------------------------------------------

TEST_F(DesktopScreensTest, TheScreensAtDesktopSizes) {
    test::OutboundHub hub;
    hub.app.runLaunchSequence();  // the registered defaults and the program's name, as at start
    ASSERT_TRUE(hub.server.setPassword(kPassword));
    Message_zintar m = hub.store().insertMessage();
    m.setSubjectLine("s");
    m.setStatus(MessageStatus::kUnread);
    m.setMailbox(hub.mailbox(MailboxIndex::kInbox));
    ASSERT_TRUE(hub.app.mocSave());
    // The hub and its store serve both passes, so a pass must leave the account as it found it;
    // this is why the form is cancelled and not saved.
    for (QSize size : {QSize(1280, 800), QSize(1920, 1080)}) {
        const QString at = QString("%1x%2").arg(size.width()).arg(size.height());
        SCOPED_TRACE(at.toStdString());
        harness = std::make_unique<ScreenHarness>(ui::UserInterfaceIdiom::Pad);
        // Sized before a page is shown, so the pages are laid out for this size from the start.
        harness->window()->resize(size);
        auto* menu = new MainMenu(hub.app);
        menu->setTitle("Zintar");
        ui::NavigationController* nav = harness->showInNavigationController(menu);
        ui::TableView* t = menu->myTableView();

        // Footers where the menu puts them, in the table's column: the account 50
        // points in from the left, the version ending 20 points in from the right.
        const QRect column = t->rectForRowAtIndexPath({0, 0});
        auto footerLabel = [&](int section) {
            return t->footerViewForSection(section)->findChild<QLabel*>("footerLabel");
        };
        // A label's geometry is relative to its footer view. Adding the footer's own origin brings
        // it into the coordinates of the row rectangle it is compared with.
        const QRect account =
            footerLabel(0)->geometry().translated(t->footerViewForSection(0)->geometry().topLeft());
        const QRect version =
            footerLabel(1)->geometry().translated(t->footerViewForSection(1)->geometry().topLeft());
        EXPECT_EQ(account.left(), column.left() + 50);
        EXPECT_EQ(version.right(), column.right() - 20);
        EXPECT_TRUE(footerLabel(1)->alignment() & Qt::AlignRight);
        // Equal margins mean twice the left margin plus the width fills the viewport: a column 680
        // wide at 300 in a viewport of 1280 gives 600 + 680 = 1280.
        EXPECT_EQ(2 * column.left() + column.width(), t->viewport()->width()) << "centred";
        EXPECT_TRUE(visibleScrollBars(harness->window()).isEmpty());
        harness->screenshot("desktop_" + at + "_main_menu");

        nav->pushViewController(makeSettingsScreen(hub.app), false);
        ui::testing::processEvents();
        EXPECT_TRUE(visibleScrollBars(harness->window()).isEmpty());
        harness->screenshot("desktop_" + at + "_settings_menu");

        auto* form = new accountConfigView(hub.app);
        nav->pushViewController(form, false);
        ui::testing::processEvents();
        EXPECT_TRUE(visibleScrollBars(harness->window()).isEmpty());
        // Save looks different once it is disabled (a field emptied).
        ASSERT_TRUE(form->saveButton()->isEnabled());
        QWidget* save = ui::widgetForBarButtonItem(form->saveButton());
        const QImage enabled = save->grab().toImage();
        harness->screenshot("desktop_" + at + "_account_form");
        QLineEdit* name = form->fieldWithTag(kYourNameTag);
        name->setFocus();
        // With the whole text selected, one Backspace empties the field whatever its length.
        name->selectAll();
        pressKey(Qt::Key_Backspace);
        ASSERT_FALSE(form->saveButton()->isEnabled());
        const QImage disabled = save->grab().toImage();
        // Images of different sizes also compare as unequal, so equal sizes are checked first: the
        // difference must then lie in how the button is drawn.
        EXPECT_EQ(enabled.size(), disabled.size());
        EXPECT_NE(enabled, disabled);
        harness->screenshot("desktop_" + at + "_account_form_save_disabled");
        form->cancel();
        ui::testing::processEvents();

        // Also takes the settings page off the stack, so the mailbox list opens directly above the
        // main menu.
        nav->popToRootViewControllerAnimated(false);
        auto* list = new mailBoxVC(hub.app);
        list->setAccount(hub.account);
        nav->pushViewController(list, false);
        ui::testing::processEvents();
        EXPECT_TRUE(visibleScrollBars(harness->window()).isEmpty());
        for (int row = 0; row < 6; ++row) {
            auto* cell = list->theTableView()->cellForRowAtIndexPath({0, row});
            ASSERT_NE(cell, nullptr);
            EXPECT_FALSE(cell->imageView()->pixmap().isNull())
                << cell->textLabel()->text().toStdString() << " has an icon";
            EXPECT_LT(cell->imageView()->geometry().right(), cell->textLabel()->geometry().left());
        }
        harness->screenshot("desktop_" + at + "_mailbox_list");
        // Reset here, because assigning the next make_unique result would build the new window
        // while the old one still exists.
        harness.reset();
        ui::testing::processEvents();
    }
}

TEST_F(DesktopScreensTest, TheNewFolderPanelTakesReturnAndEscape) {
    test::OutboundHub hub;
    harness = std::make_unique<ScreenHarness>(ui::UserInterfaceIdiom::Pad);
    auto* list = new mailBoxVC(hub.app);
    list->setAccount(hub.account);
    harness->showInNavigationController(list);
    list->addFolder();
    ASSERT_EQ(focusedWidget(), list->theTextField());
    pressKey(Qt::Key_Escape);
    EXPECT_EQ(list->modalView(), nullptr);
    // Escape must leave the six mailboxes as they were; Return below then adds exactly one, at the
    // end.
    EXPECT_EQ(list->mailboxes().size(), 6u);

    list->addFolder();
    ASSERT_TRUE(list->modalView());
    // In the middle of the window, whatever its size.
    const QRect panel = list->modalView()->findChild<QWidget*>("modalSubView")->geometry();
    // Whole-number rounding can cost one point: a panel 300 wide at 350 in a window of 1000 covers
    // 350 to 649, so its centre is 499, against 500 for the window.
    EXPECT_LE(std::abs(panel.center().x() - harness->window()->width() / 2), 1);
    ui::testing::typeText("Trips");
    harness->screenshot(screenshotName("panel"));
    pressKey(Qt::Key_Return);
    EXPECT_EQ(list->modalView(), nullptr);
    ASSERT_EQ(list->mailboxes().size(), 7u);
    EXPECT_EQ(list->mailboxes().back().name(), "Trips");
}

TEST_F(DesktopScreensTest, TheSessionScreenOnATabletKeepsItsButtonInTheWindow) {
    test::OutboundHub hub;
    // At 1024 the frames must match exactly. At 700 the same button frame would reach down to 996,
    // below the window, so the layout has to move it up and shorten the log.
    for (int height : {1024, 700}) {
        SCOPED_TRACE(height);
        harness = std::make_unique<ScreenHarness>(ui::UserInterfaceIdiom::Pad);
        harness->window()->resize(768, height);
        auto* root = new ui::ViewController;
        harness->showInNavigationController(root);
        auto* session = new mailCommanderiPhoneVC(hub.app);
        root->presentViewController(session, false);
        ui::testing::processEvents();
        const QRect button = session->cancelButton()->geometry();
        const QRect log = session->statusTextView()->geometry();
        if (height == 1024) {
            // The tablet's own frames.
            EXPECT_EQ(button, QRect(20, 923, 728, 74));
            EXPECT_EQ(log, QRect(20, 71, 728, 800));
        }
        // QRect::bottom() is the last row inside, hence height - 1. At 1024 the button ends at 923
        // + 74 - 1 = 996, within 1023, and the log ends at 870, above the button's top at 923.
        EXPECT_LE(button.bottom(), height - 1);
        EXPECT_LT(log.bottom(), button.top());
        // Escape is the button: it asks how to cancel while the session runs.
        EXPECT_EQ(ui::cancelButton(session), session->cancelButton());
        harness.reset();
        ui::testing::processEvents();
    }
}

TEST_F(DesktopScreensTest, OurOwnTextsSpeakOfClicking) {
    bigMailVC screen;
    // Builds the view without showing it in a window, which is enough to read its texts and
    // buttons.
    screen.loadViewIfNeeded();
    const QString text = screen.description()->text();
    EXPECT_TRUE(text.contains("click Send")) << text.toStdString();
    // Matches the letters anywhere, so a harmless word such as "tape" in the description would
    // fail this too.
    EXPECT_FALSE(text.contains("tap", Qt::CaseInsensitive));
    EXPECT_EQ(ui::defaultButton(&screen), screen.sendButton());
    EXPECT_EQ(ui::cancelButton(&screen), screen.cancelButton());
}

// ---- The keyring --------------------------------------------------------------------------

// In a fresh process: libsecret keeps its bus connection per process.
[[noreturn]] void saveWithoutASecretService() {
    // Set before the credential store is made, since the bus address must be in place before the
    // first connection. No socket exists at this path, so the keyring cannot be reached.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zintar-no-bus", 1);
    // libsecret reads this variable to choose its backend; a value inherited from the environment
    // could select one that needs no bus.
    unsetenv("SECRET_BACKEND");
    CredentialStore::setShared(makeSecretServiceCredentialStore());
    Bundle::main().overrideInfoValue("CFBundleName", Value("Zintar"));
    // Results are collected here because this runs in a child process: the parent test sees only
    // the exit code and what is written to stderr.
    bool ok = true;
    {
        AppDelegate_Shared hub;
        AppDelegate_Shared::setShared(&hub);
        hub.runLaunchSequence();
        ScreenHarness harness(ui::UserInterfaceIdiom::Pad);
        auto* nav = harness.showInNavigationController(new ui::ViewController);
        auto* form = new accountConfigView(hub);
        nav->pushViewController(form, false);
        ui::testing::processEvents();
        ui::testing::typeText("Ann");
        pressKey(Qt::Key_Tab);
        ui::testing::typeText("ann");
        form->fieldWithTag(kPasswordTag)->setFocus();
        ui::testing::typeText(kPassword);
        pressKey(Qt::Key_Return);
        ui::AlertView* alert = ui::testing::visibleAlert();
        if (!alert) {
            std::fprintf(stderr, "no alert\n");
            ok = false;
        } else {
            // The expected pattern in the test below is matched against this line, so its "title /
            // message" form must change together with that pattern.
            std::fprintf(stderr, "alert: %s / %s\n", alert->title().toUtf8().constData(),
                         alert->message().toUtf8().constData());
            ui::testing::saveScreenshot(harness.window(), "DesktopScreensTest_keyring_alert");
            // Return dismisses the alert, so what is checked next is the form as the user gets it
            // back.
            pressKey(Qt::Key_Return);
        }
        // The form stays, filled, and nothing was created.
        if (nav->topViewController() != form || form->fieldWithTag(kYourNameTag)->text() != "Ann" ||
            form->fieldWithTag(kPasswordTag)->text() != kPassword || hub.mailAccount()) {
            std::fprintf(stderr, "the form did not stay filled\n");
            ok = false;
        }
        AppDelegate_Shared::setShared(nullptr);
    }
    std::fflush(stderr);
    // Ends at once, without exit handlers or static destructors, so nothing in the shutdown can
    // change the result. It does not promise to flush stdio either, hence the fflush before it.
    std::_Exit(ok ? 0 : 1);
}

TEST_F(DesktopScreensTest, WithoutASecretServiceSavingSaysSoInPlainWords) {
    // This style runs the test binary anew for the child instead of only forking, so the child
    // inherits no bus connection made by an earlier test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both must hold: exit code 0, meaning the form stayed filled and no account was made, and the
    // alert's wording on stderr.
    EXPECT_EXIT(saveWithoutASecretService(), ::testing::ExitedWithCode(0),
                "alert: Can't save / The password could not be stored: the desktop's keyring is "
                "locked or not running");
}

}  // namespace
}  // namespace zintar
