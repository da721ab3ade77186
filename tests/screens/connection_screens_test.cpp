// The connection screens as a user meets them: the "Connection control" rows
// over a fake dialer, the type list reached from the settings (and the main
// menu following the choice), the detail form with its bounds, the
// Dismiss/Save button and the firewall choice, and the mail server page.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstdio>

#include "app/app_startup.h"
#include "app/main_menu.h"
#include "link/fake_dialer.h"
#include "linkui/configure_firewall_vc.h"
#include "linkui/connection_control_vc.h"
#include "linkui/connection_detail_vc.h"
#include "linkui/connection_type_vc.h"
#include "platform/bundle.h"
#include "platform/credential_store.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "settings/server_settings_vc.h"
#include "settings/settings_menu.h"
#include "store/app_delegate_shared.h"
#include "store/net_ini.h"
#include "tests/support/locked_credential_store.h"
#include "tests/support/screen_test.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"
#include "ui/window.h"

namespace zintar {
namespace {

using ui::testing::ScreenHarness;

// The entries are out of order on purpose for the tests below. The hosts come as b, A, a and the
// ports as 3333, 25, 110, so a sorted list differs from the file. The provider numbers skip 2: the
// third row of the type list is "Drex" with index 3, so a test that mixed up row and index would
// fail. Each name under ISPS is also the title of the section with its entries.
const char* const kNetIni =
    "[HOSTS]\nb=192.0.2.2\nA=192.0.2.1\na=127.0.0.1\n\n"
    "[PORTS]\n3333=main\n25=smtp\n110=pop\n\n"
    "[ISPS]\n0=Network\n1=Tidehub\n3=Drex\n\n"
    "[Network]\nipproto=network\n\n"
    "[Tidehub]\nipproto=ccp\nipdialno=192.168.2.1\nipdialport=2020\ndialno=0088160000500\n\n"
    "[Drex]\nipproto=drex\nipdialno=192.168.2.1\nipdialport=2040\n";

// Each test starts with a launched hub fed from kNetIni and a counter of type changes. The store
// is changed by real picks and saves or written directly, and a test then reads it back through
// settings(). Screens keep using the hub, so it has to outlive them.
class ConnectionScreensTest : public test::ScreenTest {
  protected:
    // The order matters: the bundle name is in place before the launch sequence runs, and a test
    // that changes the name runs the sequence again. Net.Ini goes into the support directory
    // before it is processed.
    void SetUp() override {
        idiom_ = ui::userInterfaceIdiom();
        Bundle::main().overrideInfoValue("CFBundleName", Value("Zintar"));
        AppDelegate_Shared::setShared(&hub);
        hub.runLaunchSequence();
        // A fatal failure here makes the test framework skip the test body, but TearDown still
        // runs, so TearDown has to cope with a half-built fixture.
        ASSERT_TRUE(
            paths::atomicWriteFile(hub.applicationSupportDirectory() + "/Net.Ini", kNetIni));
        hub.processIncomingIniFile();
        // Registered last, so notifications posted while launching or reading Net.Ini are not
        // counted. The callback reaches the fixture through this, and its handle is a member
        // beside the counter.
        updated_ = NotificationCenter::defaultCenter().addObserver(
            "connectionTypeUpdated", nullptr, [this](const Notification&) { ++updates; });
    }
    // The screens and the startup object go first, and pending events are worked off while the hub
    // is still the shared one. Only then are the shared hub, the bundle name and the device idiom
    // put back, as all three are process-wide and would leak into the next test.
    void TearDown() override {
        harness.reset();
        startup.reset();
        ui::testing::processEvents();
        AppDelegate_Shared::setShared(nullptr);
        Bundle::main().overrideInfoValue("CFBundleName", Value());
        ui::setUserInterfaceIdiom(idiom_);
        test::ScreenTest::TearDown();
    }

    // Reads the store anew on each call, so a check sees what the last save wrote. A key that is
    // absent gives a null value, which the tests use to tell "removed" from "stored as false".
    Value settings() {
        return UserDefaults::standard().objectForKey("connectionSettings")["settings"];
    }
    // Row 1 is "Tidehub" in kNetIni. The pick goes past the screens but still posts one
    // connectionTypeUpdated, so a test that uses it starts with updates at 1. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    void chooseTidehub() {
        ConnectionTypeChooser chooser(hub);
        chooser.load();
        ASSERT_TRUE(chooser.pickRow(1));
    }
    // Opens the type screen on a phone, pushed over a plain root.
    connectionTypeVC* openTypeScreen() {
        // Assigning alone would build the new harness before destroying the old one, and two
        // windows would compete for focus. Screens of the previous window must not be used after
        // this, so the tests fetch type and detail again after each call.
        harness.reset();  // one window at a time
        harness = std::make_unique<ScreenHarness>();
        auto* root = new ui::ViewController;
        root->setTitle("Settings");
        nav = harness->showInNavigationController(root);
        // The root underneath gives the type screen something to return to when a pick or a Save
        // closes it.
        auto* type = new connectionTypeVC(hub);
        nav->pushViewController(type, false);
        ui::testing::processEvents();
        return type;
    }
    // Needs a stored type with something to configure, since the button is hidden on index 0;
    // hence the tests choose Tidehub first. The result is null when no detail screen opened, so
    // callers check it. On a phone it is also null again once the detail screen has closed.
    connectionDetailVC* openDetail(connectionTypeVC* type) {
        ui::testing::click(type->configButton());
        ui::testing::processEvents();
        return type->detailVC();
    }
    // Clicks into the field and types the text over what it holds, key by key.
    static void typeInto(QLineEdit* field, const QString& text) {
        // Focus comes first and its events are handled before the selection is made, so whatever
        // the form does on focus cannot undo it. The first key then replaces the selected text and
        // later ones are appended: "2021" passes through "2", "20" and "202", and the form sees
        // each step.
        field->setFocus(Qt::MouseFocusReason);
        ui::testing::processEvents();
        field->selectAll();
        // With an empty text the loop below has nothing to send, so a Delete key removes the
        // selection and the form still sees an edit made by the user.
        if (text.isEmpty()) {
            QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
            QApplication::sendEvent(field, &del);
        }
        for (QChar c : text) {
            // The character code serves as key code, which matches Qt's for digits but not for
            // small letters. That is enough here because a line edit inserts the event's text, not
            // its key.
            QKeyEvent press(QEvent::KeyPress, c.unicode(), Qt::NoModifier, QString(c));
            QApplication::sendEvent(field, &press);
        }
    }

