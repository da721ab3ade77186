#pragma once
// A hub with an account and its six mailboxes in a fresh data folder, and a
// helper that runs one import of the files put into "inbound".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "store/app_delegate_shared.h"
#include "tests/support/test_env.h"

namespace zintar::test {

class ImportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Store& s = store();
        Mail account = s.insertMail();
        account.setName("Ann Walker");
        for (int i = 0; i < 6; ++i) {
            Mailbox box = s.insertMailbox();
            box.setIndex(i);
            box.setName(fixedMailboxNames()[i]);
            account.addMailboxesObject(box);
        }
        ASSERT_TRUE(hub.mocSave());
    }

    Store& store() { return *hub.managedObjectContext(); }
    std::string support() const { return data.supportDir(); }
    std::string inbound() const { return support() + "/inbound"; }

    // Copies a fixture into "inbound" under the given name (default: its own name).
    void put(const std::string& fixtureName, std::string as = {}) {
        if (as.empty()) as = fixtureName;
        writeFileOrDie(inbound() + "/" + as, readFileOrDie(fixture("import/" + fixtureName)));
    }
    void putBytes(const std::string& as, const std::string& bytes) {
        writeFileOrDie(inbound() + "/" + as, bytes);
    }

    // Runs one import and waits for its "incomingMail"; returns how many were posted.
    int runImport() {
        int posted = 0;
        const void* object = nullptr;
        auto observer = NotificationCenter::defaultCenter().addObserver(
            kIncomingMailNotification, nullptr, [&](const Notification& n) {
                ++posted;
                object = n.object;
            });
        hub.processEMLFiles();
        EXPECT_TRUE(runMainLoopUntil([&] { return posted > 0; }, 20));
        runMainLoopFor(0.05);  // nothing else may follow
        EXPECT_EQ(object, &hub);
        return posted;
    }

    Mailbox box(int index) { return hub.fetchMailboxAtIndex(index); }
    // The one message in the store with that identifier.
    Message_zintar byXID(const std::string& xid) {
        auto found = store().messagesWithXID(xid);
        EXPECT_EQ(found.size(), 1u) << xid;
        return found.empty() ? Message_zintar() : found.front();
    }
    std::vector<std::string> inboundMailFiles() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(inbound())) {
            if (e.path().filename().string().find(".eml") != std::string::npos)
                out.push_back(e.path().filename().string());
        }
        return out;
    }

    TempDataDir data;
    AppDelegate_Shared hub;
};

}  // namespace zintar::test
