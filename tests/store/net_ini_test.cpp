// "Net.Ini" to "Net.plist" and "connectionSettings".
#include "store/net_ini.h"

#include <gtest/gtest.h>

#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

// Feeds configuration text to the parser and compares the two results it leaves behind: the plist
// in the support directory and the chosen connection in the user defaults. The first tests call
// processINIText directly through process(), while the hub tests let AppDelegate_Shared pick up
// the text from the bundle or the support directory. The user defaults outlive a single parse, and
// what they hold beforehand affects the outcome, so tests that depend on an earlier connection set
// or remove it first.
Value D(std::initializer_list<std::pair<const std::string, Value>> l) {
    return Value(Dict(l));
}
Value A(std::initializer_list<Value> l) {
    return Value(Array(l));
}

// The index appears twice in a type, beside the name and again among its entries as a number:
// type(1, "Known", ...) has index 1 in both places. entries is taken by value because it is
// extended here and then moved into the result.
Value type(int index, const std::string& name, Dict entries) {
    entries["index"] = Value(index);
    return D({{"index", index}, {"name", name}, {"entries", Value(std::move(entries))}});
}

// Expects text with bare LF line ends. A CR already in the text is copied as it is, so CRLF input
// with "\r\n" as eol would come out as CR CR LF.
std::string withLineEnds(const std::string& lf, const std::string& eol) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') {
            out += eol;
        } else {
            out += c;
        }
    }
    return out;
}

// Shared by the LF, CRLF and CR cases, which must all give the same plist. Values from the text
// stay strings, such as "60" and "3333"; only the indexes are numbers. The gap between index 0 and
// 2 is kept, not renumbered.
const Value& basicExpected() {
    static const Value v = D({
        {"version", "2.0"},
        {"HOSTS", D({{"main", "mail.example.com"}, {"local", "127.0.0.1"}})},
        {"PORTS", D({{"main", "3333"}})},
        {"TORVA", D({{"proxy", "192.0.2.20"}})},
        {"ISPS", A({type(0, "Network", {{"ipproto", "network"}, {"ipconto", "60"}}),
                    type(2, "Tidehub",
                         {{"ipproto", "ccp"},
                          {"ipdialno", "192.168.2.1"},
                          {"ipdialchat", "ATD=1234"},
                          {"ipxferto", "300"}})})},
    });
    return v;
}

class NetIniTest : public ::testing::Test {
  protected:
    std::string plistPath() const { return data.supportDir() + "/Net.plist"; }
    // Returns a null Value when no plist can be read, so a comparison fails with a message instead
    // of dereferencing an empty optional. The parse also updates "connectionSettings", so read
    // that only after this call.
    Value process(const std::string& text) {
        processINIText(text, plistPath());
        auto v = readPlistFile(plistPath());
        return v ? *v : Value();
    }
    Value connectionSettings() const {
        return UserDefaults::standard().objectForKey("connectionSettings");
    }
    test::TempDataDir data;
};

struct Case {
    const char* name;
    std::string text;
    Value expectedPlist;
    Value expectedConnection;  // null: "connectionSettings" stays unset
};

