// The store at 1,000, 10,000, 100,000 and 300,000 messages (generated once per size: most in
// the Inbox, the rest in Sent Mail, the Trash, two folders of the user and a few in the other
// mailboxes; a sender, one to three To recipients, a Cc for every fourth, a plain body of
// 1 to 8 KB and an HTML body of the same text; about one in ten unread):
// - BM_OpenStore: opening the store and finding the account;
// - BM_CountUnreadEveryMailbox: the unread count of every mailbox (the mailbox list);
// - BM_OpenMailboxList: opening the Inbox's list and reading its first screenful (subject,
//   date, sender and status of 20 rows), as the message list does; BM_OpenMailboxListAtNewest
//   the same for its last screenful (the newest messages);
// - BM_WholeSortedSnapshot: every Inbox message's id in date order at once;
// - BM_MoveMessageToTrash, BM_DeleteMessageForGood: the list's swipe in the Inbox and in
//   the Trash, each saved; BM_MarkMessageRead: a message read, saved (and the pages the
//   save wrote, pages_written);
// - BM_StoreBytesPerMessage: the store's size per message;
// - BM_LogAfterImport: 2,000 received messages imported into the store; the write-ahead
//   log's size at the end and its peak during the import, and the import's flushes to the
//   disk.
// Bulk actions on an Inbox of 10,000 and 100,000 received messages (unread, two in five with
// an attachment folder on disk), in this order: BM_Bulk_MarkAllAsRead, BM_Bulk_DeleteAll
// (all to the Trash), BM_Bulk_EmptyTrash (the Trash's "delete all"). Each: its time until
// done, the list empty (total_s), the longest the main thread was held at once
// (longest_pause_ms), the log's peak (wal_peak_MB), and after it the background steps: the
// removal of the records of messages deleted for good (removal_done_s from the start of the
// steps, removal_work_s of it spent removing, removal_steps, removal_step_max_ms) and the
// search index's catch-up (index_catchup_s, index_steps, index_step_max_ms).
// BM_IndexSteps_AfterImport: the same catch-up after an import of 20,000 received files.
// Start-up (BM_StartUp, with the screens built): the program's start in a process of its own
// until its first window is painted, with an empty store and with 20,000 and 100,000
// imported messages (attachment folders on disk, records of received files), and the ratio to
// the empty store's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <optional>

#include "bench/bench_support.h"
#include "bench/flush_counter.h"
#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "store/bulk_change.h"
#include "store/message_rows.h"
#include "transfer/eml_converter.h"

#ifdef ZINTAR_BENCH_WINDOW
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "app/app_startup.h"
#include "app/main_menu.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "ui/main_queue.h"
#endif

namespace fs = std::filesystem;
using namespace zintar;
using namespace zintar::bench;

