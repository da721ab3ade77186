// The AT-command dialer against the AT device peer over loopback.
#include <gtest/gtest.h>

#include <atomic>

#include "link/ip_dial_hayes.h"
#include "peers/at_device_peer.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/recording_commander.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

using peers::AtDevicePeer;
using peers::AtReply;
using Strings = std::vector<std::string>;

// Runs each test against a scripted device on loopback and counts the two notifications the dialer
// posts. The counters add up over a whole test, so tests that loop over cases compare with the
// value from before the case.
class AtDialerPeerTest : public ::testing::Test {
  protected:
    // The observers name no sender, so notifications count whichever dialer of the test posts
    // them. They must be in place before a dialer starts, or an early notification would be
    // missed.
    AtDialerPeerTest() {
        auto& nc = NotificationCenter::defaultCenter();
        onHookObserver_ = nc.addObserver(kPhoneIsOnTheHookNotification, nullptr,
                                         [this](const Notification&) { ++onHook; });
        completeObserver_ = nc.addObserver(kTransferCompleteNotification, nullptr,
                                           [this](const Notification&) { ++transferComplete; });
    }
    // Puts the time scale back even when an ASSERT has left the test early; otherwise shortened
    // timeouts would leak into the tests that follow.
    ~AtDialerPeerTest() override { setTimeScale(1.0); }

    // The connection's settings, pointing at `device`; a null value removes a key.
    void useConnection(const AtDevicePeer& device, const Dict& changes = {}) {
        // The chat scripts alternate a command with the reply expected for it: send ATZ, wait for
        // OK, send ATDT with the number, wait for CONNECT.
        Dict s{{"ipproto", Value("at")},
               {"ipdialno", Value("127.0.0.1")},
               {"ipdialport", Value(static_cast<int>(device.port()))},
               {"ipconto", Value(30)},
               {"ipdialchat", Value("ATZ OK ATDT$dialno CONNECT")},
               {"ipdischat", Value("ATH OK")},
               {"dialno", Value("0088161234567")}};
        // Changes are applied last, so a case names only the settings that differ from a
        // connection that works.
        for (const auto& [key, value] : changes) {
            if (value.isNull())
                s.erase(key);
            else
                s[key] = value;
        }
        UserDefaults::standard().setObject(
            "connectionSettings", Value(Dict{{"name", Value("AT")}, {"settings", Value(s)}}));
    }
    // The commander's type selects the kind of session: by default a mail session, while other
    // tests pass a web-mode or a connection-control commander.
    template <typename C = test::MailSessionCommander>
    std::shared_ptr<C> commander() {
        return std::make_shared<C>();
    }
    std::shared_ptr<ipDialHayes> dialer(const std::shared_ptr<test::RecordingCommander>& c) {
        auto d = std::make_shared<ipDialHayes>();
        d->setCommander(c);
        return d;
    }
    // Runs the main loop while it waits. Status lines arrive through the main queue, so a plain
    // sleep on this thread would not see them.
    static bool waitUntil(const std::function<bool()>& pred, double seconds = 10) {
        return runMainLoopUntil(pred, seconds);
    }
    // Asks for both signs because they travel on different paths and may come in either order;
    // checking the lines after only one of them could fail by timing.
    static bool handedOver(const test::RecordingCommander& c) {
        return c.has("connectToMailServer") && c.hasLine("connected to the device");
    }
    static int count(const Strings& list, const std::string& item) {
        return static_cast<int>(std::count(list.begin(), list.end(), item));
    }

    test::TempDataDir data_;
    AtDevicePeer device_;
    // Atomic because the notifications can be posted from the dialer's queue while the test's
    // thread reads the counters.
    std::atomic<int> onHook{0};
    std::atomic<int> transferComplete{0};

  private:
    // Declared after the counters, so the handles are destroyed first, while the counters their
    // callbacks use still exist.
    ObserverHandle onHookObserver_;
    ObserverHandle completeObserver_;
};

