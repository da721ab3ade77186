// The Tidehub dialer against the access point peer over loopback TCP. The
// product's 1-second and 4-second waits run on a shortened test time scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "link/ip_dial_ccp.h"
#include "peers/tidehub_peer.h"
#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "tests/support/locked_credential_store.h"
#include "tests/support/recording_commander.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

using peers::TidehubBox;
using peers::TidehubFault;
using peers::TidehubFaultOrder;
using peers::TidehubPeer;
using T = peers::TidehubRequestType;

// Keeps the firewall flag in memory for the dialer. The flag lives as long as the fixture's app_,
// so a second log-on in one test sees what the first one set, and a test can preset it to take the
// road without firewall steps.
class TestAppContext : public TidehubAppContext {
  public:
    std::optional<std::string> appName() const override { return name; }
    bool firewallIsSet() const override { return flag.load(); }
    void setFirewallIsSet(bool on) override { flag = on; }
    std::optional<std::string> name;
    // Atomic because the test thread reads and presets it while the dialer's queues may still be
    // at work.
    std::atomic<bool> flag{false};
};

class TidehubDialerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // At this scale a product wait of 1 second lasts about 20 ms and one of 4 seconds about 80
        // ms. The scale is global, so TearDown puts it back to 1.0 for the tests that follow.
        setTimeScale(0.02);
        setTidehubAppContext(app_);
        Dict settings{{"ipdialno", Value("127.0.0.1")}, {"ipconto", Value(30)}};
        UserDefaults::standard().setObject(
            "connectionSettings",
            Value(Dict{{"name", Value("Tidehub")}, {"settings", Value(settings)}}));
        // The firewall checks below look for this port in the rules that are sent; one test
        // removes the entry to see the log-on without it.
        UserDefaults::standard().setObject("serverSettings", Value(Dict{{"port", Value("3333")}}));
        // The two counters tell the endings apart: onHook for a phone that is down,
        // transferComplete for a hang-up that gave up. Tests check the counter that must stay at 0
        // as well as the one that must move.
        onHook_ = NotificationCenter::defaultCenter().addObserver(
            kPhoneIsOnTheHookNotification, nullptr, [this](const Notification&) { ++onHook; });
        transferComplete_ = NotificationCenter::defaultCenter().addObserver(
            kTransferCompleteNotification, nullptr,
            [this](const Notification&) { ++transferComplete; });
    }
    void TearDown() override {
        // The dialer goes before the peer, so it is released while the box it talks to still
        // exists.
        dialer.reset();
        peer.reset();
        setTimeScale(1.0);
        // The context is global state too; leaving it set would let the next test run against this
        // fixture's flag.
        setTidehubAppContext(nullptr);
    }

    // Changes one dial setting and leaves the others from SetUp in place. The change is written
    // back at both levels, the settings into connectionSettings and that into the defaults;
    // without the second step it would stay in the local value.
    void setSetting(const char* key, Value v) {
        Value cs = UserDefaults::standard().objectForKey("connectionSettings");
        Value settings = cs["settings"];
        settings.set(key, std::move(v));
        cs.set("settings", settings);
        UserDefaults::standard().setObject("connectionSettings", cs);
    }

    // Takes the box by value, so a test can go on reading its own copy, such as box.salt, after
    // the peer has started.
    void start(TidehubBox box = {}) { peer = std::make_unique<TidehubPeer>(std::move(box)); }
    std::shared_ptr<ipDialCCP> newDialer(std::shared_ptr<socketCommandDelegate> c) {
        auto d = std::make_shared<ipDialCCP>();
        d->setCommander(c);
        return d;
    }
    // Needs start() first, since the port comes from the running peer. It builds a new dialer
    // around the current commander, so a test that wants a fresh record of lines replaces
    // commander before calling this.
    void logon() {
        dialer = newDialer(commander);
        dialer->logon("127.0.0.1", peer->port());
    }
    // The counter is compared with >= and is never reset here. A test that waits more than once
    // must set onHook back to 0 in between, or the earlier notification satisfies the later wait.
    bool waitOnHook(int n = 1) {
        return commander->waitFor([&] { return onHook.load() >= n; }, 30);
    }
    // The hand-over runs on a global queue while the lines before it still wait
    // on the main queue: those are delivered before the test looks at them.
    bool waitHandOver() {
        if (!commander->waitFor([&] { return commander->has("connectToMailServer"); }, 30))
            return false;
        drainMainQueue();
        return true;
    }
    std::string logText() { return test::readFileOrDie(paths::logFile()); }

    // Declared first and therefore destroyed last: the temporary data directory outlives the other
    // members of the fixture.
    test::TempDataDir data_;
    std::shared_ptr<TestAppContext> app_ = std::make_shared<TestAppContext>();
    std::shared_ptr<test::MailSessionCommander> commander =
        std::make_shared<test::MailSessionCommander>();
    std::atomic<int> onHook{0};
    std::atomic<int> transferComplete{0};
    // Declared after the counters that their callbacks increment, so the handles are destroyed
    // before the counters are.
    ObserverHandle onHook_;
    ObserverHandle transferComplete_;
    std::unique_ptr<TidehubPeer> peer;
    std::shared_ptr<ipDialCCP> dialer;
};

