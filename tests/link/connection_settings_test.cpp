// The connection screens' logic: the list of types (rebuilt from "Net.Ini"
// when "Net.plist" is lost), picking and storing a type, the detail form's
// fields, bounds and override rules, the firewall choice, the device password
// in the credential store, and a new "Net.Ini" meeting the user's own address.
#include "link/connection_settings.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "link/ip_dial_drex.h"
#include "platform/credential_store.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "store/net_ini.h"
#include "tests/support/locked_credential_store.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

// The numbered entries under [ISPS] name the types and the sections that describe them. "Plain"
// has a protocol and nothing more, so it offers nothing to configure; "Box" adds an address, a
// port and a dial number.
const char* const kTwoTypes =
    "[ISPS]\n0=Plain\n1=Box\n\n"
    "[Plain]\nipproto=network\n\n"
    "[Box]\nipproto=ccp\nipdialno=192.168.2.1\nipdialport=2020\ndialno=0088160000500\n";

// The same two types with the caller's address for "Box". Two texts from here differ in the
// address alone, so a changed setting can be traced to it.
std::string boxIni(const std::string& address) {
    return "[ISPS]\n0=Plain\n1=Box\n\n[Plain]\nipproto=network\n\n[Box]\nipproto=ccp\nipdialno=" +
           address + "\nipdialport=2020\n";
}

// Reads the defaults afresh at each call, so a test sees what was stored and not what a chooser or
// an editor still holds. A missing entry comes back as a null Value.
Value connectionSettings() {
    return UserDefaults::standard().objectForKey("connectionSettings");
}

// Goes straight to the credential store, past the editor, so it shows the stored password even
// where the form hides it. Gives nullopt when there is none.
std::optional<std::string> devicePassword() {
    return CredentialStore::shared().secret(kCredentialService, kDevicePasswordItem);
}

// Members are destroyed in reverse order, and this class relies on that: the observer's handle is
// declared last and goes first, before the counter its callback writes to, while the temporary
// data directory outlives the hub.
class ConnectionSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The observer names no sender, and its callback checks that the post has none either. The
        // count runs through the whole test, so the expected numbers are totals.
        updated_ = NotificationCenter::defaultCenter().addObserver("connectionTypeUpdated", nullptr,
                                                                   [this](const Notification& n) {
                                                                       ++updates;
                                                                       EXPECT_EQ(n.object, nullptr);
                                                                   });
    }
    std::string support() { return hub.applicationSupportDirectory(); }
    // Puts the text where a received configuration is kept; nothing is parsed until a chooser
    // loads or the hub processes it. A failed assertion here leaves just this helper: the test is
    // marked as failed but continues.
    void receivedIni(const std::string& text) {
        ASSERT_TRUE(paths::atomicWriteFile(support() + "/Net.Ini", text));
    }

    test::TempDataDir data_;
    AppDelegate_Shared hub;
    int updates = 0;
    ObserverHandle updated_;
};