    // Declared before the harness and the startup object and therefore destroyed after them, since
    // their screens hold on to it.
    AppDelegate_Shared hub;
    std::unique_ptr<ScreenHarness> harness;
    std::unique_ptr<app::AppStartup> startup;
    // Not owned. Set by openTypeScreen and valid only as long as the harness made there.
    ui::NavigationController* nav = nullptr;
    // Counts connectionTypeUpdated notifications. Where earlier steps may have posted some, tests
    // compare with a value taken just before the action.
    int updates = 0;
    ObserverHandle updated_;
    // The idiom found at the start, restored in TearDown because tests switch between phone and
    // tablet.
    ui::UserInterfaceIdiom idiom_ = ui::UserInterfaceIdiom::Phone;
};

// --- "Connection control" ---------------------------------------------------------------------

TEST_F(ConnectionScreensTest, ConnectionControlShowsEveryStateRow) {
    struct Case {
        const char* name;
        Dict status;
        const char* image;
        const char* title;
        bool enabled;
    };
    // The first argument of makeStatusDictionary is what tells the rows apart. In all four the
    // button ends up disabled, so none of these states lets the user start or end a connection.
    const Case cases[] = {
        {"pending", makeStatusDictionary(1, 1), "QuestionMark.png", "Connection is pending", false},
        {"waiting", makeStatusDictionary(100, 1), "yellowDot.png", "Waiting for disconnection",
         false},
        {"unavailable", makeStatusDictionary(3, 1), "QuestionMark.png",
         "Connection state is unavailable", false},
        {"uncontrollable", makeStatusDictionary(-1, 1), "noControl.png", "Connection error", false},
    };
    chooseTidehub();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionControl::Dependencies deps;
        // The status is copied into the factory, and each call makes a new dialer with its own
        // script, so nothing carries over from one row to the next. The factory ignores its
        // argument because the fake answers alike for any.
        deps.makeDialer = [status = c.status](const std::string&) {
            FakeDialer::Script script;
            script.status = status;
            return std::make_shared<FakeDialer>(script);
        };
        harness.reset();  // one window at a time
        harness = std::make_unique<ScreenHarness>();
        auto* screen = new connectionControlVC(deps);
        harness->showInNavigationController(screen);
        ui::testing::click(screen->controlButton());
        // The answer may arrive after the click has returned, so the title is waited for. Image
        // and button state are checked right afterwards without a wait, which requires the screen
        // to change all three together.
        ASSERT_TRUE(
            ui::testing::runUntil([&] { return screen->controlButton()->text() == c.title; }));
        EXPECT_EQ(screen->imageName(), c.image);
        EXPECT_EQ(screen->controlButton()->isEnabled(), c.enabled);
        harness->screenshot(screenshotName(c.name));
    }
}

TEST_F(ConnectionScreensTest, AnInvalidDeviceAddressKeepsTheButtonDisabled) {
    // Only the address is bad: "..." has the three dots but four empty parts, while 2020 is a
    // usable port. The settings are written straight to the store because a pick would bring a
    // proper address.
    Value s(Dict{{"index", Value(1)},
                 {"ipproto", Value("ccp")},
                 {"ipdialno", Value("...")},
                 {"ipdialport", Value("2020")}});
    UserDefaults::standard().setObject("connectionSettings",
                                       Value(Dict{{"name", Value("Tidehub")}, {"settings", s}}));
    harness = std::make_unique<ScreenHarness>();
    // Built without a fake, as no dialer should come into being here. The click leaves the title
    // at "Getting connection status..." because no dialer exists to report anything that would
    // replace it.
    auto* screen = new connectionControlVC;
    harness->showInNavigationController(screen);
    ui::testing::click(screen->controlButton());
    ui::testing::processEvents();
    EXPECT_FALSE(screen->controlButton()->isEnabled());
    EXPECT_EQ(screen->controlButton()->text(), "Getting connection status...");
    EXPECT_TRUE(screen->statusTextView()->toPlainText().contains(
        "unable to connect to device, invalid address or port number"));
    EXPECT_EQ(screen->control().dialer(), nullptr);
    harness->screenshot(screenshotName());
}

// --- The type screen ----------------------------------------------------------------------------

