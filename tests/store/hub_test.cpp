// The application hub: account and mailbox lookup, paths, attachment clean-up,
// the launch sequence and the URL import.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>

#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "tests/support/locked_credential_store.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

// Tests start without an account, so that its absence can be checked first; those that need one
// call makeAccount().
class HubTest : public ::testing::Test {
  protected:
    // The bundle is shared by the whole process, so a name overridden in one test would carry over
    // to the next. A null value lifts the override and lets the Info file's name show again.
    void TearDown() override { Bundle::main().overrideInfoValue("CFBundleName", Value()); }
    Store& store() { return *hub.managedObjectContext(); }
    // The account as the account form makes it: log-on, password and the six mailboxes.
    Mail makeAccount() {
        Mail account = store().insertMail();
        account.setName("Ann Walker");
        zintarServer server = store().insertZintarServer();
        server.setAccountName("ann");
        server.setPassword("s3cret-pass");
        account.setZintarAccount(server);
        for (int i = 0; i < 6; ++i) {
            Mailbox box = store().insertMailbox();
            // The index is what fetchMailboxAtIndex() looks for. The six mailboxes take 0 to 5,
            // each with the fixed name at the same position.
            box.setIndex(i);
            box.setName(fixedMailboxNames()[i]);
            account.addMailboxesObject(box);
        }
        // The save is needed because the hub's account accessors answer from saved data. The check
        // is an EXPECT since a fatal assertion cannot be used in a function that returns a value.
        EXPECT_TRUE(hub.mocSave());
        return account;
    }
    std::string support() const { return data.supportDir(); }
    // Declared before the hub so that the data directory exists when the hub is constructed and
    // outlives it on destruction.
    test::TempDataDir data;
    AppDelegate_Shared hub;
};

TEST_F(HubTest, MailboxLookupNeedsAnAccountAndAnExistingIndex) {
    EXPECT_FALSE(hub.mailAccount());
    EXPECT_FALSE(hub.fetchMailboxAtIndex(0));
    EXPECT_FALSE(hub.hasActiveAccount());
    makeAccount();
    EXPECT_TRUE(hub.mailAccount());
    EXPECT_TRUE(hub.hasActiveAccount());
    EXPECT_EQ(hub.fetchMailboxAtIndex(MailboxIndex::kOutbox).name(), "Outbox");
    EXPECT_EQ(hub.fetchMailboxAtIndex(MailboxIndex::kBigMail).name(), "Big Mail");
    // Indexes run from 0 to 5, so 6 is the first one past the end. Both this and a negative index
    // give an empty mailbox, not an error.
    EXPECT_FALSE(hub.fetchMailboxAtIndex(6));
    EXPECT_FALSE(hub.fetchMailboxAtIndex(-1));
}

TEST_F(HubTest, AccountAccessorsAnswerOnWorkerThreads) {
    EXPECT_FALSE(hub.accountName());
    makeAccount();
    // The worker fills these by reference. They are read only after the atomic flag, which it sets
    // last, has been seen, so no lock is needed.
    std::optional<std::string> name, email, password;
    std::atomic<bool> done{false};
    globalQueue().async([&] {
        name = hub.accountName();
        email = hub.accountEmail();
        password = hub.password();
        done = true;
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }, 10));
    EXPECT_EQ(name, "Ann Walker");
    // The address is the log-on name as it stands, with no domain added.
    EXPECT_EQ(email, "ann");
    EXPECT_EQ(password, "s3cret-pass");

    hub.mailAccount().setName("Ann W.");  // unsaved: the snapshot is what was saved
    EXPECT_EQ(hub.accountName(), "Ann Walker");
    hub.saveContext();
    // Saving through the hub refreshes the snapshot at once, without a turn of the main loop.
    EXPECT_EQ(hub.accountName(), "Ann W.");
    hub.mailAccount().setName("Ann Walker-Smith");
    ASSERT_TRUE(store().save());  // a save made straight on the store counts too
    EXPECT_EQ(hub.accountName(), "Ann Walker-Smith");
}

