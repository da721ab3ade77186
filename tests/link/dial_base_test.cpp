/*
 * Checks the behaviour that dialers share, with no device involved. ProbeDialer turns the base's
 * protected steps into public calls, and a recording commander keeps what comes back, together
 * with the thread it came on. Work goes from the caller to the dialer's queue, then to the main
 * queue for reports or to the global queue for the hand-over, so the tests wait on recorded calls
 * instead of on return values. Settings have to be stored before a dialer is created, because it
 * loads them only then. The last tests cover the choice of the local IP address.
 */
#include "link/dial_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "link/net_interfaces.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "tests/support/recording_commander.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

using test::RecordingCommander;

// A dialer that exposes the base's fields and steps to the tests.
class ProbeDialer : public ipDialBase {
  public:
    using ipDialBase::connect_timeout;
    using ipDialBase::dialno;
    using ipDialBase::dialNumberOverridden;
    using ipDialBase::ipdialchat;
    using ipDialBase::ipdialno;
    using ipDialBase::ipdialport;
    using ipDialBase::ipdischat;
    using ipDialBase::logon_timeout;
    using ipDialBase::showDiagnostics;

    // Schedules a delayed step that would report, post and hand over.
    void scheduleLateStep(double seconds) {
        // The steps capture a bare `this`, not a shared_ptr, so the pending closure does not
        // itself keep the dialer alive. The release test depends on that: an owning capture would
        // hold the dialer until the delay had passed.
        runOnQueue([this, seconds] {
            afterOnQueue(seconds, [this] {
                // One effect of each kind: a line, a status, two notifications and a hand-over. If
                // a cancelled step ran after all, it would show in the commander's calls or in the
                // notification count.
                statusLine("late line");
                deliverStatus(makeStatusDictionary(2, 1));
                postNotification(kTransferCompleteNotification, false);
                postNotification(kPhoneIsOnTheHookNotification);
                spawnProcess();
            });
        });
    }
    // Reports n lines with a status dictionary after every tenth.
    void reportMany(int n) {
        // n is captured by value because reportMany may return before the step runs. With n = 50
        // the loop gives 50 lines and 5 statuses, after i = 9, 19, 29, 39 and 49, so 55 calls in
        // all.
        runOnQueue([this, n] {
            for (int i = 0; i < n; ++i) {
                statusLine("line " + std::to_string(i));
                if (i % 10 == 9) deliverStatus(makeStatusDictionary(i, 1));
            }
        });
    }
    void handOver() {
        // spawnProcess is started from the dialer's queue, as a real dialer's step would do it;
        // the commander's operation then runs on the global queue.
        runOnQueue([this] { spawnProcess(); });
    }
    // A step (like a socket callback) that is under way until `go` is set,
    // then ends the attempt the way a dialer does.
    void stepThatEndsTheAttempt(std::shared_future<void> go) {
        // The shared_future is copied into the step, so it stays valid after the caller's argument
        // is gone. The wait blocks the step until the test sets the promise, which lets the test
        // release the dialer at a known point before either notification is posted.
        runOnQueue([this, go] {
            go.wait();
            postNotification(kTransferCompleteNotification, false);
            postNotification(kPhoneIsOnTheHookNotification);
        });
    }

  protected:
    // Each override writes a line of its own, so the commander's list shows which operations ran
    // and in what order.
    void logonOnQueue(const std::string& address, std::uint16_t port) override {
        statusLine("logon " + address + ":" + std::to_string(port));
    }
    void getStatusOnQueue(const std::string& address, std::uint16_t) override {
        statusLine("getStatus " + address);
    }
    void HangUpOnQueue() override { statusLine("HangUp"); }
    void disconnectOnQueue() override { statusLine("disconnect"); }
    // Calls the public disconnect() while already in a step of the dialer, so one
    // sendStatusToCommander() yields a status and also a "disconnect" line.
    void sendStatusToCommanderOnQueue() override {
        deliverStatus(makeStatusDictionary(0, 0));
        disconnect();
    }
};

