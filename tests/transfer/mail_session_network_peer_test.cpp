// The session's road over a plain network and through a dialer: conversion,
// network check, dialer choice, transfer, hang-up and "Done".
#include <algorithm>

#include "platform/notification_center.h"
#include "tests/transfer/mail_session_fixture.h"

namespace zintar::test {
namespace {

// Runs whole mail sessions against the fixture's mail service and checks what each leaves behind
// in the log, the mailboxes, the outbound files and the view. A plain network session goes
// straight to the client, while a session started with fakeDialers() records its dialers in made,
// so that their calls can be read back. A session goes on by itself after start(), so a test waits
// with waitFor or waitDone before it checks a result. Tests that run several sessions on one
// fixture detach the view and wait for the worker before they drop each session.
TEST_F(MailSessionTest, PlainNetworkSessionSendsTheOutboxAndEndsWithDone) {
    Message_zintar a = addOutboxMessage("first");
    Message_zintar b = addOutboxMessage("second");
    start();
    ASSERT_TRUE(waitDone());

    // This must stop the test on failure because the next lines index the first batch. Both
    // messages travel together, so one batch with two entries is expected, not two batches.
    ASSERT_EQ(service->receivedBatches().size(), 1u);
    EXPECT_TRUE(service->receivedBatches()[0].accepted);
    EXPECT_EQ(service->receivedBatches()[0].decoded.batch.entries.size(), 2u);
    for (const auto& m : {a, b}) {
        EXPECT_EQ(m.status(), MessageStatus::kSent);
        EXPECT_EQ(m.mailbox(), hub.mailbox(MailboxIndex::kSentMail));
    }
    const std::vector<std::string> expected = {
        "converting 2 outbox messages",    "Checking for network connection",
        "connection type is Conn network", "connection protocol is network",
        "network connection is available", "looking for the mail server"};
    auto lines = logLines();
    auto it = lines.begin();
    for (const auto& e : expected) {
        // Each search resumes at the last match, so the expected lines must come in this order,
        // though other lines may stand between them. Once a line is missing, it stays at the end
        // and every later line is reported as well.
        it = std::find(it, lines.end(), e);
        EXPECT_NE(it, lines.end()) << "missing or out of order: " << e;
    }
    EXPECT_EQ(countLine("Finished with mail"), 1);
    EXPECT_EQ(lines.back(), "Finished with mail");
    EXPECT_EQ(view.tag, kDoneButtonTag);
    EXPECT_EQ(view.title, "Done");
    EXPECT_EQ(view.text, session->statusText());
    EXPECT_EQ(session->backgroundTask(), kInvalidBackgroundTask);
    EXPECT_EQ(activeBackgroundTaskCount(), 0);
    EXPECT_EQ(session->sockCommand(), nullptr);
    // An accepted batch leaves no file behind, whereas a session that never reaches the server
    // keeps its batch for later.
    EXPECT_TRUE(outboundFiles().empty());
}

TEST_F(MailSessionTest, ReceivedMailThatWaitsIsImportedAndUnreadableFilesAreToldOf) {
    // Left by a session whose import could not save the store, or by a kill.
    const std::string inbound = hub.app.applicationSupportDirectory() + "/inbound";
    writeFileOrDie(inbound + "/W.eml",
                   "X-QZM-ID: W\r\nFrom: a@example.org\r\nSubject: waited\r\n\r\nhi\r\n");
    // The explicit length matters: built from the literal alone, the string would end at the first
    // NUL and the file would be empty.
    writeFileOrDie(inbound + "/garbled.eml", std::string("\0\0\0", 3));
    start();
    ASSERT_TRUE(waitDone());
    // The import is awaited on its own, so the test does not depend on it being over when "Done"
    // appears.
    ASSERT_TRUE(waitFor([&] { return hub.mailbox(MailboxIndex::kInbox).messageCount() == 1; }));
    // The value of the X-QZM-ID header is the key in the store. Exactly one match shows that the
    // waiting file was imported and not stored twice.
    EXPECT_EQ(hub.app.managedObjectContext()->messagesWithXID("W").size(), 1u);
    ASSERT_TRUE(waitFor([&] {
        // The count is 1 because W.eml was readable, so only garbled.eml is told of and moved to
        // the failed folder.
        return hasLine("--> 1 received mail file(s) could not be read; they are kept in " +
                       inbound + "/failed/");
    }));
    EXPECT_TRUE(std::filesystem::exists(inbound + "/failed/garbled.eml"));
}

TEST_F(MailSessionTest, EveryDialerKindDialsHandsOverAndHangsUp) {
    for (const std::string ipproto : {"ccp", "at", "drex", "corvel"}) {
        SCOPED_TRACE(ipproto);
        addOutboxMessage("via " + ipproto);
        // The list is emptied for each round so that made[0] is the dialer of this protocol and
        // not one left from the round before.
        made.clear();
        useConnection(ipproto, 3, 4242);
        start(fakeDialers());
        ASSERT_TRUE(waitDone());
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].first, ipproto);
        auto calls = made[0].second->calls();
        // The dialer must have heard at least the log-on and the hang-up. Only the log-on has a
        // fixed place, as the first call, and it carries the port given to useConnection.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0], "logon 127.0.0.1:4242");
        EXPECT_TRUE(made[0].second->called("HangUp"));
        EXPECT_TRUE(hasLine("network connection is pending"));
        EXPECT_TRUE(hasLine("looking for the mail server"));
        EXPECT_EQ(countLine("Finished with mail"), 1);
        EXPECT_EQ(session->dialer(), nullptr);  // released after "phoneIsOnTheHook"
        EXPECT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), 0);
        // The view outlives each session and is used again, so it is detached first. The worker
        // must then have ended before the session is dropped and the next round starts.
        session->setView(nullptr);
        ASSERT_TRUE(waitFor([&] { return session->workerDone(); }));
        session.reset();
    }
    // One batch for each of the four protocols: every round empties the Outbox, so no message is
    // sent again by a later one.
    EXPECT_EQ(service->receivedBatches().size(), 4u);
}