TEST_F(HubTest, ThePasswordIsAskedOfTheKeyringOnlyWhereItIsUsed) {
    // Installed before the account is made, so that its password is stored here and every later
    // read of it is counted.
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    using Status = SecretRead::Status;
    // No account is reported as Missing, which callers can tell from a keyring that refuses to
    // answer (Unavailable).
    EXPECT_EQ(hub.readPassword().status, Status::Missing) << "no account";
    makeAccount();

    // What an import of many messages does: lookups and saves, none of which needs it.
    keyring.resetReads();
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(hub.fetchMailboxAtIndex(MailboxIndex::kInbox));
        // A new name in each round gives every save something to write, so the count below covers
        // real saves.
        hub.mailAccount().setName("Ann " + std::to_string(i));
        EXPECT_TRUE(hub.mocSave());
    }
    EXPECT_EQ(hub.accountEmail(), "ann");
    EXPECT_EQ(keyring.reads(), 0);

    // The log-on's read, from a worker thread: one question, and its answer told apart.
    struct Case {
        bool locked;
        Status status;
        const char* value;
    };
    // The unlocked case has to come first, because the loop never unlocks the keyring again.
    for (const Case c :
         {Case{false, Status::Found, "s3cret-pass"}, Case{true, Status::Unavailable, ""}}) {
        if (c.locked) keyring.lockReads();
        keyring.resetReads();
        SecretRead read;
        std::atomic<bool> done{false};
        globalQueue().async([&] {
            read = hub.readPassword();
            done = true;
        });
        ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }, 10));
        EXPECT_EQ(read.status, c.status) << "locked " << c.locked;
        EXPECT_EQ(read.value, c.value);
        // Exactly one question for each readPassword(), also when it is refused: no probe
        // beforehand and no second try.
        EXPECT_EQ(keyring.reads(), 1);
    }
}

TEST_F(HubTest, ApplicationSupportRecreatesItsFolders) {
    const std::string dir = hub.applicationSupportDirectory();
    EXPECT_TRUE(fs::is_directory(dir + "/outbound"));
    // Both folders are removed after the hub has already made them once, which shows that a later
    // call checks the disk again and does not rely on the first.
    fs::remove_all(dir + "/inbound");
    fs::remove_all(dir + "/outbound");
    hub.applicationSupportDirectory();
    EXPECT_TRUE(fs::is_directory(dir + "/inbound"));
    EXPECT_TRUE(fs::is_directory(dir + "/outbound"));
}

TEST_F(HubTest, CreateUUIDDirectoryUsesOnlySafeNamesAndCreatesNothing) {
    // The pattern of a random (version 4) UUID in capitals: the third group begins with 4, the
    // fourth with 8, 9, A or B.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        std::string p = hub.createUUIDDirectory();
        EXPECT_EQ(fs::path(p).parent_path().string(), support());
        EXPECT_TRUE(std::regex_match(fs::path(p).filename().string(), uuid)) << p;
        // Only a path is handed out; making the directory is left to the caller.
        EXPECT_FALSE(fs::exists(p));
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 3u);

    // A usable name is kept unchanged, so the same name leads to the same path each time.
    EXPECT_EQ(hub.createUUIDDirectory(std::string("MSG-42@example.com")),
              support() + "/MSG-42@example.com");
    // A refused name is not an error: the caller gets a fresh UUID path instead. Refused are names
    // that would leave the directory or nest in it, hidden ones, one with a control character, and
    // those the hub's own files and folders use. "INBOUND" shows that case does not matter.
    for (const char* bad :
         {"", ".", "..", "../x", "a/b", "outbound", "INBOUND", "parts", "zintar.sqlite",
          "zintar.sqlite-wal", "Net.Ini", "Net.plist", "Net_temp.Ini", ".hidden", "tab\there"}) {
        std::string p = hub.createUUIDDirectory(std::string(bad));
        EXPECT_TRUE(std::regex_match(fs::path(p).filename().string(), uuid)) << bad;
    }
}

class AttachmentTest : public HubTest {
  protected:
    // A folder record with one file on disk.
    attachmentFolder makeFolder(const std::string& path) {
        // The directory, the file and the records are made to agree, as the clean-up finds the
        // files through the path in the record. Nothing is saved here; the tests work on pending
        // records.
        fs::create_directories(path);
        test::writeFileOrDie(path + "/file.txt", "x");
        attachmentFolder f = store().insertAttachmentFolder();
        f.setFilePath(path);
        attachment a = store().insertAttachment();
        a.setName("file.txt");
        f.addAttachmentsObject(a);
        return f;
    }
    // Calling this twice with one folder makes two messages share it, which is what keeps the
    // folder alive when one of them goes.
    Message_zintar messageIn(const attachmentFolder& f) {
        Message_zintar m = store().insertMessage();
        m.setTheAttachmentFolder(f);
        return m;
    }
};