TEST_F(AtDialerPeerTest, DialChatSendsItsCommandsHandsOverAndHangsUp) {
    UserDefaults::standard().setBool("showDiagnosticMessages", true);
    useConnection(device_);
    auto c = commander();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    ASSERT_TRUE(waitUntil([&] { return handedOver(*c); }));
    // The device records what it really received, so this also shows that $dialno was replaced
    // before sending.
    EXPECT_EQ(device_.commands(), (Strings{"ATZ", "ATDT0088161234567"}));
    for (const char* line :
         {"connected to 127.0.0.1", "starting chat (this may take a while)",
          "replaced $dialno with 0088161234567", "sent ATZ", "sending ATDT0088161234567"}) {
        EXPECT_TRUE(c->hasLine(line)) << line;
    }
    // A successful dial must not report the phone as on the hook; the one notification belongs to
    // the hang-up below.
    EXPECT_EQ(onHook.load(), 0);

    d->HangUp();
    ASSERT_TRUE(waitUntil([&] { return onHook.load() == 1; }));
    EXPECT_EQ(device_.commands(), (Strings{"ATZ", "ATDT0088161234567", "ATH"}));
    EXPECT_TRUE(device_.waitForIdle());  // the device connection is let go
    // A hang-up asked for directly does not announce a completed transfer, unlike a cancelled
    // session, which does.
    EXPECT_EQ(transferComplete.load(), 0);
}

// Splitting the script at single spaces gives tokens counted from 0: even ones are sent, odd ones
// are awaited. The table varies the count and the spacing. The waiting line is expected for its
// scripts of 4 or 6 tokens, and not for those of 2, 3 or 5.
TEST_F(AtDialerPeerTest, ScriptTokensAreSentAtEvenPositions) {
    struct Case {
        const char* script;
        Strings sent;
        bool waitingLine;  // "waiting for the connection to go live"
    } cases[] = {
        {"AT1 OK AT2 OK AT3 OK", {"AT1", "AT2", "AT3"}, true},
        {"AT1 OK", {"AT1"}, false},
        {"AT1 OK AT2", {"AT1", "AT2"}, false},
        {"AT1 OK AT2 OK AT3", {"AT1", "AT2", "AT3"}, false},
        {"AT1 OK AT2 OK", {"AT1", "AT2"}, true},
        // Two spaces shift the later tokens: AT2 falls on a reply position.
        {"AT1  OK AT2 OK", {"AT1", "OK", "OK"}, false},
        // An empty token on a command position is a bare line end.
        {"AT1 OK  OK", {"AT1", ""}, true},
        // Only the exact "$dialno" triggers the replacement, which then takes every form.
        {"AT$DIALNO OK", {"AT$DIALNO"}, false},
        {"AT$DIALNO OK ATD$dialno OK", {"AT555", "ATD555"}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.script);
        // Each case gets its own device, so its command list starts empty and can be compared as a
        // whole with the expected one.
        AtDevicePeer device;
        useConnection(device, {{"ipdialchat", Value(k.script)}, {"dialno", Value("555")}});
        auto c = commander<test::WebModeCommander>();
        auto d = dialer(c);
        d->logon("127.0.0.1", device.port());
        ASSERT_TRUE(waitUntil(
            [&] { return c->has("beginWebProcess") && c->hasLine("connected to the device"); }));
        EXPECT_EQ(device.commands(), k.sent);
        EXPECT_EQ(c->hasLine("waiting for the connection to go live"), k.waitingLine);
    }
}

TEST_F(AtDialerPeerTest, LocalIpIsTheWifiAddress) {
    // "lo" is the loopback interface on Linux, so the address put in place of $localip is known in
    // advance on whatever machine runs the test.
    UserDefaults::standard().setString(kWifiInterfaceDefaultsKey, "lo");
    useConnection(device_, {{"ipdialchat", Value("AT+IP=$localip OK")}});
    auto c = commander();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    ASSERT_TRUE(waitUntil([&] { return handedOver(*c); }));
    EXPECT_EQ(device_.commands(), (Strings{"AT+IP=127.0.0.1"}));
}