class DialBaseTest : public ::testing::Test {
  protected:
    // Replaces the whole stored object, so a key left out of this call is missing for the next
    // dialer even if an earlier call had set it.
    void setSettings(Dict settings) {
        Dict cs{{"name", Value("Test")}, {"settings", Value(std::move(settings))}};
        UserDefaults::standard().setObject("connectionSettings", Value(std::move(cs)));
    }
    // Returns the whole log, including entries from earlier dialers in the same test, so callers
    // search it for a phrase and do not compare it as a whole.
    std::string logText() {
        std::string out;
        paths::readFile(paths::logFile(), out);
        return out;
    }
    test::TempDataDir data_;
};

TEST_F(DialBaseTest, LoadsTheConnectionSettingsWhenCreated) {
    // The port is given as text and the time-out as a number; both have to come out as integers.
    setSettings({{"ipdialchat", Value("AT OK ATD$dialno CONNECT")},
                 {"ipdischat", Value("ATH OK")},
                 {"ipdialno", Value("192.168.0.1")},
                 {"ipdialport", Value("2101")},
                 {"ipconto", Value(30)},
                 {"dialno", Value("0088160000000")},
                 {"dialNumberOverridden", Value(true)}});
    UserDefaults::standard().setBool("showDiagnosticMessages", true);
    auto d = std::make_shared<ProbeDialer>();
    // Loading leaves $dialno in the chat script as it stands, although a dialno is set as well.
    EXPECT_EQ(d->ipdialchat, "AT OK ATD$dialno CONNECT");
    EXPECT_EQ(d->ipdischat, "ATH OK");
    EXPECT_EQ(d->ipdialno, "192.168.0.1");
    EXPECT_EQ(d->ipdialport, 2101);
    EXPECT_EQ(d->connect_timeout, 30);
    EXPECT_EQ(d->logon_timeout, 5);
    EXPECT_EQ(d->dialno, "0088160000000");
    EXPECT_TRUE(d->dialNumberOverridden);
    EXPECT_TRUE(d->showDiagnostics);
    EXPECT_NE(logText().find("connect_timeout is 30, logon_timeout is 5"), std::string::npos);

    // A change after creation reaches only the next dialer.
    setSettings({{"ipdialno", Value("10.0.0.1")}, {"ipconto", Value(45)}});
    UserDefaults::standard().setBool("showDiagnosticMessages", false);
    EXPECT_EQ(d->ipdialno, "192.168.0.1");
    EXPECT_EQ(d->connect_timeout, 30);
    EXPECT_TRUE(d->showDiagnostics);
    auto next = std::make_shared<ProbeDialer>();
    EXPECT_EQ(next->ipdialno, "10.0.0.1");
    EXPECT_EQ(next->connect_timeout, 45);
    EXPECT_FALSE(next->showDiagnostics);
    // ipdischat was set for the first dialer but not in the second settings, so nothing may carry
    // over.
    EXPECT_TRUE(next->ipdischat.empty());
    EXPECT_FALSE(next->dialNumberOverridden);
}

// A time-out has to be a positive number or it becomes 60; a port has to fit 0 to 65535 or it
// becomes 0. So 70000 gives port 0 while 65535 is kept, and the text "12" gives a time-out of 12.
TEST_F(DialBaseTest, TimeOutsAndPortsOutsideTheirRangeFallBack) {
    struct Case {
        Value ipconto;
        Value ipdialport;
        int timeout;
        int port;
    } cases[] = {
        {Value(), Value(), 60, 0},            // missing
        {Value(0), Value(80), 60, 80},        // zero
        {Value(-5), Value(-1), 60, 0},        // negative
        {Value("abc"), Value(70000), 60, 0},  // not a number / not a port
        {Value("12"), Value(65535), 12, 65535},
    };
    for (const auto& c : cases) {
        Dict s;
        // A null in the table means the key is left out, so the first case tests missing keys and
        // not stored nulls.
        if (!c.ipconto.isNull()) s["ipconto"] = c.ipconto;
        if (!c.ipdialport.isNull()) s["ipdialport"] = c.ipdialport;
        setSettings(s);
        auto d = std::make_shared<ProbeDialer>();
        EXPECT_EQ(d->connect_timeout, c.timeout) << c.ipconto.toString();
        EXPECT_EQ(d->ipdialport, c.port) << c.ipdialport.toString();
    }
    EXPECT_NE(logText().find("ipconto is 0, using 60 seconds"), std::string::npos);
}

