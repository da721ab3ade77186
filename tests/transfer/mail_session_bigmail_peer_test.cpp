// The big-mail question inside a session: the prompt's answers as the
// big-mail screen gives them, and what the service then receives.
#include <algorithm>

#include "tests/transfer/mail_session_fixture.h"
#include "transfer/control_message.h"

namespace zintar::test {
namespace {

// Plays the user at the big-mail prompt by hanging an answer on view.onShowBigMail, which
// RecordingView calls from showBigMailVC, so the answer is given while the session is still inside
// its call to the view. Messages, size limit and answer have to be in place before start(). After
// the session ends, the tests compare the batches that reached the service peer with the message
// statuses and the files left in the outbound folder.
class BigMailSessionTest : public MailSessionTest {
  protected:
    void SetUp() override {
        MailSessionTest::SetUp();
        // Has to follow the base SetUp, which stores a limit of 1000; with that value a 3000-byte
        // body would not bring up the prompt.
        UserDefaults::standard().setInteger("outboundSizeLimit", 1);
    }

    // What the prompt's send button does.
    void send() {
        session->setMode(-1);
        session->concatenateBigMailFiles();
        session->setContinue(true);
        session->closePopover();
    }
    // What the prompt's cancel button does.
    void cancelPrompt() {
        session->addStringToStatus("canceling sending of mail...");
        session->setMode(-1);
        session->removeBigFiles();
        session->setContinue(false);
        session->closePopover();
    }
    std::vector<std::string> subjectsReceived() {
        std::vector<std::string> out;
        for (const auto& b : service->receivedBatches())
            for (const auto& e : b.decoded.batch.entries) {
                // The prefix is 9 characters long: in "Subject: big two\r\n" p is 0 and the line
                // end is at 16, so 16 - 0 - 9 = 7 characters are taken. An entry without a subject
                // is left out.
                auto p = e.bytes.find("Subject: ");
                if (p != std::string::npos)
                    out.push_back(e.bytes.substr(p + 9, e.bytes.find("\r\n", p) - p - 9));
            }
        // Sorted so that expectations do not depend on the order of entries within a batch.
        std::sort(out.begin(), out.end());
        return out;
    }
    bool hasFileContaining(const std::string& part) {
        auto files = outboundFiles();
        return std::any_of(files.begin(), files.end(),
                           [&](const std::string& f) { return f.find(part) != std::string::npos; });
    }
};

TEST_F(BigMailSessionTest, SkippingOneAndSendingSendsTheOtherAndKeepsTheSkippedOne) {
    Message_zintar big1 = addOutboxMessage("big one", 3000);
    Message_zintar big2 = addOutboxMessage("big two", 3000);
    std::vector<std::string> listed;
    view.onShowBigMail = [&] {
        for (const auto& e : session->bigMailArray()) listed.push_back(e.Subject);
        const RowId skipped = session->bigMailArray()[0].ID;
        // Ties row 0 to big1, so that the later checks on big1 really concern the skipped message.
        EXPECT_EQ(skipped, big1.rowId());
        session->skipBigMailAtIndex(0);
        EXPECT_EQ(session->bigMailArray().size(), 1u);
        EXPECT_EQ(view.bigMailClosed, 0);  // the rest of the answer is still to come
        send();
        // A tap outside the popover after the answer changes nothing.
        session->popoverControllerDidDismissPopover();
    };
    start();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(listed, (std::vector<std::string>{"big one", "big two"}));
    EXPECT_EQ(subjectsReceived(), std::vector<std::string>{"big two"});
    EXPECT_EQ(big1.status(), MessageStatus::kNotQueued);
    // A file number of -1 ties the message to no batch.
    EXPECT_EQ(big1.fileNum(), -1);
    EXPECT_EQ(big1.mailbox(), hub.mailbox(MailboxIndex::kOutbox));
    EXPECT_EQ(big2.status(), MessageStatus::kSent);
    // This line is what a dismissal logs when it counts as a cancel, so its absence shows that the
    // late tap was ignored.
    EXPECT_FALSE(hasLine("canceling sending of mail..."));
    EXPECT_FALSE(hasFileContaining(".xeml"));
    EXPECT_EQ(view.bigMailShown, 1);
}

TEST_F(BigMailSessionTest, CancelOrPopoverDismissalSendsNothingAndKeepsControlMessages) {
    for (bool byPopover : {false, true}) {
        SCOPED_TRACE(byPopover ? "popover dismissed" : "cancel button");
        // The first round leaves its messages in the Outbox as not queued; they are deleted so
        // that the second round starts with its own two only.
        for (const auto& m : hub.mailbox(MailboxIndex::kOutbox).messages()) {
            hub.store().deleteObject(m);
        }
        ASSERT_TRUE(hub.app.mocSave());
        ASSERT_TRUE(sendControlRequest(hub.app, inboundSizeLimitRequest(500)));
        Message_zintar big = addOutboxMessage("big", 3000);
        UserDefaults::standard().setInteger("outboundSizeLimit", 2);
        Message_zintar small = addOutboxMessage("small", 40);
        // Clears the counts of the previous round, so that closes == 1 below speaks of this one.
        // It also clears onShowBigMail, so the answer is set afterwards.
        view = RecordingView{};
        view.onShowBigMail = [&] {
            if (byPopover)
                session->popoverControllerDidDismissPopover();
            else
                cancelPrompt();
        };
        start();
        // A cancelled prompt ends with the screen closing, so the wait is for that and not for the
        // "Done" button. The worker must have finished too before the session is released below.
        ASSERT_TRUE(waitFor([&] { return view.closes == 1 && session->workerDone(); }));
        EXPECT_TRUE(hasLine("canceling sending of mail..."));
        EXPECT_EQ(service->counters().connections, 0);
        // Cancelling holds back the whole mailing: the small message, which was never in question,
        // stays behind as well.
        for (const auto& m : {big, small}) {
            EXPECT_EQ(m.status(), MessageStatus::kNotQueued);
            EXPECT_EQ(m.mailbox(), hub.mailbox(MailboxIndex::kOutbox));
        }
        EXPECT_FALSE(hasFileContaining(".bz2"));
        EXPECT_FALSE(hasFileContaining(".xeml"));
        EXPECT_TRUE(hasFileContaining(".eml"));  // the control message waits for the next batch
        session->setView(nullptr);
        session.reset();
    }
}

TEST_F(BigMailSessionTest, SkippingEveryRowGoesOnOnceWithTheOrdinaryMessages) {
    Message_zintar big1 = addOutboxMessage("big one", 3000);
    Message_zintar big2 = addOutboxMessage("big two", 3000);
    // At a limit of 2 the 3000-byte messages are listed and the 40-byte one is not, so skipping
    // two rows empties the list.
    UserDefaults::standard().setInteger("outboundSizeLimit", 2);
    addOutboxMessage("small", 40);
    view.onShowBigMail = [&] {
        // The last row goes first: removing row 0 would move "big two" up to row 0 and leave no
        // row 1.
        session->skipBigMailAtIndex(1);
        session->skipBigMailAtIndex(0);
        // A later skip of a row that is gone does nothing.
        session->skipBigMailAtIndex(0);
    };
    start();
    ASSERT_TRUE(waitDone());
    // Three skip calls, one of them on an empty list, still close the prompt and resume the
    // session only once.
    EXPECT_EQ(view.bigMailClosed, 1);
    EXPECT_EQ(session->mode(), -1);
    EXPECT_EQ(service->receivedBatches().size(), 1u);
    EXPECT_EQ(subjectsReceived(), std::vector<std::string>{"small"});
    EXPECT_EQ(countLine("Checking for network connection"), 1);
    for (const auto& m : {big1, big2}) EXPECT_EQ(m.status(), MessageStatus::kNotQueued);
}

TEST_F(BigMailSessionTest, InTheBackgroundNobodyIsAskedAndTheRestIsSent) {
    Message_zintar big = addOutboxMessage("big", 3000);
    UserDefaults::standard().setInteger("outboundSizeLimit", 2);
    addOutboxMessage("small", 40);
    // Set before start() so that the session finds no user to ask; the fixture's TearDown makes
    // the application active again.
    setApplicationState(ApplicationState::Background);
    start();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(view.bigMailShown, 0);
    EXPECT_EQ(subjectsReceived(), std::vector<std::string>{"small"});
    EXPECT_EQ(big.mailbox(), hub.mailbox(MailboxIndex::kOutbox));
    EXPECT_NE(big.status(), MessageStatus::kSent);
}

}  // namespace
}  // namespace zintar::test