// Each case changes only the reply to ATZ and checks which way the chat goes on. A reply may
// arrive in pieces, so "O" followed by "K" and the line end must count as one OK, while a complete
// line that is neither the expected reply nor an error is passed over.
TEST_F(AtDialerPeerTest, RepliesAreJudgedByCompleteLines) {
    enum Outcome { HandOver, DeviceError, SessionActive };
    struct Case {
        const char* name;
        AtReply reply;  // to "ATZ"
        Outcome outcome;
    } cases[] = {
        {"OK split in two", {{"O", "K\r\n"}}, HandOver},
        {"a connect message, then OK", {{"CONNECT 9600\r\n", "OK\r\n"}}, HandOver},
        {"lower case", AtReply::text("ok\r\n"), HandOver},
        {"blank line first", AtReply::text("\r\nOK\r\n"), HandOver},
        {"not ASCII", {{"\xff\xfe\x80\r\n", "OK\r\n"}}, HandOver},
        {"ERROR", AtReply::error(), DeviceError},
        {"ERROR split in two", {{"ERR", "OR\r\n"}}, DeviceError},
        {"OK and ERROR on one line", AtReply::text("ok error\r\n"), DeviceError},
        {"OK and ERROR in one read", AtReply::text("OK\r\nERROR\r\n"), DeviceError},
        {"session in progress", AtReply::text("ERROR Session in progress\r\n"), SessionActive},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        AtDevicePeer device;
        // The reply's parts are sent one after the other, which is what lets a line be split
        // between two reads.
        device.on("ATZ", k.reply);
        useConnection(device);
        int hooksBefore = onHook.load();
        auto c = commander();
        auto d = dialer(c);
        d->logon("127.0.0.1", device.port());
        if (k.outcome == DeviceError) {
            // The counter still holds the on-hook notifications of earlier error cases, hence the
            // comparison with hooksBefore.
            ASSERT_TRUE(waitUntil([&] { return onHook.load() == hooksBefore + 1; }));
            ASSERT_TRUE(waitUntil([&] { return c->statuses().size() == 1; }));
            EXPECT_EQ(c->statuses()[0], makeStatusDictionary(6, 1));
            EXPECT_TRUE(c->hasLine("Recieved an error from the device"));
            EXPECT_FALSE(c->has("connectToMailServer"));
            // Nothing follows ATZ: after an error the dialer neither dials nor sends the hang-up
            // script.
            EXPECT_EQ(device.commands(), Strings{"ATZ"});
        } else if (k.outcome == SessionActive) {
            // The status line travels through the main queue, the hand-over does not:
            // either may come first.
            ASSERT_TRUE(waitUntil([&] {
                return c->has("connectToMailServer") && c->hasLine("The phone already is active.");
            }));
            // An ERROR line that reports a session in progress means the link is already up, so
            // the dialer hands over without dialling.
            EXPECT_EQ(device.commands(), Strings{"ATZ"});
        } else {
            ASSERT_TRUE(waitUntil([&] { return handedOver(*c); }));
            // The dial command proves that the reply to ATZ was accepted as OK and that the chat
            // went on to its next pair.
            EXPECT_EQ(device.commands(), (Strings{"ATZ", "ATDT0088161234567"}));
        }
    }
}

TEST_F(AtDialerPeerTest, ANonAsciiReplyIsShownAsLatin1) {
    UserDefaults::standard().setBool("showDiagnosticMessages", true);
    device_.on("ATZ", AtReply::text("caf\xe9 OK\r\n"));
    useConnection(device_);
    auto c = commander();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    ASSERT_TRUE(waitUntil([&] { return handedOver(*c); }));
    // The byte E9 is é in Latin-1 and becomes C3 A9 in UTF-8. The line shows the reply without its
    // line end.
    EXPECT_TRUE(c->hasLine("got a response of caf\xc3\xa9 OK"));
}

TEST_F(AtDialerPeerTest, EchoedCommandsAreNotReplies) {
    device_.setEcho(true);
    // The echo of "AT+LOCK" holds "OK" but is no reply; the reply is the ERROR after it.
    device_.on("AT+LOCK", AtReply::error());
    // The dial command is placed after AT+LOCK on purpose: were the echo taken for an OK, ATDT
    // would appear among the commands checked at the end.
    useConnection(device_, {{"ipdialchat", Value("ATZ OK AT+LOCK OK ATDT$dialno CONNECT")}});
    auto c = commander();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    ASSERT_TRUE(waitUntil([&] { return onHook.load() == 1 && c->statuses().size() == 1; }));
    EXPECT_EQ(c->statuses()[0], makeStatusDictionary(6, 1));
    EXPECT_EQ(device_.commands(), (Strings{"ATZ", "AT+LOCK"}));
}

