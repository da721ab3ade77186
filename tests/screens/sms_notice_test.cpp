// The SMS notice screen: the number check for each phone type, the switch an
// empty number turns off, the save with its "sms" requests, the alert, and the
// Tidehub edition's single type.
#include <QCheckBox>
#include <QLabel>

#include "settings/text_settings_vc.h"
#include "tests/screens/settings_page_fixture.h"
#include "tests/transfer/outbound_test_support.h"

namespace zintar {
namespace {

using ui::IndexPath;
using ui::UserInterfaceIdiom;

constexpr IndexPath kSMSRow{3, 0};
// These texts are compared word for word. This one is for characters that are neither digits nor
// accepted separators, whatever the type; the other three report a wrong length or prefix for
// their type.
constexpr const char* kNotANumber = "This is not a valid phone number";
constexpr const char* kIridium = "You have entered an invalid Iridium phone number";
constexpr const char* kGlobalstar = "You have entered an invalid Globalstar phone number";
constexpr const char* kIsat = "You have entered an invalid Isatphone Pro phone number";

class SMSNoticeTest : public test::SettingsPageTest {
  protected:
    textSettingsVC* open(UserInterfaceIdiom idiom = UserInterfaceIdiom::Phone) {
        page = openRow<textSettingsVC>(kSMSRow, idiom);
        EXPECT_NE(page, nullptr);
        return page;
    }
    // A null type leaves the stored type alone, while "" stores an empty one. The values go
    // straight into the defaults, so this has to run before the page opens or settings.load() is
    // called to have an effect.
    void storeSettings(const char* type, const char* number, bool on) {
        auto& d = UserDefaults::standard();
        if (type) d.setString("SMSPhoneType", type);
        d.setString("SMSPhoneNumber", number);
        d.setBool("SMSSwitchSetting", on);
    }
    QStringList typeRows() { return ui::testing::rowTexts(page->phoneType(), 0); }
    // Returns the first checked type, or an empty string when no row is checked, which is the
    // state before a type has been chosen.
    QString checkedType() {
        for (int r = 0; r < page->phoneType()->numberOfRowsInSection(0); ++r) {
            auto* cell = page->phoneType()->cellForRowAtIndexPath({0, r});
            if (cell && cell->accessoryType() == ui::TableViewCellAccessoryType::Checkmark)
                return cell->textLabel()->text();
        }
        return {};
    }
    // Returns the raw bytes after the headers, so line ends are compared exactly. The 2 skips the
    // CRLF of the blank line between headers and body. substr throws when the start lies past the
    // end, so std::min turns a file without a body into an empty result.
    std::string smsFileBody() {
        const std::string raw = test::readFileOrDie(outboundFile("SMSControlMessage"));
        const std::string head = test::headerBlock(raw);
        return raw.substr(std::min(raw.size(), head.size() + 2));
    }

    QPointer<textSettingsVC> page;
};

struct CheckCase {
    const char* type;
    const char* number;
    const char* error;  // nullptr: valid
};

// Separators do not count: "8816-1234-5678" passes as 12 digits. Several checks can fail for one
// number, and the text of the last one stays. "12345678a" has a letter and 9 characters, so the
// length text replaces the letter text; "123456789a" has the right 10, so the letter text remains.
TEST_F(SMSNoticeTest, TheNumberCheckOfEachTypeKeepsTheLastFailuresText) {
    const CheckCase cases[] = {
        {"Iridium", "881612345678", nullptr},
        {"Iridium", "8816-1234-5678", nullptr},
        {"Iridium", "8816.1234.5678", nullptr},
        {"Iridium", "8816 1234 5678", nullptr},
        {"Iridium", "88161234567", kIridium},      // too short
        {"Iridium", "881712345678", kIridium},     // wrong prefix
        {"Iridium", "8816123456ab", kNotANumber},  // letters, length and prefix right
        {"Iridium", "+881612345678", kIridium},    // a later check's text wins
        {"Globalstar", "1234567890", nullptr},
        {"Globalstar", "123-456.78 90", nullptr},
        {"Globalstar", "123456789", kGlobalstar},   // too short
        {"Globalstar", "123456789a", kNotANumber},  // letters, length right
        {"Globalstar", "12345678a", kGlobalstar},   // letters and the wrong length
        {"Isatphone Pro", "870123456789", nullptr},
        {"Isatphone Pro", "870 1234-56.789", nullptr},
        {"Isatphone Pro", "87012345678", kIsat},   // too short
        {"Isatphone Pro", "871123456789", kIsat},  // wrong prefix
        {"Isatphone Pro", "870x23456789", kNotANumber},
        {"", "881612345678", "Phone type not set"},
    };
    // One object serves all cases, and load() rereads the defaults each time. A result left over
    // from the case before would therefore show up as a failure here.
    TextSettings settings(hub);
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.number);
        storeSettings(c.type, c.number, true);
        settings.load();
        const bool valid = settings.validatePhoneNumber();
        EXPECT_EQ(valid, c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(settings.phoneNumberErrorText(), c.error);
        }
        EXPECT_EQ(settings.isSaveEnabled(), valid && *c.type != '\0');
        // The check turns the switch off only for an empty number. A wrong number leaves it on and
        // blocks saving instead.
        EXPECT_TRUE(settings.isSwitchOn());
    }
}

