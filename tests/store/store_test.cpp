// The store: relationships, empty values, saving, opening, migration and damaged files.
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <thread>

#include "platform/credential_store.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "store/search_index.h"
#include "tests/support/locked_credential_store.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

// Exercises the mail store against real SQLite files in a temporary directory. The fixture tests
// open a fresh store, change it through object handles made of a store and a row id, and check
// reads, saves, rollback, the search index and the write-ahead log, partly through SQLite's own
// interface. The StoreOpen tests prepare a file first, for example from fixture SQL, by taking
// parts of the schema away or by damaging it, and then judge the outcome that Store::open reports.
// A store keeps a transaction open between saves, so the tests that alter its schema by hand
// commit first and begin again afterwards.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = Store::open(path());
        ASSERT_EQ(r.outcome, Store::OpenOutcome::Opened) << r.error;
        store = std::move(r.store);
    }
    std::string path() const { return data.supportDir() + "/zintar.sqlite"; }
    // Closes the store before opening the same path again, so whatever was not saved is lost.
    // Handles made earlier still refer to the closed store and must be fetched anew after this
    // call.
    void reopen() {
        store.reset();
        auto r = Store::open(path());
        ASSERT_TRUE(r.store) << r.error;
        store = std::move(r.store);
    }
    // Declared before the store on purpose: members are destroyed in reverse order, so the store
    // closes its file while the directory object is still alive.
    test::TempDataDir data;
    std::unique_ptr<Store> store;
};

TEST_F(StoreTest, InversePairsAgreeFromBothSides) {
    Mail account = store->insertMail();
    Mailbox inbox = store->insertMailbox();
    account.addMailboxesObject(inbox);
    EXPECT_EQ(inbox.mail(), account);

    Message_zintar m = store->insertMessage();
    // The link is made from the message's side and undone from the mailbox's side; both ends must
    // show each change, whichever side made it.
    m.setMailbox(inbox);
    ASSERT_EQ(inbox.messages().size(), 1u);
    EXPECT_EQ(inbox.messages()[0], m);
    inbox.removeMessagesObject(m);
    EXPECT_FALSE(m.mailbox());

    zintarServer server = store->insertZintarServer();
    account.setZintarAccount(server);
    EXPECT_EQ(server.mail(), account);
    zintarServer other = store->insertZintarServer();
    account.setZintarAccount(other);  // to-one: the first log-on is let go
    EXPECT_FALSE(server.mail());
    EXPECT_EQ(account.zintarAccount(), other);

    remoteServer remote = store->insertRemoteServer();
    remote.setMail(account);
    EXPECT_EQ(account.fetchServerAccounts().size(), 1u);

    attachmentFolder folder = store->insertAttachmentFolder();
    attachment file = store->insertAttachment();
    folder.addAttachmentsObject(file);
    EXPECT_EQ(file.folder(), folder);
    m.setTheAttachmentFolder(folder);
    EXPECT_EQ(folder.messages().size(), 1u);

    fromAddress from = store->insertFromAddress();
    m.setFromAddressee(from);
    // The remaining pairs are set from one end and read from the other, to-one and to-many alike,
    // so a relation wired up on one side only would fail here.
    EXPECT_EQ(from.message(), m);
    addressee to = store->insertAddressee();
    to.setMessage(m);
    EXPECT_EQ(m.addresses().size(), 1u);
    ccAddressee cc = store->insertCcAddressee();
    m.addCcAddressesObject(cc);
    EXPECT_EQ(cc.message(), m);

    Message_zintar attached = store->insertMessage();
    m.addRfcmessagesObject(attached);
    EXPECT_EQ(m.rfcmessages().size(), 1u);
}

TEST_F(StoreTest, EmptyAttributesReadAsNoValueOrDefaults) {
    Message_zintar m = store->insertMessage();
    EXPECT_EQ(m.status(), 0);
    // An attribute that was never set reads in one of two ways: plain numbers and text give a
    // default (0, -1 or an empty string), while optional ones give no value, so that "not set"
    // stays distinct from false or zero.
    EXPECT_EQ(m.fileNum(), -1);
    EXPECT_EQ(m.priority(), 0);
    EXPECT_FALSE(m.useHTML().has_value());
    EXPECT_FALSE(m.dateSent().has_value());
    EXPECT_FALSE(m.messageSize().has_value());
    EXPECT_EQ(m.subjectLine(), "");
    m.setUseHTML(false);  // false still "holds a value"
    ASSERT_TRUE(m.useHTML().has_value());
    EXPECT_FALSE(*m.useHTML());
    m.setDateSent(Date{1234.5});
    EXPECT_EQ(m.dateSent()->secondsSince1970, 1234.5);

    ccAddressee cc = store->insertCcAddressee();
    EXPECT_FALSE(cc.isBCCAddress().has_value());
    cc.setIsBCCAddress(true);
    EXPECT_TRUE(cc.isBCCAddress().value_or(false));

    // Text with quotes, NUL-free odd bytes and SQL-looking content is stored as it is.
    const std::string odd = "'); DROP TABLE message; -- \xE2\x9C\x93";
    m.setSubjectLine(odd);
    EXPECT_EQ(m.subjectLine(), odd);
}

// The store belongs to the main thread; a debug build stops at any use
// elsewhere, so a test that runs such a path cannot pass by luck.
TEST_F(StoreTest, AUseOffTheMainThreadStopsADebugBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is in debug builds only";
#else
    // The threadsafe style runs the test program afresh for the child instead of going on in a
    // bare fork, which matters because the statements under test start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mail account = store->insertMail();
    // The statement runs in the child process only, so its end leaves this process and its store
    // untouched. The empty pattern accepts whatever the child prints; what counts is that it dies.
    EXPECT_DEATH(std::thread([&] { store->fetchMails(); }).join(), "");
    EXPECT_DEATH(std::thread([&] { account.setName("x"); }).join(), "");
    EXPECT_EQ(store->fetchMails().size(), 1u);  // on the main thread all is well
#endif
}