TEST_F(ConnectionScreensTest, PickingATypeStoresItAndTheMainMenuFollows) {
    // The program on a phone: the settings pages are pushed.
    ui::setUserInterfaceIdiom(ui::UserInterfaceIdiom::Phone);
    Mail account = hub.managedObjectContext()->insertMail();
    account.setName("Ann");
    ASSERT_TRUE(hub.mocSave());
    app::StartupScreens screens;
    app::addMainMenu(screens, hub);
    // Kept in the fixture, not in a local, so that TearDown can take the program's screens down
    // while the hub is still shared.
    startup = std::make_unique<app::AppStartup>(hub, screens);
    ASSERT_TRUE(startup->didFinishLaunching());
    ui::testing::processEvents();
    QPointer<MainMenu> menu = MainMenu::shared();
    ui::NavigationController* mainNav = startup->navigationController();
    // Asks the table each time, since the number changes with the stored type: 4 rows for the
    // plain network, 5 once "Connection control" is added.
    auto menuRows = [&] { return menu->myTableView()->numberOfRowsInSection(0); };
    EXPECT_EQ(menuRows(), 4) << "the plain network needs no connection control";

    // Settings, then "Connection".
    ASSERT_TRUE(ui::testing::tapRow(menu->myTableView(), {1, 0}));
    // The top screen is looked up only after the tap. The cast gives null if some other screen was
    // opened, which the next check catches before the pointer is used.
    auto* settingsMenu = qobject_cast<Settings*>(mainNav->topViewController());
    ASSERT_NE(settingsMenu, nullptr);
    ASSERT_TRUE(ui::testing::tapRow(settingsMenu->tableView(), {1, 0}));
    auto* type = qobject_cast<connectionTypeVC*>(mainNav->topViewController());
    ASSERT_NE(type, nullptr);
    QListWidget* picker = type->thePicker();
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->item(0)->text(), "Network");
    EXPECT_EQ(picker->currentRow(), 0);
    EXPECT_FALSE(type->configButton()->isVisible()) << "nothing to configure on index 0";
    ui::testing::saveScreenshot(startup->window(), screenshotName("types"));

    // Picking "Drex" stores its entries, tells the menu once and goes back.
    const int before = updates;
    // Row 2 holds index 3 because kNetIni has no provider 2; the checks below want index 3 in the
    // store. The click also closes the type screen, so type and picker must not be used again
    // until they are fetched anew.
    ui::testing::click(picker->viewport(), picker->visualItemRect(picker->item(2)).center());
    EXPECT_EQ(updates, before + 1);
    EXPECT_EQ(UserDefaults::standard().objectForKey("connectionSettings")["name"], Value("Drex"));
    EXPECT_EQ(settings()["ipdialport"], Value("2040"));
    EXPECT_EQ(settings()["index"], Value(3));
    EXPECT_EQ(mainNav->topViewController(), settingsMenu);
    ASSERT_TRUE(ui::testing::pressBackButton(mainNav));
    // The settings pages covered the menu, so its row count is waited for and not read at once.
    ASSERT_TRUE(ui::testing::runUntil([&] { return menuRows() == 5; }));
    EXPECT_EQ(ui::testing::rowTexts(menu->myTableView(), 0).last(), "Connection control");

    // And back to the plain network: the row goes again.
    ASSERT_TRUE(ui::testing::tapRow(menu->myTableView(), {1, 0}));
    // Going back closed the earlier settings pages, so both screens are looked up again. The new
    // type screen has to turn the stored index 3 back into row 2.
    settingsMenu = qobject_cast<Settings*>(mainNav->topViewController());
    ASSERT_TRUE(ui::testing::tapRow(settingsMenu->tableView(), {1, 0}));
    type = qobject_cast<connectionTypeVC*>(mainNav->topViewController());
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->thePicker()->currentRow(), 2);
    EXPECT_TRUE(type->configButton()->isVisible());
    // The switch writes its value at once; no Save comes between the click and the check.
    ui::testing::click(type->diagSwitch());
    EXPECT_TRUE(UserDefaults::standard().boolForKey("showDiagnosticMessages"));
    picker = type->thePicker();
    ui::testing::click(picker->viewport(), picker->visualItemRect(picker->item(0)).center());
    EXPECT_EQ(UserDefaults::standard().objectForKey("connectionSettings")["name"],
              Value("Network"));
    ASSERT_TRUE(ui::testing::pressBackButton(mainNav));
    EXPECT_TRUE(ui::testing::runUntil([&] { return menuRows() == 4; }));
}

TEST_F(ConnectionScreensTest, ReturnPicksTheTypeUnderTheKeyboardOnce) {
    connectionTypeVC* type = openTypeScreen();
    QListWidget* picker = type->thePicker();
    picker->setFocus(Qt::TabFocusReason);
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    // From row 0, the plain network, Down moves to row 1. The counter stays at 0, so a current row
    // alone must not count as a pick, or walking down the list would store each type on the way
    // and close the screen.
    QApplication::sendEvent(picker, &down);
    EXPECT_EQ(picker->currentRow(), 1);
    EXPECT_EQ(updates, 0) << "moving through the list picks nothing";
    QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(picker, &ret);
    ui::testing::processEvents();
    // Exactly 1: one Return must not be handled twice, for instance by the list and again by the
    // screen. The single controller left at the end is the plain root.
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(UserDefaults::standard().objectForKey("connectionSettings")["name"],
              Value("Tidehub"));
    EXPECT_EQ(nav->viewControllers().size(), 1) << "only the type screen closed";
}

TEST_F(ConnectionScreensTest, OnATabletEditsAreStoredWithoutASaveButton) {
    chooseTidehub();
    // The tablet idiom is given to the harness before the screen is made. The type screen then has
    // no bar buttons of its own, so it has no Save that could pass on later what the detail form
    // hands over.
    harness = std::make_unique<ScreenHarness>(ui::UserInterfaceIdiom::Pad);
    auto* type = new connectionTypeVC(hub);
    harness->showInNavigationController(type);
    EXPECT_EQ(type->leftBarButtonItem(), nullptr);
    EXPECT_EQ(type->rightBarButtonItem(), nullptr);
    harness->screenshot(screenshotName());
    connectionDetailVC* detail = openDetail(type);
    ASSERT_NE(detail, nullptr);
    typeInto(detail->IPPort(), "2021");
    ASSERT_TRUE(ui::testing::pressBarButton(detail, "Dismiss"));
    const int before = updates;
    // On a tablet this one Save reaches the store and posts one update. On a phone the same button
    // only hands the values to the type screen, whose own Save stores them.
    ASSERT_TRUE(ui::testing::pressBarButton(detail, "Save"));
    EXPECT_EQ(settings()["ipdialport"], Value("2021"));
    EXPECT_EQ(updates, before + 1);
}

