// The "Social Media" page without a provider: the switch's machine (who may
// start a sign-in), signing out, the Facebook address stored keystroke by
// keystroke, the Facebook button, a sign-in without consumer credentials, and
// the keyboard; a sign-out that the keyring cannot make.
#include "tests/screens/social_media_fixture.h"
#include "tests/support/locked_credential_store.h"

namespace zintar {
namespace {

using test::SocialMediaPageTest;
using ui::UserInterfaceIdiom;

// All values are stored before open(), since the page is expected to show them as it opens. The
// checks after that separate the two ways the switch can move: a click by the user acts on the
// sign-in, a move from code changes only what is shown.
TEST_F(SocialMediaPageTest, ThePageShowsTheStoredValuesAndMovingTheSwitchFromCodeStartsNothing) {
    auto& defaults = UserDefaults::standard();
    defaults.setBool(kTwitterConnectKey, true);
    defaults.setString(kFacebookEmailKey, "ann.upload@m.example.com");
    ASSERT_TRUE(storeTwitterTokens({"tok-kept", "sec-kept"}));
    open();
    EXPECT_EQ(page->title(), "Social Media");
    EXPECT_EQ(settings->rowText({1, 3}), "Social Media");
    EXPECT_TRUE(page->twitterSwith()->isChecked());
    EXPECT_EQ(page->fbemail()->text(), "ann.upload@m.example.com");
    harness->screenshot(screenshotName("phone"));

    // The program moving the switch, either way, neither signs out nor starts a sign-in.
    page->resetTwitterButton(false);
    page->resetTwitterButton(true);
    // The mark for a move from code has to be down again once the call returns, so that it does
    // not linger into the user's next click.
    EXPECT_FALSE(page->manualTwitterReset());
    EXPECT_EQ(page->loginPopup(), nullptr);
    EXPECT_EQ(page->oAuth(), nullptr);
    EXPECT_EQ(item(kTwitterTokenItem), "tok-kept");
    EXPECT_TRUE(twitterConnect());

    // The default changes behind the open page, so the switch can only follow if viewWillAppear
    // reads it again. That move, too, comes from code, which is why the token secret must survive
    // it.
    defaults.setBool(kTwitterConnectKey, false);
    page->viewWillAppear(false);
    EXPECT_FALSE(page->twitterSwith()->isChecked());
    EXPECT_EQ(page->loginPopup(), nullptr);
    EXPECT_EQ(item(kTwitterTokenSecretItem), "sec-kept");
}

TEST_F(SocialMediaPageTest, SwitchingOffSignsOutEvenWithoutACompletedSignIn) {
    struct Case {
        bool signedIn;
        bool connectBefore;
    };
    // The first case is a complete sign-in, the second has the flag but no tokens, and the third
    // has neither. The cases share one store: the first one's sign-out removes tok-1 and sec-1, so
    // the later two really start without tokens.
    for (const Case c : {Case{true, true}, Case{false, true}, Case{false, false}}) {
        auto& defaults = UserDefaults::standard();
        defaults.setBool(kTwitterConnectKey, c.connectBefore);
        if (c.signedIn) {
            ASSERT_TRUE(storeTwitterTokens({"tok-1", "sec-1"}));
        }
        open();
        // In the third case the stored flag is false and the page opens with the switch off.
        // Moving it on from code makes the click below a switch-off in all three cases; otherwise
        // that click would start a sign-in.
        page->resetTwitterButton(true);
        page->twitterSwith()->click();  // the user switches off
        EXPECT_FALSE(page->twitterSwith()->isChecked());
        EXPECT_FALSE(twitterConnect());
        // A false flag could also be a missing one. This shows that signing out writes the value
        // false instead of removing the key.
        EXPECT_TRUE(defaults.hasPersistentValue(kTwitterConnectKey));
        EXPECT_FALSE(item(kTwitterTokenItem));
        EXPECT_FALSE(item(kTwitterTokenSecretItem));
        EXPECT_EQ(page->loginPopup(), nullptr);
        EXPECT_TRUE(browser.urls().empty());  // nothing is sent anywhere
    }
}

TEST_F(SocialMediaPageTest, ASignOutTheKeyringCannotMakeIsSaidAndTheSignInStays) {
    // The lockable store is put in place before the tokens are stored, and the reference is kept
    // so that the test can lock and unlock changes while the page is open.
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    UserDefaults::standard().setBool(kTwitterConnectKey, true);
    ASSERT_TRUE(storeTwitterTokens({"tok-kept", "sec-kept"}));
    open();
    ASSERT_TRUE(page->twitterSwith()->isChecked());
    // Locked only now, because storing the tokens above is itself a change to the keyring.
    keyring.lockChanges(true);
    page->twitterSwith()->click();  // the user switches off

    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Can't sign out");
    EXPECT_TRUE(alert->message().contains("keyring is locked or not running"));
    harness->screenshot(screenshotName());
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    // A failed sign-out must put the switch back on and leave the flag set, so that the page goes
    // on showing the sign-in that still exists.
    EXPECT_TRUE(page->twitterSwith()->isChecked());
    EXPECT_TRUE(twitterConnect());
    EXPECT_EQ(page->loginPopup(), nullptr);

    // Once the keyring lets it, switching off signs out.
    keyring.lockChanges(false);
    // This click is a switch-off only because the failed attempt put the switch back on. Had it
    // stayed off, the same click would start a sign-in.
    page->twitterSwith()->click();
    EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
    EXPECT_FALSE(page->twitterSwith()->isChecked());
    EXPECT_FALSE(twitterConnect());
    EXPECT_FALSE(item(kTwitterTokenItem));
    EXPECT_FALSE(item(kTwitterTokenSecretItem));
}

TEST_F(SocialMediaPageTest, EveryKeystrokeAndReturnStoreTheFacebookAddress) {
    open();
    auto& defaults = UserDefaults::standard();
    EXPECT_EQ(defaults.stringForKey(kFacebookEmailKey), "");  // registered: empty
    test::typeInto(page->fbemail(), "ab");
    EXPECT_EQ(defaults.stringForKey(kFacebookEmailKey), "ab");
    test::typeInto(page->fbemail(), "@c");
    EXPECT_EQ(defaults.stringForKey(kFacebookEmailKey), "ab@c");
    // The file is read without a synchronize() call in the test, so the text can only be there if
    // the page wrote it out while the user was typing.
    const std::string file = test::readFileOrDie(defaults.storePath());
    EXPECT_NE(file.find("ab@c"), std::string::npos);  // synchronized at once
    test::pressKey(page->fbemail(), Qt::Key_Backspace);
    EXPECT_EQ(defaults.stringForKey(kFacebookEmailKey), "ab@");
    test::clearField(page->fbemail());
    EXPECT_EQ(defaults.stringForKey(kFacebookEmailKey), "");
    // The registered default is empty as well, so the empty string above does not prove that
    // clearing the field was stored. A persistent value does.
    EXPECT_TRUE(defaults.hasPersistentValue(kFacebookEmailKey));

    test::typeInto(page->fbemail(), "x@y");
    // The keystrokes have already stored "x@y", so Return would seem to work even if it did
    // nothing. With another value put in between, only a store made by Return can bring "x@y"
    // back.
    defaults.setString(kFacebookEmailKey, "changed elsewhere");
    test::pressKey(page->fbemail(), Qt::Key_Return);
    EXPECT_EQ(defaults.stringForKey(kFacebookEmailKey), "x@y");
    EXPECT_FALSE(page->fbemail()->hasFocus());
}

TEST_F(SocialMediaPageTest, OpenFacebookHandsFacebooksMobileSiteToTheBrowser) {
    open();
    EXPECT_EQ(UserDefaults::standard().stringForKey(kFacebookMobileURLKey),
              "https://m.facebook.com/");
    ui::testing::click(page->gotoFacebookButton());
    // Comparing the whole list also checks the count: one click opens the site exactly once.
    EXPECT_EQ(browser.urls(), std::vector<std::string>{"https://m.facebook.com/"});
    EXPECT_EQ(ui::testing::visibleAlert(), nullptr);

    // No browser: the user is told where the site is.
    setURLOpener({});
    ui::testing::click(page->gotoFacebookButton());
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Can't open Facebook");
    EXPECT_TRUE(alert->message().contains("https://m.facebook.com/"));
    EXPECT_TRUE(ui::testing::pressAlertButton("Ok"));
}

TEST_F(SocialMediaPageTest, WithoutConsumerCredentialsTheSignInSaysSoAndCallsNobody) {
    // The shipped settings: endpoints set, no consumer key pair in either edition.
    for (const char* key :
         {TwitterOAuthClient::kConsumerKeyZintarKey, TwitterOAuthClient::kConsumerSecretZintarKey,
          TwitterOAuthClient::kConsumerKeyTidehubKey,
          TwitterOAuthClient::kConsumerSecretTidehubKey})
        EXPECT_EQ(UserDefaults::standard().stringForKey(key), "") << key;
    // An address nobody listens on: were it called, the failure would differ.
    UserDefaults::standard().setString(TwitterOAuthClient::kRequestTokenURLKey,
                                       "http://127.0.0.1:9/oauth/request_token");
    ASSERT_TRUE(storeTwitterTokens({"tok-kept", "sec-kept"}));
    UserDefaults::standard().setBool(kTwitterConnectKey, true);
    open();
    // The flag is true, so the page opens with the switch on, and a click would sign out and erase
    // the tokens this test wants to see kept. Moving it off from code turns the click into the
    // start of a sign-in.
    page->resetTwitterButton(false);
    page->twitterSwith()->click();
    CustomLoginPopup* p = popup();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(ui::testing::runUntil([&] { return !page->twitterSwith()->isChecked(); }));
    EXPECT_TRUE(p->statusLabel()->text().contains("no Twitter consumer key and secret"));
    // The popup stays up to show the reason, but with nothing left to wait for and nothing to
    // enter: without a request token there is no PIN to ask for.
    EXPECT_FALSE(p->activityIndicator()->isAnimating());
    EXPECT_FALSE(p->pinField()->isEnabled());
    EXPECT_FALSE(p->signInButton()->isEnabled());
    EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
    EXPECT_TRUE(browser.urls().empty());
    EXPECT_NE(test::readFileOrDie(paths::logFile()).find("no Twitter consumer key"),
              std::string::npos);
    // A failed sign-in leaves what an earlier one stored.
    EXPECT_EQ(item(kTwitterTokenItem), "tok-kept");
    // The switch is off while the flag is still true. The switch shows how this attempt ended, and
    // the flag still stands for the earlier sign-in.
    EXPECT_TRUE(twitterConnect());

    // Escape is Cancel: the popup goes, the switch stays off.
    ui::testing::pressKey(Qt::Key_Escape);
    ASSERT_TRUE(ui::testing::runUntil([&] {
        return page->loginPopup() == nullptr && page->presentedViewController() == nullptr;
    }));
    EXPECT_FALSE(page->twitterSwith()->isChecked());
    EXPECT_EQ(item(kTwitterTokenSecretItem), "sec-kept");
}

TEST_F(SocialMediaPageTest, TheKeyboardReachesTheSwitchTheAddressAndTheButton) {
    open();
    ASSERT_TRUE(ui::testing::tabUntil([&](QWidget* w) { return w == page->twitterSwith(); }));
    ui::testing::pressKey(Qt::Key_Space);  // a user switch-on: the sign-in starts
    CustomLoginPopup* p = popup();
    ASSERT_NE(p, nullptr);
    ui::testing::pressKey(Qt::Key_Escape);
    ASSERT_TRUE(ui::testing::runUntil([&] { return page->presentedViewController() == nullptr; }));
    EXPECT_FALSE(page->twitterSwith()->isChecked());

    ASSERT_TRUE(ui::testing::tabUntil([&](QWidget* w) { return w == page->fbemail(); }));
    // The text goes to whichever widget has the focus, so this works only after tabUntil has
    // reached the address field.
    ui::testing::typeText("me@fb");
    EXPECT_EQ(UserDefaults::standard().stringForKey(kFacebookEmailKey), "me@fb");
    ASSERT_TRUE(ui::testing::tabUntil([&](QWidget* w) { return w == page->gotoFacebookButton(); }));
    ui::testing::pressKey(Qt::Key_Space);
    EXPECT_EQ(browser.urls().size(), 1u);
}

TEST_F(SocialMediaPageTest, OnATabletThePageOpensInItsPopoverAndThePopupIsPushedThere) {
    UserDefaults::standard().setString(kFacebookEmailKey, "ann.upload@m.example.com");
    open(UserInterfaceIdiom::Pad);
    EXPECT_EQ(settings->popover()->popoverContentSize(), QSize(320, 480));
    harness->screenshot(screenshotName("page"));
    page->twitterSwith()->click();
    CustomLoginPopup* p = popup();
    ASSERT_NE(p, nullptr);
    // On the tablet the popup is pushed onto the page's own navigation controller instead of being
    // presented. So the test looks at the top controller, and after Cancel it waits for the page
    // to be on top again.
    EXPECT_EQ(pageNav->topViewController(), p);
    EXPECT_EQ(p->activityIndicator()->pos(), QPoint(24, 24));
    // The indicator keeps its natural size, so the layout must not stretch it to fill the popup.
    EXPECT_EQ(p->activityIndicator()->size(), p->activityIndicator()->sizeHint());
    ASSERT_TRUE(ui::testing::pressBarButton(p, "Cancel"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return pageNav->topViewController() == page; }));
    EXPECT_FALSE(page->twitterSwith()->isChecked());
}

}  // namespace
}  // namespace zintar

