// The composer: its rules without a screen (tokens from typed and pasted text,
// the send button, cc and bcc, attachments and their folder, leaving, storing)
// and its screen (keys, the attachment sheet and sources, the address book,
// the Cancel sheet, the main menu's "Send Photo"), with PNGs on request.
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QToolButton>
#include <filesystem>

#include "app/main_menu.h"
#include "mailui/compose_message_vc.h"
#include "mailui/mailbox_vc.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/store.h"
#include "store/vcard.h"
#include "tests/screens/composer_test_support.h"
#include "tests/support/screen_test.h"
#include "tests/transfer/outbound_test_support.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"
#include "ui/window.h"

namespace fs = std::filesystem;

namespace zintar::test {
namespace {

// Typing, one character at a time at the end of the field's text.
void type(ui::TokenFieldModel& field, const QString& text) {
    for (QChar c : text) field.proposeChange(static_cast<int>(field.text().size()), 0, QString(c));
}
// The whole text goes in as one change, which is how the model meets a paste. The result can
// differ from typing the same characters: a lone pasted address stays text until the editing ends.
void paste(ui::TokenFieldModel& field, const QString& text) {
    field.proposeChange(static_cast<int>(field.text().size()), 0, text);
}

// --- The model, with no screen -------------------------------------------------------------------

class ComposeModelTest : public ::testing::Test {
  protected:
    // No null check is needed, because a new model already has its To field.
    ui::TokenFieldModel& to() { return model.fieldWithTag(ComposeField::kTo)->model(); }
    // Null as long as nothing is attached, since the field comes with the first attachment. Tests
    // that expect a refusal compare this with nullptr.
    ui::TokenFieldModel* attachments() {
        auto* f = model.fieldWithTag(ComposeField::kAttachments);
        return f ? &f->model() : nullptr;
    }
    // Names in the order of the tokens, without the folder, so the expected lists do not depend on
    // where the model put its files.
    std::vector<std::string> attachmentNames() {
        std::vector<std::string> names;
        for (const auto& p : model.attachmentPaths()) names.push_back(fs::path(p).filename());
        return names;
    }
    // The long press's "Delete" on the attachment token at the index.
    void deleteAttachment(int index) {
        // The touch action picks the token that the next call deletes, so it has to come first.
        // There must be an attachment field already. A failed assertion here leaves only this
        // helper, and the calling test runs on.
        ASSERT_TRUE(attachments()->beginTouchAction(index));
        attachments()->deleteSelectedAttachment();
    }
    // Declared before the model, which is built from its app. Members are destroyed in reverse
    // order, so the app outlives the model.
    OutboundHub hub;
    ComposeModel model{hub.app};
};

TEST_F(ComposeModelTest, TypedAndPastedTextBecomesTokens) {
    // One row: an input applied to an empty To field, then the tokens and the leftover text it
    // must give. Both are checked, so a row also shows that text which made no token was not lost.
    struct Case {
        const char* name;
        std::function<void(ui::TokenFieldModel&)> input;
        std::vector<Token> tokens;
        QString text;
    };
    const Case cases[] = {
        {"address and space", [](auto& f) { type(f, "a@b.co "); }, {{"a@b.co", "a@b.co"}}, ""},
        {"address and comma", [](auto& f) { type(f, "a@b.co,"); }, {{"a@b.co", "a@b.co"}}, ""},
        {"name and address closed by >",
         [](auto& f) { type(f, "Bob <bob@x.org>"); },
         {{"Bob", "bob@x.org"}},
         ""},
        {"one character between brackets", [](auto& f) { type(f, "<a>"); }, {}, "<a>"},
        {"no dot part: the space goes in", [](auto& f) { type(f, "a@b "); }, {}, "a@b "},
        {"separators after a token are dropped",
         [](auto& f) { type(f, "Al <al@x.org>, Bo <bo@x.org> ,"); },
         {{"Al", "al@x.org"}, {"Bo", "bo@x.org"}},
         ""},
        {"quoted name with a comma",
         [](auto& f) { type(f, "\"Doe, Jo\" <jo@x.org>"); },
         {{"Doe, Jo", "jo@x.org"}},
         ""},
        {"pasted list",
         [](auto& f) { paste(f, "a@b.co, Cy <c@d.org>"); },
         {{"a@b.co", "a@b.co"}, {"Cy", "c@d.org"}},
         ""},
        {"pasted list with a stranger",
         [](auto& f) { paste(f, "a@b.co; not an address"); },
         {{"a@b.co", "a@b.co"}},
         "not an address"},
        {"pasted single address", [](auto& f) { paste(f, "solo@x.org"); }, {}, "solo@x.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each row, so tokens from one row cannot count in the next.
        ComposeModel fresh(hub.app);
        ui::TokenFieldModel& field = fresh.fieldWithTag(ComposeField::kTo)->model();
        c.input(field);
        EXPECT_EQ(tokens(fresh, ComposeField::kTo), c.tokens);
        EXPECT_EQ(field.text(), c.text);
        // Text left in To enables Send too: Send takes it, or says why it cannot.
        EXPECT_EQ(fresh.isSendable(), !c.tokens.empty() || !c.text.trimmed().isEmpty());
    }
    // The end of editing turns a single address (here the pasted one) into a token.
    paste(to(), "solo@x.org");
    // Called directly here; on the screen, leaving the field has the same effect. The pasted
    // address moves from the text into a token, so the text must be empty afterwards.
    model.textFieldDidEndEditing(ComposeField::kTo);
    EXPECT_EQ(tokens(model, ComposeField::kTo), (std::vector<Token>{{"solo@x.org", "solo@x.org"}}));
    EXPECT_EQ(to().text(), "");
}

TEST_F(ComposeModelTest, OnlyToEnablesSendingAndCcBccArePlacedByPosition) {
    EXPECT_EQ(model.title(), "New Message");
    // A new message shows only To and Subject. The tags also give the order from top to bottom,
    // which is why cc and bcc later land between these two whatever the order of adding.
    EXPECT_EQ(fieldTags(model), (std::vector<int>{0, 3}));
    EXPECT_FALSE(model.isSendable());
    EXPECT_FALSE(model.isModified());
    // Adding the recipient also brings the cc field into being. The typing below looks that field
    // up and uses it without a null check, so this call must come first.
    model.addRecipient(emailAddress("Cc Person <cc@example.org>"), ComposeField::kCc);
    // Typing an address into cc makes its token there, not in To.
    type(model.fieldWithTag(ComposeField::kCc)->model(), "two@example.org ");
    EXPECT_EQ(tokens(model, ComposeField::kCc).size(), 2u);
    model.addRecipient(emailAddress("bcc@example.org"), ComposeField::kBcc);
    EXPECT_EQ(fieldTags(model), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(model.fieldWithTag(ComposeField::kCc)->title(), "cc:");
    EXPECT_EQ(model.fieldWithTag(ComposeField::kBcc)->title(), "bcc:");
    EXPECT_FALSE(model.isSendable()) << "cc and bcc alone do not enable sending";
    // Two cc and one bcc recipient exist at this point, and the count is still 0: it covers To
    // alone.
    EXPECT_EQ(model.addressCount(), 0);
    EXPECT_TRUE(model.isModified());

    type(to(), "x@example.org ");
    EXPECT_TRUE(model.isSendable());
    EXPECT_EQ(model.addressCount(), 1);
    // Backspace twice on empty text removes the last token.
    to().proposeChange(0, 0, QString());
    to().proposeChange(0, 0, QString());
    // To now has neither a token nor leftover text, so sending is off again although cc and bcc
    // are still filled.
    EXPECT_FALSE(model.isSendable());
    EXPECT_EQ(model.addressCount(), 0);

    // The argument chooses between the long and the short wording. The screen tests see the long
    // one on the Pad and the short one on the Phone.
    EXPECT_EQ(model.sendButtonTitle(true), "Send to Outbox");
    EXPECT_EQ(model.sendButtonTitle(false), "To Outbox");
    // A message opened from the Outbox is already there, so the button offers to save it and no
    // longer to send it there.
    model.setFolderMailboxIndex(MailboxIndex::kOutbox);
    EXPECT_EQ(model.sendButtonTitle(true), "Save");
}

TEST_F(ComposeModelTest, PhotosTakeTheFreeNumbersAndExitLeavesNoFileWeAdded) {
    const ResampleSettings settings{false, 0, 80};
    ASSERT_EQ(model.attachPhoto({testPhoto(64, 48), kImageOrientationUp}, settings).outcome,
              ComposeModel::AttachOutcome::Attached);
    ASSERT_EQ(model.attachPhoto({testPhoto(48, 64), kImageOrientationUp}, settings).outcome,
              ComposeModel::AttachOutcome::Attached);
    EXPECT_EQ(attachmentNames(), (std::vector<std::string>{"image1.jpg", "image2.jpg"}));
    // The attachments field comes last, after Subject. The Return key in Subject depends on this
    // order in the screen test.
    EXPECT_EQ(fieldTags(model).back(), ComposeField::kAttachments);
    ASSERT_TRUE(model.theFolder().has_value());
    const std::string folder = model.theFolder()->filePath;
    // Strictly inside matters because leaving without saving deletes this folder: a path equal to
    // the support directory itself would take everything else in it along.
    EXPECT_TRUE(paths::isStrictlyInside(folder, paths::applicationSupportDirectory()));

    // Deletes image1.jpg from the disk as well as its token, which frees the number 1 while
    // image2.jpg stays.
    deleteAttachment(0);
    EXPECT_FALSE(fs::exists(folder + "/image1.jpg"));
    ASSERT_EQ(model.attachPhoto({testPhoto(10, 10), kImageOrientationUp}, settings).outcome,
              ComposeModel::AttachOutcome::Attached);
    // The new photo takes the lowest free number, 1, but its token goes to the end. The list
    // therefore follows the order of attaching and not the numbers.
    EXPECT_EQ(attachmentNames(), (std::vector<std::string>{"image2.jpg", "image1.jpg"}));
    QImage written(QString::fromStdString(folder + "/image1.jpg"));
    // The first image1.jpg was 64 by 48, so a size of 10 by 10 shows that the file on disk is the
    // new photo. These settings leave the size of the picture as it was.
    EXPECT_EQ(written.size(), QSize(10, 10));

    // Nothing reached the store while writing.
    EXPECT_TRUE(hub.store().fetchAllMessages().empty());
    EXPECT_TRUE(hub.store().fetchAllAttachmentFolders().empty());
    // Cancelling a changed message only reports that the user must be asked; the files are still
    // there until the exit below. The folder was made by this model and never stored, so the exit
    // removes it whole.
    EXPECT_EQ(model.cancel(), ComposeModel::CancelStep::AskWhatToDo);
    model.exitWithoutSaving();
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ComposeModelTest, AFolderOrAFailedCopyAttachesNothing) {
    const std::string documents = paths::documentsDirectory();
    fs::create_directories(documents + "/Charts");
    writeFileOrDie(documents + "/route.pdf", "%PDF");
    // The link's target is never created. The document can be named and chosen, but reading it
    // fails, which gives a copy error without touching any permissions.
    fs::create_symlink(documents + "/gone.pdf", documents + "/dangling.pdf");

    auto result = model.didSelectDocument(documents + "/Charts");
    EXPECT_EQ(result.outcome, ComposeModel::AttachOutcome::IsFolder);
    EXPECT_EQ(attachments(), nullptr);
    result = model.didSelectDocument(documents + "/dangling.pdf");
    EXPECT_EQ(result.outcome, ComposeModel::AttachOutcome::CopyFailed);
    EXPECT_FALSE(result.reason.empty());
    EXPECT_EQ(attachments(), nullptr);
    // A refused folder and a failed copy do not count as changes, so Cancel has nothing to ask
    // about after them.
    EXPECT_FALSE(model.isModified());

    // The same document twice: one copy in the folder, two tokens.
    ASSERT_EQ(model.didSelectDocument(documents + "/route.pdf").outcome,
              ComposeModel::AttachOutcome::Attached);
    // The source changes between the two choices, so the content of the copy tells which choice
    // wrote it last.
    writeFileOrDie(documents + "/route.pdf", "%PDF-2");
    ASSERT_EQ(model.didSelectDocument(documents + "/route.pdf").outcome,
              ComposeModel::AttachOutcome::Attached);
    // Both tokens point to the same file name. The second copy replaced the first, because that
    // one was added here and belongs to no stored attachment.
    EXPECT_EQ(attachmentNames(), (std::vector<std::string>{"route.pdf", "route.pdf"}));
    EXPECT_EQ(readFileOrDie(model.theFolder()->filePath + "/route.pdf"), "%PDF-2");

    // A photo that cannot be written attaches nothing.
    const std::string folder = model.theFolder()->filePath;
    // With a plain file in the folder's place, no path below it can be opened for writing, so the
    // photo must fail.
    fs::remove_all(folder);
    writeFileOrDie(folder, "a file where the folder was");
    EXPECT_EQ(model.attachPhoto({testPhoto(8, 8), kImageOrientationUp}, {false, 0, 80}).outcome,
              ComposeModel::AttachOutcome::WriteFailed);
    // The two route.pdf tokens are still counted although their files went with the folder: the
    // paths come from the tokens and not from a directory listing.
    EXPECT_EQ(model.attachmentPaths().size(), 2u);
}

TEST_F(ComposeModelTest, ExitOnAStoredFolderDeletesOnlyTheFilesAddedHere) {
    // A draft's folder with one stored attachment.
    const std::string folder = hub.app.createUUIDDirectory();
    // The folder, the file and the store's entries are set up as an earlier saved draft would have
    // left them. The entry has the name of the file on disk, so that the two stand for the same
    // attachment.
    ASSERT_TRUE(paths::ensureDirectory(folder));
    writeFileOrDie(folder + "/report.pdf", "old");
    attachmentFolder stored = hub.store().insertAttachmentFolder();
    stored.setFilePath(folder);
    attachment entry = hub.store().insertAttachment();
    entry.setName("report.pdf");
    stored.addAttachmentsObject(entry);
    // Saved before the model sees it, so the folder is a stored one from the model's point of
    // view. That decides what an exit may delete.
    ASSERT_TRUE(hub.app.mocSave());

    // The model works in the draft's own folder and makes no new one, so files added now land
    // beside report.pdf.
    model.setTheFolder(stored);
    model.addStoredAttachment(folder + "/report.pdf", true);
    // The list holds only what was added in this composer. A stored attachment shown again is not
    // part of it, and so an exit leaves it out of the clean-up.
    EXPECT_TRUE(model.newAttachments().empty());
    // A new document of the same name does not replace the stored one.
    writeFileOrDie(paths::documentsDirectory() + "/report.pdf", "new");
    ASSERT_EQ(model.didSelectDocument(paths::documentsDirectory() + "/report.pdf").outcome,
              ComposeModel::AttachOutcome::Attached);
    // The name is taken by a stored attachment, so the new copy gets the suffix -2. This differs
    // from choosing one new document twice, where the second copy overwrites the first.
    EXPECT_EQ(attachmentNames(), (std::vector<std::string>{"report.pdf", "report-2.pdf"}));
    ASSERT_EQ(model.attachPhoto({testPhoto(8, 8), kImageOrientationUp}, {false, 0, 80}).outcome,
              ComposeModel::AttachOutcome::Attached);

    // Deleting the stored attachment is remembered for storing, not done to the store.
    deleteAttachment(0);
    ASSERT_EQ(model.deletedAttachments().size(), 1u);
    EXPECT_EQ(model.deletedAttachments()[0], entry);
    // The store's folder still lists the entry. If the deletion reached the store at once, leaving
    // without saving could not keep the draft as it was.
    EXPECT_EQ(stored.attachments().size(), 1u);

    // The folder existed before this composer and must survive, unlike one the model made itself.
    // Only the two files added here, report-2.pdf and image1.jpg, go.
    model.exitWithoutSaving();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(folder + "/report-2.pdf"));
    EXPECT_FALSE(fs::exists(folder + "/image1.jpg"));
}

TEST_F(ComposeModelTest, SendStoresTheDraftInTheOutbox) {
    // The ">" makes the token, and the space after it is dropped.
    type(to(), "Ann <ann@example.org> ");
    model.addRecipient(emailAddress("Bob <bob@example.org>"), ComposeField::kCc);
    model.addRecipient(emailAddress("carl@example.org"), ComposeField::kBcc);
    model.setSubject("Position report");
    model.textViewDidChange("All well.\n");
    writeFileOrDie(paths::documentsDirectory() + "/route.pdf", "%PDF");
    model.didSelectDocument(paths::documentsDirectory() + "/route.pdf");
    // Noted before sending, to compare with the folder the stored message names.
    const std::string folder = model.theFolder()->filePath;

    const auto result = model.send();
    ASSERT_TRUE(result.stored) << result.error;
    const auto outbox = hub.mailbox(MailboxIndex::kOutbox).messages();
    ASSERT_EQ(outbox.size(), 1u);
    const Message_zintar& m = outbox[0];
    // The model keeps hold of the very message it stored, not of a copy beside it.
    EXPECT_EQ(m, model.theMessage());
    EXPECT_EQ(m.status(), MessageStatus::kOutbox);
    EXPECT_EQ(m.subjectLine(), "Position report");
    EXPECT_EQ(m.messageBody(), "All well.\n");
    // Nothing in this test enters a sender; the model fills it in by itself.
    EXPECT_EQ(m.fromAddressee().name(), "Jane Roe");
    EXPECT_EQ(m.fromAddressee().emailAddress(), "jroe");
    ASSERT_EQ(m.addresses().size(), 1u);
    EXPECT_EQ(m.addresses()[0].name(), "Ann");
    // The store keeps cc and bcc recipients in one list: one cc and one bcc make 2. Only the flag
    // on each address tells them apart.
    ASSERT_EQ(m.ccAddresses().size(), 2u);
    // The name is stored with its quotation marks, whereas Ann's, which was typed, has none. The
    // token on the screen shows Bob without them.
    EXPECT_EQ(m.ccAddresses()[0].name(), "\"Bob\"");
    // For a cc address the flag has no value at all, not false. Code that reads it must take a
    // missing value as cc.
    EXPECT_FALSE(m.ccAddresses()[0].isBCCAddress().has_value());
    EXPECT_EQ(m.ccAddresses()[1].emailAddress(), "carl@example.org");
    // Holds only if the optional has a value and that value is true.
    EXPECT_EQ(m.ccAddresses()[1].isBCCAddress(), true);
    ASSERT_TRUE(m.theAttachmentFolder());
    EXPECT_EQ(m.theAttachmentFolder().filePath(), folder);
    ASSERT_EQ(m.theAttachmentFolder().attachments().size(), 1u);
    EXPECT_EQ(m.theAttachmentFolder().attachments()[0].name(), "route.pdf");
    // The files belong to the message now: leaving keeps them.
    model.exitWithoutSaving();
    EXPECT_TRUE(fs::exists(folder + "/route.pdf"));

    // "Exit, Save Draft": the same with the Drafts mailbox and the model's default status.
    ComposeModel draft(hub.app);
    // This draft has a subject and no recipient. Saving asks for no address, unlike sending.
    draft.setSubject("Unfinished");
    // Set after the ordinary subject and stored in its place: the message gets "Override" and
    // "Unfinished" does not appear.
    draft.setOverrideSubject("Override");
    ASSERT_TRUE(draft.saveTo(hub.mailbox(MailboxIndex::kDrafts)).stored);
    const auto drafts = hub.mailbox(MailboxIndex::kDrafts).messages();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].subjectLine(), "Override");
    // Saving to a mailbox leaves the status alone; in this test only the send above produced the
    // Outbox status.
    EXPECT_EQ(drafts[0].status(), MessageStatus::kNotQueued);
}

// --- The screen --------------------------------------------------------------------------------

class ComposerScreenTest : public ScreenTest {
  protected:
    // The screen is torn down before the base class cleans up. Left to the member's destructor,
    // the widgets would still be alive during the base class's TearDown.
    void TearDown() override {
        harness.reset();
        ScreenTest::TearDown();
    }
    composeMessageVC* show(ui::UserInterfaceIdiom idiom = ui::UserInterfaceIdiom::Pad) {
        harness = std::make_unique<ui::testing::ScreenHarness>(idiom);
        // An empty screen below the composer, so there is something to return to. A closed
        // composer then shows as a stack of one controller.
        auto* root = new ui::ViewController;
        root->setTitle("Mail");
        nav = harness->showInNavigationController(root);
        auto* composer = new composeMessageVC(hub.app);
        // Set before the push, so no test reaches a real camera or picture library.
        composer->setImageSources(cameraRoll, camera);
        nav->pushViewController(composer, true);
        ui::testing::processEvents();
        return composer;
    }
    // Sends the press straight to the given widget, wherever the focus is, and sends no release.
    // Tests about the focus itself use the harness's own key functions instead.
    void key(QWidget* w, int key, const QString& text = {},
             Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, key, mods, text);
        QApplication::sendEvent(w, &press);
    }
    void typeKeys(QWidget* w, const QString& text) {
        // Key code 0 stands for no particular key; the field gets the character from the event's
        // text alone.
        for (QChar c : text) key(w, 0, c);
    }