TEST_F(TidehubDialerTest, LogonRoadThenHangUpRoadThenASecondLogonWithoutFirewall) {
    TidehubBox box;
    // The first poll after Connect answers 1, which produces the "attempts to connect is 1" line;
    // the second answers 2 and the link counts as up. That makes the two Status requests at the
    // end of the expected list.
    box.connectStates = {1, 2};
    // The first poll after Disconnect still answers 2 and the next one 0, so the hang-up needs two
    // polls.
    box.disconnectStates = {2, 0};
    start(box);
    logon();
    ASSERT_TRUE(waitHandOver());
    std::vector<std::string> expected = {
        "connected to 127.0.0.1",
        "We have connected to the Tidehub Wi-Fi.",
        "satellite phone signal level is 75%",
        "connecting to the phone",
        "initializing the firewall",
        "Configuring the Tidehub Wi-Fi",
        "Attempting to connect to the network...",
        "waiting for connection to go live, attempts to connect is 1",
        "connected to the net",
    };
    EXPECT_EQ(commander->lines(), expected);
    // Order matters here: the dial configuration and the firewall go out before Connect, and the
    // state is asked again between FirewallInit and Connect.
    std::vector<T> requests = {T::Info,       T::Auth,          T::Status,       T::Diag,
                               T::DialConfig, T::FirewallRules, T::FirewallInit, T::Status,
                               T::Connect,    T::Status,        T::Status};
    EXPECT_EQ(peer->requestTypes(), requests);
    EXPECT_TRUE(app_->flag.load());
    EXPECT_EQ(onHook.load(), 0);

    // The rules went out blocking, with the mail rule opened for the server's port.
    std::string rules = peer->requests()[5].body;
    EXPECT_NE(rules.find("filterRule[5].enabled\">False"), std::string::npos);
    EXPECT_NE(rules.find("filterRule[11].dest_port_start\">3333<"), std::string::npos);
    EXPECT_NE(rules.find("filterRule[22].enabled\">True"), std::string::npos);
    // The service's edition without an overridden number sends an empty dial script.
    EXPECT_EQ(peer->requests()[4].body,
              "<Config><var name=\"dialScript\"></var><var name=\"connectMode\">0</var>"
              "<var name=\"userLogin\">false</var></Config>");

    // The hang-up road polls until the box reports the phone down.
    dialer->HangUp();
    ASSERT_TRUE(waitOnHook());
    auto all = peer->requestTypes();
    // The log-on took 11 requests, indexes 0 to 10, so what starts at 11 belongs to the hang-up.
    std::vector<T> hangUp(all.begin() + 11, all.end());
    EXPECT_EQ(hangUp, (std::vector<T>{T::Disconnect, T::Status, T::Status}));
    auto lines = commander->lines();
    EXPECT_EQ(lines[lines.size() - 2], "Shutting down the satellite phone, stand by...");
    EXPECT_EQ(lines.back(), "satellite phone is disconnected");

    // A second log-on in the same run leaves the firewall alone.
    dialer.reset();
    // The new commander has an empty record, so the check for "initializing the firewall" at the
    // end sees the second log-on alone. The app context is kept, and its flag is still set from
    // the first log-on.
    commander = std::make_shared<test::MailSessionCommander>();
    logon();
    ASSERT_TRUE(waitHandOver());
    auto second = peer->requests();
    int rulesSent = 0;
    for (const auto& r : second)
        if (r.type == T::FirewallRules) ++rulesSent;
    // The peer's record covers both connections. One rules request in total therefore means that
    // the second log-on sent none.
    EXPECT_EQ(rulesSent, 1);
    EXPECT_EQ(peer->connections(), 2);
    EXPECT_FALSE(commander->hasLine("initializing the firewall"));
}

