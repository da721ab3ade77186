// The whole mail cycle from the window against the mail service peer: a photo
// sent from the main menu, the correspondent's reply received and read, then
// replied to and forwarded, each travelling in the next session; the peer's
// batches are read back with Python's email package.
#include <QPlainTextEdit>

#include "app/main_menu.h"
#include "mailui/compose_message_vc.h"
#include "mailui/mail_folder_vc.h"
#include "mailui/the_message_vc.h"
#include "tests/screens/composer_test_support.h"
#include "tests/screens/session_screen_fixture.h"

namespace zintar::test {
namespace {

// Drives one mail through its whole life as a single long test: compose with a photo, exchange,
// read the answer, reply and forward, exchange again. The helpers press the same controls a user
// would, and the test then checks three places: the screen stack in nav, the mailbox counts in
// hub, and the mails the service peer got in its last batch. The steps build on one another, so
// their order is fixed: counts such as the final three sent mails include what earlier steps left
// behind. Helpers that return a screen give null on failure, and the test asserts on it at once.
class MailCycleTest : public SessionScreenTest {
  protected:
    void SetUp() override {
        SessionScreenTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the menu would be built on a hub that was not set up.
        if (HasFatalFailure()) return;
        harness = std::make_unique<ui::testing::ScreenHarness>(ui::UserInterfaceIdiom::Pad);
        // The menu is the root of the navigation stack, which is why the first send is finished
        // when the menu is on top again.
        menu = new MainMenu(hub.app);
        nav = harness->showInNavigationController(menu);
        ui::testing::processEvents();
    }

    static QString shot(const QString& step) { return "MailCycleTest_" + step; }

    // Types into a field of the composer as the user does: click, then keys.
    static void typeInto(QWidget* field, const QString& text) {
        // Typed keys go to the widget with the focus, so the focus must move before any text is
        // typed. The mouse reason makes the field see a click rather than a Tab.
        field->setFocus(Qt::MouseFocusReason);
        ui::testing::typeText(text);
    }

    // The mailbox list, opened from the main menu's "Mail" row when it is not shown.
    void openMailboxes() {
        // Makes the call repeatable: a test step may ask for the list whether or not an earlier
        // one opened it. When another screen is on top, the code goes through the menu's first row
        // and takes the list found there.
        if (list && nav->topViewController() == list) return;
        ASSERT_TRUE(ui::testing::tapRow(menu->myTableView(), {0, 0}));
        list = qobject_cast<mailBoxVC*>(nav->topViewController());
        ASSERT_NE(list, nullptr);
    }

    // One send-and-receive from the mailbox list, closed with "Done".
    void sendAndReceive(const QString& step) {
        openMailboxes();
        mailCommanderiPhoneVC* vc = pressSendReceive();
        ASSERT_NE(vc, nullptr);
        // The screenshot and the click on the button come after the session has ended, so the
        // button closes a finished exchange and does not interrupt a running one.
        ASSERT_TRUE(waitForDone(vc));
        harness->screenshot(shot(step));
        ui::testing::click(vc->cancelButton());
        // The sheet may still be presented right after the click. Waiting here lets the caller tap
        // rows in the navigation controller without a sheet over them.
        ASSERT_TRUE(
            ui::testing::runUntil([&] { return nav->presentedViewController() == nullptr; }));
    }

    // The Inbox's list, opened from the mailbox list.
    mailFolderVC* openInbox() {
        openMailboxes();
        // Row 0 of the mailbox list is the Inbox. A failed tap and a top screen of another type
        // both come back as null.
        if (!ui::testing::tapRow(list->theTableView(), {0, 0})) return nullptr;
        return qobject_cast<mailFolderVC*>(nav->topViewController());
    }

    // The reader's "Options" sheet, then one of its choices; the composer that opens.
    composeMessageVC* chooseOption(theMessageVC* reader, const QString& option) {
        if (!ui::testing::pressBarButton(reader, "Options")) return nullptr;
        if (!ui::testing::pressActionSheetButton(option)) return nullptr;
        // The result of the wait is not looked at: if the composer never appears, the cast below
        // gives null and the caller's assertion reports it.
        ui::testing::runUntil(
            [&] { return qobject_cast<composeMessageVC*>(nav->topViewController()) != nullptr; });
        return qobject_cast<composeMessageVC*>(nav->topViewController());
    }

    // Back to the mailbox list.
    void backToMailboxes() {
        // Stops at the mailbox list, or at the root when the list is not in the stack, so the loop
        // ends in either case. A failed press returns from the helper and cannot loop on.
        while (nav->topViewController() != list && nav->viewControllers().size() > 1)
            ASSERT_TRUE(ui::testing::pressBackButton(nav));
    }