    // Declared before the harness, so it is destroyed after the screens that use its app.
    OutboundHub hub;
    // Shared with the composer, so a test can count the picks or take the camera away while the
    // composer is open.
    std::shared_ptr<FixedImageSource> cameraRoll = std::make_shared<FixedImageSource>();
    std::shared_ptr<FixedImageSource> camera = std::make_shared<FixedImageSource>();
    std::unique_ptr<ui::testing::ScreenHarness> harness;
    // Not owned here: it belongs to the harness's screen and is valid only while the harness
    // exists.
    ui::NavigationController* nav = nullptr;
};

TEST_F(ComposerScreenTest, TokensOnTwoLinesAndKeysOfTheFields) {
    composeMessageVC* composer = show();
    EXPECT_EQ(composer->title(), "New Message");
    EXPECT_EQ(composer->sendButton()->title(), "Send to Outbox");
    EXPECT_FALSE(composer->sendButton()->isEnabled());
    ui::myPickerTextField* to = composer->fieldViewWithTag(ComposeField::kTo);
    ASSERT_NE(to, nullptr);
    to->setFocus();
    // Measured while the field is empty, as the base for the growth checked below.
    const int oneLine = to->height();
    // Three tokens: Ada's is closed by ">", Grace's by the space and Katherine's by ">", after
    // which the comma is dropped. The next call adds Mary's by ">" and Dorothy's by the space,
    // which makes five.
    typeKeys(to,
             "Ada Lovelace <ada@analytical.example.org> grace@navy.example.mil "
             "Katherine Johnson <kj@langley.example.gov>,");
    typeKeys(to, "Mary Jackson <mj@langley.example.gov> dorothy.vaughan@example.gov ");
    EXPECT_EQ(composer->model().recipients(ComposeField::kTo).size(), 5u);
    EXPECT_TRUE(composer->sendButton()->isEnabled());
    EXPECT_GE(to->lineCount(), 2);
    // The height follows the tokens with a delay, so it is waited for and not read at once.
    ASSERT_TRUE(ui::testing::runUntil([&] { return to->height() > oneLine; }));
    // The fields below moved down with it.
    ui::myPickerTextField* subject = composer->fieldViewWithTag(ComposeField::kSubject);
    EXPECT_GE(subject->y(), to->y() + to->height());
    typeKeys(to, "mj");
    harness->screenshot(screenshotName("two_lines"));

    // Backspace twice on the empty text removes the last token.
    to->setText(QString());
    // The widget and its model are both emptied. If "mj" were still in either, a backspace could
    // delete a letter and not reach the token.
    to->model()->setText(QString());
    key(to, Qt::Key_Backspace);
    key(to, Qt::Key_Backspace);
    EXPECT_EQ(composer->model().recipients(ComposeField::kTo).size(), 4u);

    // Return moves on: To, Subject, the body; it inserts nothing.
    key(to, Qt::Key_Return);
    EXPECT_TRUE(subject->hasFocus());
    typeKeys(subject, "Launch window");
    key(subject, Qt::Key_Return);
    EXPECT_TRUE(composer->textEditor()->hasFocus());
    EXPECT_EQ(composer->model().subject(), "Launch window");

    // With an attachment field after Subject, Return in Subject keeps the focus there.
    composer->model().attachPhoto({testPhoto(8, 8), kImageOrientationUp}, {false, 0, 80});
    // Return moves on only when the body comes next; here the attachments field stands between
    // them.
    subject->setFocus();
    key(subject, Qt::Key_Return);
    EXPECT_TRUE(subject->hasFocus());

    // Ctrl+Return sends, from the body too (where Return alone makes a new line).
    EXPECT_TRUE(
        composer->sendButton()->keyEquivalents().contains(QKeySequence(Qt::CTRL | Qt::Key_Return)));
    composer->textEditor()->setFocus();
    key(composer->textEditor(), Qt::Key_Return, "\r");
    // The Return key delivers a carriage return, and the model's body gets a line feed. This is
    // also the whole body of the message sent next.
    EXPECT_EQ(composer->model().body(), "\n");
    key(composer->textEditor(), Qt::Key_Return, QString(), Qt::ControlModifier);
    // The composer closes after the event has been handled, so the stack is watched until only the
    // root is left.
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->viewControllers().size() == 1; }));
    const auto outbox = hub.mailbox(MailboxIndex::kOutbox).messages();
    ASSERT_EQ(outbox.size(), 1u);
    // Five addresses were typed and one was removed with backspace.
    EXPECT_EQ(outbox[0].addresses().size(), 4u);
    EXPECT_EQ(outbox[0].subjectLine(), "Launch window");
}