TEST_F(StoreTest, ReadsSeeUnsavedChangesAndRollbackDropsThem) {
    EXPECT_FALSE(store->hasChanges());
    Mail account = store->insertMail();
    account.setName("Ann");
    EXPECT_TRUE(store->hasChanges());
    // The fetch finds the account before any save, since reads and writes share one open
    // transaction. After the rollback its row is gone, and the handle "account" no longer stands
    // for anything stored.
    EXPECT_EQ(store->fetchMails().size(), 1u);
    store->rollback();
    EXPECT_TRUE(store->fetchMails().empty());
    EXPECT_FALSE(store->hasChanges());
}

TEST_F(StoreTest, SaveCommitsPostsAndSurvivesReopen) {
    int saves = 0;
    // The observer is bound to this store as the sender, so a save of some other store would not
    // be counted. One save must post exactly once.
    auto obs = NotificationCenter::defaultCenter().addObserver(
        kManagedObjectContextDidSaveNotification, store.get(),
        [&](const Notification&) { ++saves; });
    Mail account = store->insertMail();
    account.setName("Ann");
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(store->hasChanges());
    // This insert comes after the save and belongs to the next transaction, which reopen() drops;
    // finding just "Ann" afterwards shows where the commit ended.
    store->insertMail().setName("unsaved");  // gone after reopening
    reopen();
    auto mails = store->fetchMails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].name(), "Ann");
}

// A statement left on a row keeps a read open, and the log can then never be copied
// back into the store: every read of a handle ends its statement.
TEST_F(StoreTest, ReadsLeaveNothingThatHoldsTheLog) {
    Mail account = store->insertMail();
    account.setName("Ann");
    Mailbox box = store->insertMailbox();
    account.addMailboxesObject(box);
    Message_zintar m = store->insertMessage();
    m.setSubjectLine("kept");
    m.setMailbox(box);
    ASSERT_TRUE(store->save());
    // One-row reads, reads of a list, and a nested use of one statement.
    EXPECT_EQ(m.subjectLine(), "kept");
    EXPECT_EQ(account.mailboxes().size(), 1u);
    // A new message has status 0, which counts as unread, so the single message placed in the box
    // gives 1.
    EXPECT_EQ(box.unreadCount(), 1);
    {
        auto outer = store->db().cached("SELECT id FROM message");
        ASSERT_TRUE(outer->step());
        // The same SQL is asked for again while the outer use stands on a row. The inner use must
        // get a statement of its own, since sharing one would move or reset the outer read; the
        // count of cached statements in use therefore stays at 1.
        auto inner = store->db().cached("SELECT id FROM message");
        ASSERT_TRUE(inner->step());
        EXPECT_EQ(store->db().cachedInUse(), 1);
    }
    EXPECT_EQ(store->db().cachedInUse(), 0);
    EXPECT_EQ(m.subjectLine(), "kept");
    // The reads above took place inside the store's open transaction, and SQLite refuses a
    // checkpoint on a connection whose own transaction has begun to read. The commit ends it; a
    // statement still standing on a row would keep the read open even so.
    ASSERT_TRUE(store->db().exec("COMMIT"));
    sqlite3* db = store->db().handle();
    int frames = -1, copied = -1;
    // A truncating checkpoint has to wait out every reader, then copies the log and cuts its file
    // to nothing, reporting 0 frames. Both counters start at -1, so a 0 can only have come from
    // the call.
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied),
              SQLITE_OK);
    EXPECT_EQ(frames, 0);  // nothing was left behind in the log
    // Gives the store back the open transaction it expects between saves.
    ASSERT_TRUE(store->db().exec("BEGIN"));
}

TEST_F(StoreTest, ASaveThatLeavesALargeLogCutsItBack) {
    // The bound is 262,144 bytes, while the 40 bodies alone come to 800,000, so the save cannot
    // stay under it without cutting the log.
    store->setLogSizeBound(256 * 1024);
    Mailbox box = store->insertMailbox();
    for (int i = 0; i < 40; ++i) {
        Message_zintar m = store->insertMessage();
        m.setMessageBody(std::string(20000, static_cast<char>('a' + i % 26)));
        m.setMailbox(box);
    }
    ASSERT_TRUE(store->save());
    EXPECT_LE(store->logSize(), 256 * 1024);  // 800 KB were written
    // Opening the file again shows that cutting the log lost nothing: all 40 messages were copied
    // into the store first.
    reopen();
    EXPECT_EQ(store->fetchAllMessages().size(), 40u);
}

// The search index catches up in steps that commit without a save: they cut the log back too.
TEST_F(StoreTest, SearchIndexStepsCutALargeLogBack) {
    Mailbox box = store->insertMailbox();
    // The fixed seed gives the same bodies in every run. Random numbers make nearly every word a
    // new one, so the index has much to write and the log grows.
    std::mt19937 rng(9);
    for (int i = 0; i < Store::kSearchIndexPerSave + 60; ++i) {
        Message_zintar m = store->insertMessage();
        std::string body;
        while (body.size() < 20000) body += std::to_string(rng()) + " ";
        m.setMessageBody(body);
        m.setMailbox(box);
    }
    ASSERT_TRUE(store->save());
    // A save indexes at most kSearchIndexPerSave messages and leaves the rest pending. With 60
    // more than that inserted, exactly 60 wait for the steps below.
    ASSERT_EQ(store->searchIndexBacklog(), 60);
    // Set only now, after the save, so that the save cannot have cut the log to this bound; the
    // index steps have to do it themselves.
    store->setLogSizeBound(256 * 1024);
    EXPECT_EQ(store->indexForSearch(1000), 0);
    EXPECT_LE(store->logSize(), 256 * 1024);
}