TEST_F(AttachmentTest, SharedFolderStaysUntilItsLastMessageGoes) {
    const std::string path = support() + "/SHARED";
    attachmentFolder folder = makeFolder(path);
    Message_zintar first = messageIn(folder), second = messageIn(folder);

    // The files are dealt with before the record is deleted, because the message's link to its
    // folder is needed to find them. The second message still uses the folder here, so this call
    // leaves it alone.
    first.deleteAttachmentFiles(store());
    store().deleteObject(first);
    EXPECT_TRUE(fs::exists(path + "/file.txt"));
    EXPECT_TRUE(store().exists(folder));

    second.deleteAttachmentFiles(store());
    store().deleteObject(second);
    // With the last user gone, the directory and its record both go, and the disk is already clear
    // when the calls return.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(store().exists(folder));
    EXPECT_TRUE(store().fetchAllAttachmentFolders().empty());
}

TEST_F(AttachmentTest, PartsFolderGoesWithItsParent) {
    const std::string parent = support() + "/XID-7";
    // The capital in "Parts" is deliberate: the name is recognised in any case. The recorded path
    // is the subfolder, yet its parent has to go too, since the message's other files, such as
    // file.html, lie there.
    attachmentFolder folder = makeFolder(parent + "/Parts");
    test::writeFileOrDie(parent + "/file.html", "<p>");
    messageIn(folder).deleteAttachmentFiles(store());
    EXPECT_FALSE(fs::exists(parent));
    // Removal stops at the message's own folder and does not reach its neighbours.
    EXPECT_TRUE(fs::exists(support() + "/outbound"));
}

TEST_F(AttachmentTest, PathsOutsideApplicationSupportRemoveNothing) {
    test::TempDir outside;
    fs::create_directories(outside.path() + "/victim/parts");
    test::writeFileOrDie(outside.file("victim/keep.txt"), "keep");
    // A link that lies inside Application Support but leads out of it: comparing the path's text
    // alone would accept it.
    fs::create_symlink(outside.path() + "/victim", support() + "/link");
    // Creates "outbound", which the next line writes into.
    hub.applicationSupportDirectory();
    test::writeFileOrDie(support() + "/outbound/outbound1.bz2", "batch");
    // The paths fall into three groups: those that lie or lead outside, by "..", or through the
    // link; Application Support itself or a path whose parent it is; and the hub's own working
    // folder. In each case the clean-up must leave the disk as it is.
    const std::string crafted[] = {
        outside.path() + "/victim",
        outside.path() + "/victim/parts",
        support() + "/../" + fs::path(outside.path()).filename().string(),
        support() + "/link",
        support() + "/link/parts",
        support(),
        support() + "/",
        support() + "/parts",  // its parent is Application Support itself
        support() + "/outbound",
        "",
    };
    for (const auto& p : crafted) {
        SCOPED_TRACE(p);
        attachmentFolder f = store().insertAttachmentFolder();
        f.setFilePath(p);
        messageIn(f).deleteAttachmentFiles(store());
        EXPECT_TRUE(fs::exists(outside.file("victim/keep.txt")));
        EXPECT_TRUE(fs::exists(support() + "/outbound/outbound1.bz2"));
        // fs::exists() follows links, so this holds only while both the link and its target are
        // there.
        EXPECT_TRUE(fs::exists(support() + "/link"));
    }
}

TEST_F(AttachmentTest, DeleteRfcMessagesTakesAttachedMessagesAndTheirFiles) {
    Message_zintar outer = store().insertMessage();
    const std::string path = support() + "/INNER";
    Message_zintar inner = messageIn(makeFolder(path));
    outer.addRfcmessagesObject(inner);
    // A forward inside the forward goes with it, files and all.
    const std::string deeperPath = support() + "/DEEPER";
    Message_zintar deeper = messageIn(makeFolder(deeperPath));
    inner.addRfcmessagesObject(deeper);
    // Works down through the attached messages, at any depth shown here, but spares the message it
    // is called on.
    outer.deleteRfcMessages(store());
    EXPECT_TRUE(outer.rfcmessages().empty());
    EXPECT_FALSE(store().exists(inner));
    EXPECT_FALSE(store().exists(deeper));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(deeperPath));
    EXPECT_TRUE(store().exists(outer));

    // A chain that loops back ends.
    Message_zintar a = store().insertMessage(), b = store().insertMessage();
    // Each message is attached to the other, so a walk that followed every attachment without
    // noticing the return to its start would not end.
    a.addRfcmessagesObject(b);
    b.addRfcmessagesObject(a);
    a.deleteRfcMessages(store());
    EXPECT_FALSE(store().exists(b));
}

