// The social media chooser and the post editor: the chooser's two alerts, the
// limits counted in UTF-16 units, paste refused whole, line breaks, OK's
// state, the photo of a Facebook post, and the mail each post leaves in the
// Outbox (a tweet's stored body holds placeholders, never the token).
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>

#include "platform/credential_store.h"
#include "platform/user_defaults.h"
#include "social/social_media_entry_vc.h"
#include "social/social_media_top_level_vc.h"
#include "store/social_credentials.h"
#include "tests/screens/composer_test_support.h"
#include "tests/support/screen_test.h"
#include "tests/transfer/outbound_test_support.h"
#include "transfer/tweet_mail.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"

namespace zintar::test {
namespace {

// Stands for one character to the user but adds 2 to QString::size(), so a limit counted in
// characters and one counted in UTF-16 units give different results for it.
const QString kEmoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // U+1F600: two UTF-16 units

// Runs the chooser and the editor it opens inside a phone-sized harness, over a hub whose Outbox
// the tests read back. A test first puts the needed settings in place, opens an editor with
// open(), drives it with key presses sent to the focused widget, and then compares the counter,
// the OK button and the stored mail. Focus therefore matters: typeKey() and paste() name no
// target. The two image sources are shared with the editor, so a test can change or inspect them
// after the editor is open.
class SocialMediaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& d = UserDefaults::standard();
        d.setString("domain", "example.net");
        harness = std::make_unique<ui::testing::ScreenHarness>(ui::UserInterfaceIdiom::Phone);
        chooser = new SocialMediaTopLevelVC(hub.app, ui::TableViewStyle::Grouped);
        nav = harness->showInNavigationController(chooser);
        ui::testing::processEvents();
    }
    // The screens go first and the events left over are processed here, while hub is still alive;
    // the fixture's members are destroyed only after TearDown.
    void TearDown() override {
        harness.reset();
        ui::testing::processEvents();
    }

    // Puts in place what the chooser wants before it opens the Twitter editor. Both secrets hold
    // the word "canary", so one search of a stored body finds either of them. An ASSERT that fails
    // here leaves this function only, and the calling test goes on.
    static void signIn() {
        UserDefaults::standard().setBool("twitter_connect", true);
        ASSERT_TRUE(CredentialStore::shared().setSecret(kCredentialService, kTwitterTokenItem,
                                                        "canary-token-5f1e"));
        ASSERT_TRUE(CredentialStore::shared().setSecret(kCredentialService, kTwitterTokenSecretItem,
                                                        "canary-secret-9a2c"));
    }

    // Opens the editor of the row (0 Facebook, 1 Twitter) from the chooser.
    SocialMediaEntryVC* open(int row) {
        if (!ui::testing::tapRow(chooser->tableView(), {0, row})) return nullptr;
        auto* editor = qobject_cast<SocialMediaEntryVC*>(nav->topViewController());
        if (editor) editor->setImageSources(photos, camera);
        return editor;
    }

    // One key that inserts the whole text, as a keyboard sends a character.
    static void typeKey(const QString& text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
        QApplication::sendEvent(ui::testing::focusedWidget(), &press);
        ui::testing::processEvents();
    }

    // Goes through the clipboard and Ctrl+V rather than insertPlainText, so that the editor
    // handles it as a user's paste. The text field must have the focus.
    static void paste(const QString& text) {
        QApplication::clipboard()->setText(text);
        ui::testing::pressKey(Qt::Key_V, Qt::ControlModifier);
    }

    // Reads the mailbox afresh on each call, so a result taken before a post doesn't show that
    // post.
    std::vector<Message_zintar> outbox() {
        return hub.mailbox(MailboxIndex::kOutbox).messagesSortedByDateSent();
    }

    // Declared first and so destroyed last: the screens are built on hub.app.
    OutboundHub hub;
    std::unique_ptr<ui::testing::ScreenHarness> harness;
    SocialMediaTopLevelVC* chooser = nullptr;
    ui::NavigationController* nav = nullptr;
    std::shared_ptr<FixedImageSource> photos = std::make_shared<FixedImageSource>();
    // Starts out unavailable, which makes the photo button skip the question where from. A test
    // sets available to true on this same object to get the sheet.
    std::shared_ptr<FixedImageSource> camera = [] {
        auto c = std::make_shared<FixedImageSource>();
        c->available = false;
        return c;
    }();
};