// A status check stops after the Status answer: it asks for no diagnostics, does not dial, closes
// the connection itself and posts no on-hook notification.
TEST_F(TidehubDialerTest, StatusCheckReportsTheStateAndCloses) {
    TidehubBox box;
    box.connState = 2;
    box.devState = 1;
    start(box);
    auto screen = std::make_shared<test::ConnectionControlCommander>();
    dialer = newDialer(screen);
    dialer->getStatus("127.0.0.1", peer->port());
    ASSERT_TRUE(screen->waitFor([&] { return screen->has("setStatus"); }, 30));
    // The connection state and the device state differ on purpose, so a mix-up of the two would
    // show.
    EXPECT_EQ(screen->statuses()[0], makeStatusDictionary(2, 1));
    EXPECT_TRUE(peer->waitUntil([&] { return peer->closedConnections() == 1; }));
    EXPECT_EQ(peer->requestTypes(), (std::vector<T>{T::Info, T::Auth, T::Status}));
    EXPECT_EQ(onHook.load(), 0);
}

// With the link up and the firewall flag set there is nothing left to prepare, so three requests
// lead straight to the hand-over. The flag must be set before logon().
TEST_F(TidehubDialerTest, LinkAlreadyUpWithTheFirewallSetHandsOverAtOnce) {
    TidehubBox box;
    box.connState = 2;
    start(box);
    app_->flag = true;
    logon();
    ASSERT_TRUE(waitHandOver());
    EXPECT_EQ(peer->requestTypes(), (std::vector<T>{T::Info, T::Auth, T::Status}));
}

TEST_F(TidehubDialerTest, TakesControlWhenNotFirstAndSendsTheOverriddenDialNumberOnlySafe) {
    TidehubBox box;
    // The age is the second number minus the third, 1000 - 100 = 900. The AnotherDeviceHasControl
    // case below has 1000 - 200 = 800 and is turned away, so the limit lies between those two
    // ages.
    box.first = "0,1000,100";  // another device, but 900 seconds ago
    start(box);
    setSetting("dialNumberOverridden", Value(true));
    // The space, the line break and the letters after it must not reach the modem, where a line
    // break would end the dial command and start another one. What remains is +8816123.
    setSetting("dialno", Value("+8816 123\r\nATH"));
    setSetting("firewallSetting", Value(0));
    logon();
    ASSERT_TRUE(waitHandOver());
    auto types = peer->requestTypes();
    ASSERT_GE(types.size(), 3u);
    // KillOthers comes right after Info and Auth, in the place where a log-on with control has its
    // first Status.
    EXPECT_EQ(types[2], T::KillOthers);
    EXPECT_TRUE(
        commander->hasLine("We have connected to the Tidehub Wi-Fi, after terminating other "
                           "connections."));
    std::string dial;
    for (const auto& r : peer->requests())
        if (r.type == T::DialConfig) dial = r.body;
    // The search text includes the line end and the closing tag directly behind the number, so
    // leftovers of "ATH" would make it fail.
    EXPECT_NE(dial.find("ATDT+8816123\r\n</var>"), std::string::npos) << dial;
    for (auto t : types) EXPECT_NE(t, T::FirewallRules);  // choice 0
}

