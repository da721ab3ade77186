// The Twitter sign-in against the OAuth provider peer over loopback: the
// signed request token, the authorization page in the browser, the PIN, the
// access token in the credential store (and nowhere in our files or log), a
// wrong PIN, Cancel, switching off, and a provider that refuses, stalls or
// answers garbage.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "peers/oauth_provider.h"
#include "tests/screens/social_media_fixture.h"

namespace zintar {
namespace {

using peers::OAuthProviderPeer;
using ui::UserInterfaceIdiom;

constexpr const char* kConsumerKey = "zintarConsumerKey22chr";
constexpr const char* kConsumerSecret = "consumer-secret-of-forty-three-characters--";
constexpr const char* kPin = "8675309";
// Both the token and its secret contain "CANARY", so one search for that word finds either of
// them, even if a file holds only a part of the value.
constexpr const char* kAccessToken = "1234-CANARYTOKEN7f3a9e";
constexpr const char* kAccessSecret = "CANARYSECRET91bcd0e";

// Each test gets its own provider on loopback, and the three endpoint settings point the client at
// it. The page, the popup and the client run as they do for a user, and the provider's counters
// show what really reached it.
class SignInPeerTest : public test::SocialMediaPageTest {
  protected:
    void SetUp() override {
        SocialMediaPageTest::SetUp();
        // The provider has to be running before its addresses are read into the settings below.
        ASSERT_TRUE(provider.start()) << provider.error();
        auto& defaults = UserDefaults::standard();
        defaults.setString(TwitterOAuthClient::kRequestTokenURLKey, provider.requestTokenURL());
        defaults.setString(TwitterOAuthClient::kAuthorizeURLKey, provider.authorizeURL());
        defaults.setString(TwitterOAuthClient::kAccessTokenURLKey, provider.accessTokenURL());
        // The service's edition (the fixture launches "Zintar") uses its own pair.
        defaults.setString(TwitterOAuthClient::kConsumerKeyZintarKey, kConsumerKey);
        // The pair must equal the one the provider was built with, or it rejects the signature, as
        // the test with another secret shows.
        defaults.setString(TwitterOAuthClient::kConsumerSecretZintarKey, kConsumerSecret);
    }

    // Fetches the provider's counters afresh and parses its one line of JSON. If no line comes,
    // the test is marked as failed and the caller gets an empty object, whose fields read as 0,
    // false or "". ASSERT cannot be used here because the function returns a value.
    QJsonObject state() {
        const auto line = provider.state();
        EXPECT_TRUE(line);
        return line ? QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object()
                    : QJsonObject();
    }

    // The user switches Twitter on; returns the popup once the browser has the page.
    CustomLoginPopup* switchOnUntilThePageOpens() {
        // The list of opened pages grows over a whole test, so waiting for a list that is not
        // empty would return too early in a second sign-in. With one page already there, the wait
        // ends at two.
        const std::size_t pages = browser.urls().size();
        page->twitterSwith()->click();
        CustomLoginPopup* p = popup();
        // Callers have to check for null. If only the page fails to open, the failure is recorded
        // and the popup is still returned.
        if (!p) return nullptr;
        EXPECT_TRUE(ui::testing::runUntil([&] { return browser.urls().size() > pages; }, 60));
        return p;
    }
    // Types the PIN as a user does, once the popup takes it.
    void typePin(CustomLoginPopup* p, const QString& pin) {
        EXPECT_TRUE(ui::testing::runUntil([&] { return p->pinField()->isEnabled(); }, 60));
        // typeText goes to the focused widget, so the popup must have moved the focus to the field
        // by itself when it enabled it.
        EXPECT_EQ(ui::testing::focusedWidget(), p->pinField());
        ui::testing::typeText(pin);
    }
    // ... and presses Return.
    void enterPin(CustomLoginPopup* p, const QString& pin) {
        typePin(p, pin);
        ui::testing::pressKey(Qt::Key_Return);
    }

