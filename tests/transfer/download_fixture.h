#pragma once
// Download sessions against the mail service: the client's fixture plus an
// account with its six mailboxes (the import files into its Inbox), mail
// queued on the service, and a way to look at the split's mail files before
// the import takes them.
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/bz2.h"
#include "store/model.h"
#include "store/store.h"
#include "tests/transfer/socket_commander_fixture.h"

namespace zintar::test {

class DownloadSessionTest : public ClientSessionTest {
  protected:
    void SetUp() override {
        ClientSessionTest::SetUp();
        if (HasFatalFailure()) return;
        Store& s = *hub.managedObjectContext();
        Mail account = s.insertMail();
        account.setName("Alice");
        for (int i = 0; i < 6; ++i) {
            Mailbox box = s.insertMailbox();
            box.setIndex(i);
            box.setName(fixedMailboxNames()[i]);
            account.addMailboxesObject(box);
        }
        ASSERT_TRUE(hub.mocSave());
        inbound = support + "/inbound";
        importObserver = NotificationCenter::defaultCenter().addObserver(
            kIncomingMailNotification, nullptr, [this](const Notification&) { imports++; });
    }

    void TearDown() override {
        importObserver.reset();
        ClientSessionTest::TearDown();
    }

    // Runs the main queue until the import queued by the last download has posted
    // "incomingMail".
    bool awaitImport() {
        bool done = runMainLoopUntil([&] { return imports.load() > importsSeen; }, 30);
        importsSeen = imports.load();
        return done;
    }

    // A mail file of about `bytes` bytes; random text, so it compresses little.
    static std::string mailText(int n, std::size_t bytes = 3000) {
        std::mt19937 rng(static_cast<unsigned>(n) * 7919u + 1u);
        std::string mail =
            "From: Bob <bob@example.org>\r\nTo: alice@example.com\r\nSubject: note " +
            std::to_string(n) +
            "\r\nDate: Tue, 05 Mar 2024 10:20:30 +0000\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
        while (mail.size() < bytes) {
            for (int i = 0; i < 70; ++i) mail.push_back(static_cast<char>('a' + rng() % 26));
            mail += "\r\n";
        }
        return mail;
    }

    // Queues n mails for alice; returns them as the service will deliver them.
    std::vector<peers::InboundMail> queueMails(int n, int first = 0) {
        for (int i = 0; i < n; ++i) service->queueMail("alice", mailText(first + i));
        auto queued = service->account("alice").queued;
        return std::vector<peers::InboundMail>(queued.end() - n, queued.end());
    }

    // The batch the service builds from these mails (its list, then the files).
    static std::string batchOf(const std::vector<peers::InboundMail>& mails) {
        std::string list, bodies;
        for (const auto& m : mails) {
            if (!list.empty()) list += "\r\n";
            list += m.id + " " + std::to_string(m.bytes.size());
            bodies += m.bytes;
        }
        return *peers::bz2Compress(list + "\r\n\r\n" + bodies);
    }

    // One session, with the main queue held back until it has ended, so that
    // the split's mail files can be looked at before the import runs. The
    // client reports nothing it waits for through the main queue.
    bool runSessionHoldingImport() {
        commander = std::make_shared<UploadCommander>();
        client = std::make_shared<socketCommander>(commander);
        int start = completions.load();
        client->logon("alice", "secret");
        for (int i = 0; i < 30000 && completions.load() <= start; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return completions.load() > start;
    }

    // The mail files in "inbound", with their bytes.
    std::map<std::string, std::string> mailFiles() const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(inbound, ec)) {
            std::string name = e.path().filename().string();
            if (name.find(".eml") != std::string::npos)
                out[name] = readFileOrDie(e.path().string());
        }
        return out;
    }
    // Everything in "inbound" but folders.
    std::set<std::string> inboundFiles() const {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(inbound, ec))
            if (!e.is_directory()) out.insert(e.path().filename().string());
        return out;
    }
    std::string partial() const {
        std::string bytes;
        paths::readFile(inbound + "/inbound.bz2", bytes);
        return bytes;
    }
    bool hasPartial() const { return std::filesystem::exists(inbound + "/inbound.bz2"); }

    // XID -> how many Inbox messages carry it.
    std::map<std::string, int> inboxXIDs() {
        std::map<std::string, int> out;
        for (const auto& m : hub.fetchMailboxAtIndex(0).messages()) ++out[m.XID()];
        return out;
    }

    static std::int64_t lastDownloadCheckSum() {
        return UserDefaults::standard().integerForKey(kLastDownloadCheckSumKey);
    }
    bool hasLine(const std::string& line) const {
        for (const auto& l : commander->lines())
            if (l == line) return true;
        return false;
    }
    bool hasLineStarting(const std::string& prefix) const {
        for (const auto& l : commander->lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // What the service received on the last connection.
    std::string lastConnection() const {
        auto ts = service->transcripts();
        return ts.empty() ? std::string() : ts.back().received;
    }

    std::string inbound;
    ObserverHandle importObserver;
    std::atomic<int> imports{0};
    int importsSeen = 0;
};

}  // namespace zintar::test