TEST_F(ComposerScreenTest, TabFollowsTheFieldsInReadingOrderAndTheButtonsComeAfterTheBody) {
    composeMessageVC* composer = show();
    composer->addRecipient(emailAddress("Bob <bob@example.org>"), ComposeField::kCc);
    composer->addRecipient(emailAddress("carl@example.org"), ComposeField::kBcc);
    ui::testing::processEvents();
    // Returns the plain widget type, so that fields and the body editor fit in one list of
    // expected focus.
    const auto field = [&](int tag) -> QWidget* { return composer->fieldViewWithTag(tag); };
    const auto button = [&](int tag) { return field(tag)->findChild<QToolButton*>(); };
    QWidget* body = composer->textEditor();

    // The keyboard alone: the address, Tab, the subject, Tab, the body with its spaces.
    field(ComposeField::kTo)->setFocus(Qt::OtherFocusReason);
    // Goes to whatever has the focus, without naming a field. The address has no separator after
    // it; the Tab below ends the editing and makes it the token checked further down.
    ui::testing::typeText("ann@example.org");
    const std::vector<QWidget*> forward = {field(ComposeField::kCc), field(ComposeField::kBcc),
                                           field(ComposeField::kSubject), body};
    for (QWidget* expected : forward) {
        ui::testing::pressKey(Qt::Key_Tab);
        EXPECT_EQ(ui::testing::focusedWidget(), expected) << expected->objectName().toStdString();
    }
    // Three steps back from the body: Subject, bcc, cc. The order must hold in both directions.
    for (int i = 0; i < 3; ++i) ui::testing::pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(ui::testing::focusedWidget(), field(ComposeField::kCc));
    field(ComposeField::kSubject)->setFocus(Qt::OtherFocusReason);
    ui::testing::typeText("Launch window");
    ui::testing::pressKey(Qt::Key_Tab);
    ui::testing::typeText("Go at dawn.");
    // The space must land in the body. If a Tab had stopped on a button, this key would press it
    // and a sheet would open.
    ui::testing::pressKey(Qt::Key_Space);
    ui::testing::typeText("Bring charts.");
    EXPECT_EQ(ui::testing::visibleActionSheet(), nullptr) << "no space pressed a button";
    EXPECT_EQ(composer->model().subject(), "Launch window");
    EXPECT_EQ(composer->model().body(), "Go at dawn. Bring charts.");
    EXPECT_EQ(tokens(composer->model(), ComposeField::kTo),
              (std::vector<Token>{{"ann@example.org", "ann@example.org"}}));
    harness->screenshot(screenshotName("typed"));

    // After the body: the fields' buttons in the same order, the address book's first.
    const std::vector<QWidget*> buttons = {button(ComposeField::kTo), button(ComposeField::kCc),
                                           button(ComposeField::kBcc),
                                           button(ComposeField::kSubject)};
    for (QWidget* expected : buttons) {
        // Checked first because the failure message below reads the name from this pointer.
        ASSERT_NE(expected, nullptr);
        ui::testing::pressKey(Qt::Key_Tab);
        EXPECT_EQ(ui::testing::focusedWidget(), expected) << expected->objectName().toStdString();
    }
    EXPECT_EQ(button(ComposeField::kSubject)->objectName(), "attachButton");
    // Here the space does press a button: the focus is on the Subject field's attach button, so
    // the attachment sheet opens.
    ui::testing::pressKey(Qt::Key_Space);
    ui::ActionSheet* sheet = ui::testing::visibleActionSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), "Select Attachment Type");
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Cancel"));
}