// --- The detail and firewall screens -----------------------------------------------------------

TEST_F(ConnectionScreensTest, AnAddressPastedIntoOneBoxFillsTheBoxesFromThere) {
    chooseTidehub();
    connectionTypeVC* type = openTypeScreen();
    connectionDetailVC* detail = openDetail(type);
    ASSERT_NE(detail, nullptr);
    // Reads the four boxes in order, so that one comparison shows both what changed and what had
    // to stay.
    const auto boxes = [&] {
        QStringList out;
        for (int i = 0; i < 4; ++i) out << detail->IPAddress(i)->text();
        return out;
    };
    // Pasted whole into the first box, with the spaces a copy brings along.
    detail->IPAddress(0)->setFocus(Qt::TabFocusReason);
    // The old part is selected so that the paste replaces it. The key helpers used here are given
    // no widget, so the right box must have the focus first, unlike with typeInto.
    detail->IPAddress(0)->selectAll();
    QApplication::clipboard()->setText(" 127.0.0.1 ");
    ui::testing::pressKey(Qt::Key_V, Qt::ControlModifier);
    // The spaces are dropped and the text is split at the dots, one part for each box beginning
    // with the one pasted into. Focus ends in box 3, the last one filled.
    EXPECT_EQ(boxes(), (QStringList{"127", "0", "0", "1"}));
    EXPECT_EQ(ui::testing::focusedWidget(), detail->IPAddress(3));
    harness->screenshot(screenshotName());
    // A dot typed after a part moves on to the next box and leaves it as it was.
    detail->IPAddress(1)->setFocus(Qt::TabFocusReason);
    detail->IPAddress(1)->selectAll();
    // Typing "10." over the "0" in box 1 leaves "10" there. The dot is not kept as text but moves
    // the focus, and box 2 still holds its "0".
    ui::testing::typeText("10.");
    EXPECT_EQ(boxes(), (QStringList{"127", "10", "0", "1"}));
    EXPECT_EQ(ui::testing::focusedWidget(), detail->IPAddress(2));
    ASSERT_TRUE(ui::testing::pressBarButton(detail, "Save"));
    // On a phone two Saves are needed: the first hands the form to the type screen, the second
    // writes it. The four boxes are joined with dots again for the store.
    ASSERT_TRUE(ui::testing::pressBarButton(type, "Save"));
    EXPECT_EQ(settings()["ipdialno"], Value("127.10.0.1"));
}

TEST_F(ConnectionScreensTest, TheDetailFormRefusesNumbersTheDialersWouldMisread) {
    chooseTidehub();
    connectionTypeVC* type = openTypeScreen();
    connectionDetailVC* detail = openDetail(type);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->IDLabel()->text(), "ID: 1 (ccp)");
    EXPECT_EQ(detail->IPAddress(0)->text(), "192");
    EXPECT_EQ(detail->IPPort()->text(), "2020");
    EXPECT_TRUE(detail->DialNumber()->isVisible()) << "the service's edition shows it";
    EXPECT_EQ(detail->DevicePassword()->placeholderText(), "<device default password>");
    EXPECT_EQ(detail->saveButton()->title(), "Save");
    detail->IPAddress(0)->setFocus(Qt::TabFocusReason);
    ui::testing::processEvents();
    EXPECT_EQ(detail->saveButton()->title(), "Save") << "the keyboard in a field edits nothing";

    // Holds pointers into the open form, so the table can be built only after the detail screen
    // exists and is of no use once it closes.
    struct Case {
        QLineEdit* field;
        const char* text;
        const char* message;
    };
    const char* octetMessage = "Each part of the device address is a number from 0 to 255.";
    const char* portMessage = "The port is a number from 0 to 65535.";
    // The values lie just outside the limits: 256 after 255, -1 before 0, 65536 after 65535, and
    // an empty part. "80a" starts with a number, so a reader that stops at the first odd character
    // would take it for 80; the form must refuse it whole.
    const Case cases[] = {
        {detail->IPAddress(0), "256", octetMessage}, {detail->IPAddress(3), "-1", octetMessage},
        {detail->IPAddress(1), "", octetMessage},    {detail->IPPort(), "65536", portMessage},
        {detail->IPPort(), "80a", portMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        typeInto(c.field, c.text);
        // Any edit turns "Save" into "Dismiss", whether the text is acceptable or not. The text is
        // checked when the editing is about to end, not while typing.
        EXPECT_EQ(detail->saveButton()->title(), "Dismiss");
        EXPECT_EQ(detail->saveButton()->tag(), kDetailDismissTag);
        // Off to another checked field: refused, the field keeps the keyboard and the message
        // stays, however the other field's own check turns out.
        QLineEdit* other = c.field == detail->IPPort() ? detail->IPAddress(2) : detail->IPPort();
        other->setFocus(Qt::TabFocusReason);
        // The form gives the focus back to the refused field, possibly after the focus event has
        // been handled, so this waits. The other field holds a good value here: the port is still
        // 2020 during the address cases, and no case touches box 2.
        ASSERT_TRUE(ui::testing::runUntil([&] { return c.field->hasFocus(); }));
        EXPECT_TRUE(detail->messageLabel()->isVisible());
        EXPECT_EQ(detail->messageLabel()->text(), c.message);
        // "Dismiss" cannot end the editing either.
        ASSERT_TRUE(ui::testing::pressBarButton(detail, "Dismiss"));
        EXPECT_TRUE(c.field->hasFocus());
        EXPECT_EQ(detail->saveButton()->title(), "Dismiss");
        if (c.field == detail->IPAddress(0)) harness->screenshot(screenshotName("refused"));
        typeInto(c.field, c.field == detail->IPPort() ? "2020" : "7");
        ASSERT_TRUE(ui::testing::pressBarButton(detail, "Dismiss"));
        EXPECT_FALSE(c.field->hasFocus());
        EXPECT_FALSE(detail->messageLabel()->isVisible());
        EXPECT_EQ(detail->saveButton()->title(), "Save");
    }
    EXPECT_TRUE(settings()["ipdialno"] == Value("192.168.2.1")) << "nothing stored while editing";
}