// The index's steps commit without waiting for the disk: what they commit is there for another
// connection (through the system's own file layer) and after a reopen, and the store's own
// commits are as before.
TEST_F(StoreTest, SearchIndexCommitsAreSeenByEveryReader) {
    Mailbox box = store->insertMailbox();
    for (int i = 0; i < Store::kSearchIndexPerSave + 30; ++i) {
        Message_zintar m = store->insertMessage();
        m.setSubjectLine("weather report " + std::to_string(i));
        m.setMailbox(box);
    }
    ASSERT_TRUE(store->save());
    ASSERT_EQ(store->searchIndexBacklog(), 30);
    // The result is the number of messages still waiting. 1000 is far above the 30 pending, so a
    // single call finishes them.
    EXPECT_EQ(store->indexForSearch(1000), 0);
    // This setting belongs to a connection, so it is read through the store's own, right after the
    // index commit that might have changed it. SQLite's default is 1000 pages.
    const auto autoCheckpoint = store->db().queryInt("PRAGMA wal_autocheckpoint");
    sqlite3* other = nullptr;
    // A second connection sees committed data only. No save() follows the indexing, so what it
    // finds must have been committed by the index step itself.
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const auto count = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(other, sql, -1, &st, nullptr), SQLITE_OK);
        // A query that gives no row yields -1, which no count can equal, so a failed read cannot
        // pass for an empty table.
        const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    };
    EXPECT_EQ(count("SELECT count(*) FROM search_pending"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM search_doc"), Store::kSearchIndexPerSave + 30);
    sqlite3_close(other);
    EXPECT_EQ(autoCheckpoint, 1000) << "the commit left the log's copying as it was";
    store->insertMessage().setMailbox(box);
    ASSERT_TRUE(store->save());
    reopen();
    EXPECT_EQ(store->searchIndexBacklog(), 0);
    // The messages are the kSearchIndexPerSave + 30 from the loop and the one added after
    // indexing. That last one was indexed by its own save, which is why the backlog is 0 after the
    // reopen.
    EXPECT_EQ(store->fetchAllMessages().size(), Store::kSearchIndexPerSave + 31u);
}

// What changes often (status, mailbox, batch) writes a small record: a message's bodies are
// not written again with it.
TEST_F(StoreTest, StatusAndMailboxChangesLeaveTheBodiesUnwritten) {
    Mailbox inbox = store->insertMailbox(), trash = store->insertMailbox();
    std::vector<Message_zintar> all;
    for (int i = 0; i < 20; ++i) {
        Message_zintar m = store->insertMessage();
        m.setMessageBody(std::string(60000, static_cast<char>('a' + i)));
        m.setMessageBodyHTML("<p>" + std::string(60000, static_cast<char>('a' + i)) + "</p>");
        m.setStatus(MessageStatus::kUnread);
        m.setMailbox(inbox);
        all.push_back(m);
    }
    ASSERT_TRUE(store->save());
    // The index is finished first; otherwise the save measured below would also write index pages
    // for these messages and spoil the count.
    while (store->indexForSearch(100) > 0) {
    }
    auto pagesWritten = [&] {
        int current = 0, highest = 0;
        // Counts the pages this connection wrote from its cache to disk. The last argument resets
        // the counter at each reading, so a call gives the pages written since the call before.
        sqlite3_db_status(store->db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
        return current;
    };
    // The result is thrown away: this call just clears what the setup wrote, so that the later
    // reading covers the status and mailbox changes alone.
    pagesWritten();
    for (const auto& m : all) {
        m.setStatus(MessageStatus::kRead);
        m.setMailbox(trash);
        m.setFileNum(3);
    }
    ASSERT_TRUE(store->save());
    // 2.4 MB of bodies: a record with them would take some 600 pages.
    EXPECT_LT(pagesWritten(), 40);
    // Message 7 was filled with 'a' + 7, which is 'h'. Its body must be whole although the small
    // record beside it was rewritten.
    EXPECT_EQ(all[7].messageBody(), std::string(60000, 'h'));
    EXPECT_EQ(all[7].status(), MessageStatus::kRead);
}

// Reading a value or asking whether an object exists leaves no read open, so that a
// commit can copy the write-ahead log into the store and the log does not grow without end.
TEST_F(StoreTest, ReadsLeaveTheLogFreeToBeCheckpointedAtEachSave) {
    Mailbox inbox = store->insertMailbox();
    for (int i = 0; i < 20; ++i) {
        Message_zintar m = store->insertMessage();
        m.setSubjectLine("Report " + std::to_string(i));
        m.setMailbox(inbox);
        // These reads come before the save on purpose: if one of them left its statement on a row,
        // the checkpoint after the commit would be held back.
        EXPECT_EQ(m.subjectLine(), "Report " + std::to_string(i));
        EXPECT_EQ(m.mailbox(), inbox);
        EXPECT_TRUE(store->exists(m));
        ASSERT_TRUE(store->save());
        int logFrames = -1, copied = -1;
        ASSERT_EQ(sqlite3_wal_checkpoint_v2(store->db().handle(), nullptr,
                                            SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied),
                  SQLITE_OK)
            << "a read left open after save " << i;
        // A passive checkpoint can return SQLITE_OK after copying only part of the log when a
        // reader stands in its way. Equal counts are what show that every frame reached the store.
        EXPECT_EQ(copied, logFrames);
    }
}

TEST_F(StoreTest, DeletingAMessageKeepsItsFolderAndAttachedMessages) {
    Message_zintar m = store->insertMessage();
    attachmentFolder folder = store->insertAttachmentFolder();
    m.setTheAttachmentFolder(folder);
    fromAddress from = store->insertFromAddress();
    m.setFromAddressee(from);
    addressee to = store->insertAddressee();
    m.addAddressesObject(to);
    Message_zintar attached = store->insertMessage();
    m.addRfcmessagesObject(attached);

    // The sender and the addressee belong to this one message and go with it. An attachment folder
    // can list several messages, and an attached message is a message in its own right, so both
    // outlive the deletion.
    store->deleteObject(m);
    EXPECT_FALSE(store->exists(m));
    EXPECT_FALSE(store->exists(from));
    EXPECT_FALSE(store->exists(to));
    EXPECT_TRUE(store->exists(folder));
    EXPECT_TRUE(store->exists(attached));
}

TEST_F(StoreTest, PasswordsLiveInTheCredentialStoreAndGoWithTheirAccount) {
    Mail account = store->insertMail();
    zintarServer server = store->insertZintarServer();
    account.setZintarAccount(server);
    ASSERT_TRUE(server.setPassword("Sup3rSecretValue"));
    EXPECT_EQ(server.password(), "Sup3rSecretValue");
    ASSERT_TRUE(store->save());
    // Copies the log into the main file, since a password written to the database might otherwise
    // sit in the log, where the search of the main file would miss it.
    store->db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::string bytes = test::readFileOrDie(path());
    EXPECT_EQ(bytes.find("Sup3rSecretValue"), std::string::npos);

    store->deleteObject(account);
    EXPECT_FALSE(store->exists(server));
    // A new handle is built from the old row id, to show that neither the row nor anything reached
    // through it still yields the password once the account has taken its log-on along.
    EXPECT_FALSE(zintarServer(store.get(), server.rowId()).password().has_value());
}

// A password the keyring does not let go (locked) keeps its row: nothing is deleted, the
// caller hears why, and no password is left in the keyring without a row that names it.
TEST_F(StoreTest, AnObjectWhosePasswordTheKeyringKeepsIsNotDeleted) {
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    Mail account = store->insertMail();
    zintarServer logon = store->insertZintarServer();
    account.setZintarAccount(logon);
    ASSERT_TRUE(logon.setPassword("logon-pass"));
    remoteServer remote = store->insertRemoteServer();
    remote.setMail(account);
    ASSERT_TRUE(remote.setPassword("remote-pass"));
    ASSERT_TRUE(store->save());
    // Builds the name under which the keyring holds a row's password: a prefix for the kind of
    // object and the row's credentialKey. The names must be read now, because the rows are gone
    // when they are needed; a missing row gives an empty string, which is caught further down.
    auto item = [&](const char* sql, const char* prefix, RowId id) {
        sqlite::Statement st(store->db(), sql);
        st.bind(1, id);
        return st.step() ? prefix + st.text(0) : std::string();
    };
    const std::string items[] = {item("SELECT credentialKey FROM zintar_server WHERE id = ?1",
                                      "zintarServer.", logon.rowId()),
                                 item("SELECT credentialKey FROM remote_server WHERE id = ?1",
                                      "remoteServer.", remote.rowId())};

    // The order suits the second pass, where each deletion succeeds: the two objects that hold
    // passwords go first and the account last. In the first pass the account comes last too, and
    // must fail because of the passwords of the objects linked to it.
    const std::pair<const char*, std::function<bool(std::string*)>> deletions[] = {
        {"remote account", [&](std::string* e) { return store->deleteObject(remote, e); }},
        {"log-on", [&](std::string* e) { return store->deleteObject(logon, e); }},
        {"account", [&](std::string* e) { return store->deleteObject(account, e); }},
    };
    // Only changes are locked; passwords can still be read, and the checks inside the loop rely on
    // that.
    keyring.lockChanges(true);
    for (const auto& [what, deletion] : deletions) {
        SCOPED_TRACE(what);
        std::string error;
        EXPECT_FALSE(deletion(&error));
        EXPECT_EQ(error, "locked");
        // All three must still be there after each refusal. For the account this means that a
        // deletion stopped by one password leaves no part of it done.
        EXPECT_TRUE(store->exists(account) && store->exists(logon) && store->exists(remote));
        EXPECT_EQ(logon.password(), "logon-pass");
        EXPECT_EQ(remote.password(), "remote-pass");
    }
    keyring.lockChanges(false);
    for (const auto& [what, deletion] : deletions) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(deletion(nullptr));
    }
    ASSERT_TRUE(store->save());
    EXPECT_FALSE(store->exists(account) || store->exists(logon) || store->exists(remote));
    for (const auto& name : items) {
        ASSERT_FALSE(name.empty());
        // The status is checked rather than an empty result, because "Missing" says that the
        // keyring answered and has no such item, which a locked or failing keyring could not say.
        EXPECT_EQ(CredentialStore::shared().read(kCredentialService, name).status,
                  SecretRead::Status::Missing)
            << name;
    }
}

// A store made new never had the old password column: nothing looks for it.
TEST_F(StoreTest, ANewStoreSavesAndReadsPasswordsWithoutErrors) {
    zintarServer server = store->insertZintarServer();
    remoteServer remote = store->insertRemoteServer();
    ASSERT_TRUE(server.setPassword("first-pass"));
    ASSERT_TRUE(remote.setPassword("second-pass"));
    ASSERT_TRUE(store->save());
    EXPECT_EQ(server.password(), "first-pass");
    // An id 100 above the only log-on names no row. Asking for its password must give no value,
    // and must leave no SQLite error in the log searched below.
    EXPECT_FALSE(zintarServer(store.get(), server.rowId() + 100).password().has_value());
    std::string log;
    paths::readFile(paths::logFile(), log);
    EXPECT_EQ(log.find("no such column"), std::string::npos) << log;
    EXPECT_EQ(log.find("sqlite:"), std::string::npos) << log;
}

// A store at `path` written by an older program, from the SQL of a fixture.
void storeFromFixture(const std::string& path, const std::string& fixture) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = test::readFileOrDie(test::fixture(fixture));
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_free(err);
    sqlite3_close(db);
}

