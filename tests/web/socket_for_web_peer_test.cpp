// The web log-on client against the mail service peer: the log-on line, the
// outcome notification, the goodbye, and every way the log-on can fail.
#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/demo_settings.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "tests/support/recording_commander.h"
#include "tests/web/web_fixture.h"

namespace zintar::test {
namespace {

using peers::Fault;
using peers::Phase;

// Drives a socketForWeb client through log-ons against the fixture's mail service and checks both
// ends: what the service received, and the notifications and status lines the client produced. Two
// observers count grants and denials in shared counters, and logOn starts a new client and waits
// until their sum rises. Tests that need control over the client's lifetime, its commander or its
// address build the pair themselves. The outcome can arrive before the connection is finished, so
// tests wait for the service to settle before they read its transcript.
class WebClientTest : public WebModeTest {
  protected:
    void SetUp() override {
        WebModeTest::SetUp();
        auto& center = NotificationCenter::defaultCenter();
        grantedObserver = center.addObserver(kProxyAccessGrantedNotification, nullptr,
                                             [this](const Notification& n) {
                                                 EXPECT_EQ(n.object, nullptr);
                                                 ++granted;
                                                 // The hook is empty unless a test sets it, and
                                                 // calling an empty std::function throws. The count
                                                 // goes up first, so a hook that drops the client
                                                 // does not lose the grant.
                                                 if (onGranted) onGranted();
                                             });
        deniedObserver = center.addObserver(kProxyAccessDeniedNotification, nullptr,
                                            [this](const Notification& n) {
                                                EXPECT_EQ(n.object, nullptr);
                                                ++denied;
                                            });
    }
    // The observers go before the client, so nothing posted while it is released can reach
    // callbacks that use this fixture.
    void TearDown() override {
        grantedObserver.reset();
        deniedObserver.reset();
        client.reset();
        WebModeTest::TearDown();
    }

    // One log-on from start to its outcome; a new client and commander each time.
    bool logOn(const std::string& password = "secret") {
        commander = std::make_shared<WebModeCommander>();
        client = std::make_shared<socketForWeb>(commander);
        // The counters run on through a whole test, so an outcome is a rise over this sum. It has
        // to be taken before logon starts; taken later, it could already include the outcome and
        // the wait would time out.
        int before = granted.load() + denied.load();
        client->logon("jroe", password);
        // True means that an outcome came, granted or denied; the caller checks which.
        return commander->waitFor([&] { return granted.load() + denied.load() > before; }, 30);
    }
    std::string lastReceived() const {
        auto t = service->transcripts();
        // back() on an empty list is undefined, so no transcript gives "".
        return t.empty() ? std::string() : t.back().received;
    }