TEST_F(ConnectionScreensTest, SaveWritesTheFieldsThroughTheTypeScreen) {
    chooseTidehub();
    // Stored after the pick, because changing the type also goes for the device password kept so
    // far.
    ASSERT_TRUE(CredentialStore::shared().setSecret(kCredentialService, "DevicePassword", "old"));
    connectionTypeVC* type = openTypeScreen();
    connectionDetailVC* detail = openDetail(type);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->DevicePassword()->text(), "old");
    typeInto(detail->IPAddress(3), "9");
    typeInto(detail->IPPort(), "2099");
    // The space is part of the test: the number is expected back from the store exactly as typed.
    typeInto(detail->DialNumber(), "00881 555");
    typeInto(detail->DevicePassword(), "new-pw");
    ASSERT_TRUE(ui::testing::pressBarButton(detail, "Dismiss"));
    harness->screenshot(screenshotName("edited"));
    ASSERT_TRUE(ui::testing::pressBarButton(detail, "Save"));
    ui::testing::processEvents();
    EXPECT_EQ(type->detailVC(), nullptr) << "the detail screen closed";
    EXPECT_EQ(settings()["ipdialno"], Value("192.168.2.1")) << "kept by the type screen's Save";
    // The password takes another road than the other fields. It is in the keyring as soon as the
    // detail screen saves, while address, port and number wait for the type screen. It must not
    // appear in the settings, which the null check further down confirms.
    EXPECT_EQ(CredentialStore::shared().secret(kCredentialService, "DevicePassword"), "new-pw");

    ASSERT_TRUE(ui::testing::pressBarButton(type, "Save"));
    EXPECT_EQ(settings()["ipdialno"], Value("192.168.2.9"));
    EXPECT_EQ(settings()["ipdialport"], Value("2099"));
    EXPECT_EQ(settings()["dialno"], Value("00881 555"));
    EXPECT_TRUE(settings()["dialNumberOverridden"].toBool());
    EXPECT_TRUE(settings()["DevicePassword"].isNull());
    // One for chooseTidehub and one for the type screen's Save. Opening screens and saving the
    // detail form post nothing.
    EXPECT_EQ(updates, 2) << "the pick, then this save";

    // The type's own number again, in other letters' case: no longer overridden.
    type = openTypeScreen();
    detail = openDetail(type);
    // This is the dialno of the Tidehub section in kNetIni. A number equal to the type's own
    // removes the override mark altogether, so the check expects null and not false.
    typeInto(detail->DialNumber(), "0088160000500");
    ASSERT_TRUE(ui::testing::pressBarButton(detail, "Dismiss"));
    ASSERT_TRUE(ui::testing::pressBarButton(detail, "Save"));
    ASSERT_TRUE(ui::testing::pressBarButton(type, "Save"));
    EXPECT_TRUE(settings()["dialNumberOverridden"].isNull());
}

