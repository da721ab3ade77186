// Posts made from the main menu travel with a session against the mail
// service peer: the robot receives the tweet with the real token and secret,
// which the batch builder takes from the credential store; the Facebook post
// reaches the upload address with its photo; mail that only looks like a
// tweet never gets the values; and the token and secret are in none of the
// program's files afterwards.
#include <QImage>
#include <QPlainTextEdit>
#include <filesystem>

#include "app/main_menu.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "social/social_media_entry_vc.h"
#include "social/social_media_top_level_vc.h"
#include "store/social_credentials.h"
#include "tests/screens/composer_test_support.h"
#include "tests/screens/session_screen_fixture.h"
#include "transfer/tweet_mail.h"

namespace zintar::test {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "1234567-CanaryTokenQx7Vb2";
const std::string kSecret = "CanarySecretZr8Lw4Pd0";

std::string lf(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// The address of a header holding one ("name" <address> or the address alone).
std::string addressOf(const std::string& header) {
    const auto open = header.rfind('<');
    if (open == std::string::npos || header.back() != '>') return header;
    return header.substr(open + 1, header.size() - open - 2);
}

class SocialMediaSessionTest : public SessionScreenTest {
  protected:
    void SetUp() override {
        SessionScreenTest::SetUp();
        if (HasFatalFailure()) return;
        auto& d = UserDefaults::standard();
        d.setString("domain", "example.net");
        d.setString("fb_email", "wall.1234@m.example.org");
        d.setBool("twitter_connect", true);
        d.setBool("resample_images", true);
        d.setInteger("image_pixels", 32);
        ASSERT_TRUE(
            CredentialStore::shared().setSecret(kCredentialService, kTwitterTokenItem, kToken));
        ASSERT_TRUE(CredentialStore::shared().setSecret(kCredentialService, kTwitterTokenSecretItem,
                                                        kSecret));
        harness = std::make_unique<ui::testing::ScreenHarness>(ui::UserInterfaceIdiom::Pad);
        menu = new MainMenu(hub.app);
        nav = harness->showInNavigationController(menu);
        ui::testing::processEvents();
    }

    // Main menu, "Social Media", the row; the text typed; OK.
    void post(int row, const QString& text, bool photo) {
        ASSERT_TRUE(ui::testing::tapRow(menu->myTableView(), {0, 3}));
        auto* chooser = qobject_cast<SocialMediaTopLevelVC*>(nav->topViewController());
        ASSERT_NE(chooser, nullptr);
        ASSERT_TRUE(ui::testing::tapRow(chooser->tableView(), {0, row}));
        auto* editor = qobject_cast<SocialMediaEntryVC*>(nav->topViewController());
        ASSERT_NE(editor, nullptr);
        editor->setImageSources(photos, nullptr);
        if (photo) editor->clickPicture();
        editor->text()->setFocus();
        ui::testing::typeText(text);
        harness->screenshot(screenshotName(row == 0 ? "facebook_pad" : "twitter_pad"));
        ASSERT_TRUE(ui::testing::pressBarButton(editor, "OK"));
        ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == chooser; }));
        ASSERT_TRUE(ui::testing::pressBackButton(nav));
    }

    void openMailboxes() {
        ASSERT_TRUE(ui::testing::tapRow(menu->myTableView(), {0, 0}));
        list = qobject_cast<mailBoxVC*>(nav->topViewController());
        ASSERT_NE(list, nullptr);
    }

    const ReadMail* mailTo(const std::vector<ReadMail>& mails, const std::string& to,
                           const std::string& subject) {
        for (const auto& m : mails)
            if (addressOf(m.header("To").value_or("")) == to && m.header("Subject") == subject &&
                !m.header("Cc"))
                return &m;
        return nullptr;
    }

    TempDir peerDir;  // the peer's mails, outside the program's folders
    MainMenu* menu = nullptr;
    std::shared_ptr<FixedImageSource> photos = std::make_shared<FixedImageSource>();
};