// With echo on, each command comes back before its reply. The chat must pass over these lines and
// still pair every command with its own reply.
TEST_F(AtDialerPeerTest, DialsWithEchoOn) {
    device_.setEcho(true);
    useConnection(device_);
    auto c = commander();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    ASSERT_TRUE(waitUntil([&] { return handedOver(*c); }));
    EXPECT_EQ(device_.commands(), (Strings{"ATZ", "ATDT0088161234567"}));
}

TEST_F(AtDialerPeerTest, AnErrorDuringTheHangUpEndsItOnce) {
    // The device answers "ATH" only once both hang-ups are queued: a hang-up asked
    // for after the first has ended is a new one and rightly posts again.
    device_.on("ATH", AtReply::silence());
    useConnection(device_);
    auto c = commander();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    ASSERT_TRUE(waitUntil([&] { return handedOver(*c); }));
    d->HangUp();
    d->HangUp();  // while the first runs: nothing more
    // The third command is the ATH, after ATZ and the dial command. Waiting for it makes sure that
    // the ERROR answers the hang-up and not something earlier.
    ASSERT_TRUE(device_.waitForCommands(3));
    device_.sendToClient("ERROR\r\n");
    ASSERT_TRUE(waitUntil([&] { return onHook.load() == 1; }));
    ASSERT_TRUE(device_.waitForIdle());
    // Lets work still waiting in the main queue run first, so that a second notification on its
    // way would be counted by the checks below.
    drainMainQueue();
    EXPECT_EQ(count(device_.commands(), "ATH"), 1);
    // The ERROR ends the hang-up just as an OK would, with a single on-hook notification for both
    // requests.
    EXPECT_EQ(onHook.load(), 1);
    EXPECT_TRUE(c->hasLine("Recieved an error from the device"));
}

TEST_F(AtDialerPeerTest, HangUpWithoutADeviceConnectionIsAtOnceOnTheHook) {
    useConnection(device_);
    auto c = commander();
    auto d = dialer(c);
    std::atomic<int> fromDialer{0};
    // This observer names the dialer's own notification object, so it also checks that the
    // notification carries the right sender, which the fixture's counters do not.
    auto h = NotificationCenter::defaultCenter().addObserver(
        kPhoneIsOnTheHookNotification, d->notificationObject(),
        [&](const Notification&) { ++fromDialer; });
    d->HangUp();
    ASSERT_TRUE(waitUntil([&] { return fromDialer.load() == 1; }));
    // The dialer does not connect to the device merely to hang up.
    EXPECT_EQ(device_.connections(), 0);
}