TEST_F(DialBaseTest, NoConnectionSettingsLeaveStringsEmpty) {
    // Removes the entire object, which is a different path from settings that exist but lack some
    // keys.
    UserDefaults::standard().removeObjectForKey("connectionSettings");
    auto d = std::make_shared<ProbeDialer>();
    EXPECT_TRUE(d->ipdialno.empty());
    EXPECT_EQ(d->ipdialport, 0);
    EXPECT_EQ(d->connect_timeout, 60);
}

TEST_F(DialBaseTest, ReportsReachTheCommanderOnTheMainQueueInOrder) {
    auto commander = std::make_shared<RecordingCommander>();
    auto d = std::make_shared<ProbeDialer>();
    d->setCommander(commander);
    d->reportMany(50);
    // 50 lines plus 5 statuses; waiting for the full number keeps the loop below from reading a
    // partial list.
    ASSERT_TRUE(commander->waitFor([&] { return commander->calls().size() == 55; }));
    auto calls = commander->calls();
    int line = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_TRUE(calls[i].onMainThread) << i;
        if (calls[i].op == "setStatus") {
            // after lines 9, 19, ...: the dictionary carries the last line's number
            EXPECT_EQ(calls[i].status.at(kConnectionStateKey).toInt(), line - 1);
            EXPECT_EQ(calls[i].status.at(kDeviceStateKey).toInt(), 1);
        } else {
            EXPECT_EQ(calls[i].text, "line " + std::to_string(line++));
        }
    }
}

TEST_F(DialBaseTest, OperationsRunOnTheDialersQueueInCallOrder) {
    auto commander = std::make_shared<RecordingCommander>();
    auto d = std::make_shared<ProbeDialer>();
    d->setCommander(commander);
    d->logon("10.0.0.1", 23);
    d->getStatus("10.0.0.2", 24);
    d->HangUp();
    d->sendStatusToCommander();
    d->disconnect();
    // Five operations give six calls, because sendStatusToCommander adds a status and a disconnect
    // of its own.
    ASSERT_TRUE(commander->waitFor([&] { return commander->calls().size() == 6; }));
    // The two "disconnect" lines have the same text, so this check holds whichever of the two
    // sources ran first.
    std::vector<std::string> expected = {"logon 10.0.0.1:23", "getStatus 10.0.0.2", "HangUp",
                                         "disconnect", "disconnect"};
    EXPECT_EQ(commander->lines(), expected);
    auto calls = commander->calls();
    EXPECT_EQ(calls[3].op, "setStatus");  // sendStatusToCommander reports, then disconnects
}

// Commanders offering the hand-over interfaces in various combinations.
struct MailAndWeb : RecordingCommander, ConnectToMailServerHandover, BeginWebProcessHandover {
    // With two interfaces on one commander the dialer has to choose. The recorded name shows which
    // one it took.
    void connectToMailServer() override { record("connectToMailServer"); }
    void beginWebProcess() override { record("beginWebProcess"); }
};
struct WebAndConnection : RecordingCommander,
                          BeginWebProcessHandover,
                          BeginConnectionProcessHandover {
    void beginWebProcess() override { record("beginWebProcess"); }
    void beginConnectionProcess() override { record("beginConnectionProcess"); }
};

