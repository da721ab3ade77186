// The web mode screen over the engine and the mail service peer: the help
// text when the system proxy is wrong, Connect, the log after access was
// granted, the hand-over notice, and the tablet's popover from the main menu.
// Also the desktop's proxy lookup and browser hand-off that the program installs.
#include <QDesktopServices>
#include <QLabel>
#include <QPlainTextEdit>
#include <QUrl>
#include <cstdlib>

#include "app/main_menu.h"
#include "linkui/web_commander_iphone.h"
#include "linkui/web_desktop_services.h"
#include "peers/tidehub_peer.h"
#include "tests/support/locked_credential_store.h"
#include "tests/support/screen_test.h"
#include "tests/web/web_fixture.h"
#include "ui/navigation_controller.h"
#include "ui/window.h"

namespace zintar::test {
namespace {

using ui::testing::ScreenHarness;

class WebScreenTest : public WebModeTest {
  protected:
    // The screens are destroyed and their remaining events processed before the base class takes
    // down what they were built on.
    void TearDown() override {
        harness.reset();
        ui::testing::processEvents();
        WebModeTest::TearDown();
    }
    // Joins suite, test and suffix, as in "WebScreenTest_OnATablet..._popover", so the same suffix
    // can be used in two tests. It needs a running test: outside one there is no current test
    // info.
    static QString screenshotName(const QString& suffix) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return QString::fromStdString(std::string(info->test_suite_name()) + "_" + info->name()) +
               "_" + suffix;
    }
    // The screen presented over a root screen, as the main menu presents it on a phone.
    webCommanderiPhone* presentOnPhone() {
        harness = std::make_unique<ScreenHarness>(ui::UserInterfaceIdiom::Phone);
        root = new ui::ViewController;
        root->setTitle("Zintar");
        harness->showInNavigationController(root);
        auto* screen = new webCommanderiPhone(hub.app);
        presented = new ui::NavigationController(screen);
        root->presentViewController(presented, true);
        ui::testing::processEvents();
        return screen;
    }
    QString shownText(webCommanderiPhone* screen) const {
        return screen->statusTextView()->toPlainText();
    }

