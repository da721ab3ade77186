/*
 * Drives the outbound batch code through one or more sessions on a single hub and reads back what
 * it left in the outbound folder. SetUp makes the commander and a first builder; a later
 * makeBuilder stands for a new start, since only the builder is replaced while the hub, its stored
 * messages and the files on disk stay. A test adds its messages first, then calls runSession and
 * decodes the batch numbered by the builder's outboundIndex. The helpers that change messages save
 * the store before they return, so a build begins from saved rows.
 */
#pragma once
// Fixture of the outbound batch tests: a hub with an account, a recording
// commander, a builder, and helpers that make Outbox messages and read batches.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "peers/batch_decoder.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "tests/support/recording_commander.h"
#include "tests/transfer/outbound_test_support.h"
#include "transfer/outbound_batch.h"
#include "transfer/outbound_files.h"

namespace zintar::test {

// The subject of each mail file in a batch ("?" when it has none).
inline std::vector<std::string> subjectsOf(const peers::DecodedBatch& batch) {
    // Gives one element per entry, in batch order, so an entry without a match still keeps its
    // place. The match needs a line break before the header: a Subject on the very first line
    // counts as none.
    std::vector<std::string> out;
    for (const auto& e : batch.entries) {
        auto pos = e.bytes.find("\r\nSubject: ");
        if (pos == std::string::npos) {
            out.push_back("?");
            continue;
        }
        // 11 is the length of the searched text, line break and trailing space included. In "From:
        // a\r\nSubject: hi\r\n" the match is at 7, the subject starts at 18 and the next line
        // break is at 20, which leaves "hi".
        pos += 11;
        out.push_back(e.bytes.substr(pos, e.bytes.find("\r\n", pos) - pos));
    }
    return out;
}

inline std::vector<std::string> namesOf(const peers::DecodedBatch& batch) {
    std::vector<std::string> out;
    for (const auto& e : batch.entries) out.push_back(e.name);
    return out;
}

class OutboundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Written anew for each test; one that needs another limit must set it after SetUp, or it
        // is overwritten here.
        UserDefaults::standard().setInteger("outboundSizeLimit", 1000);
        commander = std::make_shared<RecordingCommander>();
        makeBuilder();
    }

    void makeBuilder() {
        // The hooks hold a pointer to the fixture, so the builder must not be used after the
        // fixture is gone. The counters run on across builders; a test that counts per session
        // sets them back to 0 itself.
        OutboundBatchBuilder::Hooks hooks;
        hooks.showAttachmentWarning = [this] { ++alerts; };
        hooks.startConnectionProcess = [this] { ++connects; };
        builder = std::make_unique<OutboundBatchBuilder>(
            hub.app, std::weak_ptr<socketCommandDelegate>(commander), true, hooks);
    }

    // Small values of sentSeconds order messages by both dates alike: 2 gives a sent date of 2 and
    // a received date of 1700000002. An empty `to` makes a message without any addressee.
    Message_zintar addMessage(const std::string& subject, double sentSeconds,
                              std::optional<int> priority = std::nullopt,
                              const std::string& to = "to@example.org") {
        Store& s = hub.store();
        Message_zintar m = s.insertMessage();
        m.setSubjectLine(subject);
        m.setMessageBody("Body of " + subject + "\n");
        m.setDateSent(Date{sentSeconds});
        m.setDateReceived(Date{1700000000 + sentSeconds});
        m.setPriority(priority);
        m.setStatus(MessageStatus::kOutbox);
        if (!to.empty()) {
            addressee a = s.insertAddressee();
            a.setEmailAddress(to);
            m.addAddressesObject(a);
        }
        m.setMailbox(hub.mailbox(MailboxIndex::kOutbox));
        EXPECT_TRUE(hub.app.mocSave());
        return m;
    }

    // An empty `bcc` is passed on as unset, which lets a test tell it from an explicit false.
    void addCc(const Message_zintar& m, const std::string& name, const std::string& address,
               std::optional<bool> bcc) {
        ccAddressee c = hub.store().insertCcAddressee();
        c.setName(name);
        c.setEmailAddress(address);
        c.setIsBCCAddress(bcc);
        m.addCcAddressesObject(c);
        EXPECT_TRUE(hub.app.mocSave());
    }

    // Adds n recipients, a third each in To, Cc and Bcc, called "<name> <i>" at
    // "<local>.<i>@<domain>"; returns their addresses in the order Forward-Path lists them
    // (To first, then Cc and Bcc).
    std::vector<std::string> addRecipients(const Message_zintar& m, int n, const std::string& name,
                                           const std::string& local, const std::string& domain) {
        Store& s = hub.store();
        std::vector<std::string> to, cc;
        for (int i = 0; i < n; ++i) {
            const std::string address = local + "." + std::to_string(i) + "@" + domain;
            const std::string shown = name + " " + std::to_string(i);
            // With n = 7, To gets 0, 3 and 6, Cc gets 1 and 4, Bcc gets 2 and 5; the returned
            // order is 0, 3, 6, 1, 2, 4, 5.
            if (i % 3 == 0) {
                addressee a = s.insertAddressee();
                a.setName(shown);
                a.setEmailAddress(address);
                m.addAddressesObject(a);
                to.push_back(address);
            } else {
                ccAddressee c = s.insertCcAddressee();
                c.setName(shown);
                c.setEmailAddress(address);
                c.setIsBCCAddress(i % 3 == 2 ? std::optional<bool>(true) : std::nullopt);
                m.addCcAddressesObject(c);
                cc.push_back(address);
            }
        }
        EXPECT_TRUE(hub.app.mocSave());
        to.insert(to.end(), cc.begin(), cc.end());
        return to;
    }

    // Attaches a file with these bytes (written unless `write` is false).
    void addAttachment(const Message_zintar& m, const std::string& name, const std::string& bytes,
                       bool write = true, const std::string& type = "") {
        Store& s = hub.store();
        attachmentFolder folder = m.theAttachmentFolder();
        // The first attachment creates the folder and its directory; later ones of the same
        // message share them. With `write` false the attachment is stored although its file does
        // not exist.
        if (!folder) {
            folder = s.insertAttachmentFolder();
            std::string path = hub.app.createUUIDDirectory();
            std::filesystem::create_directories(path);
            folder.setFilePath(path);
            m.setTheAttachmentFolder(folder);
        }
        attachment a = s.insertAttachment();
        a.setName(name);
        a.setType(type);
        a.setFolder(folder);
        if (write) writeFileOrDie(folder.filePath() + "/" + name, bytes);
        EXPECT_TRUE(hub.app.mocSave());
    }

    std::string dir() { return hub.outboundDir(); }
    std::string path(const std::string& name) { return dir() + "/" + name; }
    std::vector<std::string> files() { return outbound::regularFiles(dir()); }

    peers::DecodedBatch decode(std::int64_t N) {
        auto r = peers::decodeBatchFile(builder->batchPath(N));
        // A failed decode marks the test as failed but does not stop it, so callers should check
        // the number of entries before indexing them.
        EXPECT_TRUE(r.ok) << r.error;
        return r.batch;
    }

    // One session's worth of building, as the session runs it when no big mail is found.
    bool runSession() {
        // Recovery comes first so that leftovers of an earlier session are settled before new
        // messages are batched.
        OutboundBatchBuilder::recoverInterruptedWork(hub.app);
        bool big = builder->convertOutboxMessages();
        builder->processMail();
        // Queued main-thread work must run before a test looks at the commander's lines or the
        // counters.
        drainMainQueue();
        return big;
    }

    std::vector<std::string> progressLabels() {
        std::vector<std::string> out;
        for (const auto& c : commander->calls())
            if (c.op == "setProgressLabel") out.push_back(c.text);
        return out;
    }

    std::string logText() { return readFileOrDie(paths::logFile()); }

    // Members are destroyed in reverse order, so the builder goes before the commander and the hub
    // it was built with.
    OutboundHub hub;
    std::shared_ptr<RecordingCommander> commander;
    std::unique_ptr<OutboundBatchBuilder> builder;
    int alerts = 0;
    int connects = 0;
};

}  // namespace zintar::test