// A status check reaches the device first and then tries the mail server. The first status is the
// same in both cases; the second depends on whether the server accepts the connection.
TEST_F(AtDialerPeerTest, StatusCheckTestsTheMailServer) {
    struct Case {
        const char* name;
        bool serverUp;
        Dict last;
    } cases[] = {
        {"mail server up", true, makeStatusDictionary(2, 1)},
        {"mail server down", false, makeStatusDictionary(0, 1)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        AtDevicePeer device;
        useConnection(device);
        // Both live outside the branches below, so the chosen port keeps accepting or refusing
        // until the check is over.
        std::unique_ptr<test::LoopbackPeer> server;
        std::unique_ptr<test::RefusingPort> refusing;
        std::uint16_t serverPort;
        if (k.serverUp) {
            server = std::make_unique<test::LoopbackPeer>(
                [](test::PeerConnection& conn) { conn.waitForClose(); });
            serverPort = server->port();
        } else {
            refusing = std::make_unique<test::RefusingPort>();
            serverPort = refusing->port();
        }
        UserDefaults::standard().setObject(
            "serverSettings", Value(Dict{{"name", Value("test")},
                                         {"ipaddress", Value("127.0.0.1")},
                                         {"port", Value(std::to_string(serverPort))}}));
        int hooksBefore = onHook.load();
        auto c = commander<test::ConnectionControlCommander>();
        auto d = dialer(c);
        d->getStatus("127.0.0.1", device.port());
        // Both statuses must be in before either is compared, since the second comes only after
        // the attempt on the mail server.
        ASSERT_TRUE(waitUntil([&] { return c->statuses().size() == 2; }));
        EXPECT_EQ(c->statuses()[0], makeStatusDictionary(1, 1));
        EXPECT_EQ(c->statuses()[1], k.last);
        EXPECT_EQ(c->hasLine("can't connect to the mail server"), !k.serverUp);
        // No chat is played, and the device is let go once the check is pending.
        // (The peer may accept the connection only after the client has left it.)
        EXPECT_TRUE(waitUntil([&] { return device.connections() == 1; }));
        EXPECT_TRUE(device.waitForIdle());
        EXPECT_TRUE(device.commands().empty());
        EXPECT_EQ(device.connections(), 1);
        // A status check dials nothing, so it must not post an on-hook notification either,
        // whatever the server's state.
        EXPECT_EQ(onHook.load(), hooksBefore);
        EXPECT_FALSE(c->has("beginConnectionProcess"));
    }
}

// A log-on and a status check must fail alike when the device refuses the connection: one on-hook
// notification and one error line, with no status sent.
TEST_F(AtDialerPeerTest, AnUnreachableDeviceEndsTheAttempt) {
    test::RefusingPort refusing;
    for (bool statusCheck : {false, true}) {
        SCOPED_TRACE(statusCheck ? "status check" : "log-on");
        // The settings still name the port of the working device; the refusing port is passed to
        // the call, so the expected error also shows that the argument decides where to connect.
        useConnection(device_);
        int hooksBefore = onHook.load();
        auto c = commander();
        auto d = dialer(c);
        if (statusCheck)
            d->getStatus("127.0.0.1", refusing.port());
        else
            d->logon("127.0.0.1", refusing.port());
        ASSERT_TRUE(waitUntil([&] {
            return onHook.load() == hooksBefore + 1 &&
                   c->hasLine("socket error (Connection Refused), disconnecting");
        }));
        EXPECT_TRUE(c->statuses().empty());
    }
}

// Each case breaks one thing the script needs. The attempt must end with its own message before a
// single command goes out. A line end in the number matters most: sent as it is, "0088\r\nATH"
// would reach the device as two commands.
TEST_F(AtDialerPeerTest, AnAttemptThatCannotBePlayedEndsOnTheHook) {
    struct Case {
        const char* name;
        Dict changes;
        const char* line;
    } cases[] = {
        {"no dial script", {{"ipdialchat", Value()}}, "The connection has no dial script"},
        {"no dial number", {{"dialno", Value()}}, "The connection has no dial number"},
        {"a line end in the dial number",
         {{"dialno", Value("0088\r\nATH")}},
         "The dial number holds characters that cannot be dialled"},
        {"a space in the dial number",
         {{"dialno", Value("0088 1234")}},
         "The dial number holds characters that cannot be dialled"},
        {"no Wi-Fi address",
         {{"ipdialchat", Value("AT+IP=$localip OK")}},
         "The phone has no Wi-Fi address for $localip"},
    };
    // An interface that does not exist has no address. Only the last case notices, as it alone
    // uses $localip.
    UserDefaults::standard().setString(kWifiInterfaceDefaultsKey, "no-such-interface0");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        AtDevicePeer device;
        useConnection(device, k.changes);
        int hooksBefore = onHook.load();
        auto c = commander();
        auto d = dialer(c);
        d->logon("127.0.0.1", device.port());
        ASSERT_TRUE(
            waitUntil([&] { return onHook.load() == hooksBefore + 1 && c->hasLine(k.line); }));
        // Even an attempt that fails before its first command must let go of the device.
        EXPECT_TRUE(device.waitForIdle());
        EXPECT_TRUE(device.commands().empty());
        EXPECT_FALSE(c->has("connectToMailServer"));
    }
}

TEST_F(AtDialerPeerTest, NoHangUpScriptStillEndsTheHangUp) {
    useConnection(device_);
    auto c = commander();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    ASSERT_TRUE(waitUntil([&] { return handedOver(*c); }));
    useConnection(device_, {{"ipdischat", Value()}});  // the script is read when played
    d->HangUp();
    ASSERT_TRUE(waitUntil(
        [&] { return onHook.load() == 1 && c->hasLine("The connection has no hang-up script"); }));
    // With no script to play, the hang-up still closes the device connection besides posting its
    // notification.
    EXPECT_TRUE(device_.waitForIdle());
}