namespace {

constexpr int kScreenful = 20;
std::string gSelf;  // this program, started again for the start-up's own process

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void quiet() {
    log::setStderr(false);
    log::setFile("");
    CredentialStore::setShared(makeMemoryCredentialStore());
}

struct GeneratedStore {
    std::string root;
    std::unique_ptr<AppDelegate_Shared> hub;
    ~GeneratedStore() {
        hub.reset();
        if (!root.empty()) removeTree(root);
    }
};

// The attachment folder of a received message, as the import makes it: a folder named after
// its file with one file in it (and "parts" for pictures of an HTML page).
void addReceivedFolder(AppDelegate_Shared& hub, const Message_zintar& m, const std::string& name,
                       bool related) {
    Store& s = *hub.managedObjectContext();
    const std::string dir = hub.createUUIDDirectory(name);
    const std::string files = related ? dir + "/parts" : dir;
    fs::create_directories(files);
    std::ofstream(files + (related ? "/one.png" : "/report.pdf")) << "x";
    attachmentFolder folder = s.insertAttachmentFolder();
    folder.setFilePath(files);
    attachment a = s.insertAttachment();
    a.setName(related ? "one.png" : "report.pdf");
    if (!related) a.setType("application/pdf");
    folder.addAttachmentsObject(a);
    m.setTheAttachmentFolder(folder);
}

void addPeople(Store& s, const Message_zintar& m, int i, std::mt19937& rng) {
    fromAddress from = s.insertFromAddress();
    from.setName("Sender " + std::to_string(i % 113));
    from.setEmailAddress("sender" + std::to_string(i % 113) + "@example.org");
    m.setFromAddressee(from);
    for (unsigned k = 0, n = 1 + rng() % 3; k < n; ++k) {
        addressee to = s.insertAddressee();
        to.setName("Crew " + std::to_string((i + k) % 29));
        to.setEmailAddress("crew" + std::to_string((i + k) % 29) + "@example.org");
        m.addAddressesObject(to);
    }
    if (i % 4 == 0) {
        ccAddressee cc = s.insertCcAddressee();
        cc.setName("Office");
        cc.setEmailAddress("office@example.org");
        m.addCcAddressesObject(cc);
    }
}

// As the program does in the background between the user's work: the search index takes
// every message.
void catchUpIndex(Store& s) {
    while (s.indexForSearch(1000) > 0) {
    }
}

void fill(AppDelegate_Shared& hub, int messages) {
    Store& s = *hub.managedObjectContext();
    Mail account = hub.mailAccount();
    for (const char* name : {"Projects", "Family"}) {
        Mailbox box = s.insertMailbox();
        box.setName(name);
        box.setIndex(static_cast<std::int64_t>(account.mailboxes().size()));
        account.addMailboxesObject(box);
    }
    std::vector<Mailbox> boxes = account.mailboxesSortedByIndex();
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int i = 0; i < messages; ++i) {
        const int p = percent(rng);
        // Inbox 70 %, Sent Mail 15 %, Trash 5 %, each folder 4 %, Outbox, Drafts and Big Mail
        // 2 % together.
        const int index = p < 70   ? MailboxIndex::kInbox
                          : p < 85 ? MailboxIndex::kSentMail
                          : p < 90 ? MailboxIndex::kTrash
                          : p < 94 ? 6
                          : p < 98 ? 7
                                   : (p == 98 ? MailboxIndex::kOutbox : MailboxIndex::kDrafts);
        Message_zintar m = s.insertMessage();
        const std::string text = words(rng, 1000 + rng() % 7000);
        m.setSubjectLine("Message " + std::to_string(i) + " about the " +
                         words(rng, 20 + rng() % 30));
        m.setMessageBody(text);
        m.setMessageBodyHTML("<html><body><p>" + text + "</p></body></html>");
        m.setDateSent(Date{1.5e9 + static_cast<double>(rng() % 200000000)});
        m.setDateReceived(Date{1.7e9 + i});
        m.setXID("GEN" + std::to_string(i));
        int status = MessageStatus::kRead;
        if (index == MailboxIndex::kSentMail) status = MessageStatus::kSent;
        if (index == MailboxIndex::kOutbox) status = MessageStatus::kOutbox;
        if (index == MailboxIndex::kDrafts) status = MessageStatus::kNotQueued;
        if (status == MessageStatus::kRead && percent(rng) < 10) status = MessageStatus::kUnread;
        m.setStatus(status);
        addPeople(s, m, i, rng);
        m.setMailbox(boxes[static_cast<std::size_t>(index)]);
        if (i % 1000 == 999) hub.mocSave();
    }
    hub.mocSave();
    catchUpIndex(s);
}

// The store of that size, generated at its first use; the hub stays open.
GeneratedStore& generated(int messages) {
    static std::map<int, std::unique_ptr<GeneratedStore>> made;
    auto& g = made[messages];
    if (!g) {
        quiet();
        g = std::make_unique<GeneratedStore>();
        g->root = makeTempDir("scale");
        g->hub = hubWithAccount(g->root);
        fill(*g->hub, messages);
    }
    paths::setDataDir(g->root);
    return *g;
}