TEST_F(HubTest, LaunchCopiesTheDomainAndKeepsTheUsersOne) {
    auto& d = UserDefaults::standard();
    auto r = hub.runLaunchSequence();
    EXPECT_FALSE(r.hasAccount);
    EXPECT_EQ(d.stringForKey("domain"), "example.com");  // from the registration defaults
    // With no domain chosen by the user, the default is copied so that both keys agree.
    EXPECT_EQ(d.stringForKey("USERDOMAIN"), "example.com");
    EXPECT_EQ(hub.theDomain(), "example.com");
    EXPECT_TRUE(d.boolForKey("NSShowNonLocalizedStrings"));
    EXPECT_EQ(hub.appName(), "Zintar");
    EXPECT_FALSE(d.hasPersistentValue("SMSPhoneType"));  // the service's edition

    // Only the user's key changes. The next launch carries it over to "domain", so the user's
    // choice wins over the value left there by the first launch.
    d.setString("USERDOMAIN", "mail.example.org");
    hub.setFirewallIsSet(true);
    hub.runLaunchSequence();
    EXPECT_EQ(d.stringForKey("domain"), "mail.example.org");
    EXPECT_EQ(hub.theDomain(), "mail.example.org");
    // The flag was set just before the launch, so the launch sequence itself clears it.
    EXPECT_FALSE(hub.firewallIsSet());
    // The bundle's "Net.Ini" was parsed at the first start.
    EXPECT_TRUE(fs::exists(support() + "/Net.plist"));
    EXPECT_EQ(d.dictionaryForKey("connectionSettings")["settings"]["ipproto"].toString(),
              "network");
}

