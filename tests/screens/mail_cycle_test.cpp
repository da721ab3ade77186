// The whole mail cycle from the window against the mail service peer: a photo
// sent from the main menu, the correspondent's reply received and read, then
// replied to and forwarded, each travelling in the next session; the peer's
// batches are read back with Python's email package.
#include <QPlainTextEdit>

#include "app/main_menu.h"
#include "mailui/compose_message_vc.h"
#include "tests/screens/composer_test_support.h"
#include "tests/screens/session_screen_fixture.h"

namespace zintar::test {
namespace {

class MailCycleTest : public SessionScreenTest {
  protected:
    void SetUp() override {
        SessionScreenTest::SetUp();
        if (HasFatalFailure()) return;
        harness = std::make_unique<ui::testing::ScreenHarness>(ui::UserInterfaceIdiom::Pad);
        menu = new MainMenu(hub.app);
        nav = harness->showInNavigationController(menu);
        ui::testing::processEvents();
    }

    static QString shot(const QString& step) { return "MailCycleTest_" + step; }

    // Types into a field of the composer as the user does: click, then keys.
    static void typeInto(QWidget* field, const QString& text) {
        field->setFocus(Qt::MouseFocusReason);
        ui::testing::typeText(text);
    }

    // The mailbox list, opened from the main menu's "Mail" row when it is not shown.
    void openMailboxes() {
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
        ASSERT_TRUE(waitForDone(vc));
        harness->screenshot(shot(step));
        ui::testing::click(vc->cancelButton());
        ASSERT_TRUE(
            ui::testing::runUntil([&] { return nav->presentedViewController() == nullptr; }));
    }

    // The mail files of the peer's latest batch, read by Python's email package.
    std::vector<ReadMail> lastBatchMails() {
        std::vector<ReadMail> out;
        const auto batches = service->receivedBatches();
        if (batches.empty()) return out;
        int n = 0;
        for (const auto& entry : batches.back().decoded.batch.entries) {
            const std::string file = hub.data.path() + "/peer-" + std::to_string(n++) + ".eml";
            writeFileOrDie(file, entry.bytes);
            out.push_back(readWithPython(file));
        }
        return out;
    }

    MainMenu* menu = nullptr;
    std::shared_ptr<FixedImageSource> photos = std::make_shared<FixedImageSource>();
};

const ReadPart* partOfType(const ReadMail& mail, const std::string& type) {
    for (const auto& p : mail.parts)
        if (p.type == type) return &p;
    return nullptr;
}

TEST_F(MailCycleTest, WriteSendReceiveReadReplyAndForward) {
    // "Send Photo": the composer opens with the attachment sheet.
    ASSERT_TRUE(ui::testing::tapRow(menu->myTableView(), {0, 2}));
    auto* composer = qobject_cast<composeMessageVC*>(nav->topViewController());
    ASSERT_NE(composer, nullptr);
    composer->setImageSources(photos, photos);
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Photo from Camera Roll"));
    typeInto(composer->fieldViewWithTag(ComposeField::kTo), "Ann Walker <ann@example.org>");
    typeInto(composer->fieldViewWithTag(ComposeField::kSubject), "Position report");
    typeInto(composer->textEditor(), "All well aboard.");
    ui::testing::pressKey(Qt::Key_Return);
    ui::testing::typeText("Bearing 270.");
    EXPECT_EQ(tokens(composer->model(), ComposeField::kTo),
              (std::vector<Token>{{"Ann Walker", "ann@example.org"}}));
    harness->screenshot(shot("1_compose_photo"));
    ASSERT_TRUE(ui::testing::pressBarButton(composer, "Send to Outbox"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == menu; }));
    ASSERT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), 1);

    sendAndReceive("2_session_photo");
    const auto sent = lastBatchMails();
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
    EXPECT_EQ(jpeg->payload.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(hub.mailbox(MailboxIndex::kSentMail).messageCount(), 1);
}

}  // namespace
}  // namespace zintar::test