TEST_F(ComposerScreenTest, CcAndBccAndTheAddressBook) {
    const std::string contacts = contactsDirectory();
    ASSERT_TRUE(paths::ensureDirectory(contacts));
    // In place before the composer opens, so the address book finds the people when it is shown.
    writeFileOrDie(contacts + "/crew.vcf", readFileOrDie(fixture("vcard/crew.vcf")));
    composeMessageVC* composer = show();
    composer->addRecipient(emailAddress("Ann <ann@example.org>"), ComposeField::kTo);
    composer->addRecipient(emailAddress("Bob <bob@example.org>"), ComposeField::kCc);
    composer->addRecipient(emailAddress("carl@example.org"), ComposeField::kBcc);
    composer->setSubject("Crew list");
    composer->setBody("Please check the attached list.");
    ui::testing::processEvents();
    // Reads the labels from the views as laid out, to check the order the user sees and not only
    // the model's.
    QStringList order;
    for (auto* f : composer->fieldViews()) order << f->leftView()->property("text").toString();
    EXPECT_EQ(order, (QStringList{"To:", "cc:", "bcc:", "Subject:"}));
    EXPECT_EQ(composer->textEditor()->toPlainText(), "Please check the attached list.");

    // The cc field's contact-add button: the person, then the second address.
    ui::myPickerTextField* cc = composer->fieldViewWithTag(ComposeField::kCc);
    auto* add = qobject_cast<QToolButton*>(cc->rightView());
    ASSERT_NE(add, nullptr);
    add->click();
    // The composer remembers which field asked for a contact. The address chosen two screens later
    // goes to that field.
    EXPECT_EQ(composer->activeField(), ComposeField::kCc);
    auto* pickerNav = qobject_cast<ui::NavigationController*>(composer->presentedViewController());
    ASSERT_NE(pickerNav, nullptr);
    auto* people = qobject_cast<peoplePickerVC*>(pickerNav->topViewController());
    ASSERT_NE(people, nullptr);
    EXPECT_EQ(ui::testing::rowTexts(people->tableView(), 0),
              (QStringList{"Grace Hopper", "Ada Lovelace"}));
    harness->screenshot(screenshotName("contacts"));
    // Section 0, row 0 is Grace Hopper in the list just checked, so a change in the order of the
    // people would open someone else.
    ASSERT_TRUE(ui::testing::tapRow(people->tableView(), {0, 0}));
    auto* person = qobject_cast<personPropertiesVC*>(pickerNav->topViewController());
    ASSERT_NE(person, nullptr);
    EXPECT_EQ(ui::testing::rowTexts(person->tableView(), 1),
              (QStringList{"grace@navy.example.mil", "grace@cobol.example.com"}));
    harness->screenshot(screenshotName("person"));
    // Section 1 holds the mail addresses, and row 1 is the second of them. Taking the second shows
    // that the choice counts and not simply the first address on the card.
    ASSERT_TRUE(ui::testing::tapRow(person->tableView(), {1, 1}));
    // Choosing the address closes the person and the list together, since both live in the one
    // presented navigation controller.
    EXPECT_EQ(composer->presentedViewController(), nullptr);
    EXPECT_EQ(tokens(composer->model(), ComposeField::kCc),
              (std::vector<Token>{{"Bob", "bob@example.org"},
                                  {"Grace Hopper", "grace@cobol.example.com"}}));
    ASSERT_EQ(cc->cellViews().size(), 2u);
    EXPECT_EQ(cc->cellViews()[1]->label(), "Grace Hopper");
    EXPECT_TRUE(composer->model().isModified());
    harness->screenshot(screenshotName("cc_bcc"));
}

