// The store at 1,000, 10,000 and 100,000 messages (generated once per size: most in the
// Inbox, the rest in Sent Mail, the Trash, two folders of the user and a few in the other
// mailboxes; a sender, one to three To recipients, a Cc for every fourth, a plain body of
// 1 to 8 KB and an HTML body of the same text; about one in ten unread):
// - BM_OpenStore: opening the store and finding the account;
// - BM_CountUnreadEveryMailbox: the unread count of every mailbox (the mailbox list);
// - BM_OpenMailboxList: opening the Inbox's list and reading its first screenful (subject,
//   date, sender and status of 20 rows), as the message list does;
// - BM_WholeSortedSnapshot: every Inbox message's id in date order at once;
// - BM_MoveMessageToTrash, BM_DeleteMessageForGood: the list's swipe in the Inbox and in
//   the Trash, each saved;
// - BM_LogAfterImport: 2,000 received messages imported into the store; the write-ahead
//   log's size at the end and its peak during the import, and the import's flushes to the
//   disk.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>

#include "bench/bench_support.h"
#include "bench/flush_counter.h"
#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "store/message_rows.h"
#include "transfer/eml_converter.h"

namespace fs = std::filesystem;
using namespace zintar;
using namespace zintar::bench;

namespace {

constexpr int kScreenful = 20;

struct GeneratedStore {
    std::string root;
    std::unique_ptr<AppDelegate_Shared> hub;
    ~GeneratedStore() {
        hub.reset();
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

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
        m.setMailbox(boxes[static_cast<std::size_t>(index)]);
        if (i % 1000 == 999) hub.mocSave();
    }
    hub.mocSave();
    // As the program does in the background between the user's work: the search index
    // takes every message before the measures.
    while (s.indexForSearch(1000) > 0) {
    }
}

// The store of that size, generated at its first use; the hub stays open.
GeneratedStore& generated(int messages) {
    static std::map<int, std::unique_ptr<GeneratedStore>> made;
    auto& g = made[messages];
    if (!g) {
        log::setStderr(false);
        log::setFile("");
        CredentialStore::setShared(makeMemoryCredentialStore());
        g = std::make_unique<GeneratedStore>();
        g->root = makeTempDir("scale");
        g->hub = hubWithAccount(g->root);
        fill(*g->hub, messages);
    }
    paths::setDataDir(g->root);
    return *g;
}

double storeMB(const GeneratedStore& g) {
    std::error_code ec;
    auto size = fs::file_size(g.hub->applicationSupportDirectory() + "/" + kStoreFileName, ec);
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
    state.counters["store_MB"] = storeMB(g);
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

void BM_OpenMailboxList(benchmark::State& state) {
    GeneratedStore& g = generated(static_cast<int>(state.range(0)));
    Store& s = *g.hub->managedObjectContext();
    Mailbox inbox = g.hub->fetchMailboxAtIndex(MailboxIndex::kInbox);
    std::size_t listed = 0;
    for (auto _ : state) {
        MailboxListing listing(s, inbox);
        auto rows = readMessageRows(s, listing.idsInRows(0, kScreenful), false, 240);
        if (rows.size() != kScreenful) state.SkipWithError("no screenful");
        listed = listing.count();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["inbox_messages"] = static_cast<double>(listed);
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
    state.counters["store_MB"] = storeMB(g);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000)->Arg(100000);
}

BENCHMARK(BM_OpenStore)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountUnreadEveryMailbox)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenMailboxList)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeSortedSnapshot)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveMessageToTrash)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_DeleteMessageForGood)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_LogAfterImport)->Apply(sizes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
