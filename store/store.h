#pragma once
// The store: one SQLite connection, owned by the main thread, with a
// transaction always open. Reads see unsaved changes; save() commits and
// begins the next transaction; a failed save keeps the changes; rollback()
// drops them. This is the program's one "managed object context".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/model.h"
#include "store/sqlite.h"

namespace zintar {

// Posted (on the main thread, object = the store) after every successful save.
inline constexpr const char* kManagedObjectContextDidSaveNotification =
    "NSManagedObjectContextDidSaveNotification";

// The store's file name in Application Support.
inline constexpr const char* kStoreFileName = "zintar.sqlite";

class Store {
  public:
    // The schema version this program writes (PRAGMA user_version).
    static constexpr int kSchemaVersion = 8;

    enum class OpenOutcome {
        Opened,     // opened as it was (or created empty)
        Migrated,   // an older schema was brought up to date
        Recreated,  // the file could be neither opened nor migrated: moved aside, new empty store
        TooNew,     // written by a newer program: left untouched, not opened
        Failed,     // not even a new store could be made
    };
    struct OpenResult {
        std::unique_ptr<Store> store;  // none for TooNew and Failed
        OpenOutcome outcome = OpenOutcome::Failed;
        std::string movedAsidePath;  // for Recreated: where the old file now is
        std::string error;           // what went wrong, for the log and the user
    };
    // Opens (or creates) the store at `path`. Never deletes a file.
    static OpenResult open(const std::string& path);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return path_; }
    // Whether `table` still has `column` (an older schema's column not yet dropped).
    bool tableHasColumn(const char* table, const char* column);

    // Changes made since the last save (or open).
    bool hasChanges() const;
    // Commits and begins the next transaction; posts the did-save notification.
    bool save(std::string* error = nullptr);
    // Drops every unsaved change.
    bool rollback();
    // Saves what is waiting, then runs `work` as a transaction of its own in which the foreign
    // keys' actions are off: deleting a row does not reach the rows that name it, so `work`
    // deletes those itself (set-based, a table at a time, which costs far less than the
    // actions' row by row). Committed when `work` succeeds, rolled back (with the folders it
    // named for removal) when it or the commit fails; either way the store goes on with its
    // foreign keys on, in a new transaction. True when committed.
    bool saveWithoutForeignKeys(const std::function<bool()>& work, std::string* error = nullptr);
    // Runs `change` (statements over many messages, inside the caller's savepoint) without the
    // trigger that counts each message's change of mailbox or status into its mailbox's
    // counts, then puts it back; the caller corrects the counts itself. False when any of it
    // failed: the caller rolls its savepoint back, trigger included.
    bool changeWithoutCounting(const std::function<bool()>& change);
    // How many times changes were dropped (by rollback(), or by SQLite on a failed save).
    // With the count of changes made it tells whether what was read before may differ now.
    std::int64_t rollbacks() const { return rollbacks_; }
    std::int64_t changesMade() const { return db_.totalChanges(); }
    // Hands the page cache back (it fills up to its bound as the store is used); pages are
    // read again when needed.
    void releaseMemory();

    // After a save that leaves the write-ahead log larger than half of this, a thread of the
    // store's own copies it into the store; past the whole of it the save cuts it back to
    // nothing (most of it copied already).
    static constexpr std::int64_t kDefaultLogSizeBound = 16ll << 20;
    void setLogSizeBound(std::int64_t bytes) { logSizeBound_ = bytes; }
    // The write-ahead log's size on disk now (0 when there is none).
    std::int64_t logSize() const;

    // The search index (store/search_index.h). It follows every change: a save brings
    // up to kSearchIndexPerSave changed messages into it, and indexForSearch() the rest.
    static constexpr std::int64_t kSearchIndexPerSave = 64;
    bool searchIndexUsable() const { return searchIndexUsable_; }
    // Messages whose changes the index has not taken yet.
    std::int64_t searchIndexBacklog();
    // When nothing unsaved is waiting, brings up to `limit` of them into the index (for no
    // longer than `budgetSeconds`, when given). That work does not count as a change; the
    // next save commits it, or a step commits it alone once the backlog is empty, the
    // oldest uncommitted step is the commit interval old or the log has passed its bound.
    // Returns the backlog.
    std::int64_t indexForSearch(std::int64_t limit, double budgetSeconds = 0);
    // An index set aside when it was built anew is still being cleared by those steps.
    bool searchIndexClearing() const { return clearingIndex_; }
    // A second unless set.
    void setIndexCommitInterval(std::chrono::milliseconds interval) {
        indexCommitInterval_ = interval;
    }

    // Removes folders of message files (only inside Application Support): at once, or, while
    // removeFoldersAfterSave is on, on a queue of their own once the save that deleted their
    // records has committed (a rollback keeps them).
    void removeMessageFolders(const std::vector<std::string>& folders);
    void setRemoveFoldersAfterSave(bool after) { removeFoldersAfterSave_ = after; }
    // While a change of many messages is under way (BulkChange), its saves and the
    // background steps leave the search index alone: it catches up once at the end, when
    // it can also tell whether building it anew costs less.
    void setManyChangesUnderWay(bool underWay) { manyChanges_ += underWay ? 1 : -1; }