// The keyring locked or not running: the detail screen says so under the password field
// and keeps the stored password when Save finds the field empty; a removal the user asked
// for that the keyring refuses keeps the screen open and says why.
TEST_F(ConnectionScreensTest, ADevicePasswordTheKeyringCannotGiveIsSaidAndKeptAtSave) {
    // Put in place before the password is stored, so that the password lands in the store whose
    // locks the test controls.
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    chooseTidehub();
    ASSERT_TRUE(CredentialStore::shared().setSecret(kCredentialService, "DevicePassword", "pw"));
    // Reading the password back needs open reads, and the lock is not restored afterwards. A later
    // step that wants a locked keyring has to lock it again.
    auto stored = [&] {
        keyring.unlockReads();
        return CredentialStore::shared().secret(kCredentialService, "DevicePassword");
    };
    // Ends the editing, then saves.
    auto saveDetail = [](connectionDetailVC* detail) {
        // "Dismiss" is there only while a field has been edited; otherwise the form already shows
        // "Save". A failed ASSERT ends only the lambda. After a successful save the detail screen
        // is closed, so the pointer passed in is spent.
        if (ui::testing::findBarButtonItem(detail, "Dismiss")) {
            ASSERT_TRUE(ui::testing::pressBarButton(detail, "Dismiss"));
        }
        ASSERT_TRUE(ui::testing::pressBarButton(detail, "Save"));
        ui::testing::processEvents();
    };

    // Locked before the form opens, because the form fetches the password on opening. What it
    // shows then depends on whether that fetch worked.
    keyring.lockReads();
    connectionTypeVC* type = openTypeScreen();
    connectionDetailVC* detail = openDetail(type);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->DevicePassword()->text(), "");
    ASSERT_TRUE(detail->passwordProblem()->isVisible());
    EXPECT_EQ(detail->passwordProblem()->text(), kKeyringUnavailableProblem);
    EXPECT_NE(detail->DevicePassword()->placeholderText(), "<device default password>")
        << "the empty field does not stand for the device's default here";
    typeInto(detail->IPPort(), "2099");
    harness->screenshot(screenshotName("locked"));
    saveDetail(detail);
    EXPECT_EQ(type->detailVC(), nullptr) << "the other settings are saved";
    ASSERT_TRUE(ui::testing::pressBarButton(type, "Save"));
    // Two outcomes of the same Save: the new port is stored, and the empty password field changes
    // nothing. Treating it as a wish to remove the password would lose "pw" merely because the
    // keyring was locked.
    EXPECT_EQ(settings()["ipdialport"], Value("2099"));
    EXPECT_EQ(stored(), "pw") << "never removed for the empty field";

    // A password typed anew while the keyring still cannot give the old one is stored.
    keyring.lockReads();
    type = openTypeScreen();
    detail = openDetail(type);
    typeInto(detail->DevicePassword(), "new-pw");
    // The notice follows the field: hidden while it holds a new password, shown again when it is
    // emptied, since the old password still cannot be read.
    EXPECT_FALSE(detail->passwordProblem()->isVisible());
    typeInto(detail->DevicePassword(), "");
    EXPECT_TRUE(detail->passwordProblem()->isVisible()) << "emptied again: said again";
    typeInto(detail->DevicePassword(), "new-pw");
    saveDetail(detail);
    EXPECT_EQ(type->detailVC(), nullptr);
    EXPECT_EQ(stored(), "new-pw");

    // Emptied by the user, but the keyring will not remove it: said, and nothing saved.
    keyring.lockRemovals(true);
    // The last call of stored() left reads open, so this form does show "new-pw". Emptying the
    // field is now a real request to remove the password, unlike the empty field of the locked
    // form.
    type = openTypeScreen();
    detail = openDetail(type);
    EXPECT_EQ(detail->DevicePassword()->text(), "new-pw");
    EXPECT_FALSE(detail->passwordProblem()->isVisible());
    typeInto(detail->DevicePassword(), "");
    saveDetail(detail);
    // Fatal because the checks below use the detail pointer, which would be dangling if the screen
    // had closed.
    ASSERT_EQ(type->detailVC(), detail) << "the screen stays open";
    EXPECT_TRUE(detail->messageLabel()->isVisible());
    EXPECT_EQ(detail->messageLabel()->text(), kDevicePasswordNotRemovedMessage);
    harness->screenshot(screenshotName("notRemoved"));
    EXPECT_EQ(stored(), "new-pw");
}

// Another type picked while the keyring keeps the device password: the user is told that it
// stays but is not used, and the new connection's form does not show it.
TEST_F(ConnectionScreensTest, APickTheKeyringCannotFollowSaysTheOldPasswordIsNotUsed) {
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    ASSERT_TRUE(CredentialStore::shared().setSecret(kCredentialService, "DevicePassword", "pw"));
    keyring.lockRemovals(true);
    // No type was chosen before, so the list starts on the plain network and row 1 is a real
    // change of type. That change makes the program try to remove "pw", which the lock refuses.
    connectionTypeVC* type = openTypeScreen();
    QListWidget* picker = type->thePicker();
    ui::testing::click(picker->viewport(), picker->visualItemRect(picker->item(1)).center());
    EXPECT_EQ(UserDefaults::standard().objectForKey("connectionSettings")["name"],
              Value("Tidehub"));
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), kOtherConnectionsDevicePasswordTitle);
    EXPECT_EQ(alert->message(), kOtherConnectionsDevicePasswordMessage);
    harness->screenshot(screenshotName("alert"));
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    // The mark in the settings tells a password left over from another connection from one that
    // belongs to this connection.
    EXPECT_TRUE(settings()[kDevicePasswordOfOtherConnectionKey].toBool());

    type = openTypeScreen();
    connectionDetailVC* detail = openDetail(type);
    ASSERT_NE(detail, nullptr);
    // The keyring still holds "pw" and could give it, yet the form shows an empty field with the
    // usual default hint and no problem notice. Showing "pw" would offer one device's password for
    // another.
    EXPECT_EQ(detail->DevicePassword()->text(), "");
    EXPECT_EQ(detail->DevicePassword()->placeholderText(), "<device default password>");
    EXPECT_FALSE(detail->passwordProblem()->isVisible());

    // The new connection's own password, saved on the detail screen, is this connection's
    // from then on, also when the type screen is left with Cancel.
    typeInto(detail->DevicePassword(), "tide-pw");
    ASSERT_TRUE(ui::testing::pressBarButton(detail, "Dismiss"));
    ASSERT_TRUE(ui::testing::pressBarButton(detail, "Save"));
    ui::testing::processEvents();
    ASSERT_EQ(type->detailVC(), nullptr);
    ASSERT_TRUE(ui::testing::pressBarButton(type, "Cancel"));
    // The mark has to go when the detail screen saves, not when the type screen does, since the
    // latter is left with Cancel here. If it stayed, the "tide-pw" just stored would be taken for
    // a foreign password. The keyring refuses removals only, so overwriting works.
    EXPECT_TRUE(settings()[kDevicePasswordOfOtherConnectionKey].isNull());
    EXPECT_EQ(CredentialStore::shared().secret(kCredentialService, "DevicePassword"), "tide-pw");
}