TEST_F(ConnectionSettingsTest, ALostNetPlistIsRebuiltFromTheReceivedNetIniElseTheBundles) {
    struct Case {
        const char* name;
        const char* received;  // nullptr: none
        // Writes a plist that has an empty type list and no "version" before loading. Were it
        // accepted, the keys would come out empty instead of as "Plain" and "Box".
        bool plistWithoutVersion;
        std::vector<std::string> keys;
    };
    const std::vector<std::string> bundled{"Network", "Tidehub", "Hayes Modem", "Drex", "Corvel"};
    const Case cases[] = {
        {"missing, nothing received", nullptr, false, bundled},
        {"missing, a received copy", kTwoTypes, false, {"Plain", "Box"}},
        {"not a 2.0 dictionary", kTwoTypes, true, {"Plain", "Box"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go before each case. Loading writes "Net.plist" again, so without this the
        // second case would find the list rebuilt by the first and would not touch the received
        // copy.
        std::remove((support() + "/Net.plist").c_str());
        std::remove((support() + "/Net.Ini").c_str());
        if (c.received) receivedIni(c.received);
        if (c.plistWithoutVersion) {
            Dict old{{"ISPS", Value(Array{})}};
            ASSERT_TRUE(writePlistFile(support() + "/Net.plist", Value(old)));
        }
        ConnectionTypeChooser chooser(hub);
        chooser.load();
        EXPECT_EQ(chooser.keys(), c.keys);
        // The rebuilt file must carry the version, or the next load would reject it like the one
        // in the last case. If the file cannot be read, value_or gives a null Value and the
        // comparison fails cleanly.
        EXPECT_EQ(readPlistFile(support() + "/Net.plist").value_or(Value())["version"],
                  Value("2.0"));
    }
}

TEST_F(ConnectionSettingsTest, PickingATypeStoresItsEntriesPostsOnceAndDropsTheDevicePassword) {
    receivedIni(kTwoTypes);
    ConnectionTypeChooser chooser(hub);
    chooser.load();
    ASSERT_EQ(chooser.keys(), (std::vector<std::string>{"Plain", "Box"}));
    // The parse chose the type at index 0, which has nothing to configure.
    EXPECT_EQ(chooser.selectedRow(), 0);
    EXPECT_FALSE(chooser.showsConfigButton());

    ASSERT_TRUE(chooser.pickRow(1));
    // The counter was not reset after load(), so a total of 1 also shows that loading posted
    // nothing.
    EXPECT_EQ(updates, 1);
    EXPECT_TRUE(chooser.showsConfigButton());
    // ISPS() gives a pointer, null when there is no type list, hence the dereference. Element 1 is
    // "Box", in the same order as the rows.
    Value box = (*chooser.ISPS())[1]["entries"];
    EXPECT_EQ(connectionSettings(), Value(Dict{{"name", Value("Box")}, {"settings", box}}));

    // The user's own keys and password go with the settings they belonged to.
    Value edited = box;
    // This key is not among the type's entries. It stands for something the user has set, to be
    // looked for again after the next change of type.
    edited.set("firewallSetting", Value(3));
    chooser.updateSettings(edited);
    chooser.save();
    // updateSettings() and save() together posted once, which brings the total from 1 to 2.
    EXPECT_EQ(updates, 2);
    ASSERT_TRUE(
        CredentialStore::shared().setSecret(kCredentialService, kDevicePasswordItem, "pw1"));
    ASSERT_TRUE(chooser.pickRow(0));
    EXPECT_EQ(updates, 3);
    EXPECT_EQ(connectionSettings()["name"], Value("Plain"));
    // Picking a type replaces the settings with that type's entries as a whole instead of merging
    // them, so a key that the type lacks disappears.
    EXPECT_TRUE(connectionSettings()["settings"]["firewallSetting"].isNull());
    EXPECT_EQ(devicePassword(), std::nullopt);
    EXPECT_FALSE(chooser.showsConfigButton());

    // The diagnostics switch is stored at once.
    chooser.setDiagnostics(true);
    EXPECT_TRUE(UserDefaults::standard().boolForKey("showDiagnosticMessages"));
}

TEST_F(ConnectionSettingsTest, WithASingleTypePickingItStoresNothing) {
    receivedIni("[ISPS]\n1=Box\n\n[Box]\nipproto=ccp\n");
    UserDefaults::standard().removeObjectForKey("connectionSettings");
    ConnectionTypeChooser chooser(hub);
    chooser.load();
    // Cleared a second time because loading may itself store the chosen type. With the entry
    // removed after load(), a null at the end speaks for pickRow() alone.
    UserDefaults::standard().removeObjectForKey("connectionSettings");
    // The argument is a row in the list, counted from 0, although the type has the number 1 in the
    // configuration. False tells the caller that nothing was stored, and no notification goes out.
    EXPECT_FALSE(chooser.pickRow(0));
    EXPECT_EQ(updates, 0);
    EXPECT_TRUE(connectionSettings().isNull());
}

// The received text is readable but has no [ISPS] section. The bundled types do not step in for
// it, so the list stays null, and code that dereferences ISPS() has to allow for that.
TEST_F(ConnectionSettingsTest, ThereIsNothingToConfigureWithoutATypeList) {
    receivedIni("[HOSTS]\nmain=127.0.0.1\n");
    ConnectionTypeChooser chooser(hub);
    chooser.load();
    EXPECT_EQ(chooser.ISPS(), nullptr);
    EXPECT_TRUE(chooser.keys().empty());
    EXPECT_EQ(chooser.defaultSettings(), std::nullopt);
}

TEST_F(ConnectionSettingsTest, TheFormShowsTheSettingsAndLocksWhatItCannotShow) {
    Value settings(Dict{{"index", Value(1)},
                        {"ipproto", Value("DREX")},
                        {"ipdialno", Value("192.168.2.1")},
                        {"ipdialport", Value("2040")},
                        {"override", Value("no")}});
    // The first argument is the settings in use, the second the type's own entries that they are
    // compared with. Here they are equal, so the form shows the type as it comes.
    ConnectionDetailEditor editor(settings, settings);
    ConnectionDetailForm form = editor.setText();
    // The label keeps the letter case of the stored protocol, while the firewall button further
    // down is offered for "DREX" as well as for "drex".
    EXPECT_EQ(form.idLabel, "ID: 1 (DREX)");
    EXPECT_EQ(form.octets, (std::array<std::string, 4>{"192", "168", "2", "1"}));
    EXPECT_TRUE(form.addressEditable);
    EXPECT_EQ(form.port, "2040");
    EXPECT_TRUE(form.portEditable);
    // Two separate conditions govern the dial number: it is editable if the settings hold one, and
    // enabled if the type does not say "no" to overriding it.
    EXPECT_FALSE(form.dialNumberEditable) << "no dial number in the settings";
    EXPECT_FALSE(form.dialNumberEnabled) << "the type does not let it be overridden";
    EXPECT_TRUE(form.showsFirewallButton);

    // Two parts, five parts and no text at all: none of them fits four fields. The form leaves the
    // fields empty and locks them, so that saving does not replace an address it could not show.
    for (const char* address : {"a.b", "1.2.3.4.5", ""}) {
        SCOPED_TRACE(address);
        Value odd = settings;
        odd.set("ipdialno", Value(address));
        odd.set("ipproto", Value("at"));
        form = ConnectionDetailEditor(odd, settings).setText();
        EXPECT_EQ(form.octets, (std::array<std::string, 4>{}));
        EXPECT_FALSE(form.addressEditable);
        EXPECT_FALSE(form.showsFirewallButton);
    }
}

// The limits are checked on both sides: 255 passes and 256 does not, 65535 passes and 65536 does
// not. Leading zeros are accepted, but signs, spaces and letters are not. The last number is too
// large even for 64 bits and must be refused, not wrapped round to something in range.
TEST_F(ConnectionSettingsTest, FieldsTakeOnlyNumbersTheDialersReadCorrectly) {
    struct Case {
        DetailField field;
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {DetailField::Octet, "0", true},
        {DetailField::Octet, "255", true},
        {DetailField::Octet, "007", true},
        {DetailField::Octet, "256", false},
        {DetailField::Octet, "-1", false},
        {DetailField::Octet, "1a", false},
        {DetailField::Octet, "", false},
        {DetailField::Octet, " 1", false},
        {DetailField::Port, "0", true},
        {DetailField::Port, "65535", true},
        {DetailField::Port, "65536", false},
        {DetailField::Port, "-80", false},
        {DetailField::Port, "99999999999999999999", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto error = ConnectionDetailEditor::fieldError(c.field, c.text);
        // No value means that the text is accepted; otherwise the value is the message for the
        // user, and it depends on the kind of field and not on what was wrong with the text.
        EXPECT_EQ(!error.has_value(), c.ok);
        if (error) {
            EXPECT_EQ(*error, c.field == DetailField::Octet
                                  ? "Each part of the device address is a number from 0 to 255."
                                  : "The port is a number from 0 to 65535.");
        }
    }
}

TEST_F(ConnectionSettingsTest, SavingWritesTheFieldsAndTheOverrideFlags) {
    struct Case {
        const char* name;
        const char* typeDial;  // nullptr: the type has no dial number
        const char* entered;
        bool dialOverridden;
    };
    // The entered number counts as the user's own if it differs from the type's with letter case
    // ignored. "00881abc" against "00881ABC" is therefore no override, though it is stored as
    // typed. A type without a number is treated as having an empty one: "123" is an override, an
    // empty field is not.
    const Case cases[] = {
        {"the type's number", "00881ABC", "00881ABC", false},
        {"only the letter case differs", "00881ABC", "00881abc", false},
        {"another number", "00881ABC", "00881999", true},
        {"no number of the type's own", nullptr, "123", true},
        {"none given and none of the type's own", nullptr, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value type(Dict{{"index", Value(1)},
                        {"ipproto", Value("ccp")},
                        {"ipdialno", Value("192.168.2.1")},
                        {"ipdialport", Value("2020")}});
        if (c.typeDial) type.set("dialno", Value(c.typeDial));
        Value settings = type;
        // The old number does two jobs. It makes the dial number editable, since a form without
        // one locks the field, and it differs from the entered texts, so the saved value must have
        // come from the form.
        settings.set("dialno", Value("old"));
        ConnectionDetailEditor editor(settings, type);
        ConnectionDetailForm form = editor.setText();
        form.dialNumber = c.entered;
        auto saved = editor.save(form, "");
        ASSERT_TRUE(saved.settings) << saved.error;
        EXPECT_EQ((*saved.settings)["dialno"], Value(c.entered));
        EXPECT_EQ((*saved.settings)["dialNumberOverridden"].toBool(), c.dialOverridden);
        // When there is no override the key is absent, not stored as false. The line before would
        // accept either; this one tells them apart.
        EXPECT_EQ((*saved.settings)["dialNumberOverridden"].isNull(), !c.dialOverridden);
        // Address and port as the type has them: no override of either.
        EXPECT_EQ((*saved.settings)["ipdialno"], Value("192.168.2.1"));
        EXPECT_TRUE((*saved.settings)["ipdialnoOverridden"].isNull());
        EXPECT_TRUE((*saved.settings)["ipdialportOverridden"].isNull());
    }

    // The user's own address and port are written (without leading zeros) and flagged.
    Value type(Dict{{"ipproto", Value("ccp")},
                    {"ipdialno", Value("192.168.2.1")},
                    {"ipdialport", Value("2020")}});
    ConnectionDetailEditor editor(type, type);
    ConnectionDetailForm form = editor.setText();
    form.octets = {"10", "0", "0", "07"};
    form.port = "02021";
    auto saved = editor.save(form, "");
    ASSERT_TRUE(saved.settings);
    EXPECT_EQ((*saved.settings)["ipdialno"], Value("10.0.0.7"));
    // "02021" is stored as "2021". It is flagged because 2021 differs from the type's 2020, not
    // because of the zero.
    EXPECT_EQ((*saved.settings)["ipdialport"], Value("2021"));
    EXPECT_TRUE((*saved.settings)["ipdialnoOverridden"].toBool());
    EXPECT_TRUE((*saved.settings)["ipdialportOverridden"].toBool());
    // Back to the type's own values: the flags go.
    form.octets = {"192", "168", "2", "1"};
    form.port = "2020";
    // The same editor saves again, and its settings now carry both flags from the first save. The
    // values match the type's once more, so the flags have to be removed and not merely left
    // unset.
    saved = editor.save(form, "");
    ASSERT_TRUE(saved.settings);
    EXPECT_TRUE((*saved.settings)["ipdialnoOverridden"].isNull());
    EXPECT_TRUE((*saved.settings)["ipdialportOverridden"].isNull());
}

TEST_F(ConnectionSettingsTest, SavingRefusesAFieldTheDialersWouldMisreadAndChangesNothing) {
    Value type(Dict{{"ipproto", Value("ccp")},
                    {"ipdialno", Value("192.168.2.1")},
                    {"ipdialport", Value("2020")}});
    ConnectionDetailEditor editor(type, type);
    ConnectionDetailForm form = editor.setText();
    form.octets[2] = "";  // a field never left, so never checked
    // A password is passed along to prove the order: the fields are checked before anything is
    // written, so a refused form leaves the credential store alone too.
    auto saved = editor.save(form, "new-password");
    EXPECT_FALSE(saved.settings);
    EXPECT_EQ(saved.error, "Each part of the device address is a number from 0 to 255.");
    EXPECT_EQ(devicePassword(), std::nullopt);
    // The editor still holds the settings it was built with, so the user can correct the field and
    // save again.
    EXPECT_EQ(editor.connectionSettings(), type);
}

// The address is a host name, which the four fields cannot show, and there is no port or dial
// number. The locked fields are empty in the form; writing them back would wipe the host name and
// add empty keys, so saving passes over them.
TEST_F(ConnectionSettingsTest, LockedFieldsLeaveTheirKeysAsTheyWere) {
    Value settings(Dict{{"ipproto", Value("at")}, {"ipdialno", Value("device.local")}});
    ConnectionDetailEditor editor(settings, settings);
    ConnectionDetailForm form = editor.setText();
    ASSERT_FALSE(form.addressEditable);
    ASSERT_FALSE(form.portEditable);
    auto saved = editor.save(form, "");
    ASSERT_TRUE(saved.settings);
    EXPECT_EQ((*saved.settings)["ipdialno"], Value("device.local"));
    EXPECT_TRUE((*saved.settings)["ipdialport"].isNull());
    EXPECT_TRUE((*saved.settings)["dialno"].isNull());
}

TEST_F(ConnectionSettingsTest, TheFirewallChoiceAlwaysDropsTheDeviceChecksum) {
    Value settings(Dict{{"ipproto", Value("drex")}, {"md5checksum", Value("abc")}});
    ConnectionDetailEditor editor(settings, settings);
    EXPECT_EQ(editor.firewallSetting(), 2) << "absent reads as 2";
    // An absent setting already reads as 2, so choosing 2 looks like no change. It must still
    // store the key and drop the checksum, exactly as the real change to 0 does.
    for (int choice : {2, 2, 0}) {
        editor.setFirewallSetting(choice);
        EXPECT_EQ(editor.connectionSettings()["firewallSetting"], Value(choice));
        EXPECT_TRUE(editor.connectionSettings()["md5checksum"].isNull());
        // Brings the checksum back and takes the setting away, so that the next choice starts from
        // the same point.
        editor.reset(settings);
    }
    EXPECT_EQ(std::string(firewallChoiceTitle(0)), "Don't modify firewall rules");
    EXPECT_EQ(std::string(firewallChoiceTitle(3)), "Allow all outbound traffic");
}

TEST_F(ConnectionSettingsTest, TheDevicePasswordLivesInTheCredentialStoreOnly) {
    Value type(Dict{{"ipproto", Value("drex")}});
    ConnectionDetailEditor editor(type, type);
    ASSERT_TRUE(editor.save(editor.setText(), "s3cret!").settings);
    EXPECT_EQ(devicePassword(), "s3cret!");
    // setText() fetches the password from the credential store. With false, as for showing the
    // type's defaults, it leaves the field empty although a password is stored.
    EXPECT_EQ(editor.setText().password, "s3cret!");
    EXPECT_EQ(editor.setText(false).password, "") << "the defaults show no stored password";
    EXPECT_TRUE(editor.connectionSettings()["DevicePassword"].isNull());
    // The form still carries the password it has just read, but save() goes by its second
    // argument. The empty text there means that the user cleared the field, and the stored
    // password is removed.
    ASSERT_TRUE(editor.save(editor.setText(), "").settings);
    EXPECT_EQ(devicePassword(), std::nullopt);

    // Where an earlier version kept it: moved, and gone from the defaults file.
    auto& defaults = UserDefaults::standard();
    defaults.setObject(
        "connectionSettings",
        Value(Dict{{"name", Value("Drex")},
                   {"settings", Value(Dict{{"ipproto", Value("drex")},
                                           {"DevicePassword", Value("legacy-pw")}})}}));
    moveDevicePasswordToCredentialStore();
    EXPECT_EQ(devicePassword(), "legacy-pw");
    EXPECT_TRUE(connectionSettings()["settings"]["DevicePassword"].isNull());
    // Only the password is taken out of the stored settings; the keys beside it remain.
    EXPECT_EQ(connectionSettings()["settings"]["ipproto"], Value("drex"));
    // Looks through the file on disk, because the settings in memory could already be without the
    // password while its text was still in the file.
    EXPECT_EQ(test::readFileOrDie(paths::defaultsFile()).find("legacy-pw"), std::string::npos);

    // A password already in the store is the newer one.
    Value again = connectionSettings();
    Value s = again["settings"];
    s.set("DevicePassword", Value("older"));
    again.set("settings", s);
    defaults.setObject("connectionSettings", again);
    moveDevicePasswordToCredentialStore();
    // The store keeps what it had, and "older" is dropped, not written over it. The entry in the
    // settings goes in both cases, so the move can be repeated without harm to the stored
    // password.
    EXPECT_EQ(devicePassword(), "legacy-pw");
    EXPECT_TRUE(connectionSettings()["settings"]["DevicePassword"].isNull());
}

// A keyring that cannot give the stored password never has it removed or overwritten by
// the empty field it left; a removal the user asked for that the keyring refuses is said.
TEST_F(ConnectionSettingsTest, AnEmptyFieldRemovesTheDevicePasswordOnlyWhereTheKeyringGaveIt) {
    struct Case {
        const char* name;
        // Three switches decide what an empty field means. If the password could not be read and
        // the defaults were not chosen, the field is empty because nothing could be shown, so the
        // password stays. Otherwise the empty field is a wish to remove it, and a refused removal
        // makes the whole save fail.
        bool readsLocked;
        bool removalsLocked;
        bool defaults;      // the user chose the type's defaults first
        const char* typed;  // the password field at Save
        bool saved;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {"unreadable, left empty", true, false, false, "", true, "old-pw"},
        {"unreadable, typed anew", true, false, false, "new-pw", true, "new-pw"},
        {"unreadable, defaults chosen, removal refused", true, true, true, "", false, "old-pw"},
        {"unreadable, defaults chosen", true, false, true, "", true, std::nullopt},
        {"emptied, removal refused", false, true, false, "", false, "old-pw"},
        {"emptied", false, false, false, "", true, std::nullopt},
    };
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    const Value type(Dict{{"ipproto", Value("ccp")}, {"ipdialport", Value("2020")}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left either lock on. Both are released before "old-pw" is
        // stored, and the locks of this case are set after that, so each case starts with the same
        // password.
        keyring.unlockReads();
        keyring.lockRemovals(false);
        ASSERT_TRUE(
            CredentialStore::shared().setSecret(kCredentialService, kDevicePasswordItem, "old-pw"));
        if (c.readsLocked) keyring.lockReads();
        keyring.lockRemovals(c.removalsLocked);

        ConnectionDetailEditor editor(type, type);
        // With the defaults chosen the form is filled without asking the keyring. It is then not
        // marked as unreadable, even if reads are locked, and an empty field counts as the user's
        // decision.
        ConnectionDetailForm form = editor.setText(!c.defaults);
        if (c.defaults) editor.useDefaultSettings();
        EXPECT_EQ(form.passwordUnreadable, c.readsLocked && !c.defaults);
        // The condition groups as (readsLocked or defaults), then the choice between the two
        // texts: "old-pw" is expected only where the keyring was asked and gave an answer.
        EXPECT_EQ(form.password, c.readsLocked || c.defaults ? "" : "old-pw");
        // A change that has nothing to do with the password. It shows whether the rest of the form
        // was saved: 2021 after a success, still 2020 after a refused removal.
        form.port = "2021";
        ConnectionDetailEditor::SaveResult result = editor.save(form, c.typed);
        EXPECT_EQ(result.settings.has_value(), c.saved);
        if (c.saved) {
            EXPECT_EQ((*result.settings)["ipdialport"], Value("2021"));
        } else {
            EXPECT_EQ(result.error, kDevicePasswordNotRemovedMessage);
            EXPECT_EQ(editor.connectionSettings()["ipdialport"], Value("2020"))
                << "nothing else changed";
        }
        // Reads must work again here, or the helper could not tell a password that was kept from
        // one that was removed.
        keyring.unlockReads();
        EXPECT_EQ(devicePassword(), c.stored);
    }
}

// Picking another type while the keyring keeps the device password: the password is marked
// as the other connection's, so that nothing shows or sends it for the new one, until the
// user gives the new connection a password of its own.
TEST_F(ConnectionSettingsTest, ADevicePasswordTheKeyringKeepsAtAChangeOfTypeIsNoLongerThisOnes) {
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    receivedIni(kTwoTypes);
    ConnectionTypeChooser chooser(hub);
    chooser.load();
    ASSERT_TRUE(
        CredentialStore::shared().setSecret(kCredentialService, kDevicePasswordItem, "old-pw"));
    // The keyring can still be read and written; just the removal that goes with a change of type
    // will fail.
    keyring.lockRemovals(true);
    ASSERT_TRUE(chooser.pickRow(1));
    EXPECT_TRUE(chooser.keepsOtherConnectionsDevicePassword());
    EXPECT_EQ(connectionSettings()["name"], Value("Box"));
    // The change of type goes through although the removal failed. The mark is stored with the new
    // settings, so it lasts beyond this chooser.
    EXPECT_TRUE(connectionSettings()["settings"][kDevicePasswordOfOtherConnectionKey].toBool());
    EXPECT_EQ(devicePassword(), "old-pw") << "the keyring kept it";

    // A new "Net.Ini" for the same connection keeps the mark.
    hub.processINIFile(kTwoTypes);
    EXPECT_TRUE(connectionSettings()["settings"][kDevicePasswordOfOtherConnectionKey].toBool());

    // The detail form does not show it; an empty field that still cannot remove it keeps
    // the mark, also through the type's defaults.
    Value box = connectionSettings()["settings"];
    // The settings in use carry the mark, but the type's entries given as the second argument do
    // not. That difference matters when the defaults are chosen below.
    ConnectionDetailEditor editor(box, (*chooser.ISPS())[1]["entries"]);
    ConnectionDetailForm form = editor.setText();
    EXPECT_EQ(form.password, "");
    // The field is empty because of the mark, not because the keyring failed, so the form does not
    // claim that the password could not be read.
    EXPECT_FALSE(form.passwordUnreadable);
    // The type's entries know nothing of the mark. Taking them over as they are would lose it, and
    // the other connection's password would then pass for this one's.
    editor.useDefaultSettings();
    ConnectionDetailEditor::SaveResult result = editor.save(editor.setText(false), "");
    // The removal is refused here as well, yet the save succeeds, unlike the refused removals in
    // the previous test. The difference is the mark: the password left behind is already set apart
    // from this connection.
    ASSERT_TRUE(result.settings);
    EXPECT_TRUE((*result.settings)[kDevicePasswordOfOtherConnectionKey].toBool());
    EXPECT_EQ(devicePassword(), "old-pw");

    // A password of its own ends the mark.
    result = editor.save(editor.setText(), "box-pw");
    ASSERT_TRUE(result.settings);
    // The new password has overwritten the old one in the store, so the mark no longer applies and
    // its key is removed.
    EXPECT_TRUE((*result.settings)[kDevicePasswordOfOtherConnectionKey].isNull());
    EXPECT_EQ(editor.setText().password, "box-pw");

    // A change of type whose removal succeeds leaves no mark.
    keyring.lockRemovals(false);
    ASSERT_TRUE(chooser.pickRow(0));
    // The flag describes the latest pick, so this successful removal clears what the earlier
    // refused one had set.
    EXPECT_FALSE(chooser.keepsOtherConnectionsDevicePassword());
    EXPECT_TRUE(connectionSettings()["settings"][kDevicePasswordOfOtherConnectionKey].isNull());
    EXPECT_EQ(devicePassword(), std::nullopt);
}

TEST_F(ConnectionSettingsTest, ANewNetIniBringsANewAddressUnlessTheUserChoseTheirOwn) {
    receivedIni(boxIni("192.168.2.1"));
    hub.processIncomingIniFile();
    ConnectionTypeChooser chooser(hub);
    chooser.load();
    ASSERT_TRUE(chooser.pickRow(1));

    // Saved with the type's own address: a corrected one from the service comes through.
    ConnectionDetailEditor editor(chooser.connectionSettings()["settings"],
                                  *chooser.defaultSettings());
    // The form goes back untouched, so the address equals the type's and gets no override flag.
    // That leaves it open to replacement by the next configuration.
    auto saved = editor.save(editor.setText(), "");
    ASSERT_TRUE(saved.settings);
    // Two steps are needed: updateSettings() hands the editor's result to the chooser, and save()
    // stores it where the hub finds it when a new configuration arrives.
    chooser.updateSettings(*saved.settings);
    chooser.save();
    receivedIni(boxIni("192.168.3.1"));
    hub.processIncomingIniFile();
    EXPECT_EQ(connectionSettings()["settings"]["ipdialno"], Value("192.168.3.1"));

    // The user's own address stays through the next configuration.
    chooser.load();
    // Built after a fresh load(), so the comparison is with the address of the second
    // configuration. An editor with the first one's entries would measure the override against
    // outdated values.
    ConnectionDetailEditor own(chooser.connectionSettings()["settings"],
                               *chooser.defaultSettings());
    ConnectionDetailForm form = own.setText();
    // Differs from the type's address, so saving sets the override flag, and the third
    // configuration must leave this address in place.
    form.octets = {"10", "1", "1", "9"};
    saved = own.save(form, "");
    ASSERT_TRUE(saved.settings);
    chooser.updateSettings(*saved.settings);
    chooser.save();
    receivedIni(boxIni("192.168.4.1"));
    hub.processIncomingIniFile();
    EXPECT_EQ(connectionSettings()["settings"]["ipdialno"], Value("10.1.1.9"));
    // The user did not change the port, so it carries no flag of its own; the third configuration
    // gives 2020 again.
    EXPECT_EQ(connectionSettings()["settings"]["ipdialport"], Value("2020"));
}

}  // namespace
}  // namespace zintar