TEST_F(MailSessionTest, UnavailableNetworkEndsWithDoneAndKeepsTheBatch) {
    struct Case {
        const char* name;
        std::string ipproto;
        int index;
        Dict extra;
        bool reachable;
        bool demo;
    };
    // The first two rows leave the network reachable, so only the connection settings can make
    // them fail. In the other three the reachability check itself says no, for the device, the
    // plain server and the demonstration server.
    const Case cases[] = {
        {"unknown protocol", "network", 2, {}, true, false},
        {"no device address", "at", 2, {{"ipdialno", Value()}}, true, false},
        {"device unreachable", "at", 2, {}, false, false},
        {"server unreachable", "network", 0, {}, false, false},
        {"demonstration server unreachable", "at", 2, {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addOutboxMessage(c.name);
        made.clear();
        useConnection(c.ipproto, c.index, 4242, c.extra);
        if (c.demo) UserDefaults::standard().setString("AppleTestUser", "1");
        setReachabilityForTesting([&](const std::string&) { return c.reachable; });
        start(fakeDialers());
        ASSERT_TRUE(waitDone());
        EXPECT_TRUE(hasLine("network connection is unavailable"));
        EXPECT_FALSE(hasLine("Finished with mail"));
        // The session must give up before it makes a dialer or a client, so no phone call is begun
        // for a link that cannot work.
        EXPECT_TRUE(made.empty());
        EXPECT_EQ(session->sockCommand(), nullptr);
        EXPECT_EQ(view.title, "Done");
        // The batch waits for a later session.
        const auto files = outboundFiles();
        EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string& f) {
            return f.find(".bz2") != std::string::npos;
        }));
        session->setView(nullptr);
        ASSERT_TRUE(waitFor([&] { return session->workerDone(); }));
        session.reset();
        // The defaults are shared by the whole process, so the demonstration switch is taken back
        // before another session can read it.
        UserDefaults::standard().removeObjectForKey("AppleTestUser");
    }
    EXPECT_TRUE(service->receivedBatches().empty());
}

TEST_F(MailSessionTest, DemonstrationModeMakesNoDialerAndAsksForTheDemonstrationServer) {
    UserDefaults::standard().setString("AppleTestUser", "1");
    UserDefaults::standard().setString("demoServerAddress", "127.0.0.9");
    useConnection("at", 2);
    std::vector<std::string> asked;
    // The reachability hook may be called from a thread other than the test's, so the list is
    // locked both where it is filled and where it is read.
    std::mutex m;
    setReachabilityForTesting([&](const std::string& host) {
        std::lock_guard lk(m);
        asked.push_back(host);
        return true;
    });
    start(fakeDialers());
    ASSERT_TRUE(waitDone());
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(hasLine("network connection is available"));
    std::lock_guard lk(m);
    // The connection is set to a dialer device, yet the one host asked for is the demonstration
    // server, and it is asked for once.
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.9"});
}

