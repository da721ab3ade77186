// The program's launch: the first screen, the account form on a first start,
// the reloads, and the store notice.
#include "app/app_startup.h"

#include <QGuiApplication>
#include <QLabel>
#include <filesystem>
#include <functional>
#include <utility>

#include "platform/app_state.h"
#include "platform/bundle.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "tests/support/screen_test.h"
#include "ui/alert_view.h"

namespace zintar {
namespace {

// The hub is not launched here: each test first prepares the data folder or the edition, then lets
// AppStartup do the launch. Whatever must be found at launch has to be in place before
// didFinishLaunching.
class AppStartupTest : public test::ScreenTest {
  protected:
    // The bundle name outlives the test, so the edition set by one test is taken back for the
    // next.
    void TearDown() override { Bundle::main().overrideInfoValue("CFBundleName", Value()); }
    void makeAccount() {
        Store& s = *hub.managedObjectContext();
        Mail account = s.insertMail();
        account.setName("Ann");
        // The loop counter is both the mailbox's index and its place in the list of fixed names,
        // so the order of that list decides which name gets which index.
        for (int i = 0; i < 6; ++i) {
            Mailbox box = s.insertMailbox();
            box.setIndex(i);
            box.setName(fixedMailboxNames()[i]);
            account.addMailboxesObject(box);
        }
        ASSERT_TRUE(hub.mocSave());
    }
    QString topName(app::AppStartup& startup) {
        return startup.navigationController()->topViewController()->objectName();
    }
    AppDelegate_Shared hub;
};

TEST_F(AppStartupTest, EmptyDataFolderPushesTheAccountFormAfterTheFirstScreen) {
    app::AppStartup startup(hub);
    ASSERT_TRUE(startup.didFinishLaunching());
    EXPECT_EQ(topName(startup), "mainMenu");  // the form comes 0.1 second later
    EXPECT_EQ(startup.navigationController()->viewControllers().first()->title(), "Zintar");
    ASSERT_TRUE(ui::testing::runUntil([&] { return topName(startup) == "accountConfigView"; }));
    EXPECT_TRUE(startup.window()->isVisible());

    // The form's "accountCreated" takes the new account and reloads the menu.
    makeAccount();
    const int reloads = startup.mainMenuReloads();
    // Posted by hand in place of a real Save, with the form as sender, as the form itself does it.
    NotificationCenter::defaultCenter().post(kAccountCreatedNotification, startup.accountForm());
    EXPECT_TRUE(hub.hasActiveAccount());
    // Asks for more reloads than before, not for an exact number, since the launch may have caused
    // some of its own.
    EXPECT_GT(startup.mainMenuReloads(), reloads);
}

TEST_F(AppStartupTest, WithAnAccountTheMainMenuStays) {
    makeAccount();
    app::AppStartup startup(hub);
    ASSERT_TRUE(startup.didFinishLaunching());
    // Longer than the 0.1 second after which the form would come, so its absence below means that
    // it was not pushed at all.
    ui::testing::runUntil([] { return false; }, 0.3);
    EXPECT_EQ(topName(startup), "mainMenu");
    EXPECT_EQ(startup.accountForm(), nullptr);

    const int reloads = startup.mainMenuReloads();
    NotificationCenter::defaultCenter().post(kConnectionTypeUpdatedNotification);
    // The reload may follow the notice later, through the event loop, so the count is waited for.
    EXPECT_TRUE(ui::testing::runUntil([&] { return startup.mainMenuReloads() > reloads; }));
}

TEST_F(AppStartupTest, ReceivedMailLeftWaitingIsImportedAtStartUp) {
    makeAccount();
    // Put there before the launch, like mail received while the program was not running. The empty
    // line after the headers separates them from the text "hi".
    test::writeFileOrDie(hub.applicationSupportDirectory() + "/inbound/W.eml",
                         "X-QZM-ID: W\r\nFrom: a@example.org\r\nSubject: waited\r\n\r\nhi\r\n");
    app::AppStartup startup(hub);
    ASSERT_TRUE(startup.didFinishLaunching());
    EXPECT_TRUE(ui::testing::runUntil(
        [&] { return hub.fetchMailboxAtIndex(MailboxIndex::kInbox).messageCount() == 1; }));
    // The file goes once its message is in the Inbox, so the next start does not import it a
    // second time.
    EXPECT_FALSE(std::filesystem::exists(hub.applicationSupportDirectory() + "/inbound/W.eml"));
}

TEST_F(AppStartupTest, TidehubEditionSetsIridiumBeforeTheForm) {
    // Set before the startup object is made, so that the whole launch runs as this edition.
    Bundle::main().overrideInfoValue("CFBundleName", Value("Tidehub"));
    app::AppStartup startup(hub);
    ASSERT_TRUE(startup.didFinishLaunching());
    EXPECT_EQ(UserDefaults::standard().stringForKey("SMSPhoneType"), "Iridium");
    EXPECT_EQ(startup.navigationController()->viewControllers().first()->title(), "Tidehub");
}

// A shown window is active whether or not it has the keyboard focus; only a
// minimised or hidden window is in the background, which saves and tells
// the screens ("enteringBackground") once.
TEST_F(AppStartupTest, OnlyAMinimisedOrHiddenWindowIsInTheBackground) {
    makeAccount();
    app::AppStartup startup(hub);
    ASSERT_TRUE(startup.didFinishLaunching());
    int backgrounds = 0;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kEnteringBackgroundNotification, nullptr, [&](const Notification&) { ++backgrounds; });
    EXPECT_EQ(applicationState(), ApplicationState::Active);