TEST_F(ConnectionScreensTest, ReturnFirstEndsTheEditingThenSaves) {
    chooseTidehub();
    connectionTypeVC* type = openTypeScreen();
    // Saving deletes the screen, and the guarded pointer then turns null; the test uses that to
    // see the moment it closes.
    QPointer<connectionDetailVC> detail = openDetail(type);
    ASSERT_NE(detail, nullptr);
    // Sends the key to the field itself, so the second Return arrives even though ending the
    // editing took the focus away.
    auto pressReturn = [&](QLineEdit* field) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(field, &press);
        ui::testing::processEvents();
    };
    typeInto(detail->IPPort(), "70000");
    // 70000 is above 65535, so this Return can neither end the editing nor save: the message
    // appears and the button stays "Dismiss".
    pressReturn(detail->IPPort());
    EXPECT_EQ(detail->messageLabel()->text(), "The port is a number from 0 to 65535.");
    EXPECT_EQ(detail->saveButton()->title(), "Dismiss");
    typeInto(detail->IPPort(), "2030");
    pressReturn(detail->IPPort());
    ASSERT_FALSE(detail.isNull()) << "the first Return only ends the editing";
    EXPECT_EQ(detail->saveButton()->title(), "Save");
    pressReturn(detail->IPPort());
    // The screen may be deleted a little after the key has been handled, so its end is waited for.
    ASSERT_TRUE(ui::testing::runUntil([&] { return detail.isNull(); }));
    ASSERT_TRUE(ui::testing::pressBarButton(type, "Save"));
    EXPECT_EQ(settings()["ipdialport"], Value("2030"));
}

TEST_F(ConnectionScreensTest, TheOtherEditionHasNoDialNumberField) {
    Bundle::main().overrideInfoValue("CFBundleName", Value("Tidehub Mail"));
    // The launch sequence already ran in SetUp under the other name, so it is run again for the
    // new one to take effect. TearDown removes the override.
    hub.runLaunchSequence();
    chooseTidehub();
    connectionTypeVC* type = openTypeScreen();
    connectionDetailVC* detail = openDetail(type);
    ASSERT_NE(detail, nullptr);
    EXPECT_FALSE(detail->DialNumber()->isVisible());
    EXPECT_FALSE(detail->dialLabel()->isVisible());
    harness->screenshot(screenshotName());
}

TEST_F(ConnectionScreensTest, TheFirewallChoiceRemovesTheDeviceChecksum) {
    chooseTidehub();
    // The settings are nested, so the inner dictionary is taken out, changed, put back into the
    // outer one and stored as a whole. Leaving out any of these steps would lose the checksum and
    // the setting of 1.
    Value all = UserDefaults::standard().objectForKey("connectionSettings");
    Value s = all["settings"];
    s.set("md5checksum", Value("feedface"));
    s.set("firewallSetting", Value(1));
    all.set("settings", s);
    UserDefaults::standard().setObject("connectionSettings", all);

    connectionTypeVC* type = openTypeScreen();
    connectionDetailVC* detail = openDetail(type);
    ASSERT_NE(detail, nullptr);
    ASSERT_TRUE(detail->configureFirewallButton()->isVisible());
    ui::testing::click(detail->configureFirewallButton());
    ui::testing::processEvents();
    // The firewall page is presented inside a navigation controller of its own, so the page itself
    // is that controller's top screen and not the presented one.
    auto* firewallNav = qobject_cast<ui::NavigationController*>(detail->presentedViewController());
    ASSERT_NE(firewallNav, nullptr);
    auto* firewall = qobject_cast<configureFirewallVC*>(firewallNav->topViewController());
    ASSERT_NE(firewall, nullptr);
    ui::TableView* table = firewall->theTableView();
    EXPECT_EQ(ui::testing::rowTexts(table, 0),
              QStringList({"Don't modify firewall rules", "Use default firewall rules",
                           "Block all but mail and web", "Allow all outbound traffic"}));
    // Gives the first row with a checkmark, or -1 if there is none. Row numbers equal the stored
    // firewallSetting: the 1 stored above marks row 1, and tapping row 3 stores 3.
    auto checked = [&] {
        for (int row = 0; row < 4; ++row) {
            auto* cell = table->cellForRowAtIndexPath({0, row});
            if (cell && cell->accessoryType() == ui::TableViewCellAccessoryType::Checkmark)
                return row;
        }
        return -1;
    };
    EXPECT_EQ(checked(), 1);
    ASSERT_TRUE(ui::testing::tapRow(table, {0, 3}));
    EXPECT_EQ(checked(), 3);
    ui::testing::processEvents();
    harness->screenshot(screenshotName());
    ASSERT_TRUE(ui::testing::pressBarButton(firewall, "Save"));
    ui::testing::processEvents();
    EXPECT_EQ(detail->presentedViewController(), nullptr);
    // No text field was edited, so the button already reads "Save" and no "Dismiss" is needed. The
    // choice passes through three Saves: firewall page, detail form, type screen.
    ASSERT_TRUE(ui::testing::pressBarButton(detail, "Save"));
    ASSERT_TRUE(ui::testing::pressBarButton(type, "Save"));
    EXPECT_EQ(settings()["firewallSetting"], Value(3));
    EXPECT_TRUE(settings()["md5checksum"].isNull());
}