    std::unique_ptr<ScreenHarness> harness;
    // QPointers become null when their object is deleted, so a controller that goes away on
    // closing leaves no dangling pointer here.
    QPointer<ui::ViewController> root;
    QPointer<ui::NavigationController> presented;
};

TEST_F(WebScreenTest, AWrongProxyShowsTheHelpTextAndConnectStaysDisabled) {
    // A proxy is switched on, but its address ends in .99 while the help text asks for
    // proxy.example.com or 192.0.2.20.
    proxy.set({true, "192.0.2.99", 3120});
    webCommanderiPhone* screen = presentOnPhone();
    EXPECT_EQ(shownText(screen),
              QString::fromStdString(webHelpText(std::nullopt, "proxy.example.com or 192.0.2.20")));
    ASSERT_NE(screen->connectButton(), nullptr);
    EXPECT_FALSE(screen->connectButton()->isEnabled());
    // Passes if the button can't be pressed, and also if the press goes through but the commander
    // stays idle. Only a press that starts something fails.
    EXPECT_FALSE(ui::testing::pressBarButton(screen, "Connect") &&
                 screen->commander()->state() != WebCommander::kIdle);
    EXPECT_EQ(screen->commander()->state(), WebCommander::kIdle);
    harness->screenshot(screenshotName("help_text"));
    // Escape is Cancel, which closes it.
    ui::testing::pressKey(Qt::Key_Escape);
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(WebScreenTest, ConnectGrantsAccessShowsTheNoticeAndOkHandsOverToTheBrowser) {
    webCommanderiPhone* screen = presentOnPhone();
    EXPECT_TRUE(
        shownText(screen).contains("Click 'Connect' to begin the web configuration process"));
    EXPECT_TRUE(screen->connectButton()->isEnabled());
    // Return is Connect.
    ui::testing::pressKey(Qt::Key_Return);
    // Disabled as soon as the connection starts, so a second Return or click can't start another
    // beside it.
    EXPECT_FALSE(screen->connectButton()->isEnabled());
    ASSERT_TRUE(ui::testing::runUntil([] { return ui::testing::visibleAlert() != nullptr; }, 30));
    // The alert and the last log line are waited for separately, so the test does not depend on
    // which of them comes first.
    ASSERT_TRUE(ui::testing::runUntil(
        [&] { return shownText(screen).contains("switching to the web"); }, 10));
    // A copy, taken while the screen is open; after Ok the screen closes, and the test no longer
    // reads from it.
    const QString log = shownText(screen);
    for (const char* line :
         {"checking for permission to access the web proxy server", "Logged onto the server.",
          "Successfully verified web access, switching to the web"})
        EXPECT_TRUE(log.contains(line)) << line;
    ui::testing::saveScreenshot(presented, screenshotName("log_after_access_granted"));
    ui::AlertView* alert = ui::testing::visibleAlert();
    EXPECT_EQ(alert->title(), kSwitchingAlertTitle);
    EXPECT_EQ(alert->message(), kSwitchingAlertMessage);
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "Ok");
    EXPECT_EQ(alert->buttonTitleAtIndex(1), "Hide Warning");
    harness->screenshot(screenshotName("alert"));
    // The address is held back while the notice is open; the user's answer releases it.
    EXPECT_TRUE(browser.urls().empty());

    // Return answers "Ok", not "Hide Warning".
    ui::testing::pressKey(Qt::Key_Return);
    EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
    // Still false after Ok, so the notice will be shown again next time. The tablet test sets this
    // key to have it skipped.
    EXPECT_FALSE(UserDefaults::standard().boolForKey(kWebAlertShownKey));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    ASSERT_TRUE(ui::testing::runUntil([&] { return !browser.urls().empty(); }));
    // One more round of events after the first address, so that a second hand-over would be in the
    // list and fail the exact comparison.
    ui::testing::processEvents();
    EXPECT_EQ(browser.urls(), std::vector<std::string>{"http://start.example.com/"});
    // Waiting for the service first makes sure the closing BYE has been received before the whole
    // conversation is compared.
    ASSERT_TRUE(waitServiceIdle());
    EXPECT_EQ(received(), webLogonLine() + "BYE\r\n");
}

TEST_F(WebScreenTest, ABrowserThatDoesNotStartLeavesTheScreenSayingTheLinkIsUpAndHangsUpOnRequest) {
    setTimeScale(0.02);  // the dialer's 1- and 4-second waits
    // Started before the connection is set up, because the connection needs its port.
    peers::TidehubPeer box;
    useConnection("ccp", 2, box.port(), {{"ipconto", Value(1500)}, {"ipxferto", Value(1500)}});
    browser.setStarts(false);
    webCommanderiPhone* screen = presentOnPhone();
    EXPECT_FALSE(screen->linkUpLabel()->isVisible());
    ui::testing::pressKey(Qt::Key_Return);  // Connect
    ASSERT_TRUE(ui::testing::runUntil([] { return ui::testing::visibleAlert() != nullptr; }, 60))
        << shownText(screen);
    // Already visible while the notice is open, before the browser is tried: the link exists
    // whether or not a browser starts.
    EXPECT_TRUE(screen->linkUpLabel()->isVisible());
    EXPECT_EQ(screen->linkUpLabel()->text(), kLinkUpNotice);
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));

    // Looked for without waiting: Ok tries the browser at once, and its refusal brings up this
    // second alert in place of closing the screen.
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), kBrowserFailedTitle);
    EXPECT_EQ(alert->message(), kBrowserFailedLinkUpMessage);
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "Keep Link Up");
    EXPECT_EQ(alert->buttonTitleAtIndex(1), "Hang Up");
    EXPECT_EQ(root->presentedViewController(), presented) << "the screen stays";
    EXPECT_TRUE(shownText(screen).contains("--> The web browser could not be started"));
    harness->screenshot(screenshotName("browser_failed"));

    ASSERT_TRUE(ui::testing::pressAlertButton("Hang Up"));
    ASSERT_TRUE(ui::testing::runUntil(
        [&] { return shownText(screen).contains("We are finished with the phone"); }, 60))
        << shownText(screen);
    EXPECT_FALSE(screen->linkUpLabel()->isVisible());
    EXPECT_TRUE(screen->connectButton()->isEnabled());
    auto types = box.requestTypes();
    // Exactly one request to disconnect: none would leave the link up, and two would mean that the
    // hang-up ran twice.
    EXPECT_EQ(std::count(types.begin(), types.end(), peers::TidehubRequestType::Disconnect), 1);
    ui::testing::saveScreenshot(presented, screenshotName("hung_up"));
}