double storeMB(AppDelegate_Shared& hub) {
    std::error_code ec;
    auto size = fs::file_size(hub.applicationSupportDirectory() + "/" + kStoreFileName, ec);
    return ec ? 0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

void BM_OpenStore(benchmark::State& state) {
    GeneratedStore& g = generated(static_cast<int>(state.range(0)));
    g.hub.reset();  // closed: each iteration opens it afresh
    for (auto _ : state) {
        AppDelegate_Shared hub;
        if (!hub.managedObjectContext() || !hub.mailAccount()) state.SkipWithError("no store");
    }
    g.hub = std::make_unique<AppDelegate_Shared>();
    state.counters["store_MB"] = storeMB(*g.hub);
}

void BM_CountUnreadEveryMailbox(benchmark::State& state) {
    GeneratedStore& g = generated(static_cast<int>(state.range(0)));
    std::vector<Mailbox> boxes = g.hub->mailAccount().mailboxesSortedByIndex();
    std::int64_t unread = 0;
    for (auto _ : state) {
        unread = 0;
        for (const auto& box : boxes) unread += box.unreadCount();
        benchmark::DoNotOptimize(unread);
    }
    state.counters["unread"] = static_cast<double>(unread);
    state.counters["mailboxes"] = static_cast<double>(boxes.size());
}

// Opening the Inbox's list and reading the screenful at its start, or at its end (its newest
// messages).
void openList(benchmark::State& state, bool atNewest) {
    GeneratedStore& g = generated(static_cast<int>(state.range(0)));
    Store& s = *g.hub->managedObjectContext();
    Mailbox inbox = g.hub->fetchMailboxAtIndex(MailboxIndex::kInbox);
    std::size_t listed = 0;
    for (auto _ : state) {
        MailboxListing listing(s, inbox);
        const std::size_t first = atNewest ? listing.count() - kScreenful : 0;
        auto rows = readMessageRows(s, listing.idsInRows(first, kScreenful), false, 240);
        if (rows.size() != kScreenful) state.SkipWithError("no screenful");
        listed = listing.count();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["inbox_messages"] = static_cast<double>(listed);
}
void BM_OpenMailboxList(benchmark::State& state) {
    openList(state, false);
}
void BM_OpenMailboxListAtNewest(benchmark::State& state) {
    openList(state, true);
}

// Every Inbox message's id in date order at once, from the (mailbox, dateSent) index: what a
// list that holds its whole snapshot reads on opening.
void BM_WholeSortedSnapshot(benchmark::State& state) {
    GeneratedStore& g = generated(static_cast<int>(state.range(0)));
    Mailbox inbox = g.hub->fetchMailboxAtIndex(MailboxIndex::kInbox);
    std::size_t listed = 0;
    for (auto _ : state) {
        listed = inbox.messagesSortedByDateSent().size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["inbox_messages"] = static_cast<double>(listed);
}

// The swipe: the oldest Inbox message moves to the Trash and becomes read.
void BM_MoveMessageToTrash(benchmark::State& state) {
    GeneratedStore& g = generated(static_cast<int>(state.range(0)));
    Store& s = *g.hub->managedObjectContext();
    Mailbox inbox = g.hub->fetchMailboxAtIndex(MailboxIndex::kInbox);
    Mailbox trash = g.hub->fetchMailboxAtIndex(MailboxIndex::kTrash);
    for (auto _ : state) {
        state.PauseTiming();
        MailboxListing listing(s, inbox);
        Message_zintar m = s.object<Message_zintar>(listing.idAtRow(0));
        state.ResumeTiming();
        m.setMailbox(trash);
        m.setStatus(MessageStatus::kRead);
        if (!g.hub->mocSave()) state.SkipWithError("save failed");
    }
}

// The swipe in the Trash: the message goes for good with its attached messages and files.
void BM_DeleteMessageForGood(benchmark::State& state) {
    GeneratedStore& g = generated(static_cast<int>(state.range(0)));
    Store& s = *g.hub->managedObjectContext();
    Mailbox trash = g.hub->fetchMailboxAtIndex(MailboxIndex::kTrash);
    for (auto _ : state) {
        state.PauseTiming();
        MailboxListing listing(s, trash);
        Message_zintar m = s.object<Message_zintar>(listing.idAtRow(0));
        state.ResumeTiming();
        m.deleteRfcMessages(s);
        m.deleteAttachmentFiles(s);
        s.deleteObject(m);
        if (!g.hub->mocSave()) state.SkipWithError("save failed");
    }
}

// Pages the store's connection has written to the log so far.
std::int64_t pagesWritten(Store& s) {
    int current = 0, highest = 0;
    sqlite3_db_status(s.db().handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
    return current;
}

// Reading a message in the reader: its status becomes "read", saved.
void BM_MarkMessageRead(benchmark::State& state) {
    GeneratedStore& g = generated(static_cast<int>(state.range(0)));
    Store& s = *g.hub->managedObjectContext();
    Mailbox inbox = g.hub->fetchMailboxAtIndex(MailboxIndex::kInbox);
    MailboxListing listing(s, inbox);
    std::size_t row = 0;
    std::int64_t pages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Message_zintar m = s.object<Message_zintar>(listing.idAtRow(row++ % listing.count()));
        m.setStatus(MessageStatus::kUnread);
        g.hub->mocSave();
        pagesWritten(s);
        state.ResumeTiming();
        m.setStatus(MessageStatus::kRead);
        if (!g.hub->mocSave()) state.SkipWithError("save failed");
        state.PauseTiming();
        pages += pagesWritten(s);
        state.ResumeTiming();
    }
    state.counters["pages_written"] =
        benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
}

void BM_StoreBytesPerMessage(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    GeneratedStore& g = generated(messages);
    Store& s = *g.hub->managedObjectContext();
    double bytes = 0;
    for (auto _ : state)
        bytes = static_cast<double>(s.db().queryInt("SELECT sum(pgsize) FROM dbstat").value_or(0));
    state.counters["store_MB"] = bytes / 1e6;
    state.counters["bytes_per_message"] = bytes / messages;
}

void BM_LogAfterImport(benchmark::State& state) {
    GeneratedStore& g = generated(static_cast<int>(state.range(0)));
    const std::string support = g.hub->applicationSupportDirectory();
    const std::string wal = support + "/" + kStoreFileName + "-wal";
    double endMB = 0, peakMB = 0;
    long flushCount = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::mt19937 rng(5);
        for (int i = 0; i < 2000; ++i) {
            std::ofstream(support + "/inbound/SCALE" + std::to_string(i) + ".eml", std::ios::binary)
                << makeReceivedMail(1000000 + i, rng);
        }
        bool done = false;
        auto observer = NotificationCenter::defaultCenter().addObserver(
            kIncomingMailNotification, g.hub.get(), [&](const Notification&) { done = true; });
        FileSizeWatcher watcher(wal);
        const long before = flushes();
        state.ResumeTiming();
        importReceivedMail(*g.hub);
        if (!runMainLoopUntil([&] { return done; }, 3600)) state.SkipWithError("no import");
        state.PauseTiming();
        flushCount = flushes() - before;
        watcher.stop();
        peakMB = watcher.peakMB();
        std::error_code ec;
        auto size = fs::file_size(wal, ec);
        endMB = ec ? 0 : static_cast<double>(size) / (1024.0 * 1024.0);
        state.ResumeTiming();
    }
    state.counters["wal_end_MB"] = endMB;
    state.counters["wal_peak_MB"] = peakMB;
    state.counters["flushes"] = static_cast<double>(flushCount);
    state.counters["store_MB"] = storeMB(*g.hub);
}

// --- Bulk actions ----------------------------------------------------------------------------

// `count` received messages in the Inbox as imports leave them, a sender and recipients, bodies
// of 1 to 8 KB, two in five with an attachment folder on disk; `each` sets what else differs.
void addReceived(AppDelegate_Shared& hub, int count, const std::string& tag, unsigned seed,
                 const std::function<void(const Message_zintar&, int)>& each) {
    Store& s = *hub.managedObjectContext();
    Mailbox inbox = hub.fetchMailboxAtIndex(MailboxIndex::kInbox);
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
        Message_zintar m = s.insertMessage();
        const std::string text = words(rng, 1000 + rng() % 7000);
        m.setSubjectLine("Received " + std::to_string(i));
        m.setMessageBody(text);
        m.setMessageBodyHTML("<html><body><p>" + text + "</p></body></html>");
        m.setDateSent(Date{1.6e9 + 600.0 * i});
        m.setXID(tag + std::to_string(i));
        addPeople(s, m, i, rng);
        if (i % 5 == 3 || i % 5 == 4)
            addReceivedFolder(hub, m, tag + std::to_string(i), i % 5 == 3);
        each(m, i);
        m.setMailbox(inbox);
        if (i % 1000 == 999) hub.mocSave();
    }
    hub.mocSave();
    catchUpIndex(s);
}

// An Inbox of received messages, all unread.
GeneratedStore& bulkStore(int messages) {
    static std::map<int, std::unique_ptr<GeneratedStore>> made;
    auto& g = made[messages];
    if (!g) {
        quiet();
        g = std::make_unique<GeneratedStore>();
        g->root = makeTempDir("bulk");
        g->hub = hubWithAccount(g->root);
        addReceived(*g->hub, messages, "BULK", 17,
                    [](const Message_zintar& m, int) { m.setStatus(MessageStatus::kUnread); });
        // A store at rest: what making it left in the log (the index's commits do not wait for
        // the disk, the checkpointer copies them) is copied, as it would be while the user
        // looks, before the first action is measured.
        sqlite::Database& db = g->hub->managedObjectContext()->db();
        db.exec("COMMIT");
        sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                  nullptr);
        db.exec("BEGIN");
    }
    paths::setDataDir(g->root);
    return *g;
}

