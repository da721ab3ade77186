// The big-mail prompt inside a session: its rows, "Skip", send and cancel, and
// the popover on a tablet.
#include <QAbstractButton>

#include "tests/screens/session_screen_fixture.h"
#include "ui/popover_controller.h"

namespace zintar::test {
namespace {

// Runs whole sessions with two outbox messages over the size limit, so that the session has to
// stop and ask about them. Each test shows the mail screen, presses Send/Receive, waits for the
// prompt and then answers it through its widgets. The results are read from three places: the
// session controller, the fake service's batches and connection count, and the two stored
// messages. SetUp has to finish before the session starts, since the prompt's rows come from what
// it queued.
class BigMailScreenTest : public SessionScreenTest {
  protected:
    void SetUp() override {
        SessionScreenTest::SetUp();
        // With the limit at 1, both messages of 3000 below count as big, so the prompt starts with
        // two rows.
        UserDefaults::standard().setInteger("outboundSizeLimit", 1);
        big1 = addOutboxMessage("big one", 3000);
        big2 = addOutboxMessage("big two", 3000);
    }
    // Polls until the session controller has a prompt. If the limit of 20 runs out first the
    // result is null, so callers assert on it before using it.
    bigMailVC* waitForPrompt(mailCommanderiPhoneVC* vc) {
        ui::testing::runUntil([&] { return vc->bigVC() != nullptr; }, 20);
        return vc->bigVC();
    }
    // The tests read status and mailbox through these same handles after the session, without
    // fetching the messages again.
    Message_zintar big1, big2;
};

TEST_F(BigMailScreenTest, SkippingOneRowAndSendingSendsTheOther) {
    show();
    mailCommanderiPhoneVC* vc = pressSendReceive();
    ASSERT_NE(vc, nullptr);
    bigMailVC* prompt = waitForPrompt(vc);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(harness->window()->topFullScreenViewController(), prompt);
    ui::TableView* table = prompt->tableView();
    EXPECT_EQ(ui::testing::rowTexts(table, 0),
              (QStringList{"Subject: big one", "Subject: big two"}));
    // A copy taken before any row is skipped. The expected size text comes from the session's own
    // entry, so the test fixes no number for it.
    const auto entries = vc->session().bigMailArray();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 0})->detailTextLabel()->text(),
              QString("Message size: %1").arg(entries[0].Size));
    // The title depends on which table asks: the prompt's table gets "Skip", while a null table
    // gets "Delete".
    EXPECT_EQ(vc->titleForDeleteConfirmationButtonForRowAtIndexPath(table, {0, 0}), "Skip");
    EXPECT_EQ(vc->titleForDeleteConfirmationButtonForRowAtIndexPath(nullptr, {0, 0}), "Delete");
    harness->screenshot("BigMailScreenTest_prompt");

    ASSERT_TRUE(ui::testing::deleteRow(table, {0, 0}));
    EXPECT_EQ(ui::testing::rowTexts(table, 0), QStringList{"Subject: big two"});
    ui::testing::click(prompt->sendButton());
    ASSERT_TRUE(waitForDone(vc));
    EXPECT_EQ(vc->bigVC(), nullptr);
    // Two rows less one skipped leaves one batch with one entry. The size checks are assertions
    // because the lines after them index element 0.
    ASSERT_EQ(service->receivedBatches().size(), 1u);
    ASSERT_EQ(service->receivedBatches()[0].decoded.batch.entries.size(), 1u);
    // The count alone would also pass if the wrong message had been sent, so the entry's bytes are
    // searched for the remaining subject.
    EXPECT_NE(service->receivedBatches()[0].decoded.batch.entries[0].bytes.find("big two"),
              std::string::npos);
    // Skipping must not lose mail: the message stays in the Outbox, only without being queued.
    EXPECT_EQ(big1.status(), MessageStatus::kNotQueued);
    EXPECT_EQ(big1.mailbox(), hub.mailbox(MailboxIndex::kOutbox));
    EXPECT_EQ(big2.status(), MessageStatus::kSent);
}