TEST_F(WebScreenTest, AKeyringThatCannotBeReadIsSaidBeforeAnyCallAndConnectIsOfferedAgain) {
    setTimeScale(0.02);  // the dialer's 1- and 4-second waits
    peers::TidehubPeer box;
    useConnection("ccp", 2, box.port(), {{"ipconto", Value(1500)}, {"ipxferto", Value(1500)}});
    // The order counts: the store is installed before the password is set, and locked only
    // afterwards, so a password is there but can't be read when Connect needs it.
    LockableCredentialStore& keyring = useLockableCredentialStore();
    ASSERT_TRUE(hub.server.setPassword("secret"));
    keyring.lockReads();
    webCommanderiPhone* screen = presentOnPhone();
    ASSERT_TRUE(ui::testing::pressBarButton(screen, "Connect"));
    ASSERT_TRUE(ui::testing::runUntil(
        [&] { return shownText(screen).contains(kWebKeyringUnreadableLine); }, 30))
        << shownText(screen);
    // Being offered Connect again is part of the recovery: the second half of the test presses it
    // on this same screen.
    ASSERT_TRUE(ui::testing::runUntil([&] { return screen->connectButton()->isEnabled(); }));
    EXPECT_EQ(screen->commander()->state(), WebCommander::kIdle);
    EXPECT_TRUE(screen->commander()->dialers().empty());
    EXPECT_FALSE(shownText(screen).contains("waiting for the wi-fi device to activate"));
    ui::testing::saveScreenshot(presented, screenshotName("keyring_unreadable"));
    // Neither the dialer's peer nor the mail service saw a connection, so the password was asked
    // for before the first call went out.
    EXPECT_EQ(box.connections(), 0) << "nothing was dialled";
    EXPECT_EQ(service->counters().connections, 0);

    // Unlocked, Connect dials and logs on with the stored password.
    keyring.unlockReads();
    ASSERT_TRUE(ui::testing::pressBarButton(screen, "Connect"));
    ASSERT_TRUE(ui::testing::runUntil([] { return ui::testing::visibleAlert() != nullptr; }, 60))
        << shownText(screen);
    // One connection in total, counted from the start of the test: the failed attempt added none.
    EXPECT_EQ(box.connections(), 1);
    ASSERT_TRUE(waitServiceIdle());
    EXPECT_EQ(received(), webLogonLine() + "BYE\r\n");
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return browser.urls().size() == 1; }));
}

TEST_F(WebScreenTest, OnATabletTheMenusPopoverClosesForTheBrowser) {
    // With the notice marked as hidden, the run goes from Connect to the browser without an alert,
    // so nothing here answers one.
    UserDefaults::standard().setBool(kWebAlertShownKey, true);
    harness = std::make_unique<ScreenHarness>(ui::UserInterfaceIdiom::Pad);
    auto* menu = new MainMenu(hub.app);
    harness->showInNavigationController(menu);
    ASSERT_TRUE(ui::testing::tapRow(menu->myTableView(), {0, 1}));
    ASSERT_NE(menu->pop(), nullptr);
    auto* screen = qobject_cast<webCommanderiPhone*>(menu->pop()->commander());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(menu->pop()->popoverContentSize(), QSize(500, 600));
    // The popover has no Cancel button, unlike the phone screen, where Escape stands for it.
    EXPECT_EQ(ui::testing::findBarButtonItem(screen, "Cancel"), nullptr);
    harness->screenshot(screenshotName("popover"));
    ASSERT_TRUE(ui::testing::pressBarButton(screen, "Connect"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return browser.urls().size() == 1; }, 30));
    // The menu lets go of the popover once the browser has the address; screen must not be used
    // from here on.
    EXPECT_EQ(menu->pop(), nullptr);
    EXPECT_EQ(ui::testing::visibleAlert(), nullptr) << "the notice was hidden before";
}

// A browser stand-in that Qt's hand-off reaches instead of the desktop's.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> urls;
  public slots:
    // Must stay a slot with this name: setUrlHandler below is given it as a string, so a renamed
    // method would still compile but no longer be called. Q_OBJECT in a .cpp file is also why the
    // .moc is included at the end.
    void handle(const QUrl& url) { urls << url; }
};

TEST(WebDesktopServicesTest, TheDesktopProxyAndBrowserServeTheEngine) {
    ui::testing::ensureApplication();
    TempDataDir data;
    const char* before = std::getenv("http_proxy");
    // Copied, because the text getenv points to may change or go away when the variable is set
    // below.
    const std::string saved = before ? before : "";
    installWebDesktopServices();

    ::setenv("http_proxy", "http://proxy.example.com:3120", 1);
    // The variable was set after the functions were installed, so the lookup has to read the
    // environment at each call. The check after unsetenv shows the same in the other direction.
    HttpProxySettings p = systemHttpProxyForURL("http://www.example.com/");
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.host, "proxy.example.com");
    EXPECT_EQ(p.port, 3120);
    ::unsetenv("http_proxy");
    EXPECT_FALSE(systemHttpProxyForURL("http://www.example.com/").enabled);

    UrlCatcher catcher;
    // Catches http addresses only, and is removed again before catcher goes out of scope, since Qt
    // keeps a pointer to it.
    QDesktopServices::setUrlHandler("http", &catcher, "handle");
    EXPECT_TRUE(openURL("http://start.example.com/"));
    QDesktopServices::unsetUrlHandler("http");
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls.front(), QUrl("http://start.example.com/"));

    // If the variable did not exist before, the unsetenv above has already restored that state. An
    // empty former value is put back as empty, which is why before is tested and not saved.
    if (before) ::setenv("http_proxy", saved.c_str(), 1);
    // Both hooks are shared by the whole program, so they are emptied for the tests that follow.
    setHttpProxyLookup({});
    setURLOpener({});
}

}  // namespace
}  // namespace zintar::test

#include "web_commander_test.moc"
