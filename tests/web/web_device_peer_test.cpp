// Web mode through the real dialers and their device peers: Connect brings the
// link up, the hand-over logs on at the mail service peer, access is granted
// and the link is left up; a refused log-on hangs the phone up before Connect
// dials again; a browser that does not start leaves the choice to hang up; the
// access point's rules let the browser reach the service's proxy.
#include <map>
#include <regex>

#include "link/ip_dial_ccp.h"
#include "peers/at_device_peer.h"
#include "peers/tidehub_peer.h"
#include "tests/support/tidehub_app_context.h"
#include "tests/web/web_fixture.h"

namespace zintar::test {
namespace {

using T = peers::TidehubRequestType;

class WebDeviceTest : public WebModeTest {
  protected:
    void SetUp() override {
        WebModeTest::SetUp();
        // The dialers' 1- and 4-second waits run short; the socket time-outs stay long.
        setTimeScale(0.02);
    }
    // A link connection of this kind to a device on 127.0.0.1:port, long time-outs.
    void useDevice(const std::string& ipproto, int port, Dict extra = {}) {
        extra["ipconto"] = Value(1500);
        extra["ipxferto"] = Value(1500);
        useConnection(ipproto, 2, port, extra);
    }
    // The dial chat "ATZ OK ATDT$dialno CONNECT" and the hang-up chat "ATH OK", then Connect.
    void connectThroughAtDevice(const peers::AtDevicePeer& device) {
        useDevice("at", device.port(),
                  {{"ipdialchat", Value("ATZ OK ATDT$dialno CONNECT")},
                   {"ipdischat", Value("ATH OK")},
                   {"dialno", Value("0088161234567")}});
        open();
        engine->connect();
    }
    bool waitGranted() {
        return waitFor([&] { return view.alerts == 1; }, 60);
    }
};

TEST_F(WebDeviceTest, TidehubLinkComesUpAndStaysUpAfterTheHandOver) {
    peers::TidehubBox box;
    box.connectStates = {1, 2};
    peers::TidehubPeer device(box);
    useDevice("ccp", device.port());
    open();
    engine->connect();
    ASSERT_TRUE(waitGranted()) << ::testing::PrintToString(logLines());
    EXPECT_TRUE(hasLine("connected to the net"));
    EXPECT_TRUE(hasLine("Logged onto the server."));
    EXPECT_EQ(service->counters().webAccessGranted, 1);
    ASSERT_TRUE(waitServiceIdle());
    EXPECT_EQ(received(), webLogonLine() + "BYE\r\n");
    // Until the browser has taken over, the dialer stays, ready to hang up.
    EXPECT_EQ(engine->dialers().size(), 1u);
    EXPECT_TRUE(view.linkUp);
    engine->alertViewClickedButtonAtIndex(0);
    EXPECT_EQ(browser.urls().size(), 1u);
    EXPECT_TRUE(engine->dialers().empty());
    ASSERT_TRUE(device.waitUntil([&] { return device.closedConnections() == 1; }));
    auto requests = device.requestTypes();
    EXPECT_NE(std::find(requests.begin(), requests.end(), T::Connect), requests.end());
    EXPECT_EQ(std::find(requests.begin(), requests.end(), T::Disconnect), requests.end())
        << "the link is left up";
}

TEST_F(WebDeviceTest, AtDeviceLinkComesUpAndStaysUpAfterTheHandOver) {
    peers::AtDevicePeer device;
    ASSERT_TRUE(device.listening());
    connectThroughAtDevice(device);
    ASSERT_TRUE(waitGranted()) << ::testing::PrintToString(logLines());
    ASSERT_TRUE(waitServiceIdle());
    EXPECT_EQ(received(), webLogonLine() + "BYE\r\n");
    engine->alertViewClickedButtonAtIndex(0);
    EXPECT_TRUE(device.waitForIdle());
    EXPECT_EQ(device.commands(), (std::vector<std::string>{"ATZ", "ATDT0088161234567"}))
        << "no hang-up chat";
}

TEST_F(WebDeviceTest, ARefusedLogOnHangsTheAtDeviceUp) {
    service->refuseWebAccess("jroe");
    peers::AtDevicePeer device;
    ASSERT_TRUE(device.listening());
    connectThroughAtDevice(device);
    ASSERT_TRUE(waitFor([&] { return hasLine("We are finished with the phone"); }, 60))
        << ::testing::PrintToString(logLines());
    EXPECT_TRUE(hasLine("cannot connect to server to verify credentials, canceling connection..."));
    EXPECT_EQ(device.commands(), (std::vector<std::string>{"ATZ", "ATDT0088161234567", "ATH"}));
    EXPECT_EQ(engine->state(), WebCommander::kIdle);
    EXPECT_TRUE(view.connectEnabled);
    EXPECT_TRUE(engine->dialers().empty());
    EXPECT_EQ(view.alerts, 0);
    EXPECT_TRUE(browser.urls().empty());
}

}  // namespace
}  // namespace zintar::test

