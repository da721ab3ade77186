// The "Connection control" screen with the real dialers against the device
// peers over loopback: ask the state, bring the link up, take it down, for the
// Tidehub access point, an AT-command device and the Drex device; a device
// that never answers ends in the error state. The dialers' fixed waits run on
// a shortened test time scale.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "link/ip_dial_ccp.h"
#include "link/ip_dial_drex.h"
#include "linkui/connection_control_vc.h"
#include "peers/at_device_peer.h"
#include "peers/tidehub_peer.h"
#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/user_defaults.h"
#include "tests/support/screen_test.h"
#include "tests/support/tidehub_app_context.h"
#include "ui/navigation_controller.h"

namespace zintar {
namespace {

using peers::AtDevicePeer;
using peers::TidehubBox;
using peers::TidehubPeer;
using T = peers::TidehubRequestType;
using ui::testing::ScreenHarness;

// A port on which nothing listens: the status check of an AT device finds the
// mail server unreachable there.
std::uint16_t closedPort() {
    AtDevicePeer probe;
    return probe.port();
}

class ConnectionControlPeerTest : public test::ScreenTest {
  protected:
    void SetUp() override {
        setTimeScale(0.02);
        UserDefaults::standard().setObject(
            "serverSettings", Value(Dict{{"name", Value("Local")},
                                         {"ipaddress", Value("127.0.0.1")},
                                         {"port", Value(std::to_string(closedPort()))}}));
    }
    void TearDown() override {
        harness.reset();
        ui::testing::processEvents();
        setTimeScale(1.0);
        test::ScreenTest::TearDown();
    }

    void useConnection(const std::string& ipproto, std::uint16_t port, Dict extra = {}) {
        Dict settings{{"index", Value(1)},
                      {"ipproto", Value(ipproto)},
                      {"ipdialno", Value("127.0.0.1")},
                      {"ipdialport", Value(static_cast<int>(port))},
                      // Scaled down with the test time scale to 5 seconds.
                      {"ipconto", Value(250)}};
        for (auto& [k, v] : extra) settings[k] = v;
        UserDefaults::standard().setObject(
            "connectionSettings",
            Value(Dict{{"name", Value("Device")}, {"settings", Value(settings)}}));
    }

    void open() {
        harness = std::make_unique<ScreenHarness>();
        screen = new connectionControlVC;
        auto* menu = new ui::ViewController;
        menu->setTitle("Menu");
        nav = harness->showInNavigationController(menu);
        nav->pushViewController(screen, false);
        ui::testing::processEvents();
    }
    bool tapAndWaitFor(const QString& title, double seconds = 30) {
        if (!screen->controlButton()->isEnabled()) return false;
        ui::testing::click(screen->controlButton());
        return waitFor(title, seconds);
    }
    bool waitFor(const QString& title, double seconds = 30) {
        return ui::testing::runUntil([&] { return screen->controlButton()->text() == title; },
                                     seconds);
    }
    QString log() const { return screen->statusTextView()->toPlainText(); }

    static constexpr const char* kDown = "Connection is DOWN\nClick to connect";
    static constexpr const char* kUp = "Connection is UP\nClick to disconnect";