struct BulkFigures {
    double seconds = 0;
    double longestPauseMs = 0;
};

// The list's bulk actions as the screen runs them: every listed message, in groups each saved
// on its own (BulkChange), the main queue between them; the longest the main thread was held
// at once is the longest time between two groups' reports (the first from the start, with the
// reading of what to change).
BulkFigures runBulk(AppDelegate_Shared& hub, BulkChange::Kind kind, const Mailbox& box,
                    const Mailbox& trash) {
    Store& s = *hub.managedObjectContext();
    const auto start = std::chrono::steady_clock::now();
    MailboxListing listing(s, box);
    BulkFigures f;
    auto last = start;
    bool done = false;
    BulkChange::start(
        hub, kind, box, listing.newest(), trash,
        [&](const BulkChange::Progress&) {
            f.longestPauseMs = std::max(f.longestPauseMs, msSince(last));
            last = std::chrono::steady_clock::now();
        },
        [&](const BulkChange::Outcome&) { done = true; });
    runMainLoopUntil([&] { return done; }, 3600);
    f.seconds = msSince(start) / 1000;
    return f;
}

// The background steps as the program runs them, one after the other on the main queue
// (AppDelegate_Shared's): the removal of messages deleted for good and the index's (64
// messages or the step's time): their number, their time and the slowest of each (the commit
// included), and for the index's how many took longer than a frame (15 ms).
void backgroundCatchUp(benchmark::State& state, Store& s) {
    double longestIndex = 0, longestRemoval = 0, removalSeconds = 0;
    std::vector<double> indexSteps;
    std::size_t steps = 0, removals = 0;
    std::size_t perRemoval = BulkChange::kFirstRemoval;
    const auto start = std::chrono::steady_clock::now();
    std::optional<double> removedAt;
    while (true) {
        std::int64_t deleted = 0;
        if (BulkChange::deletedAwaitingRemoval(s) > 0) {
            const auto stepStart = std::chrono::steady_clock::now();
            deleted = BulkChange::removeDeleted(s, perRemoval,
                                                AppDelegate_Shared::kSecondsPerRemovalStep);
            const double ms = msSince(stepStart);
            longestRemoval = std::max(longestRemoval, ms);
            removalSeconds += ms / 1000;
            ++removals;
            if (deleted == 0) removedAt = msSince(start) / 1000;
        }
        const auto stepStart = std::chrono::steady_clock::now();
        const std::int64_t left = s.indexForSearch(64, AppDelegate_Shared::kSecondsPerIndexStep);
        indexSteps.push_back(msSince(stepStart));
        longestIndex = std::max(longestIndex, indexSteps.back());
        ++steps;
        if (deleted <= 0 && left == 0 && !s.searchIndexClearing()) break;
    }
    if (removals > 0) {
        state.counters["removal_done_s"] = removedAt.value_or(0);
        state.counters["removal_work_s"] = removalSeconds;
        state.counters["removal_steps"] = static_cast<double>(removals);
        state.counters["removal_step_max_ms"] = longestRemoval;
    }
    state.counters["index_catchup_s"] = msSince(start) / 1000;
    state.counters["index_steps"] = static_cast<double>(steps);
    state.counters["index_step_max_ms"] = longestIndex;
    state.counters["index_steps_over_15ms"] = static_cast<double>(
        std::count_if(indexSteps.begin(), indexSteps.end(), [](double ms) { return ms > 15; }));
}