TEST_F(ConnectionScreensTest, ResetAndDefaultsRefillTheForm) {
    chooseTidehub();
    Value all = UserDefaults::standard().objectForKey("connectionSettings");
    Value s = all["settings"];
    s.set("ipdialno", Value("10.0.0.1"));
    all.set("settings", s);
    UserDefaults::standard().setObject("connectionSettings", all);
    ASSERT_TRUE(CredentialStore::shared().setSecret(kCredentialService, "DevicePassword", "pw"));

    connectionTypeVC* type = openTypeScreen();
    connectionDetailVC* detail = openDetail(type);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->IPAddress(0)->text(), "10");
    // Fills the form from the type's entries and empties the password, with a hint worded
    // differently from the usual one. Store and keyring are left alone, as the reset below shows
    // by bringing back 10 and "pw".
    ui::testing::click(detail->defaultButton());
    EXPECT_EQ(detail->IPAddress(0)->text(), "192");
    EXPECT_EQ(detail->DevicePassword()->text(), "");
    EXPECT_EQ(detail->DevicePassword()->placeholderText(), "<default password>");
    ui::testing::click(detail->resetButton());
    EXPECT_EQ(detail->IPAddress(0)->text(), "10");
    EXPECT_EQ(detail->DevicePassword()->text(), "pw");
    ASSERT_TRUE(ui::testing::pressBarButton(detail, "Cancel"));
    ui::testing::processEvents();
    EXPECT_EQ(type->detailVC(), nullptr);
}

// --- The mail server page
// -------------------------------------------------------------------------

TEST_F(ConnectionScreensTest, ServerPageListsSortedChoicesAndStoresEachTapAtOnce) {
    UserDefaults::standard().setObject(
        "serverSettings",
        Value(
            Dict{{"name", Value("b")}, {"ipaddress", Value("192.0.2.2")}, {"port", Value("25")}}));
    harness = std::make_unique<ScreenHarness>();
    auto* page = new serverSettingsVC(hub);
    harness->showInNavigationController(page);
    ui::TableView* table = page->tableView();
    ASSERT_EQ(table->numberOfSections(), 2);
    // Capital letters sort before small ones, so "A" and "a" stay two separate hosts.
    EXPECT_EQ(ui::testing::rowTexts(table, 0), QStringList({"A", "a", "b"}));
    // The ports are sorted as text, character by character: "110" comes before "25", although 25
    // is the smaller number.
    EXPECT_EQ(ui::testing::rowTexts(table, 1), QStringList({"110", "25", "3333"}));
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 1})->detailTextLabel()->text(), "127.0.0.1");
    // Gives the first row with a checkmark, or -1. Each row is scrolled into view first because
    // the table may have no cell for a row outside the visible part.
    auto checkedRow = [&](int section) {
        for (int row = 0; row < table->numberOfRowsInSection(section); ++row) {
            table->scrollToRowAtIndexPath({section, row}, ui::TableViewScrollPosition::None, false);
            auto* cell = table->cellForRowAtIndexPath({section, row});
            if (cell && cell->accessoryType() == ui::TableViewCellAccessoryType::Checkmark)
                return row;
        }
        return -1;
    };
    EXPECT_EQ(checkedRow(0), 2);
    EXPECT_EQ(checkedRow(1), 1);
    harness->screenshot(screenshotName());

    // A server keeps the port.
    ASSERT_TRUE(ui::testing::tapRow(table, {0, 1}));
    // The whole dictionary is compared, so the tap must change name and address together, keep
    // port 25 and add nothing else.
    EXPECT_EQ(UserDefaults::standard().objectForKey("serverSettings"),
              Value(Dict{
                  {"name", Value("a")}, {"ipaddress", Value("127.0.0.1")}, {"port", Value("25")}}));
    EXPECT_EQ(checkedRow(0), 1);

    // A port keeps the server, and the Tidehub firewall is written again at the next log-on,
    // also when the port was already the chosen one.
    for (int row : {2, 2}) {
        // Set to true in each round; otherwise the second round would pass on the false left by
        // the first. That round taps the port already chosen and must clear the flag all the same.
        hub.setFirewallIsSet(true);
        ASSERT_TRUE(ui::testing::tapRow(table, {1, row}));
        EXPECT_FALSE(hub.firewallIsSet());
        EXPECT_EQ(UserDefaults::standard().objectForKey("serverSettings")["port"], Value("3333"));
        EXPECT_EQ(UserDefaults::standard().objectForKey("serverSettings")["name"], Value("a"));
        EXPECT_EQ(checkedRow(1), 2);
    }
}

TEST_F(ConnectionScreensTest, AFreshInstallHasTheBundlesServerAndPortChosen) {
    UserDefaults::standard().removeObjectForKey("serverSettings");
    // Feeds the hub the Net.Ini that comes with the program in addition to the test's own, with no
    // server stored, as on a first start.
    hub.processINIFile(test::readFileOrDie(Bundle::main().pathForResource("Net", "Ini")));
    harness = std::make_unique<ScreenHarness>();
    auto* page = new serverSettingsVC(hub);
    harness->showInNavigationController(page);
    EXPECT_EQ(page->model().currentServer(), "Local");
    EXPECT_EQ(page->model().currentPort(), "3333");
    EXPECT_EQ(page->model().addressOf("Local"), "127.0.0.1");
    const auto& ports = page->model().portKeys();
    // Only the presence of the port matters, so that other ports may be added to the bundled file.
    EXPECT_NE(std::find(ports.begin(), ports.end(), "3333"), ports.end());
}

TEST_F(ConnectionScreensTest, ServerPageWithoutListsIsEmpty) {
    // Done before the page is made, so the page finds no lists. It must then show empty sections
    // and not fail.
    std::remove((hub.applicationSupportDirectory() + "/Net.plist").c_str());
    harness = std::make_unique<ScreenHarness>();
    auto* page = new serverSettingsVC(hub);
    harness->showInNavigationController(page);
    EXPECT_EQ(page->tableView()->numberOfRowsInSection(0), 0);
    EXPECT_EQ(page->tableView()->numberOfRowsInSection(1), 0);
}

}  // namespace
}  // namespace zintar
