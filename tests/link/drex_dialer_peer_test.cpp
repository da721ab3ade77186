// The Drex dialer against the AT device peer (with its Drex commands) over loopback.
#include <gtest/gtest.h>

#include <atomic>

#include "link/connection_settings.h"
#include "link/ip_dial_drex.h"
#include "peers/at_device_peer.h"
#include "platform/bundle.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "tests/support/locked_credential_store.h"
#include "tests/support/recording_commander.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

using peers::AtDevicePeer;
using peers::AtReply;
using Strings = std::vector<std::string>;

// The fixture gives this one value to both the credential store and device_, so a test that
// changes neither gets an accepted log-on.
const char* const kPassword = "Tr0ub4dor-3";

// Fixture for a dialer that reads its connection from the user defaults and its password from the
// credential store. A test calls useConnection() first, then builds a dialer with dialer() or
// dialOnce(), and compares the commands the peer recorded. Members go in reverse order of
// declaration, so the observer handle is destroyed before the onHook counter its callback
// increments.
class DrexDialerPeerTest : public ::testing::Test {
  protected:
    DrexDialerPeerTest() {
        // The null object means a notice from any sender counts, which is needed because the
        // dialers are made later, inside the tests.
        onHookObserver_ = NotificationCenter::defaultCenter().addObserver(
            kPhoneIsOnTheHookNotification, nullptr, [this](const Notification&) { ++onHook; });
        CredentialStore::shared().setSecret(kCredentialService, kDevicePasswordItem, kPassword);
        device_.enableDrex(kPassword);
    }
    // The bundle is shared by the whole process, so the name set by the default-password test is
    // replaced by a null value and not left for later tests.
    ~DrexDialerPeerTest() override { Bundle::main().overrideInfoValue("CFBundleName", Value()); }