TEST_F(SocialMediaSessionTest, RobotGetsTheRealTokenAndNoFileOfTheProgramKeepsIt) {
    const QString tweet = "Crossing 60N, wind SW 5";
    post(1, tweet, false);
    post(0, "Whales at dawn", true);
    // Mail that only looks like a tweet: to someone else, and to the robot with a cc.
    Message_zintar other = addOutboxMessage("Twitter", 40, "friend@example.org");
    other.setMessageBody(tweetStoredBody("not for the robot"));
    Message_zintar withCc = addOutboxMessage("Twitter", 40, "mailbot@example.net");
    withCc.setMessageBody(tweetStoredBody("copied"));
    ccAddressee cc = hub.store().insertCcAddressee();
    cc.setEmailAddress("friend@example.org");
    withCc.addCcAddressesObject(cc);
    ASSERT_TRUE(hub.app.mocSave());
    ASSERT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), 4);

    // What the store keeps: placeholders only.
    for (const auto& m : hub.mailbox(MailboxIndex::kOutbox).messagesSortedByDateSent()) {
        EXPECT_EQ(m.messageBody().find(kToken), std::string::npos);
        EXPECT_EQ(m.messageBody().find(kSecret), std::string::npos);
    }

    openMailboxes();
    mailCommanderiPhoneVC* vc = pressSendReceive();
    ASSERT_NE(vc, nullptr);
    ASSERT_TRUE(waitForDone(vc));
    ui::testing::click(vc->cancelButton());
    const auto mails = lastBatchMails(peerDir.path());
    ASSERT_EQ(mails.size(), 4u);

    // The robot's mail: exactly the body it reads, with the real values.
    const ReadMail* robot = mailTo(mails, "mailbot@example.net", "Twitter");
    ASSERT_NE(robot, nullptr);
    ASSERT_TRUE(robot->ok);
    ASSERT_EQ(robot->parts.size(), 1u);
    EXPECT_EQ(lf(robot->parts[0].payload), "token: " + kToken + "\nsecret: " + kSecret +
                                               "\npost:\n" + tweet.toStdString() + "\n");

    // The Facebook post: to the upload address, the text as subject, one JPEG no larger
    // than "image_pixels".
    const ReadMail* wall = mailTo(mails, "wall.1234@m.example.org", "Whales at dawn");
    ASSERT_NE(wall, nullptr);
    std::vector<const ReadPart*> attached;
    for (const auto& p : wall->parts)
        if (!p.filename.empty()) attached.push_back(&p);
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0]->type, "image/jpeg");
    EXPECT_EQ(attached[0]->filename, "image1.jpg");
    QImage jpeg;
    ASSERT_TRUE(jpeg.loadFromData(QByteArray::fromStdString(attached[0]->payload), "JPEG"));
    EXPECT_EQ(jpeg.size(), QSize(32, 24)) << "the 64 x 48 photo fitted into 32 pixels";

    // The look-alikes went with their placeholders.
    int lookAlikes = 0;
    for (const auto& m : mails) {
        if (m.header("Subject") != "Twitter" || &m == robot) continue;
        ++lookAlikes;
        ASSERT_EQ(m.parts.size(), 1u);
        EXPECT_EQ(m.parts[0].payload.find(kToken), std::string::npos);
        EXPECT_EQ(m.parts[0].payload.rfind("token: [twitter_oauth_token]", 0), 0u);
    }
    EXPECT_EQ(lookAlikes, 2);
    EXPECT_EQ(hub.mailbox(MailboxIndex::kSentMail).messageCount(), 4);

    // Whatever the program logs from now on masks the values it read.
    log::f("checking the redactor: {} {}", kToken, kSecret);
    ui::testing::processEvents();
    ASSERT_TRUE(hub.app.mocSave());
    UserDefaults::standard().synchronize();
    // No file of the program holds either value: the log, the defaults, the store and its
    // -wal, and every other plain file in its folders (the batch that carries them to the
    // service is compressed; the peer read it above).
    int scanned = 0;
    for (const std::string& root : {hub.data.path()}) {
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            const std::string bytes = readFileOrDie(e.path().string());
            ++scanned;
            EXPECT_EQ(bytes.find(kToken), std::string::npos) << e.path();
            EXPECT_EQ(bytes.find(kSecret), std::string::npos) << e.path();
        }
    }
    for (const std::string& must : {paths::logFile(), paths::defaultsFile()})
        EXPECT_TRUE(fs::exists(must)) << must;
    bool sawWal = false;
    for (const auto& e : fs::recursive_directory_iterator(hub.data.path()))
        sawWal = sawWal || e.path().string().ends_with("-wal");
    EXPECT_TRUE(sawWal) << "the store's -wal was among the files scanned";
    EXPECT_GT(scanned, 3);
}

// The sign-in ended after the tweet was queued: its token gone, or the user signed out while
// the keyring kept the token (its removal failed before sign-outs said so).
class TweetWithoutSignInTest : public SocialMediaSessionTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(TweetWithoutSignInTest, TheTweetWaitsInTheOutbox) {
    const bool tokenKept = GetParam();
    post(1, "No sign-in", false);
    if (tokenKept) {
        UserDefaults::standard().setBool(kTwitterConnectKey, false);
    } else {
        ASSERT_TRUE(CredentialStore::shared().removeSecret(kCredentialService, kTwitterTokenItem));
    }
    openMailboxes();
    mailCommanderiPhoneVC* vc = pressSendReceive();
    ASSERT_NE(vc, nullptr);
    ASSERT_TRUE(waitForDone(vc));
    EXPECT_TRUE(vc->statusTextView()->toPlainText().contains("sign in to Twitter"));
    ui::testing::click(vc->cancelButton());
    for (const auto& m : lastBatchMails(peerDir.path()))
        EXPECT_NE(addressOf(m.header("To").value_or("")), "mailbot@example.net");
    const auto outbox = hub.mailbox(MailboxIndex::kOutbox).messagesSortedByDateSent();
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].subjectLine(), "Twitter");
    EXPECT_EQ(outbox[0].status(), MessageStatus::kNotQueued) << "it goes with a later session";
}

INSTANTIATE_TEST_SUITE_P(SignIn, TweetWithoutSignInTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "SignedOutTokenKept" : "TokenGone");
                         });

}  // namespace
}  // namespace zintar::test