TEST_F(ComposerScreenTest, AttachmentSheetSourcesAndDeletingAnAttachment) {
    composeMessageVC* composer = show();
    // Calls the button's action directly; the Tab test covers reaching and pressing the button.
    composer->actions();
    ui::ActionSheet* sheet = ui::testing::visibleActionSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), "Select Attachment Type");
    QStringList buttons;
    for (int i = 0; i < sheet->numberOfButtons(); ++i) buttons << sheet->buttonTitleAtIndex(i);
    EXPECT_EQ(buttons, (QStringList{"File", "Photo from Pictures", "Photo from Camera", "Cancel"}));
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Photo from Pictures"));
    EXPECT_EQ(cameraRoll->picks, 1);
    // Without a camera the sheet does not offer one.
    camera->available = false;
    composer->actions();
    sheet = ui::testing::visibleActionSheet();
    ASSERT_NE(sheet, nullptr);
    // File, Photo from Pictures and Cancel are left. The sheet is built anew each time, so it sees
    // the camera's changed state.
    EXPECT_EQ(sheet->numberOfButtons(), 3);
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Photo from Pictures"));

    // "File": the document picker; a folder is refused with an "Ok" alert.
    const std::string documents = paths::documentsDirectory();
    fs::create_directories(documents + "/Charts");
    writeFileOrDie(documents + "/route.pdf", "%PDF");
    composer->actions();
    ASSERT_TRUE(ui::testing::pressActionSheetButton("File"));
    auto* pickerNav = qobject_cast<ui::NavigationController*>(composer->presentedViewController());
    ASSERT_NE(pickerNav, nullptr);
    auto* picker = qobject_cast<documentPickerVC*>(pickerNav->topViewController());
    ASSERT_NE(picker, nullptr);
    // Kept to find rows by name, so the test does not rely on how the picker sorts. It serves
    // again for route.pdf below, as the directory does not change in between.
    const QStringList rows = ui::testing::rowTexts(picker->tableView(), 0);
    ASSERT_TRUE(
        ui::testing::tapRow(picker->tableView(), {0, static_cast<int>(rows.indexOf("Charts"))}));
    // A refused folder closes the picker too, and the alert appears over the composer.
    EXPECT_EQ(composer->presentedViewController(), nullptr);
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "Ok");
    EXPECT_TRUE(alert->message().contains("folder"));
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    composer->actions();
    ASSERT_TRUE(ui::testing::pressActionSheetButton("File"));
    // Each choice of "File" presents a new picker, so the earlier pointer must not be used again.
    picker = qobject_cast<documentPickerVC*>(
        qobject_cast<ui::NavigationController*>(composer->presentedViewController())
            ->topViewController());
    ASSERT_TRUE(
        ui::testing::tapRow(picker->tableView(), {0, static_cast<int>(rows.indexOf("route.pdf"))}));
    ui::testing::processEvents();

    ui::myPickerTextField* field = composer->fieldViewWithTag(ComposeField::kAttachments);
    ASSERT_NE(field, nullptr);
    QStringList labels;
    for (auto* cell : field->cellViews()) labels << cell->label();
    // The two photos come from the two sheets above, and the document follows them. The refused
    // folder left no token.
    EXPECT_EQ(labels, (QStringList{"image1.jpg", "image2.jpg", "route.pdf"}));
    harness->screenshot(screenshotName("attachments"));

    // A long press on the first photo, then "Delete": the file and its token go.
    const std::string folder = composer->theFolder()->filePath;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // Only the press is sent, and the button stays down until the alert appears. A release at once
    // would make this a click.
    QApplication::sendEvent(field->cellViews()[0], &press);
    ASSERT_TRUE(ui::testing::runUntil([] { return ui::testing::visibleAlert() != nullptr; }, 30));
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    // Sent before "Delete" is pressed, since deleting takes this very cell away.
    QApplication::sendEvent(field->cellViews()[0], &release);
    ASSERT_TRUE(ui::testing::pressAlertButton("Delete"));
    EXPECT_FALSE(fs::exists(folder + "/image1.jpg"));
    EXPECT_EQ(field->cellViews().size(), 2u);

    // Cancel with changes: "Exit" leaves no file this composer added.
    ASSERT_TRUE(ui::testing::pressBarButton(composer, "Cancel"));
    sheet = ui::testing::visibleActionSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), "What do you want to do?");
    // Drawn red: the choice that loses the message; Return takes the one that keeps it.
    EXPECT_EQ(sheet->buttonTitleAtIndex(sheet->destructiveButtonIndex()), "Exit");
    EXPECT_EQ(sheet->buttonTitleAtIndex(sheet->defaultButtonIndex()), "Exit, Save Draft");
    harness->screenshot(screenshotName("cancel_sheet"));
    // Goes back to editing with nothing lost; the second Cancel must then ask again.
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Continue Editing"));
    EXPECT_EQ(nav->topViewController(), composer);
    ASSERT_TRUE(ui::testing::pressBarButton(composer, "Cancel"));
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Exit"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->viewControllers().size() == 1; }));
    // Everything in the folder was added here and nothing was stored, so the folder itself goes
    // too.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(hub.store().fetchAllMessages().empty());
}