void bulk(benchmark::State& state, int mailboxIndex, BulkChange::Kind kind) {
    GeneratedStore& g = bulkStore(static_cast<int>(state.range(0)));
    AppDelegate_Shared& hub = *g.hub;
    Store& s = *hub.managedObjectContext();
    Mailbox box = hub.fetchMailboxAtIndex(mailboxIndex);
    Mailbox trash = hub.fetchMailboxAtIndex(MailboxIndex::kTrash);
    const std::int64_t listed = box.messageCount();
    FileSizeWatcher wal(hub.applicationSupportDirectory() + "/" + kStoreFileName + "-wal");
    BulkFigures f;
    for (auto _ : state) {
        f = runBulk(hub, kind, box, trash);
        state.SetIterationTime(f.seconds);
    }
    state.counters["messages"] = static_cast<double>(listed);
    state.counters["total_s"] = f.seconds;
    state.counters["longest_pause_ms"] = f.longestPauseMs;
    backgroundCatchUp(state, s);
    wal.stop();
    state.counters["wal_peak_MB"] = wal.peakMB();
}

void BM_Bulk_MarkAllAsRead(benchmark::State& state) {
    bulk(state, MailboxIndex::kInbox, BulkChange::Kind::MarkRead);
}
void BM_Bulk_DeleteAll(benchmark::State& state) {
    bulk(state, MailboxIndex::kInbox, BulkChange::Kind::MoveToTrash);
}
void BM_Bulk_EmptyTrash(benchmark::State& state) {
    bulk(state, MailboxIndex::kTrash, BulkChange::Kind::DeleteForGood);
}