    std::shared_ptr<WebModeCommander> commander;
    std::shared_ptr<socketForWeb> client;
    std::atomic<int> granted{0}, denied{0};
    std::function<void()> onGranted;
    ObserverHandle grantedObserver, deniedObserver;
};

TEST_F(WebClientTest, GrantedLogOnSaysGoodbyeAndMovesNoMail) {
    // A batch waits in "outbound" and mail waits on the server: the web client touches neither.
    const std::string batch = hub.outboundDir() + "/outbound1.bz2";
    writeFileOrDie(batch, std::string(200, 'x'));
    service->queueMail("jroe", "Subject: waiting\r\n\r\nbody\r\n");

    ASSERT_TRUE(logOn());
    ASSERT_TRUE(waitServiceIdle());
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(denied.load(), 0);
    // The whole input is compared, so any command between the log-on line and the goodbye would
    // fail here.
    EXPECT_EQ(lastReceived(), webLogonLine() + "BYE\r\n");
    EXPECT_EQ(service->counters().webAccessGranted, 1);
    EXPECT_EQ(service->counters().byes, 1);
    EXPECT_TRUE(commander->hasLine("Connected to 127.0.0.1:" + std::to_string(service->port())));
    EXPECT_TRUE(commander->hasLine("Logged onto the server."));
    // The goodbye is over: the client no longer holds itself.
    EXPECT_TRUE(commander->waitFor([&] { return !client->holdsItself(); }));
    // The fixture's own reference still keeps the object alive, which is why its socket and status
    // can be read now.
    EXPECT_EQ(client->socket(), nullptr);
    EXPECT_EQ(client->status(), kStatusClosing);

    EXPECT_TRUE(std::filesystem::exists(batch));
    EXPECT_TRUE(service->receivedBatches().empty());
    EXPECT_EQ(service->account("jroe").queued.size(), 1u);
    EXPECT_FALSE(commander->has("setProgress"));
    // Nothing of the mail transfer answers through it.
    EXPECT_TRUE(client->filesByModDate().empty());
    // The batch is still on disk here, so -1 is the client's answer for an existing file, not for
    // a missing one.
    EXPECT_EQ(client->csum(batch), -1);
    EXPECT_EQ(client->bzFileNumber(batch), -1);
    EXPECT_FALSE(client->parseSendAck("ACK"));
    EXPECT_FALSE(client->nextFileToSend());
    EXPECT_FALSE(client->parseIncomingHeader("inbound.bz2 10 1"));
    EXPECT_FALSE(client->findMessageList(batch));
    EXPECT_FALSE(client->divideInboundIntoEMLFiles());
}

TEST_F(WebClientTest, EveryFailedLogOnPostsOneDenialAndNoGoodbye) {
    struct Case {
        const char* name;
        // Runs just before the row's log-on and sets up its failure; it does nothing for the wrong
        // password.
        std::function<void()> order;
        std::string password;
        std::string line;  // a status line the failure leaves
    };
    // Shared by two rows: a reply that begins with "CHK" leaves the same line as a wrong password,
    // so the case of the reply matters.
    const std::string failed =
        "failed to authenticate with the server, web proxy access is denied.";
    const Case cases[] = {
        {"wrong password", [] {}, "wrong", failed},
        {"web access refused", [&] { service->refuseWebAccess("jroe"); }, "secret",
         "Failed to log on to the server: ERR web access denied"},
        // The line end stays part of the first word.
        {"chk alone", [&] { service->overrideReply(Phase::LogonReply, "chk\r\n\r\n"); }, "secret",
         "Failed to log on to the server: chk"},
        {"capitals", [&] { service->overrideReply(Phase::LogonReply, "CHK 0 0 0 0 0\r\n"); },
         "secret", failed},
        {"not text", [&] { service->overrideReply(Phase::LogonReply, "chk \xff\r\n"); }, "secret",
         "Failed to log on to the server: (not text)"},
        {"silence",
         [&] {
             service->addFault({Phase::LogonReply, 0, 0, Fault::Action::Stall});
             // The reply's 20 seconds run short; the connection's do not.
             useConnection("network", 0, 0, {{"ipconto", Value(1000)}});
             // The scale is a factor: the reply's 20 seconds shrink to 20 x 0.02 = 0.4, while the
             // 1000 given as "ipconto" still leaves 1000 x 0.02 = 20.
             setTimeScale(0.02);
         },
         "secret", "socket error (Read Operation Timed Out), disconnecting"},
        {"close",
         [&] {
             service->addFault({Phase::LogonReply, 0, 0, Fault::Action::Close});
         },
         "secret", "socket error (Socket Closed By Remote Peer), disconnecting"},
        {"close mid-reply",
         [&] {
             // Differs from the row above only in 3 instead of 0; both must leave the same line,
             // so a reply broken off counts no more than none.
             service->addFault({Phase::LogonReply, 3, 0, Fault::Action::Close});
         },
         "secret", "socket error (Socket Closed By Remote Peer), disconnecting"},
        {"connection refused", [&] { service->refuseConnections(1); }, "secret", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.order();
        const int grantedBefore = granted.load(), deniedBefore = denied.load();
        ASSERT_TRUE(logOn(c.password));
        service->releaseStalled();
        ASSERT_TRUE(waitServiceIdle());
        // Gives a second, late notification time to arrive, so that the exact count below would
        // catch it.
        runMainLoopFor(0.05);
        EXPECT_EQ(granted.load(), grantedBefore);
        EXPECT_EQ(denied.load(), deniedBefore + 1);
        EXPECT_FALSE(commander->hasLine("Logged onto the server."));
        if (!c.line.empty()) {
            EXPECT_TRUE(commander->hasLine(c.line)) << ::testing::PrintToString(commander->lines());
        }
        EXPECT_EQ(lastReceived().find("BYE"), std::string::npos);
        EXPECT_FALSE(client->holdsItself());
        // The rows share one service and one set of settings. What a row changed is undone here,
        // or the next row could be denied for the wrong reason.
        service->clearFaults();
        service->refuseWebAccess("jroe", false);
        setTimeScale(1.0);
        useConnection("network", 0);
    }
    // Covers the whole table: only the row that refuses web access counts, not the wrong password
    // or the replaced replies.
    EXPECT_EQ(service->counters().webAccessRefused, 1);
}

TEST_F(WebClientTest, AReplyInPiecesIsReadToItsLineEnd) {
    service->setSplitReplies(2);
    ASSERT_TRUE(logOn());
    EXPECT_EQ(granted.load(), 1);
    ASSERT_TRUE(waitServiceIdle());
    EXPECT_EQ(lastReceived(), webLogonLine() + "BYE\r\n");
}

TEST_F(WebClientTest, AnObserverThatLetsTheClientGoInsideTheNotificationIsSafe) {
    std::weak_ptr<socketForWeb> weak;
    // The observer holds the only reference and drops it while the client posts.
    onGranted = [&] {
        client->leave();
        client.reset();
    };
    // Built by hand because the weak reference must be taken before logon; once the grant is
    // posted, the hook may already have emptied the client pointer.
    commander = std::make_shared<WebModeCommander>();
    client = std::make_shared<socketForWeb>(commander);
    weak = client;
    client->logon("jroe", "secret");
    ASSERT_TRUE(commander->waitFor([&] { return granted.load() == 1; }, 30));
    // The goodbye the server is owed still goes out, then the client is gone.
    ASSERT_TRUE(waitServiceIdle());
    EXPECT_EQ(lastReceived(), webLogonLine() + "BYE\r\n");
    // With the fixture's reference gone, expiry shows that the client has also let go of itself.
    // It is waited for, since the service can be idle a moment earlier.
    EXPECT_TRUE(commander->waitFor([&] { return weak.expired(); }));
    EXPECT_EQ(denied.load(), 0);
}

TEST_F(WebClientTest, ACancelledCommanderStopsTheLogOnWithADenial) {
    commander = std::make_shared<WebModeCommander>();
    // Set before the client exists, so the log-on finds it whenever it first asks.
    commander->cancelled = true;
    client = std::make_shared<socketForWeb>(commander);
    client->logon("jroe", "secret");
    ASSERT_TRUE(commander->waitFor([&] { return denied.load() == 1; }));
    EXPECT_TRUE(commander->hasLine("cancelling server verification."));
    // The client may close before the service has even taken the connection:
    // wait for the service to have seen it and its end.
    ASSERT_TRUE(service->waitUntil(
        [&] { return service->counters().connections >= 1 && service->openConnections() == 0; }));
    EXPECT_EQ(granted.load(), 0);
    // Cancelling does not hold back the log-on line: the service has received it in full, and only
    // the goodbye is absent.
    EXPECT_EQ(lastReceived(), webLogonLine()) << "no goodbye";
}

TEST_F(WebClientTest, ALetGoClientPostsNothingAndSendsNothing) {
    commander = std::make_shared<WebModeCommander>();
    client = std::make_shared<socketForWeb>(commander);
    // Must come before logon: the test is about a client that was let go before it started.
    client->leave();
    client->logon("jroe", "secret");
    // Nothing is expected, so there is no event to wait for; a fixed run of the main loop gives a
    // stray connection or notification time to show.
    runMainLoopFor(0.2);
    EXPECT_EQ(service->counters().connections, 0);
    EXPECT_EQ(granted.load() + denied.load(), 0);
}

TEST_F(WebClientTest, TheLogOnLineCarries99AlsoInTheDemonstrationMode) {
    UserDefaults::standard().setString(kAppleTestUserKey, "1");
    // On a link connection too: the index of the connection never goes out.
    useConnection("ccp", 1);
    commander = std::make_shared<WebModeCommander>();
    client = std::make_shared<socketForWeb>(commander);
    client->logon("127.0.0.1", service->port(), "jroe", "secret");
    ASSERT_TRUE(commander->waitFor([&] { return granted.load() == 1; }));
    ASSERT_TRUE(waitServiceIdle());
    // The connection was chosen with index 1, yet the line must equal the one expected in the
    // tests on other connections.
    EXPECT_EQ(lastReceived(), webLogonLine() + "BYE\r\n");
}

TEST_F(WebClientTest, ThePasswordNeverReachesTheLog) {
    const std::string password = "Pw-4web-only";
    // The service must know this password, or the log-on would be denied and the granted path
    // would go unchecked.
    service->addAccount("jroe", password);
    ASSERT_TRUE(logOn(password));
    ASSERT_TRUE(waitServiceIdle());
    EXPECT_EQ(granted.load(), 1);
    std::ifstream in(paths::logFile());
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_EQ(log.str().find(password), std::string::npos);
    // The command itself is searched for too, so a logged log-on line would fail even with its
    // password masked.
    EXPECT_EQ(log.str().find("login jroe"), std::string::npos);
    // Status lines reach the commander separately from the log file, so they are searched as well.
    for (const auto& l : commander->lines()) EXPECT_EQ(l.find(password), std::string::npos) << l;
}

}  // namespace
}  // namespace zintar::test