    OAuthProviderPeer provider{{kConsumerKey, kConsumerSecret, kPin, kAccessToken, kAccessSecret}};
};

TEST_F(SignInPeerTest, TheSignedRequestTokenThePageInTheBrowserAndThePinGiveTheAccessToken) {
    for (const auto idiom : {UserInterfaceIdiom::Phone, UserInterfaceIdiom::Pad}) {
        SCOPED_TRACE(idiom == UserInterfaceIdiom::Phone ? "phone" : "tablet");
        open(idiom);
        // Both passes talk to the same provider, so its counts are compared with where the pass
        // began. A sign-in takes two signed requests: the phone pass goes from 0 to 2, and the
        // tablet pass starts at 2 and ends at 4.
        const int before = state()["signatures_ok"].toInt();
        const std::size_t pagesBefore = browser.urls().size();
        CustomLoginPopup* p = switchOnUntilThePageOpens();
        ASSERT_NE(p, nullptr);
        QJsonObject s = state();
        EXPECT_EQ(s["signatures_ok"].toInt(), before + 1);
        EXPECT_EQ(s["signatures_bad"].toInt(), 0);
        EXPECT_EQ(s["last_callback"].toString(), "oob");
        EXPECT_TRUE(s["rejections"].toArray().isEmpty()) << QJsonDocument(s).toJson().toStdString();
        // The provider lists the request tokens of both passes, and the last one belongs to this
        // sign-in. The browser's address must carry exactly that token.
        const QString requestToken = s["issued_request_tokens"].toArray().last().toString();
        ASSERT_EQ(browser.urls().size(), pagesBefore + 1);
        EXPECT_EQ(browser.urls().back(),
                  provider.authorizeURL() + "?oauth_token=" + requestToken.toStdString());
        EXPECT_TRUE(ui::testing::runUntil([&] { return !p->activityIndicator()->isAnimating(); }));
        EXPECT_TRUE(page->twitterSwith()->isChecked());
        // The switch is already on, but the flag must wait for the access token. Otherwise a
        // sign-in given up at the PIN would count as complete.
        EXPECT_FALSE(twitterConnect());

        // Four of the seven digits already enable the button, so the popup does not wait for a
        // full PIN. The "309" typed next completes 8675309.
        typePin(p, "8675");
        EXPECT_TRUE(p->signInButton()->isEnabled());
        if (idiom == UserInterfaceIdiom::Phone) harness->screenshot(screenshotName("popup"));
        ui::testing::typeText("309");
        ui::testing::pressKey(Qt::Key_Return);
        ASSERT_TRUE(ui::testing::runUntil([&] { return twitterConnect(); }, 60));
        // The flag is set before the popup has gone, so the test also waits until the page is
        // showing again before it looks at the page and clicks on it.
        ASSERT_TRUE(ui::testing::runUntil(
            [&] { return page->loginPopup() == nullptr && page->isAppeared(); }));
        EXPECT_TRUE(page->twitterSwith()->isChecked());
        EXPECT_EQ(item(kTwitterTokenItem), kAccessToken);
        EXPECT_EQ(item(kTwitterTokenSecretItem), kAccessSecret);
        s = state();
        EXPECT_EQ(s["signatures_ok"].toInt(), before + 2);
        EXPECT_EQ(s["signatures_bad"].toInt(), 0);
        EXPECT_TRUE(s["last_verifier_ok"].toBool());
        EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
        if (idiom == UserInterfaceIdiom::Phone) harness->screenshot(screenshotName("signed_in"));

        // Switching off forgets both items; nothing goes to the provider.
        const int calls = s["request_token_calls"].toInt() + s["access_token_calls"].toInt();
        // This also prepares the next pass, which needs the switch off so that its click starts a
        // sign-in.
        page->twitterSwith()->click();
        EXPECT_FALSE(twitterConnect());
        EXPECT_FALSE(item(kTwitterTokenItem));
        EXPECT_FALSE(item(kTwitterTokenSecretItem));
        s = state();
        EXPECT_EQ(s["request_token_calls"].toInt() + s["access_token_calls"].toInt(), calls);
    }
}

TEST_F(SignInPeerTest, NoCanaryReachesTheLogTheDefaultsOrTheStore) {
    open();
    CustomLoginPopup* p = switchOnUntilThePageOpens();
    ASSERT_NE(p, nullptr);
    enterPin(p, kPin);
    ASSERT_TRUE(ui::testing::runUntil([&] { return twitterConnect(); }, 60));
    // Were any part of the program to log them, the redactor masks them.
    log::f("token {} secret {} pin {} consumer {}", kAccessToken, kAccessSecret, kPin,
           kConsumerSecret);
    // The store and the defaults are written out before the search, so that a value still held in
    // memory cannot escape it.
    hub.mocSave();
    UserDefaults::standard().synchronize();
    const std::string logText = test::readFileOrDie(paths::logFile());
    // Four masks in a row show that the redactor knows each of the values, the PIN and the
    // consumer secret included.
    EXPECT_NE(logText.find("token ******** secret ******** pin ******** consumer ********"),
              std::string::npos);
    // The consumer secret is a setting; the user's sign-in is nowhere but the keyring.
    for (const char* canary : {kAccessToken, kAccessSecret, kPin, "CANARY"})
        EXPECT_TRUE(filesHolding(canary).empty()) << canary << " in " << filesHolding(canary)[0];
    // The store and its journal were among the files looked at.
    EXPECT_TRUE(std::filesystem::exists(data_.supportDir() + "/zintar.sqlite"));
}

TEST_F(SignInPeerTest, AWrongPinSaysSoTurnsTheSwitchOffAndKeepsWhatWasStored) {
    ASSERT_TRUE(storeTwitterTokens({"tok-earlier", "sec-earlier"}));
    UserDefaults::standard().setBool(kTwitterConnectKey, true);
    open();
    // The earlier sign-in opens the page with the switch on. It is moved off from code so that the
    // click in the helper starts a sign-in and does not sign out.
    page->resetTwitterButton(false);
    CustomLoginPopup* p = switchOnUntilThePageOpens();
    ASSERT_NE(p, nullptr);
    enterPin(p, "1111111");
    ASSERT_TRUE(ui::testing::runUntil([&] { return ui::testing::visibleAlert() != nullptr; }, 60));
    ui::AlertView* alert = ui::testing::visibleAlert();
    EXPECT_EQ(alert->title(), "Error");
    EXPECT_EQ(alert->message(), "Incorrect Pin Entered");
    ASSERT_EQ(alert->numberOfButtons(), 1);
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "Ok");
    harness->screenshot(screenshotName("alert"));
    EXPECT_FALSE(page->twitterSwith()->isChecked());
    EXPECT_FALSE(p->activityIndicator()->isAnimating());
    EXPECT_EQ(page->loginPopup(), p);  // the popup stays
    EXPECT_TRUE(p->statusLabel()->text().contains("did not accept the PIN"));
    // With the alert up, Return presses its button and does not send the PIN again.
    ui::testing::pressKey(Qt::Key_Return);  // Ok
    EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
    // The signature was good and the verifier was not, so the provider turned the request down for
    // the PIN alone.
    EXPECT_FALSE(state()["last_verifier_ok"].toBool());
    EXPECT_EQ(state()["signatures_bad"].toInt(), 0);
    EXPECT_EQ(item(kTwitterTokenItem), "tok-earlier");
    EXPECT_EQ(item(kTwitterTokenSecretItem), "sec-earlier");
    EXPECT_TRUE(twitterConnect());