TEST_F(TidehubDialerTest, NoMailServerPortSkipsTheFirewallWrite) {
    start();
    // Has to follow SetUp, which stored the port, and come before logon().
    UserDefaults::standard().removeObjectForKey("serverSettings");
    logon();
    ASSERT_TRUE(waitHandOver());
    EXPECT_TRUE(
        commander->hasLine("No mail server port is set; the firewall rules were not changed."));
    for (auto t : peer->requestTypes()) EXPECT_NE(t, T::FirewallRules);
    // The flag stays off because no rules were written, and the log-on still ends in the
    // hand-over.
    EXPECT_FALSE(app_->flag.load());
}

// TCP does not keep frame borders, so a reply header can arrive in pieces and a body in two
// frames. Reading the first piece as the whole reply would end the log-on in an error line with
// the phone on the hook, which the last check rules out.
TEST_F(TidehubDialerTest, ADeviceSplittingItsFramesIsUnderstood) {
    start();
    peer->addFault({T::Info, TidehubFault::SplitHeader, 1});
    peer->addFault({T::Auth, TidehubFault::SplitHeader, 1});
    peer->addFault({T::Status, TidehubFault::TwoFrames, 1});
    peer->addFault({T::Connect, TidehubFault::SplitHeader, 1});
    logon();
    ASSERT_TRUE(waitHandOver());
    EXPECT_EQ(onHook.load(), 0);
}

TEST_F(TidehubDialerTest, TheDevicePasswordAndTheAuthBodyStayOutOfTheLog) {
    TidehubBox box;
    box.devicePassword = "Xyzzy-Secret";
    start(box);
    // Stored before logon(), as the digest sent to the box is made from it.
    ASSERT_TRUE(
        CredentialStore::shared().setSecret(kCredentialService, "DevicePassword", "Xyzzy-Secret"));
    logon();
    ASSERT_TRUE(waitHandOver());  // the box accepted the digest of the stored password
    std::string log = logText();
    EXPECT_EQ(log.find("Xyzzy-Secret"), std::string::npos);
    EXPECT_EQ(log.find("<Credentials>"), std::string::npos);
    // The credentials text starts with the salt, so finding the salt in the log would mean that
    // the authentication body had leaked into it, even without its tags.
    EXPECT_EQ(log.find(box.salt), std::string::npos);
}

// With the user's own device password in a keyring that cannot be read, no use of the
// dialer logs on to the box with its default password in its place: each stops after the
// box's Info, says why, and ends with the phone on the hook.
TEST_F(TidehubDialerTest, AKeyringThatCannotBeReadStopsEveryUseBeforeTheDeviceLogOn) {
    enum class Use { LogOn, StatusCheck, ShutDown };
    const std::pair<const char*, Use> uses[] = {
        {"log-on", Use::LogOn}, {"status check", Use::StatusCheck}, {"shut-down", Use::ShutDown}};
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    ASSERT_TRUE(
        CredentialStore::shared().setSecret(kCredentialService, "DevicePassword", "Own-Box-Pw"));
    // Locked after the password is stored: the entry exists but cannot be read, which is different
    // from a keyring without an entry.
    keyring.lockReads();
    TidehubBox box;
    box.devicePassword = "Own-Box-Pw";
    box.connState = 2;  // the link is up: a shut-down has a call to end
    for (const auto& [name, use] : uses) {
        SCOPED_TRACE(name);
        // The count from the previous use would otherwise satisfy waitOnHook() at once.
        onHook = 0;
        start(box);
        commander = std::make_shared<test::MailSessionCommander>();
        dialer = newDialer(commander);
        if (use == Use::StatusCheck) {
            dialer->getStatus("127.0.0.1", peer->port());
        } else {
            // A shut-down goes through the same logon() call as a log-on; this switch, set
            // beforehand, is what tells them apart.
            dialer->setShutdownConnection(use == Use::ShutDown);
            dialer->logon("127.0.0.1", peer->port());
        }
        ASSERT_TRUE(waitOnHook()) << ::testing::PrintToString(commander->lines());
        // The notification and the line are awaited separately, so the test does not depend on
        // which of them arrives first.
        ASSERT_TRUE(commander->waitFor([&] {
            return commander->hasLine(kDevicePasswordUnreadableLine);
        })) << ::testing::PrintToString(commander->lines());
        // No Auth request follows Info, so no password of any kind was tried on the box.
        EXPECT_EQ(peer->requestTypes(), std::vector<T>{T::Info});
        EXPECT_FALSE(commander->has("connectToMailServer"));
        EXPECT_FALSE(commander->has("setStatus"));
        // Released inside the loop, dialer before peer, so a use is finished with before the next
        // one resets the counter.
        dialer.reset();
        peer.reset();
    }
    EXPECT_EQ(transferComplete.load(), 0);

    // Readable again, the stored password logs on and the link is handed over.
    keyring.unlockReads();
    start(box);
    // Puts the last log-on on the short road of three requests, as the box already reports the
    // link up.
    app_->flag = true;
    commander = std::make_shared<test::MailSessionCommander>();
    logon();
    ASSERT_TRUE(waitHandOver());
    EXPECT_EQ(peer->requestTypes(), (std::vector<T>{T::Info, T::Auth, T::Status}));
}