namespace zintar::test {
namespace {

// A Connect right after a denied log-on must not reuse the dialer that is still
// hanging up: the device hears a hang-up for every dial, and nothing is taken for
// a log-on that never happened.
class DeniedWebAccessTest : public WebDeviceTest,
                            public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        WebDeviceTest::SetUp();
        service->refuseWebAccess("jroe");
    }
    // Dials and hang-ups the device has heard so far.
    std::pair<int, int> dialsAndHangUps(const peers::TidehubPeer& box,
                                        const peers::AtDevicePeer& at) const {
        if (std::string(GetParam()) == "ccp") {
            auto t = box.requestTypes();
            return {static_cast<int>(std::count(t.begin(), t.end(), T::Connect)),
                    static_cast<int>(std::count(t.begin(), t.end(), T::Disconnect))};
        }
        auto c = at.commands();
        return {static_cast<int>(std::count(c.begin(), c.end(), "ATDT0088161234567")),
                static_cast<int>(std::count(c.begin(), c.end(), "ATH"))};
    }
    void useDeviceUnderTest(const peers::TidehubPeer& box, const peers::AtDevicePeer& at) {
        if (std::string(GetParam()) == "ccp")
            useDevice("ccp", box.port());
        else
            useDevice("at", at.port(),
                      {{"ipdialchat", Value("ATZ OK ATDT$dialno CONNECT")},
                       {"ipdischat", Value("ATH OK")},
                       {"dialno", Value("0088161234567")}});
    }
    bool waitHungUp(int times) {
        return waitFor(
            [&] {
                return countLine("We are finished with the phone") == times && view.connectEnabled;
            },
            60);
    }
    const std::string denied =
        "cannot connect to server to verify credentials, canceling connection...";
};

TEST_P(DeniedWebAccessTest, ConnectWaitsForTheHangUpAndEveryDialIsHungUp) {
    peers::TidehubPeer box;
    peers::AtDevicePeer at;
    ASSERT_TRUE(at.listening());
    useDeviceUnderTest(box, at);
    open();
    engine->connect();
    ASSERT_TRUE(waitFor([&] { return hasLine(denied); }, 60))
        << ::testing::PrintToString(logLines());
    // The user clicks Connect again at once: it is off while the phone hangs up.
    EXPECT_FALSE(view.connectEnabled);
    EXPECT_TRUE(engine->hangingUp());
    engine->connect();
    ASSERT_TRUE(waitHungUp(1)) << ::testing::PrintToString(logLines());
    EXPECT_EQ(dialsAndHangUps(box, at), std::make_pair(1, 1));

    // Once the phone is down, Connect dials afresh.
    engine->connect();
    ASSERT_TRUE(waitFor([&] { return countLine(denied) == 2; }, 60));
    ASSERT_TRUE(waitHungUp(2)) << ::testing::PrintToString(logLines());
    EXPECT_EQ(dialsAndHangUps(box, at), std::make_pair(2, 2));
    EXPECT_FALSE(hasLine("Logged onto the server."));
    EXPECT_TRUE(engine->dialers().empty());
    EXPECT_TRUE(browser.urls().empty());
}