    // The handles' writes do not report failures one by one: a change made of many writes
    // marks its start, and asks at its end whether any statement since has failed.
    void markChangeStart();
    // The SQLite result code and its text for the last failure since the mark, or none.
    std::optional<std::string> failureSinceMark() const;

    // New objects (inserted now, saved with the next save).
    Mail insertMail();
    zintarServer insertZintarServer();
    remoteServer insertRemoteServer();
    SMSSetting insertSMSSetting();
    header insertHeader();
    Mailbox insertMailbox();
    Message_zintar insertMessage();  // status 0, fileNum -1, no priority, no useHTML
    fromAddress insertFromAddress();
    addressee insertAddressee();
    ccAddressee insertCcAddressee();
    attachmentFolder insertAttachmentFolder();
    attachment insertAttachment();

    // Deletes the object. A message takes its senders, recipients and headers with it;
    // its attached messages and its attachment folder stay (they go only through
    // deleteRfcMessages / deleteAttachmentFiles). A folder takes its attachment records.
    // An account takes its log-on, SMS setting and remote accounts; its mailboxes and a
    // mailbox's messages are detached, not deleted. A log-on or remote account also loses
    // its password in the credential store, first: when the credential store cannot remove
    // it (a locked keyring), nothing is deleted and the answer is false, with the reason in
    // `error`.
    template <typename T>
    bool deleteObject(const T& object, std::string* error = nullptr) {
        if (!object || object.store() != this) return true;
        return deleteRow(T::kTable, object.rowId(), error);
    }

    // Whether the object's row exists (false for none and after deleteObject).
    template <typename T>
    bool exists(const T& object) {
        return object && object.store() == this && rowExists(T::kTable, object.rowId());
    }

    // Fetches.
    std::vector<Mail> fetchMails();  // every account, first created first
    std::vector<Message_zintar> messagesWithXID(const std::string& xid);
    // Messages imported from that received file, and every message that still names one.
    std::vector<Message_zintar> messagesWithSourceFile(const std::string& sourceFile);
    std::vector<Message_zintar> messagesNamingASourceFile();
    // The paths every attachment folder record names.
    std::vector<std::string> attachmentFolderPaths();
    std::vector<Message_zintar> messagesWithStatus(int status);
    std::vector<Message_zintar> fetchAllMessages();
    std::vector<fromAddress> fetchAllFromAddresses();
    std::vector<addressee> fetchAllAddressees();
    std::vector<ccAddressee> fetchAllCcAddressees();
    std::vector<attachmentFolder> fetchAllAttachmentFolders();

    // Folders under Application Support (by name) that the program is making for a message
    // it has not filed yet. A record is committed before anything is written into its
    // folder and goes in the save that files the message; the start-up removes what the
    // records still name, and nothing else.
    void recordUnfinishedFolder(const std::string& name);  // saved with the next save
    void forgetUnfinishedFolder(const std::string& name);  // likewise
    std::vector<std::string> unfinishedFolders();
    // Records the names and saves; false (nothing recorded) when the save fails.
    bool recordUnfinishedFolders(const std::vector<std::string>& names,
                                 std::string* error = nullptr);
    // Whether a store that could not be opened was set aside in `directory` (its
    // attachment folders are still there, known to no record of the new store).
    static bool setAsideStoreIn(const std::string& directory);
    // Whether the last failed statement or save failed for a full disk.
    bool lastFailureWasDiskFull() const;

    // For the handles (model.cpp) and tests.
    sqlite::Database& db() { return db_; }
    template <typename T>
    T object(RowId id) {
        return T(this, id);
    }

  private:
    Store() = default;
    bool begin();
    // After a commit: folders whose records it deleted go, and the save is announced.
    void announceSave();
    void checkpointWhenLogIsLarge();
    void copyLogInBackground();
    class Checkpointer;
    std::unique_ptr<Checkpointer> checkpointer_;
    bool deleteRow(const char* table, RowId id, std::string* error);
    bool rowExists(const char* table, RowId id);
    std::string path_;
    sqlite::Database db_;
    std::int64_t changesAtSave_ = 0;
    // When the open transaction's first uncommitted index step was made.
    std::optional<std::chrono::steady_clock::time_point> indexWorkSince_;
    std::chrono::milliseconds indexCommitInterval_{1000};
    std::int64_t logSizeBound_ = kDefaultLogSizeBound;
    bool searchIndexUsable_ = false;
    std::int64_t backlogLookedAt_ = 0;
    bool rebuiltSinceCaughtUp_ = false;
    bool clearingIndex_ = false;
    std::int64_t rollbacks_ = 0;
    bool removeFoldersAfterSave_ = false;
    int manyChanges_ = 0;
    std::vector<std::string> foldersToRemove_;  // after the next commit
};

// Removes a folder of message files, but only strictly inside `support` (Application
// Support) and never one of its own entries ("outbound", "inbound", the store...). Any
// thread.
void removeMessageFolder(const std::string& path, const std::string& support);

}  // namespace zintar