    // Another program takes the keyboard focus.
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    ui::testing::processEvents();
    EXPECT_EQ(applicationState(), ApplicationState::Active);
    EXPECT_EQ(backgrounds, 0);

    auto becomes = [](ApplicationState state) {
        return ui::testing::runUntil([state] { return applicationState() == state; });
    };
    // Minimised, then shown again; hidden, then shown again.
    ui::Window* window = startup.window();
    // Pairs of a way out and the way back. Both kinds go through the same checks below.
    const std::pair<std::function<void()>, std::function<void()>> roads[] = {
        {[window] { window->showMinimized(); }, [window] { window->showNormal(); }},
        {[window] { window->hide(); }, [window] { window->show(); }},
    };
    int expected = 0;
    for (const auto& [away, back] : roads) {
        away();
        EXPECT_TRUE(becomes(ApplicationState::Background));
        // Raised by one per trip: 1 after minimising, 2 after hiding. A notice sent twice for one
        // trip, or one sent on the way back, would break the count.
        EXPECT_EQ(backgrounds, ++expected);
        back();
        EXPECT_TRUE(becomes(ApplicationState::Active));
    }

    // A platform that hides the whole program.
    emit qApp->applicationStateChanged(Qt::ApplicationHidden);
    EXPECT_EQ(applicationState(), ApplicationState::Background);
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(applicationState(), ApplicationState::Active);
    // Two window trips and the hidden program make three; coming back added none.
    EXPECT_EQ(backgrounds, 3);
}

TEST_F(AppStartupTest, StoreFromANewerProgramIsNotOpenedAndTheUserIsTold) {
    {
        // The block closes this store before the startup object opens the same file.
        auto r = Store::open(hub.applicationSupportDirectory() + "/zintar.sqlite");
        ASSERT_TRUE(r.store);
        // The open transaction is ended first, so the new version number takes effect at once and
        // is not lost when the store closes unsaved. A number one above the program's own is
        // already enough to be refused.
        const std::string newer = "COMMIT; PRAGMA user_version = " +
                                  std::to_string(Store::kSchemaVersion + 1) + "; BEGIN;";
        r.store->db().exec(newer.c_str());
    }
    app::AppStartup startup(hub);
    EXPECT_FALSE(startup.didFinishLaunching());
    ASSERT_EQ(ui::AlertView::visibleAlerts().size(), 1);
    EXPECT_TRUE(ui::AlertView::visibleAlerts().first()->message().contains("newer version"));
    // Dismissed without animation, so that the notice does not stay on screen into the next test.
    ui::AlertView::visibleAlerts().first()->dismissWithClickedButtonIndex(0, false);
    ui::testing::processEvents();
}

}  // namespace
}  // namespace zintar