    // Cancel, too, leaves what was stored.
    ASSERT_TRUE(ui::testing::pressBarButton(p, "Cancel"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return page->presentedViewController() == nullptr; }));
    EXPECT_FALSE(page->twitterSwith()->isChecked());
    EXPECT_EQ(item(kTwitterTokenItem), "tok-earlier");
    EXPECT_TRUE(twitterConnect());
    // The failed attempt moved only the switch. When the page appears again it reads the flag,
    // which is still true, and the switch goes back on.
    page->viewWillAppear(false);
    EXPECT_TRUE(page->twitterSwith()->isChecked());
}

TEST_F(SignInPeerTest, CancelWhileTheProviderHasNotAnsweredEndsTheSignIn) {
    ASSERT_TRUE(provider.setMode(OAuthProviderPeer::Endpoint::RequestToken,
                                 OAuthProviderPeer::Mode::Stall));
    open();
    page->twitterSwith()->click();
    CustomLoginPopup* p = popup();
    ASSERT_NE(p, nullptr);
    // Waiting for the provider to count the call makes sure that Escape comes while the request is
    // under way and not before it was sent.
    ASSERT_TRUE(
        ui::testing::runUntil([&] { return state()["request_token_calls"].toInt() == 1; }, 60));
    EXPECT_TRUE(p->activityIndicator()->isAnimating());
    harness->screenshot(screenshotName("waiting"));
    ui::testing::pressKey(Qt::Key_Escape);
    ASSERT_TRUE(ui::testing::runUntil([&] { return page->presentedViewController() == nullptr; }));
    EXPECT_FALSE(page->twitterSwith()->isChecked());
    EXPECT_TRUE(browser.urls().empty());
    EXPECT_FALSE(twitterConnect());
}