INSTANTIATE_TEST_SUITE_P(Devices, DeniedWebAccessTest, ::testing::Values("ccp", "at"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(WebDeviceTest, LeavingWebModeWhileItHangsUpLetsTheHangUpFinish) {
    service->refuseWebAccess("jroe");
    peers::TidehubBox b;
    b.disconnectStates = {2, 0};
    peers::TidehubPeer box(b);
    useDevice("ccp", box.port());
    open();
    engine->connect();
    ASSERT_TRUE(waitFor(
        [&] {
            return hasLine(
                "cannot connect to server to verify credentials, canceling connection...");
        },
        60));
    std::weak_ptr<ipDialBase> dialer = engine->dialers().at(0);
    engine->cancel();
    engine.reset();
    // Without its screen the dialer still takes the phone down, then goes.
    ASSERT_TRUE(box.waitUntil([&] { return box.closedConnections() == 1; }, 30));
    auto t = box.requestTypes();
    auto disconnect = std::find(t.begin(), t.end(), T::Disconnect);
    ASSERT_NE(disconnect, t.end());
    EXPECT_EQ(std::count(disconnect, t.end(), T::Status), 2) << "polled until the phone was down";
    EXPECT_TRUE(waitFor([&] { return dialer.expired(); }));
}

// A browser that does not start: the screen stays, says so, shows that the link is up
// and offers to hang up.
class BrowserDoesNotStartTest : public WebDeviceTest, public ::testing::WithParamInterface<int> {};

TEST_P(BrowserDoesNotStartTest, TheScreenStaysAndOffersToHangUp) {
    const bool hangUp = GetParam() == kBrowserFailedHangUpIndex;
    peers::TidehubPeer box;
    useDevice("ccp", box.port());
    browser.setStarts(false);
    open();
    engine->connect();
    ASSERT_TRUE(waitGranted()) << ::testing::PrintToString(logLines());
    EXPECT_TRUE(view.linkUp);
    engine->alertViewClickedButtonAtIndex(0);  // "Ok": over to the browser
    EXPECT_EQ(browser.urls().size(), 1u);
    EXPECT_EQ(view.browserAlerts, std::vector<bool>{true});
    EXPECT_EQ(view.dismissals, 0) << "the screen stays to say what happened";
    ASSERT_TRUE(waitFor([&] { return hasLine("--> The web browser could not be started"); }));
    EXPECT_TRUE(view.linkUp);

    engine->browserAlertClickedButtonAtIndex(GetParam());
    auto disconnects = [&] {
        auto t = box.requestTypes();
        return std::count(t.begin(), t.end(), T::Disconnect);
    };
    if (hangUp) {
        ASSERT_TRUE(waitFor([&] { return hasLine("We are finished with the phone"); }, 30));
        EXPECT_EQ(disconnects(), 1);
        EXPECT_FALSE(view.linkUp);
        EXPECT_TRUE(view.connectEnabled);
    } else {
        // "Keep Link Up": the link stays, and the screen keeps saying how to end it.
        EXPECT_TRUE(engine->dialers().empty());
        ASSERT_TRUE(box.waitUntil([&] { return box.closedConnections() == 1; }));
        EXPECT_EQ(disconnects(), 0);
        EXPECT_TRUE(view.linkUp);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, BrowserDoesNotStartTest,
                         ::testing::Values(0, kBrowserFailedHangUpIndex), [](const auto& info) {
                             return std::string(info.param == 0 ? "KeepLinkUp" : "HangUp");
                         });

}  // namespace
}  // namespace zintar::test

namespace zintar::test {
namespace {

// The rules that the Tidehub dialer writes with the default choice, "Block all but
// mail and web", open the mail server's port and every proxy port that web mode
// accepts in the system's proxy settings, and nothing else.
TEST_F(WebDeviceTest, TheBoxsDefaultRulesLetTheBrowserReachTheServicesProxy) {
    FreshTidehubRun freshRun;  // the rules are written in this run
    peers::TidehubPeer box;
    useDevice("ccp", box.port());
    open();
    engine->connect();
    ASSERT_TRUE(waitGranted()) << ::testing::PrintToString(logLines());
    std::string rules;
    for (const auto& r : box.requests())
        if (r.type == T::FirewallRules) rules = r.body;
    ASSERT_FALSE(rules.empty());

    struct Rule {
        bool enabled = false;
        std::string protocol;
        long first = -1, last = -1;
    };
    std::map<int, Rule> byNumber;
    const std::regex var(R"re(<var name="filterRule\[(\d+)\]\.(\w+)">([^<]*)</var>)re");
    for (std::sregex_iterator it(rules.begin(), rules.end(), var), end; it != end; ++it) {
        Rule& rule = byNumber[std::stoi((*it)[1])];
        const std::string field = (*it)[2], value = (*it)[3];
        if (field == "enabled") rule.enabled = value == "True";
        if (field == "protocol") rule.protocol = value;
        if (field == "dest_port_start") rule.first = std::stol(value);
        if (field == "dest_port_end") rule.last = std::stol(value);
    }
    auto opens = [&](long port) {
        return std::any_of(byNumber.begin(), byNumber.end(), [&](const auto& entry) {
            const Rule& r = entry.second;
            return r.enabled && (r.protocol == "TCP" || r.protocol == "All") && r.first <= port &&
                   port <= r.last;
        });
    };
    const long mailPort =
        std::stol(UserDefaults::standard().objectForKey("serverSettings")["port"].toString());
    EXPECT_TRUE(opens(mailPort));
    int proxyPorts = 0;
    for (long port = 1; port <= 65535; ++port) {
        const bool proxy = checkProxySettings({true, "proxy.example.com", static_cast<int>(port)},
                                              serviceProxyHosts())
                               .passed;
        proxyPorts += proxy;
        if (port != mailPort) {
            EXPECT_EQ(opens(port), proxy) << "port " << port;
        }
    }
    EXPECT_EQ(proxyPorts, 3);
}

}  // namespace
}  // namespace zintar::test
