#pragma once
// Sessions of the transfer client against the mail service peer over
// loopback: a fresh data folder, the hub, one account on the service, and a
// commander that records every report and the store calls of an upload.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "peers/bz2.h"
#include "peers/mail_service.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "tests/support/recording_commander.h"
#include "tests/support/test_env.h"
#include "transfer/socket_commander.h"

namespace zintar::test {

// The mail session's shape as the client sees it: reports plus the store side
// of an upload's outcome (recorded; the text is the batch number or name).
class UploadCommander : public RecordingCommander, public OutboundQueueHandler {
  public:
    void moveMessagesToSentFolder(int batchNumber) override {
        record("moveMessagesToSentFolder", std::to_string(batchNumber));
    }
    void resetOutboundQueue(const std::string& batchFileName) override {
        record("resetOutboundQueue", batchFileName);
    }
    std::vector<std::string> texts(const std::string& op) const {
        std::vector<std::string> out;
        for (const auto& c : calls())
            if (c.op == op) out.push_back(c.text);
        return out;
    }
    bool storeCallsOnMainThread() const {
        for (const auto& c : calls())
            if ((c.op == "moveMessagesToSentFolder" || c.op == "resetOutboundQueue") &&
                !c.onMainThread)
                return false;
        return true;
    }
};

// A valid outbound batch: one mail file of `payloadBytes` random bytes
// (incompressible, so the batch is about that size), framed and compressed.
inline std::string makeBatch(std::size_t payloadBytes, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string mail =
        "From: a@example.com\r\nTo: b@example.org\r\nForward-Path: <b@example.org>\r\n"
        "Subject: t\r\n\r\n";
    while (mail.size() < payloadBytes) mail.push_back(static_cast<char>('!' + rng() % 90));
    std::string framed = "temp0.eml " + std::to_string(mail.size()) + "\n" + mail;
    return *peers::bz2Compress(framed);
}

class ClientSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AppDelegate_Shared::setShared(&hub);
        support = hub.applicationSupportDirectory();
        outbound = support + "/outbound";
        peers::MailServiceConfig cfg;
        cfg.accounts = {{"alice", "secret"}};
        // The server's "Net.Ini" is the bundle's, so no refresh unless a test wants one.
        readFile(Bundle::main().pathForResource("Net", "Ini"), cfg.netIni);
        configure(cfg);
        service = std::make_unique<peers::MailService>(cfg);
        std::string error;
        ASSERT_TRUE(service->start(&error)) << error;
        auto& d = UserDefaults::standard();
        d.setObject(kServerSettingsKey, Dict{{"name", Value("test")},
                                             {"ipaddress", Value("127.0.0.1")},
                                             {"port", Value(std::to_string(service->port()))}});
        setConnectionSettings(20, 20, 0, 0);
        completeObserver = NotificationCenter::defaultCenter().addObserver(
            kTransferCompleteNotification, nullptr, [this](const Notification& n) {
                std::lock_guard lk(mutex);
                objects.push_back(n.object);
                completions.fetch_add(1);
            });
    }

    void TearDown() override {
        completeObserver.reset();
        client.reset();
        if (service) service->stop();
        drainMainQueue();
        setTimeScale(1.0);
        AppDelegate_Shared::setShared(nullptr);
    }

    // Lets a test change the service before it starts.
    virtual void configure(peers::MailServiceConfig& cfg) {}

    static bool readFile(const std::string& path, std::string& out) {
        return !path.empty() && paths::readFile(path, out);
    }

    void setConnectionSettings(int xferto, int conto, int index, int bufsz) {
        UserDefaults::standard().setObject(
            "connectionSettings", Dict{{"name", Value("test")},
                                       {"settings", Value(Dict{{"ipxferto", Value(xferto)},
                                                               {"ipconto", Value(conto)},
                                                               {"index", Value(index)},
                                                               {"ipbufsz", Value(bufsz)}})}});
    }

    std::string putBatch(int number, const std::string& bytes) {
        std::string path = outbound + "/outbound" + std::to_string(number) + ".bz2";
        writeFileOrDie(path, bytes);
        return path;
    }

    // One session from log-on to "transferComplete". A new client each time.
    bool runSession(const std::string& user = "alice", const std::string& password = "secret",
                    std::function<void(socketCommander&)> before = {}) {
        commander = std::make_shared<UploadCommander>();
        client = std::make_shared<socketCommander>(commander);
        if (before) before(*client);
        int start = completions.load();
        client->logon(user, password);
        bool done = runMainLoopUntil([&] { return completions.load() > start; }, 60);
        drainMainQueue();
        return done;
    }

    const void* lastObject() {
        std::lock_guard lk(mutex);
        return objects.empty() ? nullptr : objects.back();
    }

    // Everything the service received on the session's connections, in order.
    std::string received() const {
        std::string all;
        for (const auto& t : service->transcripts()) all += t.received;
        return all;
    }
    std::string receivedOn(std::size_t connection) const {
        auto ts = service->transcripts();
        return connection < ts.size() ? ts[connection].received : std::string();
    }
    static int count(const std::string& haystack, const std::string& needle) {
        int n = 0;
        for (auto p = haystack.find(needle); p != std::string::npos;
             p = haystack.find(needle, p + 1))
            ++n;
        return n;
    }
    std::string logonLine(int index = 0) const {
        return "login alice secret i" + Bundle::main().shortVersion() + " " +
               std::to_string(index) + " 0\r\n";
    }

    TempDataDir data;
    AppDelegate_Shared hub;
    std::string support, outbound;
    std::unique_ptr<peers::MailService> service;
    std::shared_ptr<UploadCommander> commander;
    std::shared_ptr<socketCommander> client;
    ObserverHandle completeObserver;
    std::mutex mutex;
    std::vector<const void*> objects;
    std::atomic<int> completions{0};
};

}  // namespace zintar::test
