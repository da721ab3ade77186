#pragma once
// Sessions of the mail session engine against the mail service peer over
// loopback: a hub with an account ("jroe" at "example.net", password
// "secret") and its mailboxes, the service with that account, a plain network
// connection to it, and a view that records what the session shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/fake_dialer.h"
#include "peers/bz2.h"
#include "peers/mail_service.h"
#include "platform/app_state.h"
#include "platform/dispatch.h"
#include "platform/reachability.h"
#include "platform/user_defaults.h"
#include "tests/support/log_lines.h"
#include "tests/transfer/outbound_test_support.h"
#include "transfer/mail_session.h"
#include "transfer/outbound_batch.h"
#include "transfer/outbound_files.h"

namespace zintar::test {

class RecordingView : public MailSessionView {
  public:
    void statusTextChanged(const std::string& t) override { text = t; }
    void setProgressValue(float f) override { progress.push_back(f); }
    void setProgressCaption(const std::string& c) override { captions.push_back(c); }
    void buttonChanged(int t, const std::string& ti) override {
        tag = t;
        title = ti;
    }
    void showBigMailVC() override {
        ++bigMailShown;
        if (onShowBigMail) onShowBigMail();
    }
    void closeBigMailVC() override { ++bigMailClosed; }
    void showCancelAlert(int t, const std::vector<std::string>& others) override {
        alertTags.push_back(t);
        alertButtons.push_back(others);
    }
    void showAttachmentWarning() override { ++attachmentWarnings; }
    void dismissAlert() override { ++alertsDismissed; }
    void closeScreen() override { ++closes; }