    MainMenu* menu = nullptr;
    // One source serves as both arguments of setImageSources, so the test needs no real pictures.
    std::shared_ptr<FixedImageSource> photos = std::make_shared<FixedImageSource>();
};

// Gives the first part of that exact type, or null. The pointer leads into the mail's own parts,
// so the mail must outlive it.
const ReadPart* partOfType(const ReadMail& mail, const std::string& type) {
    for (const auto& p : mail.parts)
        if (p.type == type) return &p;
    return nullptr;
}

// Finds a mail by its whole subject, which makes the checks independent of the order in the batch.
// The result points into the vector passed in, so that vector has to be kept in a variable.
const ReadMail* mailWithSubject(const std::vector<ReadMail>& mails, const std::string& subject) {
    for (const auto& m : mails)
        if (m.header("Subject") == subject) return &m;
    return nullptr;
}

// The correspondent's answer, with the chart she mentions.
const char* const kAnswer =
    "From: Ann Walker <ann@example.org>\r\n"
    "To: Jane Roe <jroe@example.net>\r\n"
    "Cc: Dan Ship <dan@example.org>\r\n"
    "Subject: Re: Position report\r\n"
    "Date: Tue, 05 Mar 2024 10:20:30 +0000\r\n"
    "Mime-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Photo received. The weather chart is attached.\r\n"
    "--b1\r\n"
    "Content-Type: application/pdf; name=\"chart.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"chart.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    // "%PDF-1.4\n% chart\n%%EOF\n"
    "JVBERi0xLjQKJSBjaGFydAolJUVPRgo=\r\n"
    "--b1--\r\n";

TEST_F(MailCycleTest, WriteSendReceiveReadReplyAndForward) {
    // "Send Photo": the composer opens with the attachment sheet.
    ASSERT_TRUE(ui::testing::tapRow(menu->myTableView(), {0, 2}));
    auto* composer = qobject_cast<composeMessageVC*>(nav->topViewController());
    ASSERT_NE(composer, nullptr);
    // Must come before "Photo from Pictures" is pressed, since that choice asks the sources for an
    // image.
    composer->setImageSources(photos, photos);
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Photo from Pictures"));
    typeInto(composer->fieldViewWithTag(ComposeField::kTo), "Ann Walker <ann@example.org>");
    typeInto(composer->fieldViewWithTag(ComposeField::kSubject), "Position report");
    typeInto(composer->textEditor(), "All well aboard.");
    // The Return key makes the line break that the peer later reads back as CRLF between the two
    // sentences.
    ui::testing::pressKey(Qt::Key_Return);
    ui::testing::typeText("Bearing 270.");
    EXPECT_EQ(tokens(composer->model(), ComposeField::kTo),
              (std::vector<Token>{{"Ann Walker", "ann@example.org"}}));
    harness->screenshot(shot("1_compose_photo"));
    ASSERT_TRUE(ui::testing::pressBarButton(composer, "Send to Outbox"));
    // Sending closes the composer; once the menu is back on top, the Outbox count is read.
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == menu; }));
    ASSERT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), 1);

    sendAndReceive("2_session_photo");
    // Kept for the rest of the test, because photo, text and jpeg all refer into it.
    const auto sent = lastBatchMails(hub.data.path());
    ASSERT_EQ(sent.size(), 1u);
    const ReadMail& photo = sent[0];
    ASSERT_TRUE(photo.ok);
    EXPECT_TRUE(photo.defects.empty());
    EXPECT_EQ(photo.header("To"), std::optional<std::string>("Ann Walker <ann@example.org>"));
    EXPECT_EQ(photo.header("From"), std::optional<std::string>("Jane Roe <jroe@example.net>"));
    EXPECT_EQ(photo.header("Subject"), std::optional<std::string>("Position report"));
    const ReadPart* text = partOfType(photo, "text/plain");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->payload, "All well aboard.\r\nBearing 270.");
    const ReadPart* jpeg = partOfType(photo, "image/jpeg");
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->filename, "image1.jpg");
    // JPEG data begins with these three bytes, so the check shows that the attachment arrived
    // decoded as an image without comparing every pixel.
    EXPECT_EQ(jpeg->payload.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(hub.mailbox(MailboxIndex::kSentMail).messageCount(), 1);

    // The correspondent answers; the next session brings the answer to the Inbox.
    service->queueMail("jroe", kAnswer);
    sendAndReceive("3_session_answer");
    // The import files what came on its own queue, after the session.
    ASSERT_TRUE(ui::testing::runUntil(
        [&] { return hub.mailbox(MailboxIndex::kInbox).messageCount() == 1; }));

    mailFolderVC* inbox = openInbox();
    ASSERT_NE(inbox, nullptr);
    harness->screenshot(shot("4_inbox"));
    ASSERT_TRUE(ui::testing::doubleClickRow(inbox->tableview(), {0, 0}));
    auto* reader = qobject_cast<theMessageVC*>(nav->topViewController());
    ASSERT_NE(reader, nullptr);
    // Held by value because it is used again at the very end, long after this reader has left the
    // screen. Its status is already "read" here, so opening the mail is what marked it.
    const Message_zintar answer = reader->theMessage();
    EXPECT_EQ(answer.status(), MessageStatus::kRead);
    EXPECT_TRUE(reader->bodyView()->toPlainText().contains("The weather chart is attached."));
    harness->screenshot(shot("5_read_answer"));

    // Reply: the answer's sender, "Re: " before its subject, its text below the new one.
    composeMessageVC* reply = chooseOption(reader, "Reply");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(nav->viewControllers().back(), reply);
    // The composer has taken the reader's place in the stack and the Inbox lies directly below it.
    // That is why sending leads back to the Inbox and the mail has to be opened again for the
    // forward.
    EXPECT_EQ(nav->viewControllers()[nav->viewControllers().size() - 2], inbox);
    EXPECT_EQ(tokens(reply->model(), ComposeField::kTo),
              (std::vector<Token>{{"Ann Walker", "ann@example.org"}}));
    reply->textEditor()->setFocus(Qt::MouseFocusReason);
    // Ctrl+Home puts the cursor at the start of the document, so the typed words land above the
    // quoted text.
    ui::testing::pressKey(Qt::Key_Home, Qt::ControlModifier);
    ui::testing::typeText("Thank you, chart received.");
    harness->screenshot(shot("6_reply"));
    ASSERT_TRUE(ui::testing::pressBarButton(reply, "Send to Outbox"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == inbox; }));

    // Forward: no recipients until one is typed; the chart goes along.
    ASSERT_TRUE(ui::testing::doubleClickRow(inbox->tableview(), {0, 0}));
    reader = qobject_cast<theMessageVC*>(nav->topViewController());
    ASSERT_NE(reader, nullptr);
    composeMessageVC* forward = chooseOption(reader, "Forward");
    ASSERT_NE(forward, nullptr);
    EXPECT_TRUE(tokens(forward->model(), ComposeField::kTo).empty());
    ASSERT_EQ(forward->model().attachmentPaths().size(), 1u);
    EXPECT_TRUE(forward->model().attachmentPaths()[0].ends_with("/chart.pdf"));
    typeInto(forward->fieldViewWithTag(ComposeField::kTo), "Cal Baker <cal@example.org>");
    forward->textEditor()->setFocus(Qt::MouseFocusReason);
    ui::testing::pressKey(Qt::Key_Home, Qt::ControlModifier);
    ui::testing::typeText("Ann's chart for the crossing.");
    // Checked after the focus has moved from the address field to the body, with the typed address
    // by then split into name and address.
    EXPECT_EQ(tokens(forward->model(), ComposeField::kTo),
              (std::vector<Token>{{"Cal Baker", "cal@example.org"}}));
    harness->screenshot(shot("7_forward"));
    ASSERT_TRUE(ui::testing::pressBarButton(forward, "Send to Outbox"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == inbox; }));
    // The reply and the forward both wait here, so the next session has to carry two mails in one
    // batch.
    ASSERT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), 2);

    backToMailboxes();
    harness->screenshot(shot("8_mailboxes"));
    sendAndReceive("9_session_reply_and_forward");
    const auto out = lastBatchMails(hub.data.path());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), 0);
    // One photo mail from the first session plus the reply and the forward make three.
    EXPECT_EQ(hub.mailbox(MailboxIndex::kSentMail).messageCount(), 3);

    // The prefix is added even though the answer's subject already starts with "Re: ", hence the
    // doubled one.
    const ReadMail* sentReply = mailWithSubject(out, "Re: Re: Position report");
    ASSERT_NE(sentReply, nullptr);
    ASSERT_TRUE(sentReply->ok);
    EXPECT_TRUE(sentReply->defects.empty());
    EXPECT_EQ(sentReply->header("To"), std::optional<std::string>("Ann Walker <ann@example.org>"));
    // The answer had Dan Ship in Cc; a plain reply goes to its sender alone.
    EXPECT_EQ(sentReply->header("Cc"), std::nullopt);
    text = partOfType(*sentReply, "text/plain");
    ASSERT_NE(text, nullptr);
    // The first CRLF ends the typed line and the next two leave two empty lines before the quoted
    // text. The last CRLF comes from the answer itself.
    EXPECT_EQ(text->payload,
              "Thank you, chart received.\r\n\r\n\r\nPhoto received. The weather chart is "
              "attached.\r\n");
    // A reply leaves the answer's attachment out, while the forward below carries it.
    EXPECT_EQ(partOfType(*sentReply, "application/pdf"), nullptr);

    const ReadMail* sentForward = mailWithSubject(out, "Fwd: Re: Position report");
    ASSERT_NE(sentForward, nullptr);
    ASSERT_TRUE(sentForward->ok);
    EXPECT_TRUE(sentForward->defects.empty());
    EXPECT_EQ(sentForward->header("To"), std::optional<std::string>("Cal Baker <cal@example.org>"));
    text = partOfType(*sentForward, "text/plain");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->payload.starts_with("Ann's chart for the crossing.\r\n\r\n\r\nPhoto"))
        << text->payload;
    const ReadPart* chart = partOfType(*sentForward, "application/pdf");
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->filename, "chart.pdf");
    // These are the bytes that the base64 text in kAnswer stands for, so the chart has survived
    // import, storage and a second encoding unchanged.
    EXPECT_EQ(chart->payload, "%PDF-1.4\n% chart\n%%EOF\n");
    // The answer keeps its chart.
    ASSERT_TRUE(answer.theAttachmentFolder());
}

}  // namespace
}  // namespace zintar::test