TEST_F(AtDialerPeerTest, CancellingAfterTheDialCommandHangsUp) {
    // The key is the start of a command: "ATDT" matches the whole dial command, number included.
    device_.on("ATDT", AtReply::silence());
    useConnection(device_);
    auto c = commander();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    // Waits until the dial command has arrived, so the cancellation certainly falls after it; from
    // then on the phone may have a call to end.
    ASSERT_TRUE(device_.waitForCommands(2));
    c->cancelled = true;
    // The device has been silent so far. This reply wakes the waiting dialer, which then finds the
    // session cancelled.
    device_.sendToClient("CONNECT\r\n");
    // The notifications are posted on the dialer's queue, the status line travels
    // through the main queue: wait for both.
    ASSERT_TRUE(waitUntil([&] {
        return onHook.load() == 1 && transferComplete.load() == 1 &&
               c->hasLine("cancelling mail transfer.");
    }));
    // ATH follows although CONNECT was received: the call is ended and not handed over.
    EXPECT_EQ(device_.commands(), (Strings{"ATZ", "ATDT0088161234567", "ATH"}));
    EXPECT_FALSE(c->has("connectToMailServer"));
    EXPECT_TRUE(device_.waitForIdle());
}

TEST_F(AtDialerPeerTest, CancellingBeforeTheDialCommandLeavesTheLink) {
    device_.on("ATZ", AtReply::silence());
    useConnection(device_);
    auto c = commander();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    // Only ATZ has been sent at this point, so there is no call yet and nothing to hang up.
    ASSERT_TRUE(device_.waitForCommands(1));
    c->cancelled = true;
    device_.sendToClient("OK\r\n");
    ASSERT_TRUE(waitUntil(
        [&] { return transferComplete.load() == 1 && c->hasLine("cancelling mail transfer."); }));
    // Clears the commander and gives up the test's reference to the dialer, as a session does when
    // it is finished with it.
    d->setCommander({});
    d.reset();  // the commander lets it go: the connection closes, nothing is sent
    ASSERT_TRUE(device_.waitForIdle());
    EXPECT_EQ(device_.commands(), Strings{"ATZ"});
    // No call was made, so no on-hook notification is due; the cancelled session announces only
    // the end of the transfer.
    EXPECT_EQ(onHook.load(), 0);
}

TEST_F(AtDialerPeerTest, ASilentDeviceTimesOutAtTheReadsStep) {
    // Set before the log-on, so that it is in force when the dialer starts its reads.
    setTimeScale(0.025);  // "ipconto" 20 s becomes half a second
    device_.on("ATDT", AtReply::silence());
    useConnection(device_, {{"ipconto", Value(20)}});
    auto c = commander();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    // Status lines travel through the main queue; the notification does not.
    ASSERT_TRUE(waitUntil(
        [&] {
            return onHook.load() == 1 &&
                   c->hasLine("socket error (Read Operation Timed Out), disconnecting");
        },
        30))
        << "on the hook " << onHook.load() << ", lines " << ::testing::PrintToString(c->lines());
    // Steps are the script's tokens counted from 0: ATZ, OK, the dial command, CONNECT. The read
    // waiting for CONNECT is therefore step 3.
    EXPECT_TRUE(c->hasLine("\nFailed to read data from the device at step 3?"));
    EXPECT_FALSE(c->has("connectToMailServer"));
}

TEST_F(AtDialerPeerTest, ADeviceClosingMidChatEndsTheAttempt) {
    // The device answers ATZ normally and closes on the dial command, so the connection is lost
    // while the dialer waits for CONNECT. The error line must name the closed socket and not a
    // timeout.
    device_.on("ATDT", AtReply::close());
    useConnection(device_);
    auto c = commander();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    ASSERT_TRUE(waitUntil([&] {
        return onHook.load() == 1 &&
               c->hasLine("socket error (Socket Closed By Remote Peer), disconnecting");
    }));
    EXPECT_FALSE(c->has("connectToMailServer"));
}

}  // namespace
}  // namespace zintar