TEST(StoreOpen, OlderSchemaMigratesWithNothingLostAndPasswordsMoved) {
    test::TempDataDir data;
    const std::string path = data.supportDir() + "/zintar.sqlite";
    ASSERT_NO_FATAL_FAILURE(storeFromFixture(path, "store/schema_v1.sql"));
    auto r = Store::open(path);
    ASSERT_EQ(r.outcome, Store::OpenOutcome::Migrated) << r.error;
    Store& s = *r.store;
    EXPECT_EQ(s.db().queryInt("PRAGMA user_version"), Store::kSchemaVersion);

    auto mails = s.fetchMails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].name(), "Ann Walker");
    EXPECT_EQ(mails[0].zintarAccount().accountName(), "ann");
    // The fixture holds this password in the database; password() must give the same value once it
    // has moved to the credential store.
    EXPECT_EQ(mails[0].zintarAccount().password(), "OldSecretPassw0rd");
    auto remotes = mails[0].fetchServerAccounts();
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_EQ(remotes[0].password(), "RemoteSecret77");
    EXPECT_EQ(remotes[0].port(), 995);
    EXPECT_TRUE(remotes[0].usingSSL());

    auto boxes = mails[0].mailboxesSortedByIndex();
    ASSERT_EQ(boxes.size(), 6u);
    EXPECT_EQ(boxes[5].name(), "Big Mail");
    auto inbox = boxes[0].messages();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].subjectLine(), "Hello");
    EXPECT_EQ(inbox[0].dateSent()->secondsSince1970, 1700000000.5);
    // A null in the old file must stay "no value" and not turn into false; the outgoing message
    // further down holds a real false for comparison.
    EXPECT_FALSE(inbox[0].useHTML().has_value());
    EXPECT_EQ(inbox[0].fromAddressee().emailAddress(), "bob@example.com");
    EXPECT_EQ(inbox[0].theAttachmentFolder().attachments()[0].name(), "report.pdf");
    auto out = boxes[2].messages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status(), 8);
    EXPECT_EQ(out[0].fileNum(), 4);
    EXPECT_EQ(out[0].priority(), 2);
    EXPECT_EQ(out[0].useHTML(), std::optional<bool>(false));
    EXPECT_EQ(out[0].ccAddresses()[0].isBCCAddress(), std::optional<bool>(true));
    EXPECT_EQ(s.messagesWithXID("X-1").size(), 1u);
    // The counts of the mailbox list come from the messages the store held.
    EXPECT_EQ(boxes[0].messageCount(), 1);
    EXPECT_EQ(boxes[0].unreadCount(), 1);
    EXPECT_EQ(boxes[2].unreadCount(), 1);  // in a batch
    EXPECT_EQ(boxes[3].messageCount(), 0);

    // The old passwords are gone from the file, the journal and the old column.
    r.store.reset();
    for (const char* suffix : {"", "-wal"}) {
        if (!fs::exists(path + suffix)) continue;
        std::string bytes = test::readFileOrDie(path + suffix);
        EXPECT_EQ(bytes.find("OldSecretPassw0rd"), std::string::npos) << suffix;
        EXPECT_EQ(bytes.find("RemoteSecret77"), std::string::npos) << suffix;
    }
}

