/*
 * Runs the mail screens against a real session instead of stubs. SetUp starts the service and
 * stores the connection settings; a test then fills the Outbox, calls show() and presses
 * Send/Receive, which works on the list that show() made. The session screen comes back from that
 * press, and its button text tells when the session is over. What the service received can be read
 * back as mail files and compared with what was queued.
 */
#pragma once
// The mail screens over a real session: a hub with an account ("jroe" at
// "example.net"), the mail service peer on loopback with that account, a plain
// network connection to it, and the mailbox list in a window.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "mailui/big_mail_vc.h"
#include "mailui/mail_commander_vc.h"
#include "mailui/mailbox_vc.h"
#include "peers/mail_service.h"
#include "platform/app_state.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/user_defaults.h"
#include "store/store.h"
#include "tests/support/screen_test.h"
#include "tests/transfer/mail_session_fixture.h"
#include "tests/transfer/outbound_test_support.h"
#include "transfer/mail_session.h"
#include "transfer/outbound_batch.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"
#include "ui/testing/screen_harness.h"
#include "ui/window.h"

namespace zintar::test {

class SessionScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        startServiceForSession(hub, service);
        // A fatal assertion inside a helper returns from that helper only, so SetUp has to ask for
        // the failure itself before it goes on.
        if (HasFatalFailure()) return;
        auto& d = UserDefaults::standard();
        d.setObject("connectionSettings",
                    Value(Dict{{"name", Value("Network")},
                               {"settings", Value(Dict{{"index", Value(0)},
                                                       {"ipproto", Value("network")},
                                                       {"ipconto", Value(20)},
                                                       {"ipxferto", Value(20)}})}}));
    }
    void TearDown() override {
        harness.reset();
        // Events left behind by the screens run here, while the hub and the service still exist.
        ui::testing::processEvents();
        setTimeScale(1.0);
    }

    void show(ui::UserInterfaceIdiom idiom = ui::UserInterfaceIdiom::Phone) {
        harness = std::make_unique<ui::testing::ScreenHarness>(idiom);
        list = new mailBoxVC(hub.app);
        list->setAccount(hub.account);
        nav = harness->showInNavigationController(list);
        ui::testing::processEvents();
    }

    // Send/Receive on the toolbar, then the sheet's "Send/Receive Mail".
    mailCommanderiPhoneVC* pressSendReceive() {
        if (!ui::testing::pressBarButton(list, "Send/Receive")) return nullptr;
        if (!ui::testing::pressActionSheetButton("Send/Receive Mail")) return nullptr;
        // The result of the wait is dropped: on a timeout commander() is still null, so callers
        // assert on the returned pointer.
        ui::testing::runUntil([&] { return list->commander() != nullptr; });
        return list->commander();
    }
    // A failed session ends with "Done" too, so true means that the session is over, not that mail
    // went out.
    bool waitForDone(mailCommanderiPhoneVC* vc, double seconds = 30) {
        return ui::testing::runUntil(
            [&] { return vc->cancelButton() && vc->cancelButton()->text() == "Done"; }, seconds);
    }

    Message_zintar addOutboxMessage(const std::string& subject, std::size_t bodyBytes = 40,
                                    const std::string& to = "friend@example.org") {
        Store& s = hub.store();
        Message_zintar m = s.insertMessage();
        m.setSubjectLine(subject);
        std::string body;
        // The text is the same on each run and stops at the first word that reaches bodyBytes. For
        // 40 the words are 0, 7919, 15838 and so on up to 55433, each with one separator, which
        // makes 43 bytes.
        for (std::size_t i = 0; body.size() < bodyBytes; ++i)
            body += std::to_string(i * 7919 % 100003) + (i % 9 == 0 ? "\n" : " ");
        m.setMessageBody(body);
        // The count of stored messages is added as seconds, so messages added one after another
        // get rising dates.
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

    // The mail files of the peer's latest batch, each written into `dir` and read by
    // Python's email package.
    std::vector<ReadMail> lastBatchMails(const std::string& dir) {
        std::vector<ReadMail> out;
        const auto batches = service->receivedBatches();
        if (batches.empty()) return out;
        int n = 0;
        for (const auto& entry : batches.back().decoded.batch.entries) {
            // Numbering starts at 0 on each call, so a second call with the same `dir` writes over
            // the earlier files.
            const std::string file = dir + "/peer-" + std::to_string(n++) + ".eml";
            writeFileOrDie(file, entry.bytes);
            out.push_back(readWithPython(file));
        }
        return out;
    }

    // Members are destroyed in reverse order, so the harness goes before the service and the hub
    // even without TearDown.
    OutboundHub hub;
    std::unique_ptr<peers::MailService> service;
    std::unique_ptr<ui::testing::ScreenHarness> harness;
    mailBoxVC* list = nullptr;
    ui::NavigationController* nav = nullptr;
};

}  // namespace zintar::test