TEST_F(ComposerScreenTest, CancelSavesADraftOrClosesAnUntouchedComposer) {
    composeMessageVC* composer = show(ui::UserInterfaceIdiom::Phone);
    EXPECT_EQ(composer->sendButton()->title(), "To Outbox");
    ASSERT_TRUE(ui::testing::pressBarButton(composer, "Cancel"));
    // Nothing was entered, so there is nothing to ask and the composer closes at once.
    EXPECT_EQ(ui::testing::visibleActionSheet(), nullptr);
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->viewControllers().size() == 1; }));

    // The first composer has left the stack, so a second one takes over the variable.
    composer = new composeMessageVC(hub.app);
    nav->pushViewController(composer, true);
    ui::myPickerTextField* to = composer->fieldViewWithTag(ComposeField::kTo);
    to->setFocus();
    typeKeys(to, "ann@example.org");  // no separator yet: Cancel ends the editing first
    ASSERT_TRUE(ui::testing::pressBarButton(composer, "Cancel"));
    // The address is a token by the time the sheet is up. Otherwise the draft would be saved
    // without it.
    EXPECT_EQ(composer->model().recipients(ComposeField::kTo).size(), 1u);
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Exit, Save Draft"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->viewControllers().size() == 1; }));
    const auto drafts = hub.mailbox(MailboxIndex::kDrafts).messages();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].addresses()[0].emailAddress(), "ann@example.org");
}

