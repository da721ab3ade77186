// Web mode's engine against the mail service peer on a plain network
// connection, and with fake dialers for the link cases: the proxy check,
// Connect in each state, the hand-over to the browser and its notice, the
// reactions to the four notifications, cancel and the popover.
#include "platform/demo_settings.h"
#include "platform/notification_center.h"
#include "store/app_delegate_shared.h"
#include "tests/web/web_fixture.h"

namespace zintar::test {
namespace {

using peers::Fault;
using peers::Phase;

// Drives one WebCommander at a time from the test's own thread: `open()` builds the engine and
// runs its proxy check, `connect()` starts the log-on, and the waits pump the main loop until the
// recording view, the log or the browser recorder shows the result. A plain network connection
// goes straight to the mail service peer, while link connections first pass through a fake dialer
// kept in `made`. Service, browser, view and user defaults belong to the fixture, so they outlive
// an engine that a second `open()` replaces within a test, and their counts go on unless they are
// reset.
class WebCommanderTest : public WebModeTest {
  protected:
    // Connect over a link whose fake dialer dials until the test says otherwise;
    // true once it has started its log-on.
    bool connectAndKeepDialing(const std::string& ipproto) {
        useConnection(ipproto, 2);
        FakeDialer::Script script;
        // With this outcome the log-on stays pending, so the caller can cancel or post
        // notifications while the engine still holds its dialer.
        script.logon = FakeDialer::Outcome::Wait;
        open(fakeDialers(script));
        engine->connect();
        // The size is tested first, so `made[0]` is not read while the list is empty. The port is
        // 4242 because `useConnection` was given none.
        return waitFor(
            [&] { return made.size() == 1 && made[0].second->called("logon 127.0.0.1:4242"); });
    }
};

TEST_F(WebCommanderTest, ConnectOnThePlainNetworkOpensTheProxyAndHandsOverToTheBrowser) {
    open();
    EXPECT_TRUE(hasLine("proxy check succeeded"));
    EXPECT_TRUE(hasLine("Click 'Connect' to begin the web configuration process"));
    EXPECT_EQ(proxy.lastURL(), "http://start.example.com/") << "the start page's proxy is checked";
    EXPECT_TRUE(view.connectEnabled);
    std::atomic<int> granted{0};
    // Declared after `granted`, which the block captures by reference, so the handle is destroyed
    // before the counter.
    ObserverHandle observer = NotificationCenter::defaultCenter().addObserver(
        kProxyAccessGrantedNotification, nullptr, [&](const Notification&) { ++granted; });

    engine->connect();
    // Checked without running the main loop in between: the state and the disabled button must
    // already be set when `connect()` returns.
    EXPECT_EQ(engine->state(), WebCommander::kConnecting);
    EXPECT_FALSE(view.connectEnabled);
    // The engine hears the grant before this later observer may.
    ASSERT_TRUE(waitFor([&] { return view.alerts == 1 && granted.load() == 1; }));
    drainMainQueue();
    EXPECT_EQ(engine->state(), WebCommander::kAccessGranted);
    EXPECT_TRUE(hasLine("checking for permission to access the web proxy server"));
    EXPECT_TRUE(hasLine("Logged onto the server."));
    EXPECT_TRUE(hasLine("Successfully verified web access, switching to the web"));
    EXPECT_EQ(engine->sockCommand(), nullptr) << "the client is let go at once";
    // The goodbye still goes out.
    ASSERT_TRUE(waitServiceIdle());
    // `received()` joins the transcripts of all connections, so this equality also rules out a
    // second log-on or a repeated goodbye.
    EXPECT_EQ(received(), webLogonLine() + "BYE\r\n");
    EXPECT_TRUE(browser.urls().empty()) << "the notice comes first";

    engine->alertViewClickedButtonAtIndex(0);
    EXPECT_EQ(view.dismissals, 1);
    ASSERT_TRUE(waitFor([&] { return !browser.urls().empty(); }));
    // Gives a second, unwanted opening time to be recorded; the comparison with a one-element list
    // then proves that the browser was asked once.
    runMainLoopFor(0.05);
    EXPECT_EQ(browser.urls(), std::vector<std::string>{"http://start.example.com/"});
    EXPECT_FALSE(UserDefaults::standard().boolForKey(kWebAlertShownKey));
}

TEST_F(WebCommanderTest, ABrowserThatDoesNotStartOnThePlainNetworkIsSaidAndConnectComesBack) {
    browser.setStarts(false);
    open();
    engine->connect();
    ASSERT_TRUE(waitFor([&] { return view.alerts == 1; }));
    EXPECT_FALSE(view.linkUp) << "no satellite link was brought up";
    engine->alertViewClickedButtonAtIndex(0);
    // The recorder notes the request even though the browser is set not to start, so the attempt
    // itself can be checked.
    EXPECT_EQ(browser.urls().size(), 1u);
    EXPECT_EQ(view.browserAlerts, std::vector<bool>{false}) << "nothing to hang up";
    EXPECT_EQ(view.dismissals, 0);
    ASSERT_TRUE(waitFor([&] { return hasLine("--> The web browser could not be started"); }));
    // Connect stays off until the browser alert is answered; that answer is what takes the engine
    // back to idle.
    EXPECT_FALSE(view.connectEnabled);
    engine->browserAlertClickedButtonAtIndex(0);
    EXPECT_EQ(engine->state(), WebCommander::kIdle);
    EXPECT_TRUE(view.connectEnabled);
}

TEST_F(WebCommanderTest, HideWarningSkipsTheNoticeNextTime) {
    open();
    engine->connect();
    ASSERT_TRUE(waitFor([&] { return view.alerts == 1; }));
    engine->alertViewClickedButtonAtIndex(1);
    // Button 1 stores the flag that suppresses the notice. Button 0 leaves it unset, as the first
    // test checks.
    EXPECT_TRUE(UserDefaults::standard().boolForKey(kWebAlertShownKey));
    ASSERT_TRUE(waitFor([&] { return browser.urls().size() == 1; }));

    // The next time on a phone: no notice, the screen is dismissed and the browser opens.
    view = RecordingWebView{};
    // The new engine reads the flag stored above. The browser recorder is not reset, so its count
    // goes 1, 2, 3 over the three rounds, while the view's counters restart at 0 each time.
    open();
    engine->connect();
    ASSERT_TRUE(waitFor([&] { return browser.urls().size() == 2; }));
    EXPECT_EQ(view.alerts, 0);
    EXPECT_EQ(view.dismissals, 1);
    EXPECT_EQ(view.popoversClosed, 0);

    // On a tablet the main menu's popover closes instead.
    view = RecordingWebView{};
    // Must follow the assignment above, since a fresh `RecordingWebView` has `pad` false and would
    // be taken for a phone.
    view.pad = true;
    open();
    engine->connect();
    ASSERT_TRUE(waitFor([&] { return browser.urls().size() == 3; }));
    EXPECT_EQ(view.alerts, 0);
    EXPECT_EQ(view.popoversClosed, 1);
    EXPECT_EQ(view.dismissals, 0);
}

TEST_F(WebCommanderTest, AnsweringTheNoticeOnATabletCancelsAndClosesThePopover) {
    view.pad = true;
    open();
    engine->connect();
    ASSERT_TRUE(waitFor([&] { return view.alerts == 1; }));
    engine->alertViewClickedButtonAtIndex(0);
    EXPECT_TRUE(engine->isCancelled());
    EXPECT_EQ(view.popoversClosed, 1);
    EXPECT_EQ(view.dismissals, 0);
    ASSERT_TRUE(waitFor([&] { return browser.urls().size() == 1; }));
}

TEST_F(WebCommanderTest, GoingToTheBackgroundWhileTheNoticeShowsOpensNoBrowser) {
    open();
    engine->connect();
    ASSERT_TRUE(waitFor([&] { return view.alerts == 1; }));
    NotificationCenter::defaultCenter().post(kEnteringBackgroundNotification);
    ASSERT_TRUE(waitFor([&] { return view.alertsDismissed == 1; }));
    EXPECT_FALSE(engine->alertShown());
    EXPECT_GE(view.dismissals, 1);
    // A notice taken down by the background notification does not count as the user's wish to hide
    // it, so it will show again.
    EXPECT_FALSE(UserDefaults::standard().boolForKey(kWebAlertShownKey));
    // An absence can't be waited for, so the loop runs on for a while to let a delayed opening
    // show up before the list is checked.
    runMainLoopFor(0.2);
    EXPECT_TRUE(browser.urls().empty());
}

TEST_F(WebCommanderTest, ARefusedLogOnStaysOnTheScreenReadyForAnotherConnect) {
    service->refuseWebAccess("jroe");
    open();
    engine->connect();
    // `waitSettled()` also returns true when access was granted, so the state check that follows
    // is what tells a refusal from a success.
    ASSERT_TRUE(waitSettled());
    EXPECT_EQ(engine->state(), WebCommander::kIdle);
    EXPECT_TRUE(view.connectEnabled);
    EXPECT_TRUE(hasLine("failed to authenticate with the server, web proxy access is denied."));
    EXPECT_TRUE(hasLine("cannot connect to server to verify credentials, canceling connection..."));
    EXPECT_EQ(view.dismissals, 0);
    EXPECT_EQ(view.alerts, 0);
    EXPECT_EQ(engine->sockCommand(), nullptr);
    // A refused client sends no goodbye, unlike the granted one, whose transcript ends with "BYE".
    EXPECT_EQ(received().find("BYE"), std::string::npos);

    // The user has the account's web access turned on and tries again.
    service->refuseWebAccess("jroe", false);
    engine->connect();
    ASSERT_TRUE(waitFor([&] { return view.alerts == 1; }));
    EXPECT_EQ(service->counters().webAccessGranted, 1);
    EXPECT_TRUE(browser.urls().empty());
}

TEST_F(WebCommanderTest, ASecondConnectWhileConnectingIsIgnored) {
    // The server answers only when the test lets it.
    service->addFault({Phase::LogonReply, 0, 0, Fault::Action::Stall});
    open();
    engine->connect();
    // Once the log-on line has arrived, the first attempt is sure to be waiting for its reply, so
    // the second `connect()` falls in the middle of it.
    ASSERT_TRUE(waitFor([&] { return received() == webLogonLine(); }));
    engine->connect();
    runMainLoopFor(0.1);
    EXPECT_EQ(service->counters().connections, 1);
    EXPECT_EQ(countLine("checking for permission to access the web proxy server"), 1);
    EXPECT_EQ(engine->state(), WebCommander::kConnecting);
}

TEST_F(WebCommanderTest, AFailedProxyCheckShowsTheHelpTextAndDisablesConnect) {
    Bundle::main().overrideInfoValue("CFBundleName", Value("Zintar"));
    hub.app.setAppName(std::string("Zintar"));
    // One above the highest accepted port, 3121, with a host that is accepted, so only the port
    // can make the check fail.
    proxy.set({true, "proxy.example.com", 3122});
    open();
    EXPECT_TRUE(engine->showingConfigText());
    EXPECT_FALSE(view.connectEnabled);
    EXPECT_EQ(view.shown, webHelpText(std::string("Zintar"), "proxy.example.com or 192.0.2.20"));
    // The failure is appended to the log without a time stamp; the log stays hidden.
    EXPECT_NE(engine->statusText().find(
                  "The Proxy Port is not set correctly in the Settings applicationThe port is "
                  "currently set to 3122, it should be either 3119, 3120, or 3121"),
              std::string::npos);
    // `rfind` with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(engine->statusText().rfind("The Proxy Port", 0), 0u) << "no time stamp";
    // A later line is kept in the log (right behind that text), not shown.
    engine->addStringToStatus("a later line");
    drainMainQueue();
    EXPECT_EQ(view.shown, webHelpText(std::string("Zintar"), "proxy.example.com or 192.0.2.20"));
    // The failure text ends without a line break, so the opening bracket of the next line's time
    // stamp follows "3121" directly.
    EXPECT_NE(engine->statusText().find("3121["), std::string::npos);
    EXPECT_NE(engine->statusText().find("] a later line\n"), std::string::npos);
    // `Bundle::main()` is shared beyond this test, so the override is cleared here. The checks
    // above are `EXPECT`s, which do not return early; a failing `ASSERT` would skip this line.
    Bundle::main().overrideInfoValue("CFBundleName", Value());
}

TEST_F(WebCommanderTest, TheDemonstrationModePassesWithoutAskingTheSystem) {
    UserDefaults::standard().setString(kAppleTestUserKey, "1");
    // A proxy that is off and has no host, so that a pass cannot be owed to the system's settings.
    proxy.set({false, "", 0});
    open();
    EXPECT_EQ(proxy.lookups(), 0);
    EXPECT_TRUE(hasLine("proxy check successful"));
    EXPECT_TRUE(view.connectEnabled);
    // A link connection dials nothing in the demonstration mode.
    useConnection("ccp", 1);
    // Reports 1 although no dialer was made.
    EXPECT_EQ(engine->connectToNetwork(), 1);
    EXPECT_TRUE(made.empty());
}

TEST_F(WebCommanderTest, ConnectionsThatWebModeDoesNotDialLeaveItConnecting) {
    struct Case {
        const char* ipproto;
        Dict extra;
    } cases[] = {{"corvel", {}}, {"network", {}}, {"ccp", {{"ipdialno", Value()}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ipproto);
        useConnection(c.ipproto, 2, 4242, c.extra);
        view = RecordingWebView{};
        open(fakeDialers());
        engine->connect();
        ASSERT_TRUE(waitFor([&] { return hasLine("we're not connected to the network"); }));
        EXPECT_EQ(engine->state(), WebCommander::kConnecting);
        EXPECT_FALSE(view.connectEnabled);
        EXPECT_TRUE(made.empty());
    }
    // Checked after the loop, so it covers the three cases together.
    EXPECT_EQ(service->counters().connections, 0);
}

TEST_F(WebCommanderTest, EachDialedProtocolGetsItsOwnDialerWhichIsLetGoWithoutHangingUp) {
    for (const char* ipproto : {"ccp", "at", "drex"}) {
        SCOPED_TRACE(ipproto);
        // The list belongs to the fixture and would otherwise still hold the previous round's
        // dialer at index 0.
        made.clear();
        useConnection(ipproto, 2, 4343);
        view = RecordingWebView{};
        open(fakeDialers());
        engine->connect();
        // The notice returns in each round because it is answered with button 0. Button 1 would
        // store the flag, and the second round would wait here in vain.
        ASSERT_TRUE(waitFor([&] { return view.alerts == 1; }));
        EXPECT_TRUE(hasLine("waiting for the wi-fi device to activate"));
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].first, ipproto);
        auto calls = made[0].second->calls();
        EXPECT_EQ(calls.front(), "logon 127.0.0.1:4343");
        // Let go once the browser has taken over.
        engine->alertViewClickedButtonAtIndex(0);
        EXPECT_TRUE(waitFor([&] { return made[0].second->called("disconnect"); }));
        EXPECT_FALSE(made[0].second->called("HangUp"));
        EXPECT_TRUE(engine->dialers().empty());
        // The link must be cut on both sides: the engine drops the dialer, and the dialer no
        // longer points back to the engine.
        EXPECT_EQ(made[0].second->commander(), nullptr);
    }
}

TEST_F(WebCommanderTest, ADeniedLogOnHangsUpTheDialerAndTheHangUpEndsIt) {
    service->refuseWebAccess("jroe");
    useConnection("at", 2);
    open(fakeDialers());
    engine->connect();
    ASSERT_TRUE(waitSettled());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].second->called("HangUp"));
    // The fake dialer's hang-up ends with "phoneIsOnTheHook", which closes it.
    ASSERT_TRUE(waitFor([&] { return hasLine("We are finished with the phone"); }));
    EXPECT_TRUE(engine->dialers().empty());
    EXPECT_EQ(engine->state(), WebCommander::kIdle);
    EXPECT_TRUE(view.connectEnabled);
}