namespace zintar {
namespace {

// Plain http is accepted for the loopback address alone. The refused addresses must fail before
// anything is sent, and the accepted one must fail later, for want of a listener.
TEST(TwitterOAuthClientEndpoints, OnlyHttpsOrThisMachineIsCalled) {
    test::TempDataDir data;
    struct Case {
        const char* requestTokenURL;
        const char* reason;  // "" when the request goes out
    };
    const Case cases[] = {
        {"", "is not a web address"},
        {"ftp://api.example.com/oauth/request_token", "is not a web address"},
        {"http://api.example.com/oauth/request_token", "is not an https address"},
        {"http://127.0.0.1:9/oauth/request_token", ""},  // goes out, finds nobody
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestTokenURL);
        auto& defaults = UserDefaults::standard();
        defaults.setString(TwitterOAuthClient::kRequestTokenURLKey, c.requestTokenURL);
        // The authorization address is a good one in every case, and the client gets a key pair
        // directly, so the request token address alone decides the outcome.
        defaults.setString(TwitterOAuthClient::kAuthorizeURLKey, "https://example.com/authorize");
        TwitterOAuthClient client("key", "secret");
        QString reason;
        bool failed = false;
        QObject::connect(&client, &TwitterOAuthClient::tokenRequestFailed, [&](const QString& r) {
            failed = true;
            reason = r;
        });
        client.requestToken();
        EXPECT_EQ(client.isBusy(), *c.reason == '\0');
        ASSERT_TRUE(ui::testing::runUntil([&] { return failed; }, 60));
        // The empty reason needs a branch of its own, because contains("") is true for every text
        // and would check nothing.
        if (*c.reason)
            EXPECT_TRUE(reason.contains(c.reason)) << reason;
        else
            EXPECT_TRUE(reason.startsWith("Twitter could not be reached")) << reason;
    }
}

}  // namespace
}  // namespace zintar