TEST_F(SignInPeerTest, TheProviderRefusesARequestSignedWithAnotherSecret) {
    // The provider is the oracle of the signature: a wrong consumer secret must fail there.
    UserDefaults::standard().setString(TwitterOAuthClient::kConsumerSecretZintarKey,
                                       "not-the-consumer-secret");
    open();
    page->twitterSwith()->click();
    CustomLoginPopup* p = popup();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(ui::testing::runUntil([&] { return !page->twitterSwith()->isChecked(); }, 60));
    EXPECT_TRUE(p->statusLabel()->text().contains("HTTP 401")) << p->statusLabel()->text();
    const QJsonObject s = state();
    // Exactly one bad signature also shows that the client does not try again after the refusal.
    EXPECT_EQ(s["signatures_bad"].toInt(), 1);
    EXPECT_EQ(s["rejections"].toArray().last().toString(), "bad signature");
    EXPECT_TRUE(browser.urls().empty());
}

// One row of the fault table: the endpoint that misbehaves and how. The other endpoint answers
// normally.
struct Fault {
    OAuthProviderPeer::Endpoint endpoint;
    OAuthProviderPeer::Mode mode;
    const char* status;  // what the popup says
};

TEST_F(SignInPeerTest, AProviderThatRefusesStallsOrAnswersGarbageEndsWithTheSwitchOff) {
    const Fault faults[] = {
        {OAuthProviderPeer::Endpoint::RequestToken, OAuthProviderPeer::Mode::Stall,
         "did not answer in time"},
        {OAuthProviderPeer::Endpoint::RequestToken, OAuthProviderPeer::Mode::Refuse,
         "refused the request (HTTP 503)"},
        {OAuthProviderPeer::Endpoint::RequestToken, OAuthProviderPeer::Mode::Garbage,
         "held no usable token"},
        {OAuthProviderPeer::Endpoint::AccessToken, OAuthProviderPeer::Mode::Stall,
         "did not answer in time"},
        {OAuthProviderPeer::Endpoint::AccessToken, OAuthProviderPeer::Mode::Refuse,
         "refused the request (HTTP 503)"},
        {OAuthProviderPeer::Endpoint::AccessToken, OAuthProviderPeer::Mode::Garbage,
         "held no usable token"},
    };
    // A stalled request gives up after the scaled time-out (3 s here).
    setTimeScale(0.1);
    for (const Fault& f : faults) {
        const bool atPin = f.endpoint == OAuthProviderPeer::Endpoint::AccessToken;
        SCOPED_TRACE(std::string(atPin ? "access token, " : "request token, ") + f.status);
        // A mode stays set until it is changed, so both endpoints are set for each row. The fourth
        // row, for example, needs the request token endpoint back at Ok after the third left it at
        // Garbage, or the sign-in would never reach the PIN.
        for (auto e :
             {OAuthProviderPeer::Endpoint::RequestToken, OAuthProviderPeer::Endpoint::AccessToken})
            ASSERT_TRUE(
                provider.setMode(e, e == f.endpoint ? f.mode : OAuthProviderPeer::Mode::Ok));
        open();
        const std::size_t pages = browser.urls().size();
        page->twitterSwith()->click();
        CustomLoginPopup* p = popup();
        ASSERT_NE(p, nullptr);
        if (atPin) enterPin(p, kPin);
        ASSERT_TRUE(ui::testing::runUntil([&] { return !page->twitterSwith()->isChecked(); }, 60));
        EXPECT_FALSE(p->activityIndicator()->isAnimating());
        EXPECT_TRUE(p->statusLabel()->text().contains(f.status)) << p->statusLabel()->text();
        EXPECT_EQ(page->loginPopup(), p);
        // A fault at the access token comes after the authorization page has opened, so the list
        // grows by one. A fault at the request token leaves no page to open.
        EXPECT_EQ(browser.urls().size(), pages + (atPin ? 1 : 0));
        if (atPin) {
            ui::AlertView* alert = ui::testing::visibleAlert();
            ASSERT_NE(alert, nullptr);
            // The alert has the same words for every failure after the PIN, even a time-out. The
            // status label checked above is where the real cause can be read.
            EXPECT_EQ(alert->message(), "Incorrect Pin Entered");
            EXPECT_TRUE(ui::testing::pressAlertButton("Ok"));
        } else {
            EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
        }
        EXPECT_FALSE(twitterConnect());
        EXPECT_FALSE(item(kTwitterTokenItem));
        // The popup stays after each failure, so it has to be closed before the next row opens the
        // page again.
        ASSERT_TRUE(ui::testing::pressBarButton(p, "Cancel"));
        ASSERT_TRUE(
            ui::testing::runUntil([&] { return page->presentedViewController() == nullptr; }));
    }
    // None of the six failures may come from a bad signature, which would hide the fault that the
    // row is meant to test.
    EXPECT_EQ(state()["signatures_bad"].toInt(), 0);
}

}  // namespace
}  // namespace zintar
