// Web mode through the real dialers and their device peers: Connect brings the
// link up, the hand-over logs on at the mail service peer, access is granted
// and the link is left up; a refused log-on hangs the phone up.
#include "link/ip_dial_ccp.h"
#include "peers/at_device_peer.h"
#include "peers/tidehub_peer.h"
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
    ASSERT_TRUE(device.waitUntil([&] { return device.closedConnections() == 1; }));
    auto requests = device.requestTypes();
    EXPECT_NE(std::find(requests.begin(), requests.end(), T::Connect), requests.end());
    EXPECT_EQ(std::find(requests.begin(), requests.end(), T::Disconnect), requests.end())
        << "the link is left up";
    EXPECT_TRUE(engine->dialers().empty());
    engine->alertViewClickedButtonAtIndex(0);
    ASSERT_TRUE(waitFor([&] { return browser.urls().size() == 1; }));
    runMainLoopFor(0.1);
    EXPECT_EQ(device.requestTypes(), requests) << "nothing more went to the box";
}

TEST_F(WebDeviceTest, AtDeviceLinkComesUpAndStaysUpAfterTheHandOver) {
    peers::AtDevicePeer device;
    ASSERT_TRUE(device.listening());
    connectThroughAtDevice(device);
    ASSERT_TRUE(waitGranted()) << ::testing::PrintToString(logLines());
    EXPECT_TRUE(device.waitForIdle());
    EXPECT_EQ(device.commands(), (std::vector<std::string>{"ATZ", "ATDT0088161234567"}))
        << "no hang-up chat";
    ASSERT_TRUE(waitServiceIdle());
    EXPECT_EQ(received(), webLogonLine() + "BYE\r\n");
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