// A click on Send takes no focus: Send ends the editing of the field being typed in first, as
// Cancel does. An address typed there is sent; text that is not an address keeps the composer
// open and an "Ok" alert names it, as plain text, whether or not To holds a token.
TEST_F(ComposerScreenTest, SendTakesTheTypedAddressOrSaysWhichTextIsNotOne) {
    show();
    // This is 2: the root and the composer just shown, which stays below all the others. Each row
    // must bring the stack back to this size.
    const auto closed = nav->viewControllers().size();
    // A row with an empty sentTo is one where sending must be refused. That alone selects which
    // half of the loop runs.
    struct Case {
        const char* name;
        std::vector<std::string> toTokens, ccTokens;  // before typing
        int field;
        QString typed;
        std::vector<std::string> sentTo, sentCc;  // none sent: the alert names the typed text
    };
    const std::string ann = "ann@example.org", bob = "bob@example.org", cy = "cy@example.org";
    constexpr int kTo = ComposeField::kTo, kCc = ComposeField::kCc;
    const QString longText =
        "ann.with.a.very.long.name.indeed@mail.example-without-a-dot-part-typed-by-mistake";
    // The rows cover typing alone, after a token and in cc, each with an address and with text
    // that is none. In the cc refusal To holds a valid token, so a good recipient does not excuse
    // bad text elsewhere. The row with "<b>" shows whether the alert treats the text as markup.
    const Case cases[] = {
        {"an address alone", {}, {}, kTo, "ann@example.org", {ann}, {}},
        {"an address after a token", {bob}, {}, kTo, "ann@example.org", {bob, ann}, {}},
        {"an address in cc", {bob}, {cy}, kCc, "ann@example.org", {bob}, {cy, ann}},
        {"no address alone", {}, {}, kTo, "ann@example", {}, {}},
        {"no address after a token", {bob}, {}, kTo, "<b>Ann</b> ann@example", {}, {}},
        {"no address in cc", {bob}, {cy}, kCc, "ann at example.org", {}, {}},
        {"a long text", {}, {}, kTo, longText, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Outbox is shared by all rows and keeps filling, so each row compares with the number
        // it found: 0 for the first, 1 for the second, 2 for the third.
        const auto sentBefore = hub.mailbox(MailboxIndex::kOutbox).messages().size();
        auto* composer = new composeMessageVC(hub.app);
        nav->pushViewController(composer, false);
        for (const auto& address : c.toTokens)
            composer->addRecipient(emailAddress(address), ComposeField::kTo);
        for (const auto& address : c.ccTokens)
            composer->addRecipient(emailAddress(address), ComposeField::kCc);
        ui::testing::processEvents();
        ui::myPickerTextField* field = composer->fieldViewWithTag(c.field);
        field->setFocus();
        typeKeys(field, c.typed);
        // Pressed with the text still unfinished in the field; no Return or Tab comes before it.
        ASSERT_TRUE(ui::testing::pressBarButton(composer, "Send to Outbox"));

        if (!c.sentTo.empty()) {
            ASSERT_TRUE(
                ui::testing::runUntil([&] { return nav->viewControllers().size() == closed; }));
            const auto outbox = hub.mailbox(MailboxIndex::kOutbox).messages();
            ASSERT_EQ(outbox.size(), sentBefore + 1);
            std::vector<std::string> to, cc;
            // The last message is the one this row sent. The typed address must come after the
            // tokens that were there before.
            for (const auto& a : outbox.back().addresses()) to.push_back(a.emailAddress());
            for (const auto& a : outbox.back().ccAddresses()) cc.push_back(a.emailAddress());
            EXPECT_EQ(to, c.sentTo);
            EXPECT_EQ(cc, c.sentCc);
            continue;
        }
        ui::AlertView* alert = ui::testing::visibleAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), "Not an address");
        // Named in full up to 60 characters, as typed.
        const QString named = c.typed.size() > 60 ? c.typed.left(59) + QChar(0x2026) : c.typed;
        EXPECT_TRUE(alert->message().startsWith("\"" + named + "\" in the " +
                                                (c.field == kTo ? "To" : "cc")))
            << alert->message();
        auto* shown = alert->panel()->findChild<QLabel*>("alertMessage");
        ASSERT_NE(shown, nullptr);
        // As plain text the label shows "<b>Ann</b>" with its tags, just as it was typed, and not
        // a bold name.
        EXPECT_EQ(shown->textFormat(), Qt::PlainText);
        EXPECT_EQ(shown->text(), alert->message());
        // Every line fits the alert: none is cut at its edge.
        QTextDocument laidOut;
        // The same text is laid out again in the label's font and width. The margin must be 0,
        // because a text document adds one of its own and the measures would come out too large.
        laidOut.setDocumentMargin(0);
        laidOut.setDefaultFont(shown->font());
        laidOut.setPlainText(shown->text());
        laidOut.setTextWidth(shown->contentsRect().width());
        // The ideal width exceeds the label's when a word cannot be broken to fit, as the long
        // text without spaces might. The height check allows 1 more because the layout measures in
        // fractions and the label in whole pixels.
        EXPECT_LE(laidOut.idealWidth(), shown->contentsRect().width());
        EXPECT_LE(laidOut.size().height(), shown->contentsRect().height() + 1);
        // The row's name becomes part of the picture's name, such as "a_long_text", so the rows do
        // not overwrite each other's.
        harness->screenshot(screenshotName(QString(c.name).replace(' ', '_')));
        ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
        // Nothing was stored or dropped, and the field has the keyboard again.
        EXPECT_EQ(nav->topViewController(), composer);
        EXPECT_EQ(hub.mailbox(MailboxIndex::kOutbox).messages().size(), sentBefore);
        // The text is still exactly as typed, uncut, even where the alert shortened it.
        EXPECT_EQ(field->model()->text(), c.typed);
        EXPECT_TRUE(ui::testing::runUntil([&] { return field->hasFocus(); }));
        // The refused composer is left open by design, so it is closed here; otherwise the next
        // row would start with a deeper stack.
        ASSERT_TRUE(ui::testing::pressBarButton(composer, "Cancel"));
        ASSERT_TRUE(ui::testing::pressActionSheetButton("Exit"));
        ASSERT_TRUE(ui::testing::runUntil([&] { return nav->viewControllers().size() == closed; }));
    }
}