TEST(StoreOpen, SchemaTwoGainsTheReceivedFileRecordAndTheTallyWithNothingLost) {
    test::TempDataDir data;
    const std::string path = data.supportDir() + "/zintar.sqlite";
    {
        auto r = Store::open(path);
        ASSERT_TRUE(r.store);
        Mailbox inbox = r.store->insertMailbox();
        // Read messages have status 2, so these four give a count of 4 and an unread count of 2,
        // from statuses 1 and 5. Only the message with status 1 gets the XID by which it is found
        // again.
        for (int status : {1, 2, 2, 5}) {
            Message_zintar m = r.store->insertMessage();
            m.setStatus(status);
            m.setMailbox(inbox);
            m.setXID(status == 1 ? "kept" : "");
        }
        ASSERT_TRUE(r.store->save());
        // What a store of schema 2 looked like.
        ASSERT_TRUE(
            r.store->db().exec("COMMIT; DROP INDEX message_source_file;"
                               "ALTER TABLE message DROP COLUMN sourceFile;"
                               "DROP TRIGGER message_tally_inserted;"
                               "DROP TRIGGER message_tally_deleted;"
                               "DROP TRIGGER message_tally_changed; DROP TABLE mailbox_tally;"
                               "DROP INDEX message_mailbox_date; PRAGMA user_version = 2; BEGIN"));
    }
    auto r = Store::open(path);
    ASSERT_EQ(r.outcome, Store::OpenOutcome::Migrated) << r.error;
    EXPECT_EQ(r.store->db().queryInt("PRAGMA user_version"), Store::kSchemaVersion);
    ASSERT_EQ(r.store->messagesWithXID("kept").size(), 1u);
    Message_zintar m = r.store->messagesWithXID("kept").front();
    // The new column starts out empty for messages stored before it existed, and that reads as no
    // value.
    EXPECT_FALSE(m.sourceFile());
    m.setSourceFile("abc:K.eml");
    ASSERT_TRUE(r.store->save());
    EXPECT_EQ(r.store->messagesWithSourceFile("abc:K.eml").size(), 1u);
    EXPECT_EQ(r.store->messagesNamingASourceFile().size(), 1u);
    Mailbox inbox = m.mailbox();
    EXPECT_EQ(inbox.messageCount(), 4);
    EXPECT_EQ(inbox.unreadCount(), 2);
    m.setStatus(MessageStatus::kRead);  // and kept up from here on
    // Changing the message from status 1 to read takes the unread count from 2 to 1, so the
    // triggers that keep the tally must have been made by the migration too.
    EXPECT_EQ(inbox.unreadCount(), 1);
}

