// The main menu inside the program's start-up: the reloads that keep it current.
#include <QLabel>
#include <QPointer>

#include "app/app_startup.h"
#include "app/main_menu.h"
#include "platform/bundle.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "tests/support/screen_test.h"

namespace zintar {
namespace {

// Starts the program's real start-up sequence around the main menu and checks that the menu
// follows later changes by itself. Each test prepares settings or an account, calls launch(), then
// changes a setting or posts a notification and waits in the event loop for the row count to
// change. No test reloads the menu directly, so a missing subscription shows up as a wait that
// runs out.
class MainMenuStartupTest : public test::ScreenTest {
  protected:
    void SetUp() override {
        Bundle::main().overrideInfoValue("CFBundleName", Value("Zintar"));
        AppDelegate_Shared::setShared(&hub);
    }
    void TearDown() override {
        // The screens go first, while the shared hub is still registered; only after pending
        // events have run is the pointer cleared.
        startup.reset();
        ui::testing::processEvents();
        AppDelegate_Shared::setShared(nullptr);
        Bundle::main().overrideInfoValue("CFBundleName", Value());
    }
    void launch() {
        app::StartupScreens screens;
        app::addMainMenu(screens, hub);
        startup = std::make_unique<app::AppStartup>(hub, screens);
        ASSERT_TRUE(startup->didFinishLaunching());
        ui::testing::processEvents();
        menu = MainMenu::shared();
        ASSERT_NE(menu, nullptr);
        // The menu must also be the root screen, not merely exist.
        ASSERT_EQ(startup->navigationController()->viewControllers().first(), menu.data());
    }
    // Writes an account straight into the store, telling nobody.
    void insertAccountQuietly() {
        Mail account = hub.managedObjectContext()->insertMail();
        account.setName("Ann");
        ASSERT_TRUE(hub.mocSave());
    }
    int menuRows() { return menu->myTableView()->numberOfRowsInSection(0); }

    AppDelegate_Shared hub;
    std::unique_ptr<app::AppStartup> startup;
    // Becomes null by itself when the start-up object takes the screens down.
    QPointer<MainMenu> menu;
};

TEST_F(MainMenuStartupTest, ChangingTheConnectionShowsConnectionControlWithoutARestart) {
    insertAccountQuietly();
    UserDefaults::standard().setObject(
        "connectionSettings",
        Dict{{"name", Value("LAN")}, {"settings", Dict{{"index", Value(0)}}}});
    launch();
    EXPECT_EQ(menu->title(), "Zintar");
    EXPECT_EQ(menuRows(), 4);
    UserDefaults::standard().setObject(
        "connectionSettings",
        Dict{{"name", Value("Tidehub")}, {"settings", Dict{{"index", Value(3)}}}});
    // The change goes from index 0 to 3, which adds the fifth row. The reload comes through the
    // event loop, hence the wait and not a direct comparison.
    ASSERT_TRUE(ui::testing::runUntil([&] { return menuRows() == 5; }));
    EXPECT_EQ(ui::testing::rowTexts(menu->myTableView(), 0).last(), "Connection control");
    ui::testing::saveScreenshot(startup->window(), screenshotName());

    // The demonstration mode hides it again.
    UserDefaults::standard().setString("AppleTestUser", "1");
    EXPECT_TRUE(ui::testing::runUntil([&] { return menuRows() == 4; }));
}

TEST_F(MainMenuStartupTest, ConnectionTypeUpdatedAndAccountCreatedReloadTheMenu) {
    launch();
    ui::testing::processEvents();
    EXPECT_EQ(menuRows(), 0);
    insertAccountQuietly();
    // The account is in the store but the table still shows its old state: rows change on a
    // reload, not on a save.
    EXPECT_EQ(menuRows(), 0) << "nothing told the menu yet";
    NotificationCenter::defaultCenter().post(kConnectionTypeUpdatedNotification);
    ASSERT_TRUE(ui::testing::runUntil([&] { return menuRows() == 4; }));

    // The first-start form's "accountCreated" makes the new account the active one.
    auto footer = [&] {
        // Looked up afresh on each call, so a footer view replaced by a reload is no problem.
        QWidget* f = menu->myTableView()->footerViewForSection(0);
        auto* l = f ? f->findChild<QLabel*>("footerLabel") : nullptr;
        return l ? l->text() : QString();
    };
    // The rows are back but the footer is not: the rows appear once the store has an account,
    // while the footer names the active one, which is chosen only on the next notification.
    EXPECT_EQ(footer(), "User information is not configured");
    NotificationCenter::defaultCenter().post(kAccountCreatedNotification, startup->accountForm());
    EXPECT_TRUE(ui::testing::runUntil([&] { return footer() == "Using account for Ann"; }));
}

}  // namespace
}  // namespace zintar