TEST_F(SocialMediaTest, ChooserOpensAnEditorOnlyOnceItsSettingIsThere) {
    EXPECT_EQ(chooser->title(), "Social Media");
    EXPECT_EQ(ui::testing::rowTexts(chooser->tableView(), 0), (QStringList{"Facebook", "Twitter"}));
    harness->screenshot(screenshotName("chooser"));

    // One setting that is missing, the row that needs it, and the alert expected when that row is
    // tapped.
    struct Case {
        int row;
        std::function<void()> setting;
        QString message;
    };
    const QString facebook = "Please first set up your Facebook email in Social Media settings.";
    const QString twitter = "Please first set up your Twitter account in Social Media settings.";
    // A removed "fb_email" and an empty one must be refused alike, so both are listed. Case is
    // spelled out on each entry because the loop deduces its element type from the list.
    for (const auto& c : {
             Case{0, [] { UserDefaults::standard().removeObjectForKey("fb_email"); }, facebook},
             Case{0, [] { UserDefaults::standard().setString("fb_email", ""); }, facebook},
             Case{1, [] { UserDefaults::standard().setBool("twitter_connect", false); }, twitter},
         }) {
        SCOPED_TRACE(c.message.toStdString());
        c.setting();
        ASSERT_TRUE(ui::testing::tapRow(chooser->tableView(), {0, c.row}));
        ui::AlertView* alert = ui::testing::visibleAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), "Error");
        EXPECT_EQ(alert->message(), c.message);
        EXPECT_EQ(alert->buttonTitleAtIndex(0), "Ok");
        if (c.row == 0) harness->screenshot(screenshotName("no_facebook_address"));
        // The alert is answered before the next case, which taps the chooser again and looks for
        // an alert of its own.
        ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
        EXPECT_EQ(nav->topViewController(), chooser) << "no editor opens";
    }

    // With the settings in place, the keyboard opens each editor: arrows and Return.
    UserDefaults::standard().setString("fb_email", "wall.1234@m.example.org");
    signIn();
    // The number of Down presses from the first row, and the editor they should lead to.
    struct Open {
        int downs;
        int mode;
        QString title;
    };
    for (const auto& o : {Open{0, SocialMediaEntryVC::kFacebook, "Facebook"},
                          Open{1, SocialMediaEntryVC::kTwitter, "Twitter"}}) {
        // Keys go to the focused widget, and the second round starts after an editor has been
        // open, so the table takes the focus back. Home then makes the count start at row 0: no
        // Down gives Facebook, one Down gives Twitter.
        chooser->tableView()->setFocus();
        ui::testing::pressKey(Qt::Key_Home);
        for (int i = 0; i < o.downs; ++i) ui::testing::pressKey(Qt::Key_Down);
        ui::testing::pressKey(Qt::Key_Return);
        auto* editor = qobject_cast<SocialMediaEntryVC*>(nav->topViewController());
        ASSERT_NE(editor, nullptr) << o.title.toStdString();
        EXPECT_EQ(editor->mode(), o.mode);
        EXPECT_EQ(editor->title(), o.title);
        // Escape leaves without storing anything.
        ui::testing::pressKey(Qt::Key_Escape);
        // Waits for the chooser instead of checking at once, since leaving may take some turns of
        // the event loop. The next round needs it on top.
        ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == chooser; }));
    }
    // Looks at the Outbox after both editors were left by Escape, so a mail stored by either would
    // show.
    EXPECT_TRUE(outbox().empty());
}