TEST_F(SMSNoticeTest, AnEmptyNumberTurnsTheSwitchOffWithoutItsHandler) {
    storeSettings("Iridium", "881612345678", true);
    open();
    ASSERT_TRUE(page->smsSwitch()->isChecked());
    // Emptying the field clears both the visible switch and the setting behind it, so the two are
    // checked separately. Saving stays possible, because switching the notice off needs no number.
    test::clearField(page->number());
    EXPECT_FALSE(page->smsSwitch()->isChecked());
    EXPECT_FALSE(page->settings().isSwitchOn());
    // The handler would have disabled the field and the list; they stay usable.
    EXPECT_TRUE(page->number()->isEnabled());
    EXPECT_TRUE(page->phoneType()->isEnabled());
    EXPECT_TRUE(page->saveButton()->isEnabled());

    // Without a number the switch cannot stay on: the check turns it off again.
    page->smsSwitch()->click();
    EXPECT_FALSE(page->smsSwitch()->isChecked());
    // The user's own switch runs the handler, which enables the field and the list
    // exactly while it is on.
    test::typeInto(page->number(), "881612345678");
    // With a number in place the click holds. The next click turns the switch off through its
    // handler, which locks the field and the list, unlike the automatic switch-off above.
    page->smsSwitch()->click();
    EXPECT_TRUE(page->smsSwitch()->isChecked());
    EXPECT_TRUE(page->number()->isEnabled());
    page->smsSwitch()->click();
    EXPECT_FALSE(page->number()->isEnabled());
    EXPECT_FALSE(page->phoneType()->isEnabled());
    // A tap on the disabled list may be refused or may have no effect; both are accepted. The
    // check fails only if the tap is taken and the stored type is no longer Iridium. Row 0 is
    // Globalstar, so a tap that worked would show.
    EXPECT_FALSE(ui::testing::tapRow(page->phoneType(), {0, 0}) &&
                 UserDefaults::standard().stringForKey("SMSPhoneType") != "Iridium");
}

TEST_F(SMSNoticeTest, SwitchingOnWithAnIridiumNumberSendsItAsTypedThenOffSendsOff) {
    // No type is written, so the list opens without a checkmark. The switch is stored as off, yet
    // the field must take keys on opening: the locking seen after a click does not apply here.
    storeSettings(nullptr, "", false);
    open();
    EXPECT_EQ(typeRows(), QStringList({"Globalstar", "Iridium", "Isatphone Pro"}));
    EXPECT_EQ(checkedType(), QString());
    EXPECT_FALSE(page->saveButton()->isEnabled());  // no type yet
    test::typeInto(page->number(), "8816 1234 5678");
    // The number is enough to keep the switch on, but without a type it cannot be checked, so Save
    // stays disabled and the page says why. Choosing row 1, Iridium, clears both.
    page->smsSwitch()->click();
    EXPECT_TRUE(page->smsSwitch()->isChecked());
    EXPECT_FALSE(page->saveButton()->isEnabled());
    EXPECT_EQ(page->numberProblem()->text(), "Phone type not set");
    ASSERT_TRUE(ui::testing::tapRow(page->phoneType(), {0, 1}));
    EXPECT_EQ(checkedType(), "Iridium");
    EXPECT_EQ(UserDefaults::standard().stringForKey("SMSPhoneType"), "Iridium");  // at once
    EXPECT_TRUE(page->saveButton()->isEnabled());
    EXPECT_EQ(page->numberProblem()->text(), QString());
    harness->screenshot(screenshotName("phone"));

    ASSERT_TRUE(ui::testing::pressBarButton(page, "Save"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == form.data(); }));
    EXPECT_TRUE(UserDefaults::standard().boolForKey("SMSSwitchSetting"));
    EXPECT_EQ(UserDefaults::standard().stringForKey("SMSPhoneNumber"), "8816 1234 5678");
    EXPECT_EQ(formRows(3), QStringList({"Text when mail is available is ON"}));
    // The body is built from the user name, the mark for the chosen type and the number as typed.
    // The spaces are ignored by the check but kept here and in the defaults.
    EXPECT_EQ(smsFileBody(), "sms ann:IR%8816 1234 5678\r\n");
    auto mail = test::readWithPython(outboundFile("SMSControlMessage"));
    ASSERT_TRUE(mail.ok);
    EXPECT_TRUE(mail.defects.empty());
    EXPECT_EQ(mail.header("Subject"), std::optional<std::string>("SMS"));
    ASSERT_EQ(mail.parts.size(), 1u);
    EXPECT_EQ(mail.parts[0].payload, "sms ann:IR%8816 1234 5678\r\n");

    // Off after on.
    open();
    EXPECT_TRUE(page->smsSwitch()->isChecked());
    page->smsSwitch()->click();
    ASSERT_TRUE(ui::testing::pressBarButton(page, "Save"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == form.data(); }));
    EXPECT_FALSE(UserDefaults::standard().boolForKey("SMSSwitchSetting"));
    EXPECT_EQ(formRows(3), QStringList({"Text when mail is available is OFF"}));
    // The second request goes to the same file name and replaces the first: the body holds the off
    // command alone.
    EXPECT_EQ(smsFileBody(), "sms off\r\n");
    // The log shows line ends as visible backslash sequences, so the backslashes are doubled here
    // to match those characters and not a real CRLF.
    EXPECT_EQ(controlMessagesWritten("sms off\\r\\n"), 1);

    // Off and off: the type and number are stored, nothing is sent.
    std::filesystem::remove(outboundFile("SMSControlMessage"));
    open();
    test::clearField(page->number());
    test::typeInto(page->number(), "8816 9999 0000");
    ASSERT_TRUE(ui::testing::pressBarButton(page, "Save"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == form.data(); }));
    EXPECT_EQ(UserDefaults::standard().stringForKey("SMSPhoneNumber"), "8816 9999 0000");
    EXPECT_FALSE(std::filesystem::exists(outboundFile("SMSControlMessage")));
}