// One way for a log-on to fail and the line it must end in. A null box function leaves the default
// box unchanged. The name is more than a label: it becomes part of the test's name, and the test
// body compares it with "Refused" and "CredentialsTooLong" for extra setup, so renaming those two
// would drop that setup.
struct FaultCase {
    const char* name;
    std::function<void(TidehubBox&)> box;
    std::vector<TidehubFaultOrder> faults;
    const char* line;
};

class TidehubFaultTest : public TidehubDialerTest,
                         public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TidehubFaultTest, EndsInItsLineWithThePhoneOnTheHook) {
    const FaultCase& c = GetParam();
    TidehubBox box;
    if (c.box) c.box(box);
    start(box);
    for (const auto& f : c.faults) peer->addFault(f);
    // Comes after start(), since the peer must exist and logon() still needs its port.
    if (std::string(c.name) == "Refused") peer->refuse();
    if (std::string(c.name) == "CredentialsTooLong") {
        // Together with the box's salt, 60 characters exceed the 64 bytes that the digest source
        // may have.
        ASSERT_TRUE(CredentialStore::shared().setSecret(kCredentialService, "DevicePassword",
                                                        std::string(60, 'p')));
    }
    logon();
    ASSERT_TRUE(waitOnHook()) << "last lines: " << ::testing::PrintToString(commander->lines());
    ASSERT_TRUE(commander->waitFor([&] { return commander->hasLine(c.line); }))
        << ::testing::PrintToString(commander->lines());
    // Delivers what is still queued, so a late hand-over would be recorded before its absence is
    // checked.
    drainMainQueue();
    EXPECT_FALSE(commander->has("connectToMailServer"));
}