// The index's background steps after an import of 20,000 received files (as the import leaves
// it when it reports done, thousands of messages still to take), measured as after a bulk action.
void BM_IndexSteps_AfterImport(benchmark::State& state) {
    quiet();
    const int files = static_cast<int>(state.range(0));
    const std::string root = makeTempDir("steps");
    auto hub = hubWithAccount(root);
    const std::string inbound = hub->applicationSupportDirectory() + "/inbound/";
    std::mt19937 rng(7);
    for (int i = 0; i < files; ++i)
        paths::atomicWriteFile(inbound + "STEP" + std::to_string(i) + ".eml",
                               makeReceivedMail(i, rng));
    bool done = false;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kIncomingMailNotification, hub.get(), [&](const Notification&) { done = true; });
    for (auto _ : state) {
        hub->processEMLFiles();
        runMainLoopUntil([&] { return done; }, 3600);
    }
    Store& s = *hub->managedObjectContext();
    state.counters["messages"] = static_cast<double>(s.fetchAllMessages().size());
    state.counters["backlog_at_done"] = static_cast<double>(s.searchIndexBacklog());
    backgroundCatchUp(state, s);
    observer.reset();
    hub.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}

// --- Start-up --------------------------------------------------------------------------------

// A data folder as imports leave it: received messages with their attachment folders, and
// the records of received files of an import that was stopped (their files gone).
std::string startupFolder(int messages) {
    static std::map<int, std::string> made;
    auto& root = made[messages];
    if (!root.empty()) return root;
    quiet();
    root = makeTempDir("startup");
    auto hub = hubWithAccount(root);
    addReceived(*hub, messages, "START", 23, [messages](const Message_zintar& m, int i) {
        m.setStatus(i % 10 ? MessageStatus::kRead : MessageStatus::kUnread);
        if (i >= messages - 50) m.setSourceFile("0000:START" + std::to_string(i) + ".eml");
    });
    return root;
}