TEST_F(HubTest, EditionDecidesTheSmsPhoneTypeOnAFirstStart) {
    struct Case {
        Value name;
        bool tidehub;
    } cases[] = {{Value("Tidehub Mail"), true},
                 {Value(""), true},
                 {Value("my zintar"), false},
                 {Value(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toString());
        // A launch may store this value, so it is removed to make every case a first start.
        UserDefaults::standard().removeObjectForKey("SMSPhoneType");
        Bundle::main().overrideInfoValue("CFBundleName", c.name);
        if (c.name.isNull()) {
            // No name at all: the Info file's name is hidden by a test resource folder.
            test::TempDir empty;
            // A null override only uncovers the Info file's name, so the resources must point to
            // an empty folder as well for the name to be missing.
            Bundle::main().setResourcesDirectory(empty.path());
            hub.runLaunchSequence();
            // Put back by hand, as TearDown() restores only the name; later cases and tests need
            // the real resources.
            Bundle::main().setResourcesDirectory(std::string(ZINTAR_SOURCE_DIR) + "/resources");
            EXPECT_FALSE(hub.appName());
        } else {
            hub.runLaunchSequence();
        }
        EXPECT_EQ(hub.isZintarEdition(), !c.tidehub);
        EXPECT_EQ(UserDefaults::standard().stringForKey("SMSPhoneType"),
                  c.tidehub ? "Iridium" : "");
    }
    // With an account nothing is changed.
    makeAccount();
    UserDefaults::standard().removeObjectForKey("SMSPhoneType");
    // Without an account this name would set the phone type, as in the first case above, so the
    // empty result shows that the account prevents it.
    Bundle::main().overrideInfoValue("CFBundleName", Value("Tidehub Mail"));
    EXPECT_TRUE(hub.runLaunchSequence().hasAccount);
    EXPECT_EQ(UserDefaults::standard().stringForKey("SMSPhoneType"), "");
}

TEST_F(HubTest, EnteringBackgroundSavesAndAlwaysPosts) {
    int posts = 0;
    auto obs = NotificationCenter::defaultCenter().addObserver(
        kEnteringBackgroundNotification, nullptr, [&](const Notification&) { ++posts; });
    // The notification is expected even without changes, because listeners have to hear of the
    // move to the background either way.
    hub.applicationDidEnterBackground();  // nothing to save
    EXPECT_EQ(posts, 1);
    store().insertMail();
    hub.applicationDidEnterBackground();
    EXPECT_EQ(posts, 2);
    // The inserted record was pending before the call, so this shows that it was saved.
    EXPECT_FALSE(store().hasChanges());
}

TEST_F(HubTest, UnreadableStoreIsKeptAsideAndTheUserToldOnce) {
    // Written before the first managedObjectContext() call, since that call opens the store. A run
    // of "Q" lacks the header every SQLite file starts with.
    test::writeFileOrDie(support() + "/zintar.sqlite", std::string(4096, 'Q'));
    // The hub must still hand out a usable store, a new one in place of the unreadable file.
    ASSERT_NE(hub.managedObjectContext(), nullptr);
    EXPECT_EQ(hub.storeOpenOutcome(), Store::OpenOutcome::Recreated);
    auto notice = hub.takeStoreNotice();
    ASSERT_TRUE(notice);
    // The notice names the file under which the old data was kept; what follows the hyphen is not
    // checked.
    EXPECT_NE(notice->find("zintar.sqlite.unreadable-"), std::string::npos);
    // Taking the notice clears it, so the user is not told again.
    EXPECT_FALSE(hub.takeStoreNotice());
    // The replacement store starts out empty, so the account is gone from it.
    EXPECT_FALSE(hub.mailAccount());
}

TEST_F(HubTest, UrlImportCreatesAnOutboxMessage) {
    EXPECT_FALSE(hub.handleURL("zintar:bob@example.com?subject=Hi&body=there"));  // no account
    // The refusal comes before any record is inserted, or leaves none behind.
    EXPECT_TRUE(store().fetchAllMessages().empty());

    makeAccount();
    int posts = 0;
    auto obs = NotificationCenter::defaultCenter().addObserver(
        kIncomingMailNotification, nullptr, [&](const Notification&) { ++posts; });
    ASSERT_TRUE(hub.handleURL("zintar:bob@example.com,cy@example.org?subject=Hi&BODY=there"));
    EXPECT_EQ(posts, 1);
    // The import saves by itself; the caller has nothing left to commit.
    EXPECT_FALSE(store().hasChanges());
    auto out = hub.fetchMailboxAtIndex(MailboxIndex::kOutbox).messages();
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(out.size(), 1u);
    Message_zintar m = out[0];
    EXPECT_EQ(m.status(), MessageStatus::kOutbox);
    EXPECT_EQ(m.subjectLine(), "Hi");
    EXPECT_EQ(m.messageBody(), "there");
    EXPECT_EQ(m.useHTML(), std::optional<bool>(false));
    EXPECT_TRUE(m.dateSent() && m.dateReceived());
    // The sender is filled in from the account: its name, and the log-on name as the address.
    EXPECT_EQ(m.fromAddressee().name(), "Ann Walker");
    EXPECT_EQ(m.fromAddressee().emailAddress(), "ann");
    ASSERT_EQ(m.addresses().size(), 2u);
    // The URL carries no display names, so the address serves as the recipient's name too. The
    // order of the recipients is that of the URL.
    EXPECT_EQ(m.addresses()[0].name(), "bob@example.com");
    EXPECT_EQ(m.addresses()[1].emailAddress(), "cy@example.org");

    // One URL has its subject marker in capitals, the other has no subject at all. Both are
    // refused, and the unchanged counts below show that neither leaves a message or posts a
    // notification.
    EXPECT_FALSE(hub.handleURL("zintar:bob@example.com?SUBJECT=Hi&body=there"));
    EXPECT_FALSE(hub.handleURL("zintar:bob@example.com"));
    EXPECT_EQ(store().fetchAllMessages().size(), 1u);
    EXPECT_EQ(posts, 1);
    // The body never reaches the log.
    EXPECT_TRUE(hub.handleURL("zintar:bob@example.com?subject=S&body=PrivateBodyText"));
    // The word occurs only in the body of the URL just imported, so finding it anywhere in the log
    // would mean that message text had been written there.
    EXPECT_EQ(test::readFileOrDie(support() + "/zintar.log").find("PrivateBodyText"),
              std::string::npos);
}

}  // namespace
}  // namespace zintar