// The same fault can end in different lines depending on the step: a short reply to Status is an
// invalid response, while one to Auth is a failed read. The step number and the name in brackets
// are the protocol's state number and its stateString(), so 1 goes with authCredentials and 4 with
// getDiagnostics. "1;0;0" has no commas, cannot be read as three integers and is reported as if
// First were missing.
FaultCase faultCases[] = {
    {"InfoWithoutSalt",
     nullptr,
     {{T::Info, TidehubFault::MissingField, 1, 3, "Salt"}},
     "failed to get router information, Salt is nil"},
    {"InfoWithoutHWAddr",
     nullptr,
     {{T::Info, TidehubFault::MissingField, 1, 3, "HWAddr"}},
     "failed to get router information, HWAddr is nil"},
    {"InfoWithBadFirst",
     [](TidehubBox& b) { b.first = "1;0;0"; },
     {},
     "failed to get router information, First is nil"},
    {"InfoErrorResult",
     nullptr,
     {{T::Info, TidehubFault::ErrorResult, 1, 3}},
     "invalid response, closing down the phone"},
    {"WrongCredentials",
     [](TidehubBox& b) { b.devicePassword = "other"; },
     {},
     "invalid response, closing down the phone"},
    {"StatusShorterThanHeader",
     nullptr,
     {{T::Status, TidehubFault::ShortReply, 1}},
     "invalid response, closing down the phone"},
    {"AuthShorterThanHeader",
     nullptr,
     {{T::Auth, TidehubFault::ShortReply, 1}},
     "--> Failed to read data from the Tidehub Wi-Fi at step 1 (authCredentials)?"},
    {"StatusGarbage",
     nullptr,
     {{T::Status, TidehubFault::GarbageXml, 1}},
     "closing connection; please try again"},
    {"StatusWrongClass",
     nullptr,
     {{T::Status, TidehubFault::WrongClass, 1}},
     "failed to get the connection state"},
    {"StatusWithoutDevState",
     nullptr,
     {{T::Status, TidehubFault::MissingField, 1, 3, "DevState"}},
     "There is no phone connected to the Tidehub Wi-Fi"},
    {"DiagSilence",
     nullptr,
     {{T::Diag, TidehubFault::Silence, 1}},
     "--> Failed to read data from the Tidehub Wi-Fi at step 4 (getDiagnostics)?"},
    {"InfoClosedAfter10Bytes",
     nullptr,
     {{T::Info, TidehubFault::CloseAfter, 1, 3, "", 10}},
     "socket error (Socket Closed By Remote Peer), disconnecting"},
    {"Refused", nullptr, {}, "socket error (Connection Refused), disconnecting"},
    {"LowSignal",
     [](TidehubBox& b) { b.ss = "50"; },
     {},
     "--> Signal strength of 50% is not sufficient to sustain the connection, try again later."},
    {"AnotherDeviceHasControl",
     [](TidehubBox& b) { b.first = "0,1000,200"; },
     {},
     "Another device has control of the router"},
    {"DialConfigurationRejected",
     [](TidehubBox& b) { b.dialConfigResult = "Error"; },
     {},
     "dialScript is not correct, error is 'error'"},
    {"CredentialsTooLong",
     nullptr,
     {},
     "The device password is too long for the Tidehub Wi-Fi log-on."},
    {"RebootNeeded",
     [](TidehubBox& b) { b.rebootNeeded = 1; },
     {},
     "Reboot command sent, closing the connection; please try again in a minute"},
};

// GoogleTest needs these names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Faults, TidehubFaultTest, ::testing::ValuesIn(faultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TidehubDialerTest, AConnectThatFailsAfterDiallingHangsUpFirst) {
    TidehubBox box;
    // The single state is repeated for each poll, so the dialer runs through its whole count: the
    // line for attempt 9 appears, the one for attempt 10 does not.
    box.connectStates = {0};  // the link never comes up
    box.disconnectStates = {0};
    start(box);
    logon();
    ASSERT_TRUE(waitOnHook());
    ASSERT_TRUE(
        commander->waitFor([&] { return commander->hasLine("satellite phone is disconnected"); }));
    EXPECT_TRUE(commander->hasLine("Unable to connect to the network, hanging up now!"));
    EXPECT_TRUE(commander->hasLine("waiting for connection to go live, attempts to connect is 9"));
    EXPECT_FALSE(
        commander->hasLine("waiting for connection to go live, attempts to connect is 10"));
    auto types = peer->requestTypes();
    ASSERT_FALSE(types.empty());
    // Unlike the ordinary hang-up, no Status poll comes after Disconnect on this road.
    EXPECT_EQ(types.back(), T::Disconnect);
    // The failed connect and the hang-up it causes share one notification; a second would count
    // the same ending twice.
    EXPECT_EQ(onHook.load(), 1);
}

TEST_F(TidehubDialerTest, AHangUpThatNeverCompletesEndsInTransferComplete) {
    TidehubBox box;
    box.connState = 2;
    // The box reports the link up however often it is asked, so the polling has to end by its own
    // limit.
    box.disconnectStates = {2};
    start(box);
    app_->flag = true;
    logon();
    ASSERT_TRUE(waitHandOver());
    dialer->HangUp();
    ASSERT_TRUE(commander->waitFor([&] { return transferComplete.load() == 1; }, 30));
    EXPECT_TRUE(commander->waitFor([&] {
        return commander->hasLine("--> Error during disconnect; turn off the phone manually!");
    }));
    int polls = 0;
    bool afterDisconnect = false;
    for (auto t : peer->requestTypes()) {
        // The log-on has sent a Status of its own, so counting starts after Disconnect. The limit
        // comes out as 11 polls.
        if (t == T::Disconnect)
            afterDisconnect = true;
        else if (afterDisconnect && t == T::Status)
            ++polls;
    }
    EXPECT_EQ(polls, 11);
}