// The order of preference is mail, then web, then connection. Only the first one offered is
// called, so a commander with mail and web gets connectToMailServer and no beginWebProcess. The
// connection hand-over writes no diagnostic line even with diagnostics on.
TEST_F(DialBaseTest, HandOverPicksTheFirstOfferedOperation) {
    UserDefaults::standard().setBool("showDiagnosticMessages", true);
    struct Case {
        const char* name;
        std::function<std::shared_ptr<RecordingCommander>()> make;
        std::string handover;
        std::string diagnostic;  // "" when the hand-over writes none
    } cases[] = {
        {"mail", [] { return std::make_shared<test::MailSessionCommander>(); },
         "connectToMailServer", "connectToMailServer command issued"},
        {"web", [] { return std::make_shared<test::WebModeCommander>(); }, "beginWebProcess",
         "beginWebProcess command issued"},
        {"connection", [] { return std::make_shared<test::ConnectionControlCommander>(); },
         "beginConnectionProcess", ""},
        {"mail+web", [] { return std::make_shared<MailAndWeb>(); }, "connectToMailServer",
         "connectToMailServer command issued"},
        {"web+connection", [] { return std::make_shared<WebAndConnection>(); }, "beginWebProcess",
         "beginWebProcess command issued"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto commander = c.make();
        auto d = std::make_shared<ProbeDialer>();
        d->setCommander(commander);
        d->handOver();
        // The hand-over and its diagnostic line travel on different queues and can arrive in
        // either order, so both are awaited. The connection case has no line to wait for.
        ASSERT_TRUE(commander->waitFor([&] {
            return commander->has(c.handover) &&
                   (c.diagnostic.empty() || !commander->lines().empty());
        }));
        int handovers = 0;
        for (const auto& call : commander->calls()) {
            // Diagnostic lines are recorded as calls too; counting them would spoil the hand-over
            // count and the thread check.
            if (call.op == "addStringToStatus") continue;
            ++handovers;
            EXPECT_EQ(call.op, c.handover);
            EXPECT_FALSE(call.onMainThread);  // the hand-over runs on the global queue
        }
        EXPECT_EQ(handovers, 1);
        std::vector<std::string> lines;
        if (!c.diagnostic.empty()) lines.push_back(c.diagnostic);
        EXPECT_EQ(commander->lines(), lines);
    }
}

// The two warnings go to different places: one to the commander as a status line, the other to the
// log file.
TEST_F(DialBaseTest, HandOverToACommanderOfferingNoneWritesTheTwoWarnings) {
    auto commander = std::make_shared<RecordingCommander>();
    auto d = std::make_shared<ProbeDialer>();
    d->setCommander(commander);
    d->handOver();
    ASSERT_TRUE(commander->waitFor([&] { return !commander->calls().empty(); }));
    EXPECT_EQ(commander->lines(),
              std::vector<std::string>{"I don't know how we got here, but the commander doesn't "
                                       "respond to our commands!"});
    EXPECT_NE(logText().find("warning! can't spawn process!"), std::string::npos);
}

TEST_F(DialBaseTest, ACommanderThatWentAwayGetsNothing) {
    auto commander = std::make_shared<test::MailSessionCommander>();
    std::weak_ptr<test::MailSessionCommander> weak = commander;
    auto d = std::make_shared<ProbeDialer>();
    d->setCommander(commander);
    commander.reset();
    // Holds only if the dialer keeps no owning reference to its commander; the calls below then
    // run with the commander already destroyed.
    EXPECT_TRUE(weak.expired());
    d->reportMany(20);
    d->handOver();
    d->sendStatusToCommander();
    std::atomic<bool> done{false};
    // No commander is left to wait on, so a timed task on the global queue gives the dialer's
    // steps time to run. Draining the main queue afterwards lets any reports run too.
    globalQueue().after(0.1, [&] { done = true; });
    runMainLoopUntil([&] { return done.load(); }, 10);
    drainMainQueue();
    // A commander that is gone ends in the same log warning as one that offers no hand-over.
    EXPECT_NE(logText().find("warning! can't spawn process!"), std::string::npos);
}

TEST_F(DialBaseTest, AReleasedDialerCancelsItsDelayedSteps) {
    auto commander = std::make_shared<test::MailSessionCommander>();
    std::atomic<int> notifications{0};
    // A null object accepts posts from any sender, so a post would be counted whatever object it
    // carried.
    auto onHook = NotificationCenter::defaultCenter().addObserver(
        kPhoneIsOnTheHookNotification, nullptr, [&](const Notification&) { ++notifications; });
    auto complete = NotificationCenter::defaultCenter().addObserver(
        kTransferCompleteNotification, nullptr, [&](const Notification&) { ++notifications; });

    auto d = std::make_shared<ProbeDialer>();
    std::weak_ptr<ProbeDialer> weak = d;
    d->setCommander(commander);
    d->scheduleLateStep(0.05);
    d->setCommander({});
    d.reset();  // the commander lets it go
    // Expiry well before the sentinel below shows that the pending step did not hold the dialer.
    // The 10 seconds are only an upper limit.
    ASSERT_TRUE(runMainLoopUntil([&] { return weak.expired(); }, 10));

    std::atomic<bool> sentinel{false};
    // 0.3 seconds is well past the step's 0.05, so a step that had not been cancelled would have
    // run before the counts are checked.
    globalQueue().after(0.3, [&] { sentinel = true; });
    runMainLoopUntil([&] { return sentinel.load(); }, 10);
    drainMainQueue();
    EXPECT_TRUE(commander->calls().empty());
    EXPECT_EQ(notifications.load(), 0);
}

TEST_F(DialBaseTest, AStepUnderWayWhenTheCommanderLetsGoPostsNothing) {
    // The step holds the dialer while the commander lets it go: what the step
    // posts afterwards must not reach a session that may already be another one.
    auto commander = std::make_shared<test::MailSessionCommander>();
    std::atomic<int> notifications{0};
    auto onHook = NotificationCenter::defaultCenter().addObserver(
        kPhoneIsOnTheHookNotification, nullptr, [&](const Notification&) { ++notifications; });
    auto complete = NotificationCenter::defaultCenter().addObserver(
        kTransferCompleteNotification, nullptr, [&](const Notification&) { ++notifications; });

    std::promise<void> go;
    auto d = std::make_shared<ProbeDialer>();
    std::weak_ptr<ProbeDialer> weak = d;
    d->setCommander(commander);
    // The step cannot get past its wait until go is set. As both the commander and the last
    // outside reference are dropped before that, its two posts are certain to come after the
    // release.
    d->stepThatEndsTheAttempt(go.get_future().share());
    d->setCommander({});
    d.reset();
    go.set_value();
    // The dialer can only expire once the step has finished, so after this wait both posts have
    // been attempted and the count is final apart from what the main queue still holds.
    ASSERT_TRUE(runMainLoopUntil([&] { return weak.expired(); }, 10));
    drainMainQueue();
    EXPECT_EQ(notifications.load(), 0);
    EXPECT_TRUE(commander->calls().empty());
}

TEST_F(DialBaseTest, AKeptDialerRunsItsDelayedStep) {
    // The counterpart of the test above: the same step does run while the dialer is held.
    auto commander = std::make_shared<test::MailSessionCommander>();
    std::atomic<int> onHook{0};
    auto d = std::make_shared<ProbeDialer>();
    // Bound to this dialer's object, unlike the observers in the release tests, so the count
    // covers its own posts only.
    auto h = NotificationCenter::defaultCenter().addObserver(
        kPhoneIsOnTheHookNotification, d->notificationObject(),
        [&](const Notification&) { ++onHook; });
    d->setCommander(commander);
    d->scheduleLateStep(0.05);
    ASSERT_TRUE(commander->waitFor(
        [&] { return commander->has("connectToMailServer") && commander->has("setStatus"); }));
    // Needs no wait of its own: the line was reported before the status, and reports keep their
    // order.
    EXPECT_TRUE(commander->hasLine("late line"));
    EXPECT_EQ(onHook.load(), 1);
}

// The Wi-Fi address choice.
TEST(WifiAddress, ChoosesTheInterface) {
    auto ip = [](int a, int b, int c, int d) {
        return static_cast<std::uint32_t>((a << 24) | (b << 16) | (c << 8) | d);
    };
    const std::uint32_t mask24 = 0xffffff00u;
    // The two flags are "up" and "loopback". wlan0 appears twice to test which address wins, and
    // tun0 is down.
    std::vector<InterfaceAddress> ifs = {
        {"lo", ip(127, 0, 0, 1), 0xff000000u, true, true},
        {"eth0", ip(10, 1, 2, 3), mask24, true, false},
        {"wlan0", ip(192, 168, 0, 20), mask24, true, false},
        {"wlan0", ip(192, 168, 0, 21), mask24, true, false},
        {"tun0", ip(172, 16, 0, 5), 0xffff0000u, false, false},
    };
    struct Case {
        const char* setting;
        const char* device;
        std::optional<std::string> expected;
    } cases[] = {
        {"wlan0", "", "192.168.0.21"},        // named; the later address wins
        {"eth0", "192.168.0.1", "10.1.2.3"},  // the setting beats the network rule
        {"en0", "", std::nullopt},            // named but absent
        {"", "192.168.0.1", "192.168.0.21"},  // the network holding the device
        {"", "172.16.9.9", "172.16.0.5"},     // even when the interface is down
        {"", "127.0.0.1", "127.0.0.1"},       // a device on loopback
        // Else no interface here: not merely the first one up (the routing decides).
        {"", "8.8.8.8", std::nullopt},
        {"", "not an address", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wifiAddress(ifs, c.setting, c.device), c.expected)
            << c.setting << " / " << c.device;
    }
    std::vector<InterfaceAddress> onlyLoopback = {
        {"lo", ip(127, 0, 0, 1), 0xff000000u, true, true}};
    // Loopback is no fallback, even when it is the only interface there is.
    EXPECT_EQ(wifiAddress(onlyLoopback, "", "8.8.8.8"), std::nullopt);
    EXPECT_EQ(wifiAddress({}, "", ""), std::nullopt);
    EXPECT_EQ(dottedDecimal(ip(255, 0, 10, 1)), "255.0.10.1");
}

// The address the system's routing picks for the device; none without a route.
TEST(RoutedLocalAddress, AsksTheSystemsRouting) {
    EXPECT_EQ(routedLocalAddress("127.0.0.1"), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(routedLocalAddress("127.1.2.3"), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(routedLocalAddress("not an address"), std::nullopt);
    EXPECT_EQ(routedLocalAddress(""), std::nullopt);
    // A broadcast address cannot be reached by a plain socket.
    EXPECT_EQ(routedLocalAddress("255.255.255.255"), std::nullopt);
}

TEST_F(DialBaseTest, GetIPAddressReadsTheSystemsInterfaces) {
    UserDefaults::standard().setBool("showDiagnosticMessages", true);
    // Relies on the system naming its loopback interface "lo".
    UserDefaults::standard().setString(kWifiInterfaceDefaultsKey, "lo");
    auto commander = std::make_shared<RecordingCommander>();
    auto d = std::make_shared<ProbeDialer>();
    d->setCommander(commander);
    EXPECT_EQ(d->getIPAddress(), std::optional<std::string>("127.0.0.1"));
    // The same dialer sees this change at once, so the interface name is read at each call and not
    // at construction like the connection settings.
    UserDefaults::standard().setString(kWifiInterfaceDefaultsKey, "no-such-interface0");
    EXPECT_EQ(d->getIPAddress(), std::nullopt);
    // getIPAddress returns its result directly, but its two lines per call come later through the
    // main queue.
    ASSERT_TRUE(commander->waitFor([&] { return commander->lines().size() == 4; }));
    std::vector<std::string> expected = {
        "getting device IP address", "IP address for lo is 127.0.0.1", "getting device IP address",
        "IP address for no-such-interface0 is (null)"};
    EXPECT_EQ(commander->lines(), expected);
}

}  // namespace
}  // namespace zintar