TEST_F(SocialMediaTest, TweetLimitCountsUtf16UnitsAndRefusesAPasteWhole) {
    signIn();
    SocialMediaEntryVC* editor = open(1);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->limit(), 140);
    EXPECT_EQ(editor->instructions()->text(), "Type or paste text to tweet into space below");
    // A tweet takes no photo here: neither the preview nor the button for it is shown in Twitter
    // mode.
    EXPECT_FALSE(editor->picture()->isVisible());
    EXPECT_FALSE(editor->attachPicture()->isVisible());
    EXPECT_EQ(editor->counter()->text(), "0/140");
    EXPECT_FALSE(editor->okButton()->isEnabled());
    QPlainTextEdit* text = editor->text();
    // The typing below relies on this, since no step before it sets the focus.
    EXPECT_EQ(ui::testing::focusedWidget(), text) << "the text has the keyboard at once";

    // 138 letters and an emoji make exactly 140 units: accepted.
    ui::testing::typeText(QString(138, 'a'));
    EXPECT_TRUE(editor->okButton()->isEnabled());
    // 138 + 2 = 140 units, exactly the limit. Counted in characters it would be 139 and leave room
    // for one more.
    typeKey(kEmoji);
    EXPECT_EQ(text->toPlainText(), QString(138, 'a') + kEmoji);
    EXPECT_EQ(editor->counter()->text(), "140/140");
    // One more unit is refused, and so is a paste, whole; the counter stays.
    typeKey("b");
    // At 140 even the first letter of "cd" has no room. The size check that follows would also
    // catch a paste cut short to fit.
    paste("cd");
    EXPECT_EQ(text->toPlainText().size(), 140);
    EXPECT_EQ(editor->counter()->text(), "140/140");

    // An emoji where one unit is left is refused (141). Backspace takes the emoji whole.
    ui::testing::pressKey(Qt::Key_Backspace);
    // 140 - 2 = 138: one Backspace removes both halves of the surrogate pair. Removing one unit
    // would show 139 and leave half a character behind.
    EXPECT_EQ(editor->counter()->text(), "138/140");
    ui::testing::typeText("z");
    EXPECT_EQ(editor->counter()->text(), "139/140");
    // 139 + 2 = 141 is one too many. Inserting only the first half would fit the count but break
    // the character, so the text must stay as it was.
    typeKey(kEmoji);
    EXPECT_EQ(text->toPlainText(), QString(138, 'a') + "z");
    // A paste that fits goes in; one that would pass the limit changes nothing.
    paste(QString(2, 'x'));
    // Two letters on top of 139 would make 141, so neither goes in; the text does not take the one
    // that would fit. The single "y" below then brings it to 140.
    EXPECT_EQ(text->toPlainText().size(), 139);
    paste("y");
    EXPECT_EQ(text->toPlainText().size(), 140);
    harness->screenshot(screenshotName("twitter_full"));

    // Return makes a line break even at the limit; the text can still be shortened.
    ui::testing::pressKey(Qt::Key_Return);
    // The line break is the one insertion allowed at the limit, so the text can hold more units
    // than the limit: 141 here.
    EXPECT_EQ(text->toPlainText().size(), 141);
    EXPECT_TRUE(text->toPlainText().endsWith("y\n"));
    // The text now has 141 units while the counter still reads 140/140, so the counter's number is
    // not simply the size of the text in this state.
    EXPECT_EQ(editor->counter()->text(), "140/140");
    ui::testing::typeText("q");
    EXPECT_EQ(text->toPlainText().size(), 141) << "no letter past the limit";
    // The first Backspace takes the line break (141 to 140), the second the "y" (140 to 139).
    ui::testing::pressKey(Qt::Key_Backspace);
    ui::testing::pressKey(Qt::Key_Backspace);
    EXPECT_EQ(text->toPlainText().size(), 139);

    // Emptied, OK is off again.
    text->selectAll();
    ui::testing::pressKey(Qt::Key_Backspace);
    EXPECT_EQ(editor->counter()->text(), "0/140");
    EXPECT_FALSE(editor->okButton()->isEnabled());
}