TEST_F(WebCommanderTest, AFailedDialEndsThroughTheHangUpNotification) {
    useConnection("ccp", 2);
    FakeDialer::Script script;
    script.logon = FakeDialer::Outcome::Fail;
    open(fakeDialers(script));
    engine->connect();
    ASSERT_TRUE(waitFor([&] { return hasLine("We are finished with the phone"); }));
    EXPECT_EQ(engine->state(), WebCommander::kIdle);
    EXPECT_TRUE(view.connectEnabled);
    EXPECT_TRUE(engine->dialers().empty());
    // The log-on to the service comes after the dial, so a failed dial must never reach it.
    EXPECT_EQ(service->counters().connections, 0);
}

TEST_F(WebCommanderTest, AnotherDialersHangUpIsIgnored) {
    ASSERT_TRUE(connectAndKeepDialing("ccp"));
    // The notification goes through the shared center, so the engine has to tell its own dialer
    // from others by the object posted with it.
    auto stranger = std::make_shared<FakeDialer>();
    NotificationCenter::defaultCenter().post(kPhoneIsOnTheHookNotification,
                                             stranger->notificationObject());
    runMainLoopFor(0.05);
    EXPECT_FALSE(hasLine("We are finished with the phone"));
    EXPECT_EQ(engine->state(), WebCommander::kConnecting);
    ASSERT_EQ(engine->dialers().size(), 1u);
}

