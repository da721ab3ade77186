// The outbound batch for a generated Outbox of 2,000 messages (text of 1 to 20 KB, every
// tenth with an attachment of 100 to 500 KB): the whole build (mail files, framing,
// compression), our compression alone, and `bzip2 -9` over the same plain batch.
// Peak memory (maximum resident set) is reported for this process and for bzip2, and the
// build's flushes to the disk (the store's included).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench/bench_account.h"
#include "bench/flush_counter.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "transfer/outbound_batch.h"
#include "transfer/outbound_bz2.h"

namespace fs = std::filesystem;
using namespace zintar;

namespace {

// Times the building of one outbound batch and, for comparison, two ways of compressing the same
// mail. All three benchmarks share a single World, made at first use: a temporary data folder, a
// store with one account and an Outbox full of generated mail. Each batch starts with reset(),
// which puts the messages back to waiting and empties the outbound folder; a builder then converts
// the Outbox to a plain batch, and only the full build goes on to processMail(). The two
// compression benchmarks take that plain batch as their input.
constexpr int kMessages = 2000;

// Discards progress and status, and answers no to every question about cancelling, so no build is
// stopped through it.
struct QuietCommander : socketCommandDelegate {
    void setProgress(float) override {}
    void setProgressLabel(const std::string&) override {}
    void addStringToStatus(const std::string&) override {}
    bool isCancelled() override { return false; }
    void setStatus(const Dict&) override {}
};

// Adds whole words until the size is reached, so the text can run up to 9 bytes over: the longest
// word has 9 letters and a separator follows it. A line breaks once its count passes 70, which
// keeps it under 80 characters.
std::string words(std::mt19937& rng, std::size_t bytes) {
    static const char* vocabulary[] = {
        "satellite", "mail", "weather", "position", "crew",    "supplies", "report", "the",
        "and",       "of",   "north",   "engine",   "harbour", "tomorrow", "wind",   "knots"};
    std::uniform_int_distribution<int> pick(0, 15);
    std::string out;
    std::size_t line = 0;
    while (out.size() < bytes) {
        const char* w = vocabulary[pick(rng)];
        out += w;
        line += std::strlen(w) + 1;
        if (line > 70) {
            out += "\n";
            line = 0;
        } else {
            out += " ";
        }
    }
    return out;
}

// Random bytes hardly compress, so attachments made of them stay near full size in the compressed
// batch, unlike the repetitive text of words().
std::string noise(std::mt19937& rng, std::size_t bytes) {
    std::string out(bytes, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

// On Linux ru_maxrss is in kilobytes and is a high-water mark: it never falls during the process,
// so callers also take a reading beforehand to compare with.
long maxRssKB(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_maxrss;
}

struct World {
    std::string root;
    std::unique_ptr<AppDelegate_Shared> app;
    std::shared_ptr<QuietCommander> commander = std::make_shared<QuietCommander>();
    std::uint64_t mailBytes = 0;

    World() {
        // mkdtemp writes the name it chose over the X's, so the template must be a writable array.
        char tmpl[] = "/tmp/zintar-bench-XXXXXX";
        root = mkdtemp(tmpl);
        paths::setDataDir(root);
        log::setStderr(false);
        log::setFile("");
        UserDefaults::standard().setStorePath(paths::defaultsFile());
        // The limit is 1,048,576; the largest message generated here has 20 KB of text and 500 KB
        // of attachment, 532,480 bytes before any encoding.
        UserDefaults::standard().setInteger("outboundSizeLimit", 1 << 20);  // no big mail
        CredentialStore::setShared(makeMemoryCredentialStore());
        app = std::make_unique<AppDelegate_Shared>();
        AppDelegate_Shared::setShared(app.get());
        app->setTheDomain("example.net");
        Store* s = app->managedObjectContext();
        bench::insertAccount(*s, "Bench User", "bench");
        app->mocSave();
        Mailbox outbox = app->fetchMailboxAtIndex(MailboxIndex::kOutbox);
        // A fixed seed gives the same mail on each run, so figures of different runs can be
        // compared.
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> textKB(1, 20), attachKB(100, 500);
        for (int i = 0; i < kMessages; ++i) {
            Message_zintar m = s->insertMessage();
            m.setSubjectLine("Message " + std::to_string(i));
            m.setMessageBody(words(rng, static_cast<std::size_t>(textKB(rng)) * 1024));
            m.setDateSent(Date{1700000000.0 + i});
            m.setDateReceived(Date{1700000000.0 + i});
            addressee to = s->insertAddressee();
            // Messages 0, 17 and 34 go to the same name and address, each through an addressee of
            // its own.
            to.setName("Recipient " + std::to_string(i % 17));
            to.setEmailAddress("r" + std::to_string(i % 17) + "@example.org");
            m.addAddressesObject(to);
            // True for messages 9, 19 and so on up to 1999: 200 attachments in all.
            if (i % 10 == 9) {
                auto folder = s->insertAttachmentFolder();
                std::string dir = app->createUUIDDirectory();
                fs::create_directories(dir);
                folder.setFilePath(dir);
                auto a = s->insertAttachment();
                a.setName("data.bin");
                a.setFolder(folder);
                std::ofstream(dir + "/data.bin", std::ios::binary)
                    << noise(rng, static_cast<std::size_t>(attachKB(rng)) * 1024);
                m.setTheAttachmentFolder(folder);
            }
            m.setMailbox(outbox);
        }
        app->mocSave();
    }

    std::string outboundDir() { return app->applicationSupportDirectory() + "/outbound"; }

    // Every message back to "waiting", the outbound folder empty.
    void reset() {
        for (const auto& m : app->fetchMailboxAtIndex(MailboxIndex::kOutbox).messages()) {
            m.setStatus(MessageStatus::kOutbox);
            m.setFileNum(-1);
        }
        app->mocSave();
        for (const auto& e : fs::directory_iterator(outboundDir())) fs::remove_all(e.path());
    }

    // The plain batch of the same mail files, without compressing it.
    std::string plainBatch() {
        // The path returned is good until the next reset(), which deletes the file with the rest
        // of the folder.
        reset();
        OutboundBatchBuilder b(*app, commander, false);
        b.convertOutboxMessages();
        return outboundDir() + "/" + kOutboundMailFileName;
    }
};

World& world() {
    // Never deleted, so the exit handler below can still read root through world().
    static World* w = new World;
    // The world lives to the end; its data folder goes then.
    static const int removal = std::atexit([] {
        std::error_code ec;
        fs::remove_all(world().root, ec);
    });
    (void)removal;
    return *w;
}

void BM_BuildOutboundBatch(benchmark::State& state) {
    World& w = world();
    const long setupKB = maxRssKB(RUSAGE_SELF);
    std::uint64_t compressed = 0;
    long flushCount = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.reset();
        // Taken after reset(), whose own save must not count among the build's flushes.
        const long before = bench::flushes();
        state.ResumeTiming();
        OutboundBatchBuilder b(*w.app, w.commander, false);
        b.convertOutboxMessages();
        b.processMail();
        // Read before plainBatch() below empties the outbound folder again.
        compressed = fs::file_size(b.batchPath(b.outboundIndex()));
        state.PauseTiming();
        flushCount += bench::flushes() - before;
        state.ResumeTiming();
    }
    state.counters["flushes"] =
        benchmark::Counter(static_cast<double>(flushCount), benchmark::Counter::kAvgIterations);
    std::string plain = w.plainBatch();
    state.counters["plain_MB"] = static_cast<double>(fs::file_size(plain)) / 1e6;
    state.counters["bz2_MB"] = static_cast<double>(compressed) / 1e6;
    // Memory is divided by 1,024 from kilobytes, while file sizes are in millions of bytes.
    state.counters["peak_rss_MB"] = static_cast<double>(maxRssKB(RUSAGE_SELF)) / 1024.0;
    state.counters["rss_after_setup_MB"] = static_cast<double>(setupKB) / 1024.0;
}

void BM_OurCompressionOnly(benchmark::State& state) {
    World& w = world();
    std::string plain = w.plainBatch();
    // Outside the outbound folder, so reset() leaves it alone.
    std::string out = w.root + "/ours.bz2";
    // Includes the peak of whatever ran earlier in this process; the compression shows in
    // peak_rss_MB only where it goes beyond that.
    long before = maxRssKB(RUSAGE_SELF);
    for (auto _ : state) {
        std::string error;
        if (!bzip2CompressFile(plain, out, &error)) state.SkipWithError(error.c_str());
    }
    state.counters["plain_MB"] = static_cast<double>(fs::file_size(plain)) / 1e6;
    state.counters["bz2_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
    state.counters["peak_rss_MB"] = static_cast<double>(maxRssKB(RUSAGE_SELF)) / 1024.0;
    state.counters["rss_before_MB"] = static_cast<double>(before) / 1024.0;
}

void BM_Bzip2Minus9Cli(benchmark::State& state) {
    World& w = world();
    std::string plain = w.plainBatch();
    std::string out = w.root + "/cli.bz2";
    // /usr/bin/time reports bzip2's own peak; a forked child's usage would also count the
    // pages it shared with this process before exec.
    std::string rss = w.root + "/bzip2.rss";
    // With -c bzip2 keeps its input and writes to the redirected output; -o puts the memory figure
    // in a file of its own.
    std::string cmd =
        "/usr/bin/time -f %M -o '" + rss + "' bzip2 -9 -c '" + plain + "' > '" + out + "'";
    for (auto _ : state) {
        int rc = std::system(cmd.c_str());
        if (rc != 0) state.SkipWithError("bzip2 failed");
    }
    // Stays 0 when the file cannot be read; otherwise it is the last run's peak in kilobytes.
    long bzipKB = 0;
    std::ifstream(rss) >> bzipKB;
    state.counters["plain_MB"] = static_cast<double>(fs::file_size(plain)) / 1e6;
    state.counters["bz2_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
    state.counters["bzip2_peak_rss_MB"] = static_cast<double>(bzipKB) / 1024.0;
}

// The benchmarks run in this order by default, so the build's peak is read before our compression
// can raise it.
BENCHMARK(BM_BuildOutboundBatch)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OurCompressionOnly)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Bzip2Minus9Cli)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