TEST_F(SMSNoticeTest, AnInvalidNumberOnSaveIsAlertedAndNothingIsSent) {
    // Nine characters with a letter fail two checks, and the length text is the one shown beside
    // the field and in the alert.
    storeSettings("Globalstar", "12345678a", true);
    open();
    EXPECT_FALSE(page->saveButton()->isEnabled());
    EXPECT_EQ(page->numberProblem()->text(), kGlobalstar);
    // A direct call goes past the disabled button, so save() has to run the check itself: it shows
    // the alert, keeps the page open and writes nothing.
    page->save();  // as a keyboard shortcut would, whatever the button shows
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Invalid SMS Number");
    EXPECT_EQ(alert->message(), kGlobalstar);
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "Ok");
    harness->screenshot(screenshotName());
    EXPECT_TRUE(ui::testing::pressAlertButton("Ok"));
    EXPECT_EQ(nav->topViewController(), page.data());
    EXPECT_FALSE(std::filesystem::exists(outboundFile("SMSControlMessage")));
    EXPECT_TRUE(UserDefaults::standard().boolForKey("SMSSwitchSetting"));  // untouched
}

TEST_F(SMSNoticeTest, ARequestThatCannotBeWrittenLeavesTheNoticeOffAndTheScreenOpen) {
    storeSettings("Iridium", "881612345678", false);
    open();
    page->smsSwitch()->click();
    // The page is already open with a valid number and the switch on, so the failed write is the
    // only thing that can stop this save. The stored switch must still be off afterwards, or the
    // form would announce a notice that was never requested.
    blockOutboundFolder();
    ASSERT_TRUE(ui::testing::pressBarButton(page, "Save"));
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Can't send");
    EXPECT_TRUE(ui::testing::pressAlertButton("Ok"));
    EXPECT_EQ(nav->topViewController(), page.data());
    EXPECT_FALSE(UserDefaults::standard().boolForKey("SMSSwitchSetting"));
}

TEST_F(SMSNoticeTest, TheTidehubEditionOffersIridiumOnlyAlreadyChosen) {
    // SetUp has already launched the hub under the other name. The window, name and shared hub are
    // cleared first, then the launch sequence runs again under the new name; the page must be
    // opened after that.
    TearDown();
    launch("Tidehub");
    // With no stored type, the checkmark on Iridium can come only from the edition. It is stored
    // as well by the end, although no row was tapped.
    UserDefaults::standard().removeObjectForKey("SMSPhoneType");
    open(UserInterfaceIdiom::Pad);
    EXPECT_EQ(typeRows(), QStringList({"Iridium"}));
    EXPECT_EQ(checkedType(), "Iridium");
    EXPECT_TRUE(page->settings().isIridium());
    EXPECT_EQ(page->cancelButton(), nullptr);
    test::typeInto(page->number(), "881612345678");
    page->smsSwitch()->click();
    EXPECT_TRUE(page->saveButton()->isEnabled());
    harness->screenshot(screenshotName("tablet"));
    ASSERT_TRUE(ui::testing::pressBarButton(page, "Save"));
    // The file is read straight after the press, with no wait, so Save has to write the request
    // before it returns.
    EXPECT_EQ(smsFileBody(), "sms ann:IR%881612345678\r\n");
    EXPECT_EQ(UserDefaults::standard().stringForKey("SMSPhoneType"), "Iridium");
}

}  // namespace
}  // namespace zintar