    test::FreshTidehubRun tidehubRun_;
    std::unique_ptr<ScreenHarness> harness;
    ui::NavigationController* nav = nullptr;
    QPointer<connectionControlVC> screen;
};

TEST_F(ConnectionControlPeerTest, TidehubStateThenUpThenDown) {
    TidehubBox box;
    box.connState = 0;
    box.connectStates = {1, 2};
    box.disconnectStates = {2, 0};
    TidehubPeer peer(box);
    useConnection("ccp", peer.port());
    open();
    harness->screenshot(screenshotName("fresh"));

    ASSERT_TRUE(tapAndWaitFor(kDown));
    EXPECT_EQ(screen->imageName(), "redDot.png");
    EXPECT_TRUE(screen->controlButton()->isEnabled());
    EXPECT_EQ(peer.requestTypes(), (std::vector<T>{T::Info, T::Auth, T::Status}));
    EXPECT_TRUE(log().contains("Fetching network connection state"));
    harness->screenshot(screenshotName("down"));

    ui::testing::click(screen->controlButton());
    EXPECT_EQ(screen->controlButton()->text(), "Connecting...");
    EXPECT_FALSE(screen->controlButton()->isEnabled());
    harness->screenshot(screenshotName("connecting"));
    ASSERT_TRUE(waitFor(kUp));
    EXPECT_EQ(screen->imageName(), "greenDot.png");
    // The log-on road, after the status check's three requests.
    auto all = peer.requestTypes();
    std::vector<T> logon(all.begin() + 3, all.end());
    EXPECT_EQ(logon,
              (std::vector<T>{T::Info, T::Auth, T::Status, T::Diag, T::DialConfig, T::FirewallRules,
                              T::FirewallInit, T::Status, T::Connect, T::Status, T::Status}));
    EXPECT_FALSE(log().contains("Fetching network connection state")) << "connecting cleared it";
    EXPECT_TRUE(log().contains("connected to the net"));
    harness->screenshot(screenshotName("up"));

    ui::testing::click(screen->controlButton());
    EXPECT_EQ(screen->controlButton()->text(), "Disconnecting...");
    ASSERT_TRUE(waitFor(kDown));
    EXPECT_EQ(screen->imageName(), "redDot.png");
    all = peer.requestTypes();
    EXPECT_EQ(std::vector<T>(all.begin() + 14, all.end()),
              (std::vector<T>{T::Disconnect, T::Status, T::Status}));
    EXPECT_TRUE(log().contains("Finished talking with the device"));
    harness->screenshot(screenshotName("down_again"));
}

TEST_F(ConnectionControlPeerTest, AtDeviceStateThenUpThenDown) {
    AtDevicePeer peer;
    ASSERT_TRUE(peer.listening());
    useConnection(
        "at", peer.port(),
        {{"ipdialchat", Value("ATZ OK ATDT5551234 OK")}, {"ipdischat", Value("ATH0 OK")}});
    open();
    // The device answers; the mail server behind it does not: the link is down.
    ASSERT_TRUE(tapAndWaitFor(kDown));
    EXPECT_TRUE(peer.commands().empty()) << "a status check sends the device nothing";
    EXPECT_EQ(peer.connections(), 1);

    ASSERT_TRUE(tapAndWaitFor(kUp));
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"ATZ", "ATDT5551234"}));
    EXPECT_TRUE(log().contains("connected to the device"));
    harness->screenshot(screenshotName("up"));

    ASSERT_TRUE(tapAndWaitFor(kDown));
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"ATZ", "ATDT5551234", "ATH0"}));
    EXPECT_TRUE(log().contains("Finished talking with the device"));
}

TEST_F(ConnectionControlPeerTest, DrexStateThenUpThenDown) {
    AtDevicePeer peer;
    ASSERT_TRUE(peer.listening());
    peer.enableDrex("drex-pw");
    peer.setLinkConnected(false);
    ASSERT_TRUE(
        CredentialStore::shared().setSecret(kCredentialService, kDevicePasswordItem, "drex-pw"));
    useConnection("drex", peer.port(),
                  {{"ipdialchat", Value("ATDT5551234 OK")}, {"ipdischat", Value("ATH0 OK")}});
    open();
    ASSERT_TRUE(tapAndWaitFor(kDown));
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"at+login=drex-pw", "at+status"}));

    ASSERT_TRUE(tapAndWaitFor(kUp));
    auto commands = peer.commands();
    EXPECT_EQ(std::vector<std::string>(commands.begin() + 2, commands.end()),
              (std::vector<std::string>{"at+login=drex-pw", "at+sum", "ATDT5551234"}));

    ASSERT_TRUE(tapAndWaitFor(kDown));
    EXPECT_EQ(peer.commands().back(), "ATH0");
    EXPECT_FALSE(log().contains("drex-pw")) << "the device password never reaches the log";
}

TEST_F(ConnectionControlPeerTest, ASilentDeviceEndsInTheErrorState) {
    TidehubPeer peer;
    peer.addFault({T::Info, peers::TidehubFault::Silence, 0});
    // Scaled down to one second.
    useConnection("ccp", peer.port(), {{"ipconto", Value(50)}});
    open();
    ui::testing::click(screen->controlButton());
    EXPECT_EQ(screen->controlButton()->text(), "Getting connection status...");
    EXPECT_FALSE(screen->controlButton()->isEnabled());
    harness->screenshot(screenshotName("asking"));
    ASSERT_TRUE(
        ui::testing::runUntil([&] { return log().contains("The device is not available"); }, 30));
    EXPECT_EQ(screen->controlButton()->text(), "Connection error");
    EXPECT_FALSE(screen->controlButton()->isEnabled());
    EXPECT_EQ(screen->imageName(), "noControl.png");
    EXPECT_TRUE(log().contains("Failed to read data from the Tidehub Wi-Fi at step 0"));
    harness->screenshot(screenshotName("error"));
}

// A disconnect that the dialer cannot see through never shows "Connection is DOWN": the
// device is asked again, and what it answers (or its silence) is what the screen shows.
struct UnconfirmedHangUpCase {
    const char* name;
    const char* finalTitle;
    const char* finalLine;
};