// A store of schema 4 has the search index and counts a mailbox by reading it: it gains the
// kept counts and the (mailbox, dateSent) index, and its search index stays as it was.
TEST(StoreOpen, SchemaFourGainsTheTallyAndKeepsItsSearchIndex) {
    test::TempDataDir data;
    const std::string path = data.supportDir() + "/zintar.sqlite";
    {
        auto r = Store::open(path);
        ASSERT_TRUE(r.store);
        Mailbox inbox = r.store->insertMailbox(), sent = r.store->insertMailbox();
        for (int status : {0, 1, 2, 5, 8, 4}) {
            Message_zintar m = r.store->insertMessage();
            m.setStatus(status);
            m.setSubjectLine("weather " + std::to_string(status));
            // Status 4 goes to the sent box and the other five to the inbox. One box then has
            // unread messages and the other has none, so counts credited to the wrong box would
            // show.
            m.setMailbox(status == 4 ? sent : inbox);
        }
        ASSERT_TRUE(r.store->save());
        // With the index complete beforehand, an empty backlog after the migration means that it
        // was kept, not that it had yet to be filled.
        while (r.store->indexForSearch(100) > 0) {
        }
        // What a store of schema 4 looked like.
        ASSERT_TRUE(
            r.store->db().exec("COMMIT; DROP TRIGGER message_tally_inserted;"
                               "DROP TRIGGER message_tally_deleted;"
                               "DROP TRIGGER message_tally_changed; DROP TABLE mailbox_tally;"
                               "DROP TABLE unfinished_folder;"
                               "DROP INDEX message_mailbox_date; PRAGMA user_version = 4; BEGIN"));
    }
    auto r = Store::open(path);
    ASSERT_EQ(r.outcome, Store::OpenOutcome::Migrated) << r.error;
    Store& s = *r.store;
    EXPECT_EQ(s.db().queryInt("PRAGMA user_version"), Store::kSchemaVersion);
    EXPECT_EQ(s.db().queryInt("SELECT count(*) FROM sqlite_master WHERE name = "
                              "'message_mailbox_date'"),
              1);
    EXPECT_EQ(s.searchIndexBacklog(), 0);  // not built again
    // The subjects are written in lower case and the query in capitals, so this also shows that
    // case is ignored. All six messages match, in both boxes.
    EXPECT_EQ(searchMessages(s, "WEATHER", {}).size(), 6u);
    // The first message is the one with status 0 in the inbox and the last the one with status 4
    // in the sent box, in the order of insertion; the two mailboxes are found through them.
    std::vector<Message_zintar> all = s.fetchAllMessages();
    Mailbox inbox = all.front().mailbox(), sent = all.back().mailbox();
    EXPECT_EQ(inbox.messageCount(), 5);
    EXPECT_EQ(inbox.unreadCount(), 4);  // 0, 1, 5 and 8
    EXPECT_EQ(sent.messageCount(), 1);
    // The records of folders being made (schema 6).
    s.recordUnfinishedFolder("M1");
    ASSERT_TRUE(s.save());
    EXPECT_EQ(s.unfinishedFolders(), std::vector<std::string>{"M1"});
    EXPECT_EQ(sent.unreadCount(), 0);
    // The moved message has status 0 and is unread, so the inbox falls from 4 to 3 while the sent
    // box rises from 0 to 1. A move has to change both tallies.
    all.front().setMailbox(sent);  // and kept up from here on
    EXPECT_EQ(inbox.unreadCount(), 3);
    EXPECT_EQ(sent.unreadCount(), 1);
}