// What the import's last run leaves: records of its received files.
void restoreSourceFileRecords(const std::string& root, int messages) {
    if (messages == 0) return;
    paths::setDataDir(root);
    AppDelegate_Shared hub;
    Store& s = *hub.managedObjectContext();
    for (int i = std::max(0, messages - 50); i < messages; ++i)
        for (const auto& m : s.messagesWithXID("START" + std::to_string(i)))
            m.setSourceFile("0000:START" + std::to_string(i) + ".eml");
    hub.mocSave();
}

void BM_StartUp(benchmark::State& state) {
#ifdef ZINTAR_BENCH_WINDOW
    const int messages = static_cast<int>(state.range(0));
    const std::string root = startupFolder(messages);
    static double emptyMs = 0;
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        restoreSourceFileRecords(root, messages);
        state.ResumeTiming();
        ChildRun run = runChild({gSelf, "--startup-child", root}, {"QT_QPA_PLATFORM=offscreen"});
        if (!run.ok) state.SkipWithError("the start-up failed");
        state.SetIterationTime(run.seconds);
        times.push_back(run.seconds * 1000);
    }
    const double ms = median(times);
    if (messages == 0) emptyMs = ms;
    state.counters["first_window_ms"] = ms;
    if (emptyMs > 0) state.counters["to_empty"] = ms / emptyMs;
#else
    state.SkipWithError("built without the screens (ZINTAR_BUILD_UI=OFF)");
#endif
}

#ifdef ZINTAR_BENCH_WINDOW
// The start-up's own process: the program's launch with its main menu, ended at the first
// paint of the window.
int startupChild(const std::string& root) {
    int argc = 1;
    char name[] = "zintar";
    char* argv[] = {name, nullptr};
    paths::setDataDir(root);
    QApplication app(argc, argv);
    log::setStderr(false);
    log::setFile(paths::logFile());
    ui::installQtMainQueue();
    UserDefaults::standard().setStorePath(paths::defaultsFile());
    AppDelegate_Shared hub;
    AppDelegate_Shared::setShared(&hub);
    app::StartupScreens screens;
    app::addMainMenu(screens, hub);
    app::AppStartup startup(hub, screens);
    // The first paint of any of the window's views ends the run.
    struct FirstPaint : QObject {
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint)
                QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
            return false;
        }
    } firstPaint;
    app.installEventFilter(&firstPaint);
    if (!startup.didFinishLaunching()) return 2;
    // A window that never paints is a failed run, not a hang.
    bool painted = true;
    QTimer::singleShot(30000, [&] {
        painted = false;
        QCoreApplication::quit();
    });
    app.exec();
    AppDelegate_Shared::setShared(nullptr);
    return painted ? 0 : 3;
}
#endif

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000)->Arg(100000)->Arg(300000);
}

BENCHMARK(BM_OpenStore)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountUnreadEveryMailbox)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenMailboxList)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenMailboxListAtNewest)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeSortedSnapshot)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveMessageToTrash)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_DeleteMessageForGood)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_MarkMessageRead)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_StoreBytesPerMessage)->Apply(sizes)->Iterations(1);
BENCHMARK(BM_LogAfterImport)->Apply(sizes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Bulk_MarkAllAsRead)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_Bulk_DeleteAll)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_Bulk_EmptyTrash)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_IndexSteps_AfterImport)
    ->Arg(20000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_StartUp)
    ->Arg(0)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    gSelf = fs::canonical("/proc/self/exe").string();
#ifdef ZINTAR_BENCH_WINDOW
    if (argc == 3 && std::string(argv[1]) == "--startup-child") return startupChild(argv[2]);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