TEST_F(SocialMediaTest, TweetIsStoredForTheRobotWithPlaceholdersInPlaceOfTheToken) {
    signIn();
    SocialMediaEntryVC* editor = open(1);
    ASSERT_NE(editor, nullptr);
    // Holds a letter outside ASCII, a surrogate pair and a line break, so the comparison with the
    // stored body below also covers the conversion to UTF-8 and shows that the break survives.
    const QString post = "Anchored off Tromsø " + kEmoji + "\nall well";
    editor->text()->insertPlainText(post);
    harness->screenshot(screenshotName("twitter"));
    // Ctrl+Return posts; the editor goes.
    ui::testing::pressKey(Qt::Key_Return, Qt::ControlModifier);
    // Posting is complete for this test once the chooser is back on top; the Outbox is read only
    // after that.
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == chooser; }));

    const auto stored = outbox();
    ASSERT_EQ(stored.size(), 1u);
    const Message_zintar& m = stored[0];
    EXPECT_EQ(m.status(), MessageStatus::kOutbox);
    EXPECT_EQ(m.subjectLine(), "Twitter");
    ASSERT_EQ(m.addresses().size(), 1u);
    // The part after the @ is the "domain" setting stored in SetUp.
    EXPECT_EQ(m.addresses()[0].emailAddress(), "mailbot@example.net");
    EXPECT_TRUE(m.ccAddresses().empty());
    // The body is compared whole: the two placeholder lines, the "post:" line, then the text with
    // one line break added at its end. The names in brackets stand where the token and its secret
    // would be.
    EXPECT_EQ(m.messageBody(),
              "token: [twitter_oauth_token]\nsecret: [twitter_oauth_token_secret]"
              "\npost:\n" +
                  post.toStdString() + "\n");
    // The values stored by signIn() both begin with "canary", so this one search covers the token
    // and the secret.
    EXPECT_EQ(m.messageBody().find("canary"), std::string::npos);
    EXPECT_FALSE(m.theAttachmentFolder());
}

TEST_F(SocialMediaTest, FacebookPostCarriesTheLastPhotoPicked) {
    // A setting in the form name and address: it has to arrive in the To field split into "Wall"
    // and the bare address.
    UserDefaults::standard().setString("fb_email", "Wall <wall.1234@m.example.org>");
    SocialMediaEntryVC* editor = open(0);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->limit(), 255);
    EXPECT_EQ(editor->instructions()->text(), "Type or paste wall text into space below");
    EXPECT_EQ(editor->counter()->text(), "0/255");
    // The recipient is in the composer as soon as the editor opens, before any text or photo.
    EXPECT_EQ(tokens(editor->composer()->model(), ComposeField::kTo),
              (std::vector<Token>{{"Wall", "wall.1234@m.example.org"}}));

    // Without a camera the button goes straight to the pictures; Tab reaches it.
    ASSERT_TRUE(ui::testing::tabUntil([&](QWidget* w) { return w == editor->attachPicture(); }));
    ui::testing::pressKey(Qt::Key_Space);
    // The camera is still unavailable, so the press calls the picture source directly and no sheet
    // comes between.
    EXPECT_EQ(photos->picks, 1);
    EXPECT_FALSE(editor->picture()->pixmap().isNull());
    EXPECT_TRUE(editor->okButton()->isEnabled()) << "a photo alone can be posted";
    EXPECT_EQ(editor->composer()->model().attachmentPaths().size(), 1u);

    // With a camera, the sheet asks where from; a second photo replaces the first.
    camera->available = true;
    editor->clickPicture();
    ui::ActionSheet* sheet = ui::testing::visibleActionSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), "Select Photo From");
    QStringList sources;
    // The buttons are gathered in order, so the comparison also fixes their places and shows that
    // there is no fourth.
    for (int i = 0; i < sheet->numberOfButtons(); ++i) sources << sheet->buttonTitleAtIndex(i);
    EXPECT_EQ(sources, (QStringList{"Camera", "Pictures", "Cancel"}));
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Camera"));
    EXPECT_EQ(camera->picks, 1);
    // One path, although two photos were picked: the second took the place of the first. The list
    // is kept to check the file again after posting.
    const auto paths = editor->composer()->model().attachmentPaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(std::filesystem::path(paths[0]).filename(), "image1.jpg");
    // Exchanging the photo must not add the recipient a second time.
    EXPECT_EQ(tokens(editor->composer()->model(), ComposeField::kTo).size(), 1u);

    // Text typed and taken away again: the photo can still go alone.
    editor->text()->setFocus();
    ui::testing::typeText("W");
    ui::testing::pressKey(Qt::Key_Backspace);
    EXPECT_EQ(editor->text()->toPlainText(), "");
    // OK depends on text or photo, not on text alone. Emptying the text switches it off in the
    // tweet test, where nothing is attached.
    EXPECT_TRUE(editor->okButton()->isEnabled()) << "the photo is still attached";
    ui::testing::typeText("Whales at dawn");
    EXPECT_EQ(editor->counter()->text(), "14/255");
    harness->screenshot(screenshotName("facebook"));
    ASSERT_TRUE(ui::testing::pressBarButton(editor, "OK"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == chooser; }));

    const auto stored = outbox();
    ASSERT_EQ(stored.size(), 1u);
    const Message_zintar& m = stored[0];
    // A wall post travels in the subject, and the body stays empty; a tweet is the other way
    // round, with a fixed subject and its text in the body.
    EXPECT_EQ(m.subjectLine(), "Whales at dawn");
    EXPECT_EQ(m.messageBody(), "");
    ASSERT_EQ(m.addresses().size(), 1u);
    EXPECT_EQ(m.addresses()[0].emailAddress(), "wall.1234@m.example.org");
    ASSERT_TRUE(m.theAttachmentFolder());
    const auto attachments = m.theAttachmentFolder().attachments();
    // One attachment in the stored mail: the photo that was replaced did not go along.
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].name(), "image1.jpg");
    // Posting leaves the picture file where the composer had it.
    EXPECT_TRUE(std::filesystem::exists(paths[0]));
}