    std::string text;
    std::vector<float> progress;
    std::vector<std::string> captions;
    int tag = 0;
    std::string title;
    int bigMailShown = 0;
    int bigMailClosed = 0;
    std::vector<int> alertTags;
    std::vector<std::vector<std::string>> alertButtons;
    int attachmentWarnings = 0;
    int alertsDismissed = 0;
    int closes = 0;
    std::function<void()> onShowBigMail;
};

// The mail service peer with the hub's account ("jroe"/"secret" at
// "example.net"), and the settings a session reads: the size limits and the
// peer as mail server. `adjust` changes the peer's configuration first.
inline void startServiceForSession(
    OutboundHub& hub, std::unique_ptr<peers::MailService>& service,
    const std::function<void(peers::MailServiceConfig&)>& adjust = {}) {
    peers::MailServiceConfig cfg;
    cfg.domain = "example.net";
    cfg.accounts = {{"jroe", "secret"}};
    if (adjust) adjust(cfg);
    service.reset();
    service = std::make_unique<peers::MailService>(cfg);
    std::string error;
    ASSERT_TRUE(service->start(&error)) << error;
    ASSERT_TRUE(hub.server.setPassword("secret"));
    ASSERT_TRUE(hub.app.mocSave());
    auto& d = UserDefaults::standard();
    d.setInteger("outboundSizeLimit", 1000);
    d.setInteger("inboundSizeLimit", 500);
    d.setObject("serverSettings", Value(Dict{{"name", Value("test")},
                                             {"ipaddress", Value("127.0.0.1")},
                                             {"port", Value(std::to_string(service->port()))}}));
}

// The chosen connection: index 0 is the plain network, any other a link device at
// 127.0.0.1:port; `extra` adds keys to its settings (a null value removes one).
inline void useTestConnection(const std::string& ipproto, int index, int port = 4242,
                              const Dict& extra = {}) {
    Dict s{{"index", Value(index)},
           {"ipproto", Value(ipproto)},
           {"ipconto", Value(20)},
           {"ipxferto", Value(20)},
           {"ipbufsz", Value(4096)}};
    if (index != 0) {
        s["ipdialno"] = Value("127.0.0.1");
        s["ipdialport"] = Value(port);
    }
    for (const auto& [k, v] : extra) {
        if (v.isNull())
            s.erase(k);
        else
            s[k] = v;
    }
    UserDefaults::standard().setObject(
        "connectionSettings",
        Value(Dict{{"name", Value("Conn " + ipproto)}, {"settings", Value(s)}}));
}

// An AT-command device on 127.0.0.1 at `port`, with the chat scripts the device peer answers.
inline void useAtDeviceConnection(std::uint16_t port) {
    useTestConnection("at", 2, port,
                      {{"ipdialchat", Value("ATZ OK ATDT$dialno CONNECT")},
                       {"ipdischat", Value("ATH OK")},
                       {"dialno", Value("0088161234567")}});
}

using MadeDialers = std::vector<std::pair<std::string, std::shared_ptr<FakeDialer>>>;

// A commander's dialer maker that makes fake dialers following `script`, recorded in `made`.
inline std::function<std::shared_ptr<ipDialBase>(const std::string&)> fakeDialerMaker(
    MadeDialers& made, FakeDialer::Script script = {}) {
    return [&made, script](const std::string& ipproto) {
        auto d = std::make_shared<FakeDialer>(script);
        made.push_back({ipproto, d});
        return std::static_pointer_cast<ipDialBase>(d);
    };
}

class MailSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        startServiceForSession(hub, service);
        if (HasFatalFailure()) return;
        useConnection("network", 0);
    }

    void TearDown() override {
        if (session) {
            session->setView(nullptr);
            runMainLoopUntil([&] { return session->workerDone(); }, 20);
            session.reset();
        }
        drainMainQueue();
        setReachabilityForTesting({});
        setApplicationState(ApplicationState::Active);
        setTimeScale(1.0);
    }

    void useConnection(const std::string& ipproto, int index, int port = 4242,
                       const Dict& extra = {}) {
        useTestConnection(ipproto, index, port, extra);
    }

    // A session whose dialers are fake ones following `script` (recorded in `made`).
    MailSession::Dependencies fakeDialers(FakeDialer::Script script = {}) {
        MailSession::Dependencies deps;
        deps.makeDialer = fakeDialerMaker(made, script);
        return deps;
    }

    void start(MailSession::Dependencies deps = {}) {
        session = MailSession::create(hub.app, std::move(deps));
        session->setView(&view);
        session->setMode(0);
        session->sendAndReceiveMail();
    }

    // Until the button reads "Done" and the lines reported so far are in the log.
    bool waitDone(double seconds = 30) {
        bool done =
            runMainLoopUntil([&] { return session->buttonTag() == kDoneButtonTag; }, seconds);
        runMainLoopFor(0.05);
        return done;
    }
    bool waitFor(const std::function<bool()>& pred, double seconds = 20) {
        return runMainLoopUntil(pred, seconds);
    }

    Message_zintar addOutboxMessage(const std::string& subject, std::size_t bodyBytes = 40,
                                    const std::string& to = "friend@example.org") {
        Store& s = hub.store();
        Message_zintar m = s.insertMessage();
        m.setSubjectLine(subject);
        std::string body;
        // Varied text, so that a large body stays large in the batch too.
        for (std::size_t i = 0; body.size() < bodyBytes; ++i)
            body += std::to_string(i * 7919 % 100003) + (i % 9 == 0 ? "\n" : " ");
        m.setMessageBody(body);
        m.setDateSent(Date{1700000000.0 + static_cast<double>(s.fetchAllMessages().size())});
        m.setDateReceived(Date{1700000000.0});
        m.setStatus(MessageStatus::kOutbox);
        addressee a = s.insertAddressee();
        a.setEmailAddress(to);
        m.addAddressesObject(a);
        m.setMailbox(hub.mailbox(MailboxIndex::kOutbox));
        EXPECT_TRUE(hub.app.mocSave());
        return m;
    }

    // An earlier session's batch `number` that still waits for its upload: the message
    // `subject` travels in it, and the request `requestName` lives nowhere else.
    Message_zintar addWaitingBatch(std::int64_t number, const std::string& subject,
                                   const std::string& requestName,
                                   const std::string& requestBytes) {
        Message_zintar m = addOutboxMessage(subject);
        m.setStatus(MessageStatus::kInBatch);
        m.setFileNum(number);
        EXPECT_TRUE(hub.app.mocSave());
        writeFileOrDie(outboundDir() + "/outbound" + std::to_string(number) + ".bz2",
                       *peers::bz2Compress(requestName + " " + std::to_string(requestBytes.size()) +
                                           "\n" + requestBytes));
        return m;
    }

    // The log's lines without their time stamps.
    std::vector<std::string> logLines() const {
        return logLinesWithoutTimes(session->statusText());
    }
    int countLine(const std::string& line) const {
        int n = 0;
        for (const auto& l : logLines()) n += l == line;
        return n;
    }
    bool hasLine(const std::string& line) const { return countLine(line) > 0; }

    std::string outboundDir() { return hub.outboundDir(); }
    std::vector<std::string> outboundFiles() { return outbound::regularFiles(outboundDir()); }

    OutboundHub hub;
    std::unique_ptr<peers::MailService> service;
    RecordingView view;
    std::shared_ptr<MailSession> session;
    MadeDialers made;
};

}  // namespace zintar::test