TEST_F(NetIniTest, ParsesFixturesIntoNetPlistAndTheChosenConnection) {
    const std::string basic = test::readFileOrDie(test::fixture("netini/basic.ini"));
    // The type at index 0 is chosen, and its entries, index included, become the settings. The
    // connection has no index of its own beside the name.
    const Value basicChosen =
        D({{"name", "Network"},
           {"settings", D({{"ipproto", "network"}, {"ipconto", "60"}, {"index", 0}})}});
    const std::vector<Case> cases = {
        {"LF", basic, basicExpected(), basicChosen},
        {"CRLF", withLineEnds(basic, "\r\n"), basicExpected(), basicChosen},
        {"CR", withLineEnds(basic, "\r"), basicExpected(), basicChosen},
        // Split only at CRLF: the bare LF stays inside the line.
        {"mixed", "[HOSTS]\r\nmain=a\nextra=b\r\nother=c\r\n",
         D({{"version", "2.0"}, {"HOSTS", D({{"main", "a\nextra"}, {"other", "c"}})}}), Value()},
        // No type at index 0: the first type is chosen; unknown and missing types drop out.
        {"dropped", test::readFileOrDie(test::fixture("netini/dropped.ini")),
         D({{"version", "2.0"}, {"ISPS", A({type(1, "Known", {{"ipproto", "drex"}})})}}),
         D({{"name", "Known"}, {"settings", D({{"ipproto", "drex"}, {"index", 1}})}})},
        // Headers after the list, and one right after a type's section, are still found.
        {"unusual order", test::readFileOrDie(test::fixture("netini/unusual_order.ini")),
         D({{"version", "2.0"},
            {"HOSTS", D({{"main", "192.0.2.10"}})},
            {"PORTS", D({{"main", "3333"}})},
            {"ISPS", A({type(5, "Corvel", {{"ipproto", "corvel"}})})}}),
         D({{"name", "Corvel"}, {"settings", D({{"ipproto", "corvel"}, {"index", 5}})}})},
        // A type's header right under the hosts ends them: its keys are no hosts.
        {"type after hosts", test::readFileOrDie(test::fixture("netini/type_after_hosts.ini")),
         D({{"version", "2.0"},
            {"HOSTS", D({{"main", "192.0.2.10"}})},
            {"ISPS", A({type(0, "Network", {{"ipproto", "network"}})})}}),
         D({{"name", "Network"}, {"settings", D({{"ipproto", "network"}, {"index", 0}})}})},
        {"empty", "", D({{"version", "2.0"}}), Value()},
        {"list only", "[ISPS]\n1=Ghost\n", D({{"version", "2.0"}, {"ISPS", A({})}}), Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key would otherwise carry over from the case before: "mixed" expects no connection,
        // but "CR" has just left Network there.
        UserDefaults::standard().removeObjectForKey("connectionSettings");
        EXPECT_EQ(process(c.text), c.expectedPlist);
        EXPECT_EQ(connectionSettings(), c.expectedConnection);
    }
}

// Three kinds of keys are told apart here: those kept because their Overridden flag is true, those
// kept without a flag, such as firewallSetting and md5checksum, and ordinary ones such as ipconto,
// which goes from "10" to the configuration's "90".
TEST_F(NetIniTest, ANewConfigurationKeepsTheUsersOwnKeysOfTheChosenConnection) {
    auto& defaults = UserDefaults::standard();
    defaults.setObject("connectionSettings", D({{"name", "tidehub"},
                                                {"settings", D({{"ipproto", "ccp"},
                                                                {"index", 1},
                                                                {"ipdialno", "10.0.0.7"},
                                                                {"ipdialnoOverridden", true},
                                                                {"ipdialport", "9999"},
                                                                {"ipdialportOverridden", true},
                                                                {"firewallSetting", 2},
                                                                {"md5checksum", "abc"},
                                                                {"dialno", "00881234"},
                                                                {"dialNumberOverridden", true},
                                                                {"ipconto", "10"}})}}));
    process(test::readFileOrDie(test::fixture("netini/user_keys.ini")));
    // The stored name "tidehub" still counts as the same connection at index 1, and it comes back
    // in the configuration's spelling.
    EXPECT_EQ(connectionSettings(), D({{"name", "Tidehub"},
                                       {"settings", D({{"ipproto", "ccp"},
                                                       {"index", 1},
                                                       {"ipdialno", "10.0.0.7"},
                                                       {"ipdialnoOverridden", true},
                                                       {"ipdialport", "9999"},
                                                       {"ipdialportOverridden", true},
                                                       {"firewallSetting", 2},
                                                       {"md5checksum", "abc"},
                                                       {"dialno", "00881234"},
                                                       {"dialNumberOverridden", true},
                                                       {"ipconto", "90"}})}}));

    // A number that is not overridden is the configuration's again.
    defaults.setObject(
        "connectionSettings",
        D({{"name", "Tidehub"},
           {"settings", D({{"index", 1}, {"dialno", "0000"}, {"dialNumberOverridden", false}})}}));
    process(test::readFileOrDie(test::fixture("netini/user_keys.ini")));
    // The flag is present but false, so the stored "0000" is dropped. The stored settings had no
    // ipdialno either, so that one comes from the configuration.
    EXPECT_TRUE(connectionSettings()["settings"]["dialno"].isNull());
    EXPECT_EQ(connectionSettings()["settings"]["ipdialno"], Value("192.168.2.1"));
}

// A configuration that no longer lists the user's connection falls back to its first one;
// a device password kept for the old connection is marked as another connection's, so that
// the dialers never send it to the new device.
TEST_F(NetIniTest, AConnectionNoLongerListedLeavesItsDevicePasswordBehind) {
    auto& defaults = UserDefaults::standard();
    defaults.setObject("connectionSettings",
                       D({{"name", "Gone"}, {"settings", D({{"ipproto", "ccp"}, {"index", 7}})}}));
    // Neither the name "Gone" nor index 7 is in this configuration, so Network is chosen and the
    // settings get the mark.
    process(test::readFileOrDie(test::fixture("netini/user_keys.ini")));
    EXPECT_EQ(connectionSettings()["name"], Value("Network"));
    EXPECT_TRUE(connectionSettings()["settings"][kDevicePasswordOfOtherConnectionKey].toBool());

    // The same connection again: nothing is marked.
    defaults.setObject("connectionSettings",
                       D({{"name", "Tidehub"}, {"settings", D({{"index", 1}})}}));
    process(test::readFileOrDie(test::fixture("netini/user_keys.ini")));
    // setObject replaced the whole value, including the mark from the first parse, so a null here
    // shows that this parse set none.
    EXPECT_TRUE(connectionSettings()["settings"][kDevicePasswordOfOtherConnectionKey].isNull());
}

// The address and the port each have their own flag, and the four cases run through every
// combination, so that one flag cannot decide for both.
TEST_F(NetIniTest, TheDevicesAddressAndPortStayTheUsersOnlyWhereTheUserChangedThem) {
    struct AddressCase {
        const char* name;
        bool addressEdited, portEdited;
        const char* expectedAddress;
        const char* expectedPort;
    };
    const AddressCase cases[] = {
        {"never edited: the service's corrected values", false, false, "192.168.2.1", "2020"},
        {"address edited", true, false, "10.0.0.7", "2020"},
        {"port edited", false, true, "192.168.2.1", "9999"},
        {"both edited", true, true, "10.0.0.7", "9999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value settings =
            D({{"ipproto", "ccp"}, {"index", 1}, {"ipdialno", "10.0.0.7"}, {"ipdialport", "9999"}});
        // An unedited value has no flag at all here, rather than one set to false.
        if (c.addressEdited) settings.set("ipdialnoOverridden", true);
        if (c.portEdited) settings.set("ipdialportOverridden", true);
        UserDefaults::standard().setObject("connectionSettings",
                                           D({{"name", "Tidehub"}, {"settings", settings}}));
        process(test::readFileOrDie(test::fixture("netini/user_keys.ini")));
        const Value& now = connectionSettings()["settings"];
        EXPECT_EQ(now["ipdialno"], Value(c.expectedAddress));
        EXPECT_EQ(now["ipdialport"], Value(c.expectedPort));
        EXPECT_EQ(now["ipdialnoOverridden"].toBool(), c.addressEdited);
        EXPECT_EQ(now["ipdialportOverridden"].toBool(), c.portEdited);
    }
}

TEST_F(NetIniTest, OversizedTextChangesNothing) {
    // A normal parse comes first so that there is a plist to compare with; the next line
    // dereferences it without a check.
    process(test::readFileOrDie(test::fixture("netini/basic.ini")));
    const Value before = *readPlistFile(plistPath());
    // One byte over the limit is the smallest text that must be refused. Had it been parsed, the
    // plist would have lost the hosts and types of the basic fixture.
    process(std::string(kMaxNetIniSize + 1, 'x'));
    EXPECT_EQ(*readPlistFile(plistPath()), before);
}

class NetIniHubTest : public NetIniTest {
  protected:
    // Bundle::main() is shared by the whole test program, so the resources directory must be put
    // back, or later tests would look in this test's temporary directory.
    void TearDown() override {
        Bundle::main().setResourcesDirectory(std::string(ZINTAR_SOURCE_DIR) + "/resources");
    }
    // As a member of the derived class, the hub is built after the data directory in the base
    // class and destroyed before it.
    AppDelegate_Shared hub;
};

TEST_F(NetIniHubTest, BundleCopyIsParsedOnlyWhenItChanged) {
    test::TempDir resources;
    Bundle::main().setResourcesDirectory(resources.path());
    test::writeFileOrDie(resources.file("Net.Ini"), "[HOSTS]\na=1\n");
    hub.checkSumTheEmbeddedNetIniFile();
    EXPECT_EQ((*readPlistFile(plistPath()))["HOSTS"]["a"], Value("1"));
    EXPECT_EQ(UserDefaults::standard().objectForKey("netIniChecksum").data()->size(), 20u);

    // Removing the output makes a second parse visible: the bundle file and its stored checksum
    // are unchanged, so if the plist came back, the file had been parsed again.
    std::remove(plistPath().c_str());
    hub.checkSumTheEmbeddedNetIniFile();  // same file: nothing happens
    EXPECT_FALSE(readPlistFile(plistPath()));

    // Not UTF-8: logged, and its checksum is not kept, so it is tried again next time.
    test::writeFileOrDie(resources.file("Net.Ini"), "[HOSTS]\na=\xff\xfe\n");
    // This is still the checksum of the first file. If the unreadable file's checksum replaced it,
    // the next check would take that file as already handled.
    const Value before = UserDefaults::standard().objectForKey("netIniChecksum");
    hub.checkSumTheEmbeddedNetIniFile();
    // The plist was removed above and nothing has written it since, so it must still be missing.
    EXPECT_FALSE(readPlistFile(plistPath()));
    EXPECT_EQ(UserDefaults::standard().objectForKey("netIniChecksum"), before);
}

TEST_F(NetIniHubTest, ReceivedFileIsParsedAndAMissingOneChangesNothing) {
    // Nothing has been put in the support directory yet, so this call finds no file and must not
    // create a plist.
    hub.processIncomingIniFile();
    EXPECT_FALSE(readPlistFile(plistPath()));
    // A received file lies in the support directory, next to the plist made from it, and not among
    // the bundle's resources.
    test::writeFileOrDie(data.supportDir() + "/Net.Ini", "[PORTS]\nmain=3333\n");
    // Several sessions' imports at once: one parse at a time, the same result.
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
        globalQueue().async([&] {
            hub.processIncomingIniFile();
            // Counted only after the import has returned, so a count of 4 means that all four are
            // finished. The counter is atomic because the blocks may run on different threads.
            ++done;
        });
    }
    // The main loop keeps running during the wait instead of the thread being blocked, and the
    // plist is read only once the last import is done.
    ASSERT_TRUE(runMainLoopUntil([&] { return done == 4; }, 20));
    EXPECT_EQ((*readPlistFile(plistPath()))["PORTS"]["main"], Value("3333"));
}

}  // namespace
}  // namespace zintar