void PrintTo(const UnconfirmedHangUpCase& c, std::ostream* os) {
    *os << c.name;
}

class UnconfirmedHangUpTest : public ConnectionControlPeerTest,
                              public ::testing::WithParamInterface<UnconfirmedHangUpCase> {};

TEST_P(UnconfirmedHangUpTest, ShowsWhatTheDeviceSaysAfterwardsNotDown) {
    const UnconfirmedHangUpCase& c = GetParam();
    const std::string name = c.name;
    TidehubBox box;
    box.connState = 2;
    box.devicePassword = "box-password";
    TidehubPeer tidehub(box);
    AtDevicePeer at;
    AtDevicePeer mailServer;  // a listener where the AT status check finds the mail server
    ASSERT_TRUE(at.listening() && mailServer.listening());
    if (name == "AtDeviceSilentOnTheHangUp") {
        UserDefaults::standard().setObject(
            "serverSettings", Value(Dict{{"ipaddress", Value("127.0.0.1")},
                                         {"port", Value(std::to_string(mailServer.port()))}}));
        at.on("ATH", peers::AtReply::silence());
        // Scaled down to one second.
        useConnection("at", at.port(),
                      {{"ipdialchat", Value("ATDT5551234 OK")},
                       {"ipdischat", Value("ATH OK")},
                       {"ipconto", Value(50)}});
    } else {
        ASSERT_TRUE(CredentialStore::shared().setSecret(kCredentialService, kDevicePasswordItem,
                                                        "box-password"));
        if (name == "TidehubStopsAnswering")
            tidehub.addFault({T::Disconnect, peers::TidehubFault::Silence, 0});
        useConnection("ccp", tidehub.port(), {{"ipconto", Value(50)}});
    }
    open();
    ASSERT_TRUE(tapAndWaitFor(kUp));

    if (name == "TidehubRefusesTheShutdownLogOn")
        tidehub.updateBox([](TidehubBox& b) { b.devicePassword = "changed-on-the-box"; });
    ui::testing::click(screen->controlButton());
    EXPECT_EQ(screen->controlButton()->text(), "Disconnecting...");
    if (name == "TidehubStopsAnswering") {
        // The box took the request and went silent; then it is gone altogether.
        ASSERT_TRUE(tidehub.waitUntil([&] {
            auto t = tidehub.requestTypes();
            return std::find(t.begin(), t.end(), T::Disconnect) != t.end();
        }));
        tidehub.refuse();
    }
    ASSERT_TRUE(
        ui::testing::runUntil([&] { return log().contains(QString::fromUtf8(c.finalLine)); }, 30))
        << log();
    ASSERT_TRUE(waitFor(c.finalTitle)) << screen->controlButton()->text();
    EXPECT_TRUE(
        log().contains("--> The phone was not seen to go down; asking the device for its state"));
    EXPECT_FALSE(log().contains("Finished talking with the device"));
    harness->screenshot(screenshotName("end"));
}

const UnconfirmedHangUpCase kUnconfirmedHangUps[] = {
    // The box never answers the disconnect request, then cannot be reached.
    {"TidehubStopsAnswering", "Connection error", "The device is not available"},
    // The box refuses the log-on of the hang-up (its password changed meanwhile).
    {"TidehubRefusesTheShutdownLogOn", "Connection error",
     "An error occurred while trying to hang up the phone; you should do this manually!"},
    // The device never answers "ATH": asked again, it still reaches the mail server.
    {"AtDeviceSilentOnTheHangUp", "Connection is UP\nClick to disconnect",
     "Failed to read data from the device at step 1?"},
};

INSTANTIATE_TEST_SUITE_P(Devices, UnconfirmedHangUpTest, ::testing::ValuesIn(kUnconfirmedHangUps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionControlPeerTest, LeavingKeepsTheLinkUpAndTheDeviceHearsNoHangUp) {
    AtDevicePeer peer;
    ASSERT_TRUE(peer.listening());
    useConnection("at", peer.port(),
                  {{"ipdialchat", Value("ATDT5551234 OK")}, {"ipdischat", Value("ATH0 OK")}});
    open();
    ASSERT_TRUE(tapAndWaitFor(kDown));
    ASSERT_TRUE(tapAndWaitFor(kUp));
    std::weak_ptr<ConnectionControl> control = screen->control().shared_from_this();
    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    // Gone once a dialer step that held it for a report (if one was under way) is over.
    EXPECT_TRUE(ui::testing::runUntil([&] { return control.expired(); }));
    // The released dialer closed its connection without a word to the device.
    ASSERT_TRUE(peer.waitForIdle());
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"ATDT5551234"}));
}

}  // namespace
}  // namespace zintar
