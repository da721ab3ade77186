// Log-on, server reset, "Net.Ini" refresh and goodbye of the transfer client
// against the mail service peer.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/transfer/socket_commander_fixture.h"

namespace zintar::test {
namespace {

using peers::Phase;

// Runs the transfer client through sessions against a mail service on loopback and judges them by
// the bytes the service received, the status lines the commander recorded and the object posted
// with the completion notification. That object is the client's own when the session reached its
// goodbye and null when it failed. The service lives as long as the test while runSession() makes
// a new client and commander, so status lines belong to the latest session but received() and the
// counters add up. Loops therefore note the transcript count first and read their own connection
// with receivedOn(). Defaults, bundle, umask and service faults must be set before the log-on they
// are meant to affect.
class Logon : public ClientSessionTest {};

TEST_F(Logon, NothingToDoEndsWithGoodbyeAndTheClientAsObject) {
    // A bundle without "Net.Ini" and a server without one: both checksums are 0.
    TempDir emptyBundle;
    Bundle::main().setResourcesDirectory(emptyBundle.path());
    service->setNetIni("");
    ASSERT_TRUE(runSession());
    // Built while the empty bundle is still in place, because logonLine() takes the version from
    // Bundle::main() and would give another text after the next statement.
    const std::string line = logonLine();  // without a version: the bundle has no Info either
    // Bundle::main() is shared by the whole process, and the fixture's SetUp() reads "Net.Ini"
    // through it, so later tests depend on this being put back.
    Bundle::main().setResourcesDirectory(std::string(ZINTAR_SOURCE_DIR) + "/resources");

    // Comparing the whole transcript also proves that no refresh, upload or download command went
    // out between log-on and goodbye.
    EXPECT_EQ(received(), line + "BYE\r\n");
    EXPECT_TRUE(commander->hasLine("Connected to 127.0.0.1:" + std::to_string(service->port())));
    EXPECT_TRUE(commander->hasLine("Logged onto the server."));
    EXPECT_TRUE(commander->hasLine("No outbound mail"));
    EXPECT_TRUE(commander->hasLine("No inbound mail"));
    EXPECT_TRUE(commander->hasLine("connection closed"));
    EXPECT_EQ(lastObject(), client->notificationObject());
    EXPECT_EQ(client->status(), kStatusClosing);
    EXPECT_EQ(client->socket(), nullptr);
    // The password never reaches a status line.
    for (const auto& l : commander->lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

// An accepted reply starts with a lower-case "chk" that stands as a word of its own. Numbers that
// are missing count as 0 and those after the fifth are ignored: "chk 5" gives 5, 0, 0, 0, 0, and
// the 77 and 88 of the third case leave no trace. "CHK" and "chk," are refused like an error
// reply.
TEST_F(Logon, RepliesTheClientRefusesOrReads) {
    struct Case {
        const char* reply;
        bool accepted;
        socketCommander::CheckPoints expected;
    } cases[] = {
        {"chk 5\r\n\r\n", true, {5, 0, 0, 0, 0}},
        {"chk\r\n\r\n", true, {0, 0, 0, 0, 0}},
        {"chk 0 0 0 0 0 77 88\r\n\r\n", true, {0, 0, 0, 0, 0}},
        {"CHK 0 0 0 0 0\r\n\r\n", false, {}},
        {"chk, 0 0 0 0 0\r\n\r\n", false, {}},
        {"ERR log on first\r\n\r\n", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        service->overrideReply(Phase::LogonReply, c.reply);
        // The transcripts so far number the connections of earlier cases, so this is the index of
        // the one that the next session opens.
        std::size_t before = service->transcripts().size();
        ASSERT_TRUE(runSession());
        auto cp = client->checkPoints();
        EXPECT_EQ(cp.server, c.expected.server);
        EXPECT_EQ(cp.client, c.expected.client);
        EXPECT_EQ(cp.emails, c.expected.emails);
        EXPECT_EQ(cp.previousSum, c.expected.previousSum);
        EXPECT_EQ(cp.iniSum, c.expected.iniSum);
        // Keeps the characters before the first CRLF, since the status line quotes the reply
        // without its line end. "ERR log on first" is cut at 16 characters.
        std::string line(c.reply, std::string(c.reply).find("\r\n"));
        // Comparing two booleans checks both directions: a refused reply must give this line, and
        // an accepted one must not.
        EXPECT_EQ(commander->hasLine("Failed to log on to the server: " + line), !c.accepted);
        EXPECT_EQ(commander->hasLine("Logged onto the server."), c.accepted);
        std::string got = receivedOn(before);
        // A refused log-on ends without a goodbye, so "BYE" on the wire tells the two outcomes
        // apart.
        EXPECT_EQ(got.find("BYE") != std::string::npos, c.accepted) << got;
        EXPECT_EQ(lastObject(), c.accepted ? client->notificationObject() : nullptr);
    }
}

TEST_F(Logon, WrongPasswordIsRefused) {
    ASSERT_TRUE(runSession("alice", "wrong"));
    EXPECT_TRUE(
        commander->hasLine("Failed to log on to the server: ERR invalid user name or password"));
    EXPECT_EQ(lastObject(), nullptr);
    // One failure in total shows that the client does not repeat the log-on after a refusal.
    EXPECT_EQ(service->counters().failedLogons, 1);
}

TEST_F(Logon, ServerTextInStatusLinesIsRedacted) {
    service->overrideReply(Phase::LogonReply, "ERR no account for alice/secret\r\n\r\n");
    ASSERT_TRUE(runSession());
    // The user name stays and the password is masked. The mask has eight characters for a password
    // of six, so it does not give the length away.
    EXPECT_TRUE(
        commander->hasLine("Failed to log on to the server: ERR no account for alice/********"));
}

TEST_F(Logon, LinkConnectionSwitchesNoDelayOnAndSetsTheBufferSize) {
    struct Case {
        int index, bufsz;
        // Linux reports twice the send buffer size that was set, hence 2 * 16384 for a setting of
        // 16384.
        int noDelay, sendBuffer;  // sendBuffer 0: not checked
    } cases[] = {{1, 16384, 1, 2 * 16384}, {0, 16384, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        setConnectionSettings(20, 20, c.index, c.bufsz);
        // The server never answers the log-on: the connection waits for us to look.
        service->addFault({Phase::LogonReply, 0, 0, peers::Fault::Action::Stall});
        // Set up by hand because runSession() waits for the completion, which does not come while
        // the reply is stalled.
        commander = std::make_shared<UploadCommander>();
        client = std::make_shared<socketCommander>(commander);
        int start = completions.load();
        client->logon("alice", "secret");
        // In the second round the log-on counter is already above 0 from the first, so the open
        // connection is what this waits for then.
        ASSERT_TRUE(service->waitUntil(
            [&] { return service->openConnections() == 1 && service->counters().logons > 0; }));
        // The descriptor still belongs to the client, so both options must be read before the
        // client is released below.
        int fd = client->socket()->nativeHandle();
        int on = -1, size = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_EQ(on != 0, c.noDelay != 0);
        // getsockopt writes the length of its result back into len, so it is set again for each
        // call.
        len = sizeof size;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
        if (c.sendBuffer) {
            EXPECT_EQ(size, c.sendBuffer);
        }
        client.reset();  // a released client closes its connection
        EXPECT_TRUE(service->waitUntil([&] { return service->openConnections() == 0; }));
        // Releasing a client in mid-session posts no completion, so nobody is told of an end that
        // was not reached.
        EXPECT_EQ(completions.load(), start);
    }
}

// The log-on is one line with blanks between its fields. A blank or tab inside a name or password
// would shift the fields, and a CRLF would start a second command, here a server reset. The client
// refuses such values itself, before it connects.
TEST_F(Logon, CredentialsThatWouldChangeTheLineAreNeverSent) {
    const std::pair<const char*, const char*> cases[] = {
        {"alice secret", "x"},
        {"alice", "se cret"},
        {"alice\r\nxsvrrst", "secret"},
        {"alice", "pw\t1"},
    };
    for (const auto& [user, password] : cases) {
        SCOPED_TRACE(user);
        ASSERT_TRUE(runSession(user, password));
        EXPECT_EQ(lastObject(), nullptr);
        ASSERT_EQ(commander->lines().size(), 1u);
        // rfind with position 0 tests for a prefix, which leaves the wording of the reason open.
        EXPECT_EQ(commander->lines()[0].rfind("Failed to log on to the server: ", 0), 0u);
    }
    // Counted over all four cases, as the service is the same throughout.
    EXPECT_EQ(service->counters().connections, 0);
}

TEST_F(Logon, ServerResetComesFirstAndItsRequestIsGone) {
    UserDefaults::standard().setBool(kResetServerKey, true);
    // The session fails after the reset; the request is gone all the same.
    service->addFault({Phase::ByeLine, 0, 0, peers::Fault::Action::Close});
    ASSERT_TRUE(runSession());
    // The 9 is the length of "xsvrrst" with its CRLF. What the session sends after the reset is
    // left out of the comparison.
    EXPECT_EQ(received().substr(0, logonLine().size() + 9), logonLine() + "xsvrrst\r\n");
    EXPECT_TRUE(UserDefaults::standard().objectForKey(kResetServerKey).isNull());
    ASSERT_TRUE(runSession());
    // received() covers both sessions, so a count of 1 means that the second one sent no reset.
    EXPECT_EQ(count(received(), "xsvrrst"), 1);
}

TEST_F(Logon, NoServerAnswersRefusedConnectionEndsTheSession) {
    service->refuseConnections(1);
    ASSERT_TRUE(runSession());
    EXPECT_EQ(lastObject(), nullptr);
    bool errorLine = false;
    // The text between the two fixed pieces depends on the system's error, so the start and the
    // later part are matched separately.
    for (const auto& l : commander->lines())
        errorLine |=
            l.rfind("socket error (", 0) == 0 && l.find("), disconnecting") != std::string::npos;
    EXPECT_TRUE(errorLine);
}

TEST_F(Logon, DemonstrationModeUsesTheDemonstrationServerAndIndexZero) {
    auto& d = UserDefaults::standard();
    d.setString(kAppleTestUserKey, "1");
    d.setString(kDemoServerAddressKey, "127.0.0.2");
    d.setBool(kShowDiagnosticMessagesKey, true);
    // An index other than 0 is needed here: the demonstration log-on must send 0 in spite of it,
    // and the ordinary one below must send the 5.
    setConnectionSettings(20, 20, 5, 0);
    commander = std::make_shared<UploadCommander>();
    client = std::make_shared<socketCommander>(commander);
    client->logon("alice", "secret");
    EXPECT_EQ(client->makeLogonCommand(), logonLine(0));
    EXPECT_TRUE(commander->waitFor(
        [&] { return commander->hasLine("socketCommander logging onto server 127.0.0.2"); }));
    client.reset();
    EXPECT_EQ(service->counters().connections, 0);

    d.removeObjectForKey(kAppleTestUserKey);
    auto linked = std::make_shared<socketCommander>(commander);
    linked->logon("127.0.0.1", 1, "alice", "secret");  // nothing listens on port 1
    EXPECT_EQ(linked->makeLogonCommand(), logonLine(5));
}

TEST_F(Logon, NoReplyToByeStillEndsTheSessionWithoutAnErrorLine) {
    // Shortens the wait for a reply that never comes; TearDown() puts the scale back to 1.0.
    setTimeScale(0.02);
    service->addFault({Phase::ByeReply, 0, 0, peers::Fault::Action::Stall});
    ASSERT_TRUE(runSession());
    // A goodbye without an answer does not count as a completed session, even though it is not
    // reported as a socket error.
    EXPECT_EQ(lastObject(), nullptr);
    for (const auto& l : commander->lines())
        EXPECT_EQ(l.find("socket error"), std::string::npos) << l;
    EXPECT_FALSE(commander->hasLine("connection closed"));
    service->releaseStalled();
}

// --- "Net.Ini" refresh ----------------------------------------------------------------

class IniRefresh : public ClientSessionTest {
  protected:
    std::string serverIni() { return readFileOrDie(fixture("netini/basic.ini")); }
    std::string localIni() { return support + "/Net.Ini"; }
    // Holds after an installed refresh as well as after a failed one, so the working files must go
    // on both paths.
    void expectNoLeftovers() {
        for (const char* f : {"Net.Ini.bz2", "Net_temp.Ini", "Net.backup"})
            EXPECT_FALSE(std::filesystem::exists(support + "/" + f)) << f;
    }
};

TEST_F(IniRefresh, ADifferentChecksumFetchesInstallsAndParsesTheServersCopy) {
    writeFileOrDie(localIni(), "[old]\r\n");
    service->setNetIni(serverIni());
    const mode_t umaskBefore = ::umask(022);  // the usual one: group and others may read
    // Kept in a variable so that the umask, which is process-wide, is restored before a failing
    // assertion can leave the test.
    const bool ran = runSession();
    ::umask(umaskBefore);
    ASSERT_TRUE(ran);
    EXPECT_NE(received().find("xini\r\n"), std::string::npos);
    EXPECT_TRUE(commander->hasLine("requesting new ini file"));
    EXPECT_TRUE(commander->hasLine("installing net.ini"));
    EXPECT_EQ(readFileOrDie(localIni()), serverIni());
    // Like every file of the data folder, readable by its owner only, whatever the umask.
    EXPECT_EQ(std::filesystem::status(localIni()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    expectNoLeftovers();
    // The parse runs beside the session; it writes "Net.plist".
    EXPECT_TRUE(
        runMainLoopUntil([&] { return std::filesystem::exists(support + "/Net.plist"); }, 10));
    // The session went on to the upload phase and the goodbye.
    EXPECT_EQ(lastObject(), client->notificationObject());
    EXPECT_TRUE(commander->hasLine("No outbound mail"));
}

TEST_F(IniRefresh, MissingLocalFileComparesTheBundlesCopy) {
    // Server checksum 0 against the bundle's non-zero checksum asks for the file.
    service->setNetIni("");
    ASSERT_TRUE(runSession());
    EXPECT_NE(received().find("xini\r\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(localIni()));  // "0": nothing to install
    EXPECT_EQ(lastObject(), client->notificationObject());
}

TEST_F(IniRefresh, BadSizesAndDataAreAFailedRefreshAndTheSessionGoesOn) {
    // One byte more than 1 MiB of a single letter. It compresses to very little, so the announced
    // size passes and the refusal comes from the unpacked length.
    std::string huge = *peers::bz2Compress(std::string((1 << 20) + 1, 'a'));
    struct Case {
        std::string reply;
        const char* line;
    } cases[] = {
        {"0\r\n\r\n", "the server's ini file size is not valid"},
        {"5\r\n\r\nhello", "Failed to decompress the incoming ini file."},
        {std::to_string(huge.size()) + "\r\n\r\n" + huge,
         "Failed to decompress the incoming ini file."},
    };
    writeFileOrDie(localIni(), "[old]\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 20));
        service->overrideReply(Phase::IniReply, c.reply);
        ASSERT_TRUE(runSession());
        EXPECT_TRUE(commander->hasLine(c.line));
        EXPECT_EQ(readFileOrDie(localIni()), "[old]\r\n");
        expectNoLeftovers();
        // Reaching the upload phase shows that a failed refresh did not end the session.
        EXPECT_TRUE(commander->hasLine("No outbound mail"));
    }
}

// Bytes that follow a refused size are never read as the next reply: here
// they say "ACK", which would pass the upload that the server refuses off
// as sent. The session ends instead, and the batch and its mail stay.
TEST_F(IniRefresh, ARefusedSizeEndsTheConnectionBeforeItsBytesAreReadAsAReply) {
    // With a batch waiting, a session that went on would send "xsend", so its absence below is a
    // real sign that the session stopped.
    const std::string batch = putBatch(3, makeBatch(2000));
    writeFileOrDie(localIni(), "[old]\r\n");
    service->refuseNextUploads(1);
    // One size too large, one that is no number and one below zero. Unlike the "0" of the previous
    // test, each is followed by bytes whose extent the client cannot rely on.
    for (const char* size : {"2000000", "abc", "-5"}) {
        SCOPED_TRACE(size);
        service->overrideReply(Phase::IniReply, std::string(size) + "\r\n\r\nACK\r\n\r\n");
        std::size_t before = service->transcripts().size();
        ASSERT_TRUE(runSession());
        EXPECT_TRUE(commander->hasLine("the server's ini file size is not valid"));
        EXPECT_FALSE(commander->hasLine("messages were successfully sent to the server"));
        EXPECT_TRUE(commander->texts("moveMessagesToSentFolder").empty());
        EXPECT_EQ(receivedOn(before).find("xsend"), std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(batch));
        EXPECT_EQ(readFileOrDie(localIni()), "[old]\r\n");
        EXPECT_TRUE(service->waitUntil([&] { return service->openConnections() == 0; }));
    }
}

}  // namespace
}  // namespace zintar::test

namespace zintar::test {
namespace {

TEST_F(Logon, MissingOrNonPositiveTimeOutsFallBackToSixtySecondsWithALogLine) {
    setConnectionSettings(0, -5, 0, 0);
    auto c = std::make_shared<UploadCommander>();
    // No log-on is needed: making the client already reads both time-outs and writes the fallback
    // lines to the log.
    auto client = std::make_shared<socketCommander>(c);
    std::string log = readFileOrDie(paths::logFile());
    EXPECT_NE(log.find("ipxferto is 0, using 60 seconds"), std::string::npos);
    EXPECT_NE(log.find("ipconto is -5, using 60 seconds"), std::string::npos);
}

}  // namespace
}  // namespace zintar::test