TEST_F(ComposerScreenTest, MainMenuSendPhotoOpensTheComposerWithTheAttachmentSheet) {
    // Builds the harness itself and not through show(), because the main menu has to be the bottom
    // screen.
    harness = std::make_unique<ui::testing::ScreenHarness>(ui::UserInterfaceIdiom::Pad);
    auto* menu = new MainMenu(hub.app);
    nav = harness->showInNavigationController(menu);
    ui::testing::processEvents();
    ASSERT_TRUE(ui::testing::tapRow(menu->myTableView(), {0, 2}));
    ASSERT_EQ(nav->viewControllers().size(), 2);
    auto* composer = qobject_cast<composeMessageVC*>(nav->topViewController());
    ASSERT_NE(composer, nullptr);
    ui::ActionSheet* sheet = ui::testing::visibleActionSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), "Select Attachment Type");
    harness->screenshot(screenshotName());
    // The menu made this composer, so the sources can only be set now, with the sheet already
    // open. That is early enough, as a source is asked only when its button is pressed.
    composer->setImageSources(cameraRoll, camera);
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Photo from Pictures"));
    EXPECT_EQ(composer->model().attachmentPaths().size(), 1u);

    // The mailbox list's compose button opens a new composer too.
    ASSERT_TRUE(ui::testing::pressBarButton(composer, "Cancel"));
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Exit"));
    auto* mail = new mailBoxVC(hub.app);
    // The account is set before the push, so the list has it when its screen appears.
    mail->setAccount(hub.account);
    nav->pushViewController(mail, true);
    ui::BarButtonItem* compose = nullptr;
    // The button is found by its system role, so its place in the toolbar does not matter.
    for (auto* item : mail->toolbarItems()) {
        if (item->systemItem() == ui::BarButtonSystemItem::Compose) compose = item;
    }
    ASSERT_NE(compose, nullptr);
    ASSERT_TRUE(ui::testing::pressBarButtonItem(compose));
    EXPECT_NE(qobject_cast<composeMessageVC*>(nav->topViewController()), nullptr);
}

}  // namespace
}  // namespace zintar::test