TEST_F(BigMailScreenTest, DeleteOnARowAndTheRowsOwnSkipButtonSkipIt) {
    // Both rounds use the same two messages. The tablet round skips both but leaves them in the
    // Outbox, so the phone round's session has to ask about them again.
    for (const auto idiom : {ui::UserInterfaceIdiom::Pad, ui::UserInterfaceIdiom::Phone}) {
        SCOPED_TRACE(idiom == ui::UserInterfaceIdiom::Pad ? "tablet" : "phone");
        show(idiom);
        mailCommanderiPhoneVC* vc = pressSendReceive();
        ASSERT_NE(vc, nullptr);
        bigMailVC* prompt = waitForPrompt(vc);
        ASSERT_NE(prompt, nullptr);
        ui::TableView* table = prompt->tableView();
        // Each row has its own Skip button.
        for (int row = 0; row < 2; ++row) {
            // The cast gives null for a missing accessory view as well as for one that is not a
            // button.
            auto* skip = qobject_cast<QAbstractButton*>(
                table->cellForRowAtIndexPath({0, row})->accessoryView());
            ASSERT_NE(skip, nullptr);
            EXPECT_EQ(skip->text(), "Skip");
        }
        harness->screenshot(
            screenshotName(idiom == ui::UserInterfaceIdiom::Pad ? "tablet" : "phone"));

        // A click chooses the first row (it has no other use); Delete offers "Skip" and
        // Return does it, as in the lists of mail.
        ui::testing::click(
            table->viewport(),
            table->viewportRectForContentRect(table->rectForRowAtIndexPath({0, 0})).center());
        EXPECT_EQ(ui::testing::focusedWidget(), table);
        ui::testing::pressKey(Qt::Key_Delete);
        ui::TableViewCell* first = table->cellForRowAtIndexPath({0, 0});
        ASSERT_TRUE(first->showingDeleteConfirmation());
        EXPECT_EQ(first->deleteConfirmationButton()->text(), "Skip");
        ui::testing::pressKey(Qt::Key_Return);
        EXPECT_EQ(ui::testing::rowTexts(table, 0), QStringList{"Subject: big two"});
        // Read while the prompt is still open, so the status must already hold before the session
        // ends.
        EXPECT_EQ(big1.status(), MessageStatus::kNotQueued);
        EXPECT_EQ(vc->bigVC(), prompt) << "the prompt waits for the rest of the answer";

        // The mouse: the last row's Skip button; the prompt closes and the session goes on.
        auto* skip =
            qobject_cast<QAbstractButton*>(table->cellForRowAtIndexPath({0, 0})->accessoryView());
        ASSERT_NE(skip, nullptr);
        ui::testing::click(skip);
        ASSERT_TRUE(waitForDone(vc));
        EXPECT_EQ(vc->bigVC(), nullptr);
        for (const auto& m : {big1, big2}) {
            EXPECT_EQ(m.status(), MessageStatus::kNotQueued);
            EXPECT_EQ(m.mailbox(), hub.mailbox(MailboxIndex::kOutbox));
        }
        // The round's window goes before show() runs for the next idiom, and the event pass lets
        // Qt handle what the teardown queued. The pointers to this round's views must not be used
        // after this.
        harness.reset();
        ui::testing::processEvents();
    }
}

TEST_F(BigMailScreenTest, CancelSendsNothingAndClosesTheSession) {
    show();
    mailCommanderiPhoneVC* vc = pressSendReceive();
    ASSERT_NE(vc, nullptr);
    bigMailVC* prompt = waitForPrompt(vc);
    ASSERT_NE(prompt, nullptr);
    ui::testing::click(prompt->cancelButton());
    ASSERT_TRUE(
        ui::testing::runUntil([&] { return nav->presentedViewController() == nullptr; }, 20));
    // The prompt comes before the session connects, so a cancelled session leaves the count at 0.
    EXPECT_EQ(service->counters().connections, 0);
    for (const auto& m : {big1, big2}) EXPECT_EQ(m.status(), MessageStatus::kNotQueued);
}

TEST_F(BigMailScreenTest, TabletPopoverClosedByTheUserCancels) {
    show(ui::UserInterfaceIdiom::Pad);
    mailCommanderiPhoneVC* vc = pressSendReceive();
    ASSERT_NE(vc, nullptr);
    ASSERT_NE(waitForPrompt(vc), nullptr);
    ui::PopoverController* popover = vc->pop();
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(popover->popoverContentSize(), QSize(320, 460));
    // No button is pressed here: dismissing the popover must itself count as Cancel, or the
    // session would go on waiting for an answer.
    ASSERT_TRUE(ui::testing::tapOutsidePopover(popover));
    ASSERT_TRUE(
        ui::testing::runUntil([&] { return nav->presentedViewController() == nullptr; }, 20));
    EXPECT_EQ(service->counters().connections, 0);
    EXPECT_EQ(big1.status(), MessageStatus::kNotQueued);
}

}  // namespace
}  // namespace zintar::test