TEST_F(WebCommanderTest, CancelWhileDialingLetsTheDialerGoAndTheLateHandOverLogsOnNowhere) {
    ASSERT_TRUE(connectAndKeepDialing("at"));
    engine->cancel();
    EXPECT_TRUE(engine->isCancelled());
    EXPECT_EQ(view.dismissals, 1);
    EXPECT_TRUE(waitFor([&] { return made[0].second->called("disconnect"); }));
    // "disconnect" lets the dialer go, whereas "HangUp" would take the phone down; a cancel does
    // only the first.
    EXPECT_FALSE(made[0].second->called("HangUp"));
    engine->cancel();
    EXPECT_EQ(view.dismissals, 1) << "a second cancel does nothing";

    // A hand-over that was already on its way finds the process cancelled.
    engine->beginWebProcess();
    ASSERT_TRUE(waitFor([&] { return hasLine("canceling the web process"); }));
    EXPECT_EQ(engine->state(), WebCommander::kIdle);
    runMainLoopFor(0.1);
    EXPECT_EQ(service->counters().connections, 0);
}

TEST_F(WebCommanderTest, ThePopoverClosedByTheUserCancelsAndLetsAllGo) {
    view.pad = true;
    ASSERT_TRUE(connectAndKeepDialing("drex"));
    engine->didDismissPopover();
    EXPECT_TRUE(engine->isCancelled());
    // Read without running the main loop, so the dialers must be gone by the time
    // `didDismissPopover()` returns.
    EXPECT_TRUE(engine->dialers().empty());
    EXPECT_FALSE(made[0].second->called("HangUp"));
}

TEST_F(WebCommanderTest, AGrantAfterTheHandOverIsNotTakenTwice) {
    open();
    engine->connect();
    ASSERT_TRUE(waitFor([&] { return view.alerts == 1; }));
    NotificationCenter::defaultCenter().post(kProxyAccessGrantedNotification);
    runMainLoopFor(0.05);
    EXPECT_EQ(view.alerts, 1);
    // An exact count is needed here, as `hasLine` would also accept the line written twice.
    EXPECT_EQ(countLine("Successfully verified web access, switching to the web"), 1);
}

}  // namespace
}  // namespace zintar::test