TEST_F(MailSessionTest, FailedDialEndsTheSessionWithoutAClient) {
    useConnection("at", 2);
    FakeDialer::Script script;
    script.logon = FakeDialer::Outcome::Fail;
    addOutboxMessage("waits for the link");
    start(fakeDialers(script));
    ASSERT_TRUE(waitDone());
    EXPECT_TRUE(hasLine("fake dialer: attempt failed"));
    const std::string failed =
        "--> The satellite link could not be brought up: see the lines above, then try again. "
        "Unsent mail stays in the Outbox.";
    // The closing line may come after "Done", so it is awaited before the test checks that it is
    // the last one.
    ASSERT_TRUE(waitFor([&] { return hasLine(failed); }));
    EXPECT_EQ(logLines().back(), failed);
    EXPECT_FALSE(hasLine("Finished with mail"));
    EXPECT_EQ(service->counters().connections, 0);
}

TEST_F(MailSessionTest, TransferCompleteFromAnotherObjectIsIgnored) {
    useConnection("at", 2);
    FakeDialer::Script script;
    // A dialer that keeps waiting holds the session at the dialing stage, so only a notification
    // can move it on.
    script.logon = FakeDialer::Outcome::Wait;
    start(fakeDialers(script));
    ASSERT_TRUE(
        waitFor([&] { return !made.empty() && made[0].second->called("logon 127.0.0.1:4242"); }));
    // Only the address of this variable counts: it stands for a sender the session does not know.
    int stranger = 0;
    NotificationCenter::defaultCenter().post(kTransferCompleteNotification, &stranger);
    NotificationCenter::defaultCenter().post(kPhoneIsOnTheHookNotification, &stranger);
    // That nothing happens cannot be awaited, so the main loop runs for a while to give a wrongly
    // accepted notification time to act.
    runMainLoopFor(0.3);
    EXPECT_FALSE(made[0].second->called("HangUp"));
    EXPECT_EQ(session->buttonTag(), kCancelButtonTag);

    // With no object it is this session's (a dialer whose commander went away says so).
    NotificationCenter::defaultCenter().post(kTransferCompleteNotification, nullptr);
    ASSERT_TRUE(waitDone());
    EXPECT_TRUE(made[0].second->called("HangUp"));
    EXPECT_EQ(countLine("Finished with mail"), 1);
}

TEST_F(MailSessionTest, ConnectToMailServerAlwaysStartsAFreshClient) {
    addOutboxMessage("one");
    start();
    ASSERT_TRUE(waitFor([&] { return session->sockCommand() != nullptr; }));
    auto first = session->sockCommand();
    session->connectToMailServer();
    // Asking again while a client exists must replace it, not return the same one. The old client
    // is left without a commander, and the session still ends normally with the new one.
    ASSERT_TRUE(waitFor([&] { return session->sockCommand() != first; }));
    EXPECT_EQ(first->commander(), nullptr);
    ASSERT_TRUE(waitDone());
}

TEST_F(MailSessionTest, ProgressReportsWhileInactiveAreDropped) {
    // The session is created but not started, so the reports made here are the only ones the view
    // can receive.
    session = MailSession::create(hub.app);
    session->setView(&view);
    setApplicationState(ApplicationState::Background);
    session->setProgress(0.5f);
    session->setProgressLabel("hidden");
    session->addStringToStatus("still logged");
    // Draining first gives the empty lists a meaning, since a report that was only queued would
    // reach the view now.
    drainMainQueue();
    EXPECT_TRUE(view.progress.empty());
    EXPECT_TRUE(view.captions.empty());
    EXPECT_TRUE(hasLine("still logged"));
    setApplicationState(ApplicationState::Active);
    session->setProgress(0.25f);
    session->setProgressLabel("shown");
    drainMainQueue();
    // Only 0.25 arrives: the 0.5 reported in the background was dropped, not held back until the
    // application became active. Status lines differ, as they are logged in either state.
    EXPECT_EQ(view.progress, std::vector<float>{0.25f});
    EXPECT_EQ(view.captions, std::vector<std::string>{"shown"});
}

TEST_F(MailSessionTest, BackgroundTimeRunningOutHangsUpTheDialer) {
    useConnection("ccp", 1);
    FakeDialer::Script script;
    script.logon = FakeDialer::Outcome::Wait;
    start(fakeDialers(script));
    ASSERT_TRUE(
        waitFor([&] { return !made.empty() && made[0].second->called("logon 127.0.0.1:4242"); }));
    EXPECT_EQ(activeBackgroundTaskCount(), 1);
    // The dialer is still waiting, so the expiry is what ends this session. It must hang up the
    // phone and also give back the background task counted above.
    fireBackgroundTaskExpiryForTesting();
    ASSERT_TRUE(waitDone());
    EXPECT_TRUE(made[0].second->called("HangUp"));
    EXPECT_EQ(activeBackgroundTaskCount(), 0);
}

}  // namespace
}  // namespace zintar::test