TEST_F(SocialMediaTest, PhotoThatCannotBeMadeAttachesNothingAndSaysSo) {
    UserDefaults::standard().setString("fb_email", "wall.1234@m.example.org");
    SocialMediaEntryVC* editor = open(0);
    ASSERT_NE(editor, nullptr);
    // A source that hands over no image at all.
    class EmptySource : public ImageSource {
        void pickImage(ui::ViewController*,
                       std::function<void(std::optional<PickedImage>)> done) override {
            done(PickedImage{QImage(), kImageOrientationUp});
        }
    };
    // Replaces the sources set by open(). The camera passed on is still unavailable, so the click
    // goes straight to EmptySource.
    editor->setImageSources(std::make_shared<EmptySource>(), camera);
    editor->clickPicture();
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Can't attach");
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    // After the failure the editor is as it was before the click: no path in the composer, no
    // preview, and OK still off because there is no text either.
    EXPECT_TRUE(editor->composer()->model().attachmentPaths().empty());
    EXPECT_TRUE(editor->picture()->pixmap().isNull());
    EXPECT_FALSE(editor->okButton()->isEnabled());
}

TEST_F(SocialMediaTest, FacebookEditorWithoutAnAddressUsesTheFallbackSetting) {
    // "fb_email" went empty while an editor was being opened (from elsewhere than the chooser).
    UserDefaults::standard().setString("fb_email", "");
    // The order matters. The first pass stores one mail and returns to the chooser; the second
    // must store none, which shows as an Outbox that still holds one.
    for (const std::string fallback : {"fallback@m.example.org", ""}) {
        SCOPED_TRACE(fallback);
        UserDefaults::standard().setString("fb_email_fallback", fallback);
        // Built directly, because the chooser refuses to open this editor while "fb_email" is
        // empty.
        auto* editor = new SocialMediaEntryVC(hub.app, SocialMediaEntryVC::kFacebook);
        // Pushed without animation, so the typing on the next line finds the editor in place.
        nav->pushViewController(editor, false);
        ui::testing::typeText("Ice ahead");
        ASSERT_TRUE(ui::testing::pressBarButton(editor, "OK"));
        if (fallback.empty()) {
            // No address at all: nothing is stored, and the text stays.
            ui::AlertView* alert = ui::testing::visibleAlert();
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->message(),
                      "Please first set up your Facebook email in Social Media settings.");
            ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
            EXPECT_EQ(nav->topViewController(), editor);
            EXPECT_EQ(editor->text()->toPlainText(), "Ice ahead");
            // This is the mail of the first pass; the refused post added nothing.
            EXPECT_EQ(outbox().size(), 1u);
        } else {
            ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == chooser; }));
            ASSERT_EQ(outbox().size(), 1u);
            EXPECT_EQ(outbox()[0].addresses()[0].emailAddress(), fallback);
        }
    }
}

}  // namespace
}  // namespace zintar::test