// A store of schema 5 kept the bodies in the message record and a search index of trigrams
// with a folded copy of every text: its bodies move to their own rows with nothing lost, the
// old index goes and the new one is built in the background, searches exact all along.
TEST(StoreOpen, SchemaFiveMovesTheBodiesOutWithNothingLostAndBuildsTheIndexAgain) {
    test::TempDataDir data;
    const std::string path = data.supportDir() + "/zintar.sqlite";
    ASSERT_NO_FATAL_FAILURE(storeFromFixture(path, "store/schema_v5.sql"));
    auto r = Store::open(path);
    ASSERT_EQ(r.outcome, Store::OpenOutcome::Migrated) << r.error;
    Store& s = *r.store;
    EXPECT_EQ(s.db().queryInt("PRAGMA user_version"), Store::kSchemaVersion);
    EXPECT_FALSE(s.tableHasColumn("message", "messageBody"));
    EXPECT_FALSE(s.tableHasColumn("message", "messageBodyHTML"));
    EXPECT_EQ(s.db().queryInt("SELECT count(*) FROM sqlite_master WHERE name = 'message_search'"),
              0);
    // Read and sent messages are out of the index by status (schema 8), and the deletions
    // under way have their table.
    EXPECT_EQ(
        s.db().queryInt("SELECT count(*) FROM sqlite_master WHERE name = "
                        "'message_mailbox_status' AND sql LIKE '%WHERE status NOT IN (2, 6)'"),
        1);
    EXPECT_EQ(s.db().queryInt("SELECT count(*) FROM deleted_message"), 0);

    auto boxes = s.fetchMails().front().mailboxesSortedByIndex();
    ASSERT_EQ(boxes.size(), 7u);
    Message_zintar received = boxes[0].messages().front();
    EXPECT_EQ(received.subjectLine(), "Arrival in Horta");
    EXPECT_EQ(received.messageBody(), "We arrive on Tuesday.");
    EXPECT_NE(received.messageBodyHTML().find("p&eacute;riple done."), std::string::npos);
    EXPECT_EQ(received.dateSent()->secondsSince1970, 1700000000.5);
    EXPECT_EQ(received.XID(), "X-1");
    EXPECT_EQ(received.fromAddressee().name(), "Harbour Master");
    EXPECT_EQ(received.addresses().front().emailAddress(), "ann@example.org");
    EXPECT_EQ(received.ccAddresses().front().name(), "Crew");
    EXPECT_EQ(received.theAttachmentFolder().attachments().front().name(), "plan.pdf");
    ASSERT_EQ(received.rfcmessages().size(), 1u);
    EXPECT_EQ(received.rfcmessages().front().messageBodyHTML(), "<p>Names and ranks.</p>");
    Message_zintar queued = boxes[2].messages().front();
    EXPECT_EQ(queued.messageBody(), "Please send fuel.");
    EXPECT_EQ(queued.useHTML(), std::optional<bool>(false));
    EXPECT_EQ(queued.status(), MessageStatus::kInBatch);
    EXPECT_EQ(queued.fileNum(), 4);
    EXPECT_EQ(queued.priority(), 2);
    EXPECT_EQ(queued.ccAddresses().front().isBCCAddress(), std::optional<bool>(true));
    Message_zintar summary = boxes[5].messages().front();
    EXPECT_EQ(summary.messageSize(), std::optional<double>(3145728));
    // This message has a recorded size but no body text. The missing body must read as empty text
    // and not as an error once bodies have rows of their own.
    EXPECT_EQ(summary.messageBody(), "");
    Message_zintar logged = boxes[6].messages().front();
    EXPECT_EQ(logged.sourceFile(), std::optional<std::string>("00ff:X-5.eml"));
    EXPECT_FALSE(logged.dateSent());
    EXPECT_EQ(s.messagesNamingASourceFile().size(), 1u);
    EXPECT_EQ(boxes[0].unreadCount(), 1);
    EXPECT_EQ(boxes[2].unreadCount(), 1);
    EXPECT_EQ(boxes[6].messageCount(), 1);

    // The index is built again; searches read what it has not taken meanwhile.
    EXPECT_EQ(s.searchIndexBacklog(), 5);
    auto subjects = [&](const char* text) {
        std::vector<std::string> out;
        for (RowId id : searchMessages(s, text, {}))
            out.push_back(Message_zintar(&s, id).subjectLine());
        return out;
    };
    // The same searches run twice. In the first round nothing is indexed yet and the texts
    // themselves must be read; the loop at the end then builds the index, and the second round
    // must find the same through it.
    for (bool built : {false, true}) {
        // The stored HTML has "p&eacute;riple", so a plain "periple" is found only if the entity
        // is decoded and the accent ignored.
        EXPECT_EQ(subjects("periple"), std::vector<std::string>{"Arrival in Horta"}) << built;
        EXPECT_EQ(subjects("charset"), std::vector<std::string>{}) << built;
        EXPECT_EQ(subjects("fuel"), std::vector<std::string>{"Supplies"}) << built;
        EXPECT_EQ(subjects("knots"), std::vector<std::string>{"Log entry"}) << built;
        EXPECT_EQ(subjects("ranks"), std::vector<std::string>{"Crew roster"}) << built;
        while (s.indexForSearch(100) > 0) {
        }
    }
    ASSERT_TRUE(s.save());
    r.store.reset();
    auto again = Store::open(path);
    // The second open finds the current schema and reports Opened. A backlog here would mean that
    // the index is thrown away and built again at each start.
    ASSERT_EQ(again.outcome, Store::OpenOutcome::Opened) << again.error;
    EXPECT_EQ(again.store->searchIndexBacklog(), 0) << "built once";
}

TEST(StoreOpen, LegacyPasswordsStayWhenTheCredentialStoreFailsAndMoveLater) {
    test::TempDataDir data;
    const std::string path = data.supportDir() + "/zintar.sqlite";
    ASSERT_NO_FATAL_FAILURE(storeFromFixture(path, "store/schema_v1.sql"));
    // A locked keyring.
    CredentialStore::setShared(std::make_unique<test::LockedCredentialStore>());
    {
        auto r = Store::open(path);
        // The schema is brought up to date even though the passwords could not be moved; a locked
        // keyring must not keep the user from the mail.
        ASSERT_EQ(r.outcome, Store::OpenOutcome::Migrated) << r.error;
        // Still readable from the old column; nothing is lost.
        EXPECT_EQ(r.store->fetchMails()[0].zintarAccount().password(), "OldSecretPassw0rd");
    }
    CredentialStore::setShared(makeMemoryCredentialStore());
    auto r = Store::open(path);
    // The schema is already current, so the outcome is Opened and not Migrated. The password has
    // to move all the same, which means the attempt cannot be tied to the schema change.
    ASSERT_EQ(r.outcome, Store::OpenOutcome::Opened) << r.error;
    EXPECT_EQ(r.store->fetchMails()[0].zintarAccount().password(), "OldSecretPassw0rd");
    r.store.reset();
    // The value was readable just before, and now its bytes are no longer in the main file, so it
    // came from the credential store.
    EXPECT_EQ(test::readFileOrDie(path).find("OldSecretPassw0rd"), std::string::npos);
}