    // Reads the defaults afresh at each call, so it also shows what the dialer itself has stored
    // there, such as "md5checksum" after a log-on.
    static Value settings() {
        return UserDefaults::standard().objectForKey("connectionSettings")["settings"];
    }
    // The connection's settings, pointing at `device`; a null value removes a key.
    void useConnection(const AtDevicePeer& device, const Dict& changes = {}) {
        // These defaults make a plain log-on work: the chat sends ATZ, waits for OK, then sends
        // ATD with $dialno filled in, which the peer records as "ATD12345".
        Dict s{{"ipproto", Value("drex")},
               {"ipdialno", Value("127.0.0.1")},
               {"ipdialport", Value(static_cast<int>(device.port()))},
               {"ipconto", Value(30)},
               {"ipdialchat", Value("ATZ OK ATD$dialno OK")},
               {"ipdischat", Value("ATH OK")},
               {"dialno", Value("12345")},
               {"firewallSetting", Value(2)}};
        for (const auto& [key, value] : changes) {
            if (value.isNull())
                s.erase(key);
            else
                s[key] = value;
        }
        // The whole entry is replaced, not merged. A checksum stored by an earlier log-on is gone
        // afterwards, so the next log-on counts as a first one again.
        UserDefaults::standard().setObject(
            "connectionSettings", Value(Dict{{"name", Value("Drex")}, {"settings", Value(s)}}));
    }
    std::shared_ptr<ipDialDREX> dialer(const std::shared_ptr<test::RecordingCommander>& c) {
        auto d = std::make_shared<ipDialDREX>();
        d->setCommander(c);
        return d;
    }
    // Waits by running the main loop instead of sleeping, so that work queued for the main thread
    // can go on while the test waits.
    static bool waitUntil(const std::function<bool()>& pred, double seconds = 10) {
        return runMainLoopUntil(pred, seconds);
    }
    // A log-on that is expected to hand over; the device commands it sent.
    Strings dialOnce(AtDevicePeer& device) {
        // The peer's list grows over all log-ons. If the first sent six commands, the second one's
        // begin at index 6, and only those are returned.
        std::size_t before = device.commands().size();
        auto c = std::make_shared<test::MailSessionCommander>();
        auto d = dialer(c);
        d->logon("127.0.0.1", device.port());
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns Strings. After a timeout the caller still gets what was sent up to
        // then.
        EXPECT_TRUE(waitUntil([&] {
            return c->has("connectToMailServer") && c->hasLine("connected to the device");
        }));
        auto all = device.commands();
        // The minimum keeps the start of the range inside the list even if the list were shorter
        // than before; the result is then empty.
        return Strings(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    }
    static std::string login() { return std::string("at+login=") + kPassword; }

    // Declared first, so it is in place before the peer and the observer are made and is destroyed
    // after both.
    test::TempDataDir data_;
    AtDevicePeer device_;
    // Atomic because the callback may run on another thread than the test that reads the count.
    std::atomic<int> onHook{0};

  private:
    ObserverHandle onHookObserver_;
};

TEST_F(DrexDialerPeerTest, FirstLogOnWritesTheFirewallAndTheNextOverridesTheDialNumber) {
    for (bool sumWithOk : {false, true}) {
        // A checksum sharing its read with the "OK" is kept as well.
        SCOPED_TRACE(sumWithOk ? "checksum and OK in one read" : "checksum, then OK");
        AtDevicePeer device;
        device.enableDrex(kPassword);
        device.setChecksumWithOk(sumWithOk);
        // The settings start without "md5checksum", so the first comparison fails and the firewall
        // is written, although the override is already switched on. The second log-on runs on the
        // same settings plus the checksum stored by the first; calling useConnection() between the
        // two would undo that.
        useConnection(device, {{"dialNumberOverridden", Value(true)}});

        // The firewall is written, so the dial-number step is not taken this time.
        EXPECT_EQ(dialOnce(device),
                  (Strings{login(), "at+sum", "at+firewall=disable,disable,disable", "at+sum",
                           "ATZ", "ATD12345"}));
        // Setting 2 stands for "disable" in all three fields. The second "at+sum" above follows
        // the write, and its answer is what is stored, so the stored value fits the device as it
        // is now and not as it was before.
        EXPECT_EQ(device.firewall(), "disable,disable,disable");
        EXPECT_EQ(settings()["md5checksum"], Value(device.checksum()));

        // The checksum now matches: no firewall, but the dial-number override.
        EXPECT_EQ(dialOnce(device),
                  (Strings{login(), "at+sum", "at+dp=12345,,,", "ATZ", "ATD12345"}));
        // The command carries the number and three empty fields, "12345,,,"; the peer keeps just
        // the number.
        EXPECT_EQ(device.dialOverrides(), Strings{"12345"});
    }
}

TEST_F(DrexDialerPeerTest, FirewallSettingChoosesTheCommands) {
    // A null setting removes the key, so "absent" differs from 0 in the settings though both lead
    // to the same commands. A second "at+sum" appears only in the rows that write the firewall.
    struct Case {
        const char* name;
        Value setting;
        Strings sent;
    } cases[] = {
        {"absent: no checksum comparison", Value(), {"at+sum", "ATZ", "ATD12345"}},
        {"0: no checksum comparison", Value(0), {"at+sum", "ATZ", "ATD12345"}},
        {"1",
         Value(1),
         {"at+sum", "at+firewall=disable,disable,disable", "at+sum", "ATZ", "ATD12345"}},
        {"3",
         Value(3),
         {"at+sum", "at+firewall=enable,enable,enable", "at+sum", "ATZ", "ATD12345"}},
        {"unknown: the firewall is left as it is", Value(7), {"at+sum", "ATZ", "ATD12345"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new peer for each row, so a firewall written for one setting cannot change the
        // checksum that the next row meets.
        AtDevicePeer device;
        device.enableDrex(kPassword);
        useConnection(device, {{"firewallSetting", k.setting}});
        // The log-on comes first whatever the setting, so the table leaves it out.
        Strings expected{login()};
        expected.insert(expected.end(), k.sent.begin(), k.sent.end());
        EXPECT_EQ(dialOnce(device), expected);
    }
}

TEST_F(DrexDialerPeerTest, StatusCheckReadsTheDevicesStatusLine) {
    // Without a loginReply the peer checks the password itself; with one, that answer is given to
    // "at+login" instead. The first status number is 2 for a link that is up, 0 for one that is
    // down and -1 for a refused log-on.
    struct Case {
        const char* name;
        bool linkConnected;
        std::optional<AtReply> loginReply;
        Dict status;
    } cases[] = {
        {"connected", true, std::nullopt, makeStatusDictionary(2, 1)},
        {"disconnected", false, std::nullopt, makeStatusDictionary(0, 1)},
        {"refused log-on", true, AtReply::error(), makeStatusDictionary(-1, 1)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        AtDevicePeer device;
        device.enableDrex(kPassword);
        device.setLinkConnected(k.linkConnected);
        if (k.loginReply) device.on("at+login", *k.loginReply);
        useConnection(device);
        auto c = std::make_shared<test::ConnectionControlCommander>();
        auto d = dialer(c);
        d->getStatus("127.0.0.1", device.port());
        ASSERT_TRUE(waitUntil([&] { return c->statuses().size() == 1; }));
        EXPECT_EQ(c->statuses()[0], k.status);
        EXPECT_TRUE(device.waitForIdle());  // the device is let go after the report
        Strings sent{login()};
        // After a refusal the dialer has nothing to ask, so "at+status" is not sent, yet the
        // commander still gets its one report.
        if (!k.loginReply) sent.push_back("at+status");
        EXPECT_EQ(device.commands(), sent);
        // The count is not reset between rows: no status check here may post the on-the-hook
        // notice, not even the refused one.
        EXPECT_EQ(onHook.load(), 0);
    }
}

// An ERROR answer that names a session in progress is not treated as a refusal. Instead of a
// status of -1 the commander is told to begin the connection process, and no command follows the
// log-on.
TEST_F(DrexDialerPeerTest, ASessionInProgressHandsOver) {
    device_.on("at+login", AtReply::text("ERROR Session in progress\r\n"));
    useConnection(device_);
    auto c = std::make_shared<test::ConnectionControlCommander>();
    auto d = dialer(c);
    d->getStatus("127.0.0.1", device_.port());
    ASSERT_TRUE(waitUntil([&] {
        return c->has("beginConnectionProcess") && c->hasLine("a session is already active");
    }));
    EXPECT_EQ(device_.commands(), Strings{login()});
}

TEST_F(DrexDialerPeerTest, AnAttemptThatCannotGoOnEndsOnTheHook) {
    // An empty sent list means the attempt ends before the first command. A line end has to be
    // caught that early: "pw\r\nATH" would reach the device as a log-on followed by a separate
    // ATH. The password is dereferenced for each row, so a row must have one. The last two rows
    // switch the firewall step off with 0, so that the first log-on already reaches the
    // dial-number step; there a comma would shift the fields of "at+dp=12345,,,".
    struct Case {
        const char* name;
        std::optional<std::string> password;  // in the credential store
        Dict changes;
        Strings sent;
        const char* line;
    } cases[] = {
        {"wrong password", "wrong", {}, {"at+login=wrong"}, "Recieved an error from the device"},
        {"a line end in the password",
         "pw\r\nATH",
         {},
         {},
         "The device password holds characters that cannot be sent to the device"},
        {"a password that is not ASCII",
         "p\xc3\xa4sswort",
         {},
         {},
         "The device password holds characters that cannot be sent to the device"},
        {"a comma in the dial-number override",
         kPassword,
         {{"firewallSetting", Value(0)},
          {"dialNumberOverridden", Value(true)},
          {"dialno", Value("1,2")}},
         {login(), "at+sum"},
         "The dial number holds characters that cannot be dialled"},
        {"no dial number to override",
         kPassword,
         {{"firewallSetting", Value(0)},
          {"dialNumberOverridden", Value(true)},
          {"dialno", Value()}},
         {login(), "at+sum"},
         "The connection has no dial number"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        AtDevicePeer device;
        device.enableDrex(kPassword);
        CredentialStore::shared().setSecret(kCredentialService, kDevicePasswordItem, *k.password);
        useConnection(device, k.changes);
        // onHook runs on through all rows, so each row looks for exactly one more than it started
        // with.
        int hooksBefore = onHook.load();
        auto c = std::make_shared<test::MailSessionCommander>();
        auto d = dialer(c);
        d->logon("127.0.0.1", device.port());
        ASSERT_TRUE(
            waitUntil([&] { return onHook.load() == hooksBefore + 1 && c->hasLine(k.line); }));
        // Once the peer is idle its command list is final, and a command sent late would show in
        // the comparison below.
        EXPECT_TRUE(device.waitForIdle());
        EXPECT_EQ(device.commands(), k.sent);
        EXPECT_FALSE(c->has("connectToMailServer"));
    }
}

// The user's own device password in a keyring that cannot be read: no use of the dialer
// logs on with the edition's default in its place; each says why and ends on the hook.
TEST_F(DrexDialerPeerTest, AKeyringThatCannotBeReadStopsEveryUseBeforeTheDeviceLogOn) {
    enum class Use { LogOn, StatusCheck, ShutDown };
    const std::pair<const char*, Use> uses[] = {
        {"log-on", Use::LogOn}, {"status check", Use::StatusCheck}, {"shut-down", Use::ShutDown}};
    // The password is stored again after the switch of stores and before reads are locked, so
    // there is one that exists but cannot be read.
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    CredentialStore::shared().setSecret(kCredentialService, kDevicePasswordItem, kPassword);
    // Both defaults are filled in, so a dialer that fell back on either would have something to
    // send and the check for no commands would catch it.
    UserDefaults::standard().setString(kDrexDefaultPasswordServiceKey, "servicedefault");
    UserDefaults::standard().setString(kDrexDefaultPasswordOtherKey, "otherdefault");
    keyring.lockReads();
    useConnection(device_);
    for (const auto& [name, use] : uses) {
        SCOPED_TRACE(name);
        const int hooksBefore = onHook.load();
        auto c = std::make_shared<test::MailSessionCommander>();
        auto d = dialer(c);
        if (use == Use::StatusCheck) {
            d->getStatus("127.0.0.1", device_.port());
        } else {
            // The flag is set before logon(), which acts on it: the same call dials or shuts down.
            d->setShutdownConnection(use == Use::ShutDown);
            d->logon("127.0.0.1", device_.port());
        }
        ASSERT_TRUE(waitUntil([&] {
            return onHook.load() == hooksBefore + 1 && c->hasLine(kDevicePasswordUnreadableLine);
        })) << ::testing::PrintToString(c->lines());
        EXPECT_TRUE(device_.waitForIdle());
        // All three uses share device_, so the list must still be empty after the last of them.
        EXPECT_TRUE(device_.commands().empty()) << ::testing::PrintToString(device_.commands());
        EXPECT_FALSE(c->has("connectToMailServer"));
        // Unlike a refused log-on, which a status check reports as -1, an unreadable password
        // gives no status at all, only the line and the notice.
        EXPECT_FALSE(c->has("setStatus"));
    }

    // Readable again, the stored password logs on.
    keyring.unlockReads();
    // The same settings and peer now work, which shows that the locked reads alone stopped the
    // uses above.
    EXPECT_EQ(dialOnce(device_).front(), login());
}

// The user leaves a Tidehub connection for the Drex one while the keyring will not remove
// the Tidehub's password: that password never reaches the Drex device, which is logged on
// to with its default until the user gives the Drex connection a password of its own.
TEST_F(DrexDialerPeerTest, APasswordTheKeyringKeptFromTheConnectionLeftNeverReachesTheNewDevice) {
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    UserDefaults::standard().setString(kDrexDefaultPasswordServiceKey, "servicedefault");
    AtDevicePeer device;
    device.enableDrex("servicedefault");
    AppDelegate_Shared hub;
    // The [ISPS] keys skip 2, but rows go by position: row 1 is Tidehub and row 2 is Drex, whose
    // key is 3.
    const std::string ini =
        "[ISPS]\n0=Network\n1=Tidehub\n3=Drex\n\n[Network]\nipproto=network\n\n"
        "[Tidehub]\nipproto=ccp\nipdialno=192.168.2.1\nipdialport=2020\n\n"
        "[Drex]\nipproto=drex\nipdialno=127.0.0.1\nipconto=30\ndialno=12345\n"
        "ipdialchat=ATZ OK ATD$dialno OK\nipdischat=ATH OK\nipdialport=" +
        std::to_string(device.port()) + "\n";
    ASSERT_TRUE(paths::atomicWriteFile(hub.applicationSupportDirectory() + "/Net.Ini", ini));
    ConnectionTypeChooser chooser(hub);
    chooser.load();
    ASSERT_TRUE(chooser.pickRow(1));
    // The order matters: the secret is stored while Tidehub is the chosen connection, and removals
    // are locked before the change to Drex, so the change finds a password it cannot remove.
    ASSERT_TRUE(CredentialStore::shared().setSecret(kCredentialService, kDevicePasswordItem,
                                                    "tidehub-secret"));
    keyring.lockRemovals(true);
    ASSERT_TRUE(chooser.pickRow(2));
    ASSERT_TRUE(chooser.keepsOtherConnectionsDevicePassword());

    EXPECT_EQ(dialOnce(device).front(), "at+login=servicedefault");
    // Also after the service's configuration came again.
    hub.processINIFile(ini);
    // Reading the same configuration again must not make the kept password count as the Drex
    // connection's own.
    EXPECT_EQ(dialOnce(device).front(), "at+login=servicedefault");
    for (const std::string& command : device.commands())
        EXPECT_EQ(command.find("tidehub-secret"), std::string::npos) << command;

    // The Drex connection's own password, saved on its detail screen, is the one used.
    ConnectionDetailEditor editor(settings(), (*chooser.ISPS())[2]["entries"]);
    // Removals are still locked here, so the new password has to take effect without the old one
    // being removed first.
    ConnectionDetailEditor::SaveResult saved = editor.save(editor.setText(), "drex-own");
    ASSERT_TRUE(saved.settings);
    chooser.updateSettings(*saved.settings);
    chooser.save();
    // From here the peer accepts the new password and no longer the default.
    device.enableDrex("drex-own");
    EXPECT_EQ(dialOnce(device).front(), "at+login=drex-own");
}

TEST_F(DrexDialerPeerTest, WithoutAStoredPasswordTheEditionsDefaultIsUsed) {
    // The fixture's constructor stored a password, which would be used before any default.
    CredentialStore::shared().removeSecret(kCredentialService, kDevicePasswordItem);
    UserDefaults::standard().setString(kDrexDefaultPasswordServiceKey, "servicedefault");
    UserDefaults::standard().setString(kDrexDefaultPasswordOtherKey, "other");
    // The name is matched without regard to case and anywhere in the text, so "my zintar mail"
    // gets the service's default. An empty name gets it too; a name without that word gets the
    // other one.
    struct Case {
        const char* bundleName;
        const char* password;
    } cases[] = {
        {"Zintar", "servicedefault"},
        {"my zintar mail", "servicedefault"},
        {"", "servicedefault"},
        {"Tidehub Mail", "other"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bundleName);
        Bundle::main().overrideInfoValue("CFBundleName", Value(k.bundleName));
        AtDevicePeer device;
        device.enableDrex(k.password);
        useConnection(device);
        auto c = std::make_shared<test::ConnectionControlCommander>();
        auto d = dialer(c);
        d->getStatus("127.0.0.1", device.port());
        ASSERT_TRUE(waitUntil([&] { return c->statuses().size() == 1; }));
        EXPECT_EQ(c->statuses()[0], makeStatusDictionary(0, 1));  // logged on: "disconnected"
        EXPECT_EQ(device.commands()[0], std::string("at+login=") + k.password);
    }
}

TEST_F(DrexDialerPeerTest, TheDevicePasswordIsNeverLoggedOrSaved) {
    UserDefaults::standard().setBool("showDiagnosticMessages", true);
    // With echo on, the device sends the log-on command back, so the password turns up in what is
    // received as well as in what is sent.
    device_.setEcho(true);
    useConnection(device_);
    // A commander that logs what it is told, as the screens do.
    struct LoggingCommander : test::MailSessionCommander {
        // Each line goes to the log before it is recorded, so a password shown to the commander
        // would also end up in the log file searched below.
        void addStringToStatus(const std::string& line) override {
            log::line("* " + line);
            MailSessionCommander::addStringToStatus(line);
        }
    };
    auto c = std::make_shared<LoggingCommander>();
    auto d = dialer(c);
    d->logon("127.0.0.1", device_.port());
    ASSERT_TRUE(waitUntil(
        [&] { return c->has("connectToMailServer") && c->hasLine("connected to the device"); }));
    // The echo of "at+sum" is not the checksum.
    EXPECT_EQ(settings()["md5checksum"], Value(device_.checksum()));
    // Writes the defaults out, so that the file searched below holds the settings of this log-on.
    ASSERT_TRUE(UserDefaults::standard().synchronize());

    EXPECT_TRUE(c->hasLine("sent at+login=DEVICE PASSWORD"));
    // The mask has eight asterisks for a password of eleven characters, so it does not give away
    // the length.
    EXPECT_TRUE(c->hasLine("got a response of at+login=********"));
    for (const auto& line : c->lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    for (const auto& path : {paths::logFile(), paths::defaultsFile()}) {
        std::string text = test::readFileOrDie(path);
        // Without this an empty file would pass the search for the password unnoticed.
        EXPECT_FALSE(text.empty()) << path;
        EXPECT_EQ(text.find(kPassword), std::string::npos) << path;
    }
}

TEST_F(DrexDialerPeerTest, APasswordThatLooksLikeTheMaskIsMaskedAndTheLogOnGoesOn) {
    // The mask is made of asterisks too, so it contains this password. Masking that searched its
    // own result again until nothing was found would never end.
    const std::string password = "*****";
    CredentialStore::shared().setSecret(kCredentialService, kDevicePasswordItem, password);
    AtDevicePeer device;
    device.enableDrex(password);
    device.setEcho(true);
    UserDefaults::standard().setBool("showDiagnosticMessages", true);
    useConnection(device);
    auto c = std::make_shared<test::MailSessionCommander>();
    auto d = dialer(c);
    d->logon("127.0.0.1", device.port());
    ASSERT_TRUE(waitUntil(
        [&] { return c->has("connectToMailServer") && c->hasLine("connected to the device"); }));
    bool echoShown = false;
    for (const auto& line : c->lines())
        echoShown = echoShown || line.rfind("got a response of at+login=*", 0) == 0;
    EXPECT_TRUE(echoShown);
}

// A shut-down logs on like any other use, then plays "ipdischat" in place of the dial chat: ATH is
// sent and OK awaited. No checksum, firewall or dial-number command comes between.
TEST_F(DrexDialerPeerTest, ShutdownLogsOnAndPlaysTheHangUpChat) {
    useConnection(device_);
    auto c = std::make_shared<test::ConnectionControlCommander>();
    auto d = dialer(c);
    d->setShutdownConnection(true);
    d->logon("127.0.0.1", device_.port());
    ASSERT_TRUE(waitUntil([&] {
        return onHook.load() == 1 &&
               c->hasLine(
                   "attempting to shut down the phone; this can take up to a minute or more.");
    }));
    EXPECT_EQ(device_.commands(), (Strings{login(), "ATH"}));
    EXPECT_TRUE(device_.waitForIdle());
}

}  // namespace
}  // namespace zintar