TEST_F(TidehubDialerTest, ACancelledCommandersHangUpRunsToTheEndOneRequestAtATime) {
    TidehubBox box;
    // The box stays at "connecting", so the hang-up meets a connect that is still in progress and
    // cannot be overtaken by a hand-over.
    box.connectStates = {1};
    box.disconnectStates = {2, 0};
    start(box);
    logon();
    auto types = [&] { return peer->requestTypes(); };
    ASSERT_TRUE(peer->waitUntil([&] {
        auto t = types();
        return std::find(t.begin(), t.end(), T::Connect) != t.end();
    }));
    // The session cancels and hangs up while the box is connecting the phone, with the
    // answer to "connectToNet" (or to a poll after it) on its way.
    commander->cancelled = true;
    dialer->HangUp();
    ASSERT_TRUE(waitOnHook());
    ASSERT_TRUE(
        commander->waitFor([&] { return commander->hasLine("satellite phone is disconnected"); }));
    EXPECT_EQ(transferComplete.load(), 0);
    auto all = types();
    auto connect = std::find(all.begin(), all.end(), T::Connect);
    // Searched from Connect onwards. The loop below then allows nothing but Status around this one
    // Disconnect, so a second Disconnect or a resumed log-on step fails the test.
    auto disconnect = std::find(connect, all.end(), T::Disconnect);
    ASSERT_NE(disconnect, all.end());
    for (auto it = std::next(connect); it != all.end(); ++it)
        if (it != disconnect) {
            EXPECT_EQ(*it, T::Status);
        }
    EXPECT_GE(std::count(disconnect, all.end(), T::Status), 1) << "the box was asked until down";
    EXPECT_FALSE(commander->hasLine("failed to get the connection state"))
        << "every answer was read as the answer to its own request";
    EXPECT_FALSE(commander->hasLine("cancelling mail transfer."));
}

TEST_F(TidehubDialerTest, HangUpAfterAnUnrecoverableStateSendsNothing) {
    TidehubBox box;
    box.connState = 4;
    start(box);
    auto screen = std::make_shared<test::ConnectionControlCommander>();
    dialer = newDialer(screen);
    dialer->getStatus("127.0.0.1", peer->port());
    ASSERT_TRUE(screen->waitFor([&] { return screen->has("setStatus"); }, 30));
    // Taken after the status was delivered, so the Info, Auth and Status requests are already in
    // the count.
    std::size_t before = peer->requests().size();
    dialer->HangUp();
    ASSERT_TRUE(waitOnHook());
    EXPECT_EQ(peer->requests().size(), before);
    // HangUp() still posts the notification and lets go of its commander, although it had nothing
    // to send.
    EXPECT_FALSE(dialer->commander());
}

TEST_F(TidehubDialerTest, ACommanderThatLetsGoMidWayHearsNothingMore) {
    start();
    logon();
    // Waits until the box has seen Diag, so the commander leaves in the middle of the log-on with
    // an answer outstanding.
    ASSERT_TRUE(peer->waitUntil([&] {
        for (auto t : peer->requestTypes())
            if (t == T::Diag) return true;
        return false;
    }));
    dialer->setCommander({});
    dialer.reset();
    ASSERT_TRUE(peer->waitUntil([&] { return peer->closedConnections() == 1; }));
    // Calls that were queued before the release are delivered first and belong to the count;
    // whatever came during the following run of the main loop would be one too many.
    drainMainQueue();
    std::size_t calls = commander->calls().size();
    runMainLoopFor(0.2);
    EXPECT_EQ(commander->calls().size(), calls);
    EXPECT_EQ(onHook.load(), 0);
    EXPECT_EQ(transferComplete.load(), 0);
    EXPECT_FALSE(commander->has("connectToMailServer"));
}

}  // namespace
}  // namespace zintar