TEST(StoreOpen, UnreadableFileIsMovedAsideWithItsJournalsAndANewStoreStarts) {
    test::TempDataDir data;
    const std::string path = data.supportDir() + "/zintar.sqlite";
    std::string junk(8192, '\0');
    for (std::size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<char>((i * 7919 + 13) % 251);
    test::writeFileOrDie(path, junk);
    // Both side files must move along with the main one. Left behind, they would lie next to a new
    // store they do not belong to, and the file set aside would lack its own log.
    test::writeFileOrDie(path + "-wal", "wal bytes");
    test::writeFileOrDie(path + "-shm", "shm bytes");

    auto r = Store::open(path);
    ASSERT_EQ(r.outcome, Store::OpenOutcome::Recreated) << r.error;
    ASSERT_TRUE(r.store);
    EXPECT_TRUE(r.store->fetchMails().empty());
    ASSERT_FALSE(r.movedAsidePath.empty());
    // Only the fixed part of the name is checked; what follows the dash is left open.
    EXPECT_NE(r.movedAsidePath.find("zintar.sqlite.unreadable-"), std::string::npos);
    EXPECT_EQ(test::readFileOrDie(r.movedAsidePath), junk);
    EXPECT_EQ(test::readFileOrDie(r.movedAsidePath + "-wal"), "wal bytes");
    EXPECT_EQ(test::readFileOrDie(r.movedAsidePath + "-shm"), "shm bytes");
}

// A sound store that cannot be used just now (here: another program holds
// its lock) is neither moved aside nor replaced by an empty one; the error
// names the cause, and once the lock is gone the mail is all there.
// A store at `path` holding one account, "Alice", everything in the main file.
void makeStoreWithAlice(const std::string& path) {
    auto r = Store::open(path);
    ASSERT_TRUE(r.store) << r.error;
    r.store->insertMail().setName("Alice");
    ASSERT_TRUE(r.store->save());
    // Brings everything into the main file, so that a test which then damages or copies that file
    // alone is dealing with the whole store.
    r.store->db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

TEST(StoreOpen, ASoundStoreThatCannotBeOpenedNowStaysWhereItIs) {
    test::TempDataDir data;
    const std::string path = data.supportDir() + "/zintar.sqlite";
    ASSERT_NO_FATAL_FAILURE(makeStoreWithAlice(path));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // In write-ahead mode BEGIN EXCLUSIVE by itself still lets other connections read. The
    // exclusive locking mode keeps readers out as well, so the open below cannot get at the file
    // at all.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);

    auto r = Store::open(path);
    // Failed, and not Recreated: a lock says nothing about the state of the file, and an empty
    // store in its place would look to the user like lost mail.
    EXPECT_EQ(r.outcome, Store::OpenOutcome::Failed);
    EXPECT_FALSE(r.store);
    EXPECT_NE(r.error.find("in use by another program"), std::string::npos) << r.error;
    EXPECT_TRUE(r.movedAsidePath.empty());
    for (const auto& e : fs::directory_iterator(data.supportDir()))
        EXPECT_EQ(e.path().filename().string().find("unreadable"), std::string::npos) << e.path();

    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    // Closing is what frees the file: in exclusive locking mode a connection holds its lock even
    // after the transaction has been committed.
    sqlite3_close(other);
    auto again = Store::open(path);
    ASSERT_EQ(again.outcome, Store::OpenOutcome::Opened) << again.error;
    ASSERT_EQ(again.store->fetchMails().size(), 1u);
    EXPECT_EQ(again.store->fetchMails()[0].name(), "Alice");
}

// A file with a database header but damaged pages is what SQLite calls
// corrupt: that one is moved aside.
TEST(StoreOpen, ACorruptDatabaseIsMovedAside) {
    test::TempDataDir data;
    const std::string path = data.supportDir() + "/zintar.sqlite";
    ASSERT_NO_FATAL_FAILURE(makeStoreWithAlice(path));
    std::string bytes = test::readFileOrDie(path);
    ASSERT_GT(bytes.size(), 4096u);
    // The first 100 bytes are SQLite's file header and stay as they were, so the file is still
    // recognised as a database. Everything after them is overwritten in place, beginning with 0xA5
    // ^ 100, which is 0xC1, and the size does not change.
    for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ i);
    test::writeFileOrDie(path, bytes);

    auto r = Store::open(path);
    EXPECT_EQ(r.outcome, Store::OpenOutcome::Recreated) << r.error;
    EXPECT_FALSE(r.movedAsidePath.empty());
}

TEST(StoreOpen, NewerSchemaIsRefusedAndLeftUntouched) {
    test::TempDataDir data;
    const std::string path = data.supportDir() + "/zintar.sqlite";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Creating a table makes SQLite write a real file with content, and the version is set far
        // above the one this program writes.
        sqlite3_exec(db, "CREATE TABLE future(x); PRAGMA user_version = 99;", nullptr, nullptr,
                     nullptr);
        sqlite3_close(db);
    }
    const std::string before = test::readFileOrDie(path);
    auto r = Store::open(path);
    EXPECT_EQ(r.outcome, Store::OpenOutcome::TooNew);
    EXPECT_FALSE(r.store);
    EXPECT_FALSE(r.error.empty());
    // The comparison is byte for byte. Even switching the file to write-ahead mode would alter its
    // header, so the version has to be checked, and the file refused, before any such setting is
    // made.
    EXPECT_EQ(test::readFileOrDie(path), before);
    EXPECT_FALSE(fs::exists(path + "-wal"));
}

}  // namespace
}  // namespace zintar
