// The import of generated received mail (plain, HTML, alternative, related with two
// images, and mixed with a PDF of 100 to 300 KB, in turn):
// - BM_ImportBesideNotmuch: 2,000, 20,000 and 100,000 files imported by this program in a process
//   of its own and, in the same repetition over the same files, indexed by `notmuch new`
//   (when notmuch is installed; the benchmark says so when it is not). Each side's time and
//   peak resident set, their ratios, our flushes to the disk and the write-ahead log's peak
//   size. Our process runs until every message is also in the search index, as notmuch's
//   does (ours_s); inside it, the import itself ends at ours_imported_s and the search index
//   has caught up at ours_searchable_s; filed_per_s and searchable_per_s are the messages a
//   second until each. The order of the two alternates between repetitions; compare the
//   medians. Three repetitions unless ZINTAR_IMPORT_REPETITIONS says otherwise; the script
//   bench/import_beside_notmuch runs it and prints the figures.
// - BM_ImportReceivedMail: 2,000 files imported in this process; messages per second.
// - BM_ImportMemoryPerMessage: the memory that stays behind per imported message over many
//   import runs.
// The passwords live in an in-memory credential store, unless ZINTAR_SECRET_SERVICE_TEST=1:
// then in the desktop's Secret Service, as in use (scripts/run-keyring-test.sh runs the
// benchmark beside a fresh gnome-keyring).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "bench/bench_support.h"
#include "bench/flush_counter.h"
#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "store/search_index.h"

namespace fs = std::filesystem;
using namespace zintar;
using namespace zintar::bench;

namespace {

constexpr int kMessages = 2000;
std::string gSelf;  // this program, started again as the import's own process

void quiet() {
    log::setStderr(false);
    log::setFile("");
    const char* keyring = std::getenv("ZINTAR_SECRET_SERVICE_TEST");
    if (!keyring || std::string(keyring) != "1")
        CredentialStore::setShared(makeMemoryCredentialStore());
}

// The received mail of a run, generated once per size and kept on disk.
struct Corpus {
    std::string dir;
    std::vector<std::string> names;
    double megabytes = 0;
    ~Corpus() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

const Corpus& corpus(int files) {
    static std::map<int, std::unique_ptr<Corpus>> made;
    auto& c = made[files];
    if (c) return *c;
    c = std::make_unique<Corpus>();
    c->dir = makeTempDir("corpus");
    std::mt19937 rng(7);
    std::size_t bytes = 0;
    for (int i = 0; i < files; ++i) {
        std::string name = "BENCH" + std::to_string(i) + ".eml";
        std::string mail = makeReceivedMail(i, rng);
        std::ofstream(c->dir + "/" + name, std::ios::binary) << mail;
        bytes += mail.size();
        c->names.push_back(std::move(name));
    }
    c->megabytes = static_cast<double>(bytes) / (1024.0 * 1024.0);
    return *c;
}

// The same files in `dir` without copying them.
bool linkInto(const Corpus& c, const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const auto& name : c.names) {
        if (::link((c.dir + "/" + name).c_str(), (dir + "/" + name).c_str()) != 0) return false;
    }
    return true;
}

std::string notmuchProgram() {
    const char* path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        std::string candidate =
            all.substr(start, end == std::string::npos ? std::string::npos : end - start) +
            "/notmuch";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

// Searchable means found through the search index: every subject ("Message <n>") is a hit
// of the index, with no message left to be read because the index has not taken it yet.
// Checked after the timed process, in this one.
bool everyMessageIndexed(const std::string& root, std::size_t expected) {
    paths::setDataDir(root);
    AppDelegate_Shared hub;
    Store* s = hub.managedObjectContext();
    if (!s) return false;
    SearchScope subjects;
    subjects.recipients = subjects.sender = subjects.body = false;
    SearchStats stats;
    const std::size_t hits = searchMessages(*s, "message", subjects, &stats).size();
    if (hits == expected && stats.usedIndex && stats.messagesRead == 0) return true;
    std::fprintf(stderr,
                 "the search index finds %zu of %zu imported messages (%zu read beside it)\n", hits,
                 expected, stats.messagesRead);
    return false;
}

// Our import of the corpus, in a process of its own, into a new store; the log watched.
ChildRun runOurs(const Corpus& c, double& walPeakMB, long& flushCount, double& importedSeconds,
                 double& indexedSeconds) {
    ChildRun run;
    const std::string root = makeTempDir("import");
    std::string support;
    {
        auto hub = hubWithAccount(root);
        support = hub->applicationSupportDirectory();
        if (!linkInto(c, support + "/inbound")) return run;
    }
    FileSizeWatcher wal(support + "/" + kStoreFileName + "-wal");
    run = runChild({gSelf, "--import-child", root, std::to_string(c.names.size())});
    wal.stop();
    walPeakMB = wal.peakMB();
    flushCount = -1;
    std::ifstream(root + "/figures") >> flushCount >> importedSeconds >> indexedSeconds;
    if (run.ok) run.ok = everyMessageIndexed(root, c.names.size());
    std::error_code ec;
    fs::remove_all(root, ec);
    return run;
}

// `notmuch new` over the corpus, into a new database.
ChildRun runNotmuch(const std::string& notmuch, const Corpus& c) {
    ChildRun run;
    const std::string root = makeTempDir("notmuch");
    const std::string mail = root + "/mail";
    if (!linkInto(c, mail)) return run;
    const std::string config = root + "/config";
    std::ofstream(config) << "[database]\npath=" << mail
                          << "\n[user]\nname=Bench\nprimary_email=bench@example.org\n"
                             "[new]\ntags=unread;inbox;\n[maildir]\nsynchronize_flags=false\n";
    run = runChild({notmuch, "new", "--quiet"}, {"NOTMUCH_CONFIG=" + config});
    std::error_code ec;
    fs::remove_all(root, ec);
    return run;
}

void BM_ImportBesideNotmuch(benchmark::State& state) {
    quiet();
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    const std::string notmuch = notmuchProgram();
    static int repetition = 0;
    const bool oursFirst = repetition++ % 2 == 0;
    if (notmuch.empty()) {
        static bool told = false;
        if (!told) {
            std::fprintf(stderr,
                         "notmuch is not installed: the import runs alone, without `notmuch new` "
                         "beside it (install the Debian package notmuch to compare)\n");
            told = true;
        }
        state.SetLabel("notmuch not installed: no comparison");
    }
    for (auto _ : state) {
        ChildRun ours, theirs;
        double walPeakMB = 0, importedSeconds = 0, indexedSeconds = 0;
        long flushCount = 0;
        if (!oursFirst && !notmuch.empty()) theirs = runNotmuch(notmuch, c);
        ours = runOurs(c, walPeakMB, flushCount, importedSeconds, indexedSeconds);
        if (oursFirst && !notmuch.empty()) theirs = runNotmuch(notmuch, c);
        if (!ours.ok)
            state.SkipWithError("the import failed, or its messages are not all searchable");
        if (!notmuch.empty() && !theirs.ok) state.SkipWithError("notmuch new failed");
        state.SetIterationTime(ours.seconds);
        state.counters["ours_s"] = ours.seconds;
        state.counters["ours_imported_s"] = importedSeconds;
        state.counters["ours_searchable_s"] = indexedSeconds;
        state.counters["ours_cpu_s"] = ours.cpuSeconds;
        state.counters["ours_peak_MB"] = ours.peakMB;
        state.counters["wal_peak_MB"] = walPeakMB;
        state.counters["ours_flushes"] = static_cast<double>(flushCount);
        const double files = static_cast<double>(c.names.size());
        state.counters["filed_per_s"] = importedSeconds > 0 ? files / importedSeconds : 0;
        state.counters["searchable_per_s"] = ours.seconds > 0 ? files / ours.seconds : 0;
        if (!notmuch.empty()) {
            state.counters["notmuch_s"] = theirs.seconds;
            state.counters["notmuch_cpu_s"] = theirs.cpuSeconds;
            state.counters["notmuch_peak_MB"] = theirs.peakMB;
            state.counters["cpu_ratio"] = ours.cpuSeconds / theirs.cpuSeconds;
            state.counters["time_ratio"] = ours.seconds / theirs.seconds;
            state.counters["memory_ratio"] = ours.peakMB / theirs.peakMB;
        }
    }
    state.counters["mail_MB"] = c.megabytes;
}

// Repetitions of each size: 3 unless ZINTAR_IMPORT_REPETITIONS says otherwise (one run of
// 100,000 files takes minutes and several GB of disk).
int importRepetitions() {
    const char* text = std::getenv("ZINTAR_IMPORT_REPETITIONS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 3;
}
BENCHMARK(BM_ImportBesideNotmuch)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(importRepetitions())
    ->ReportAggregatesOnly(true)
    ->UseManualTime();

// The import's own process: imports what waits in "inbound" of the data folder and exits
// with 0 when every message is in the store; leaves its count of flushes in "flushes".
int importChild(const std::string& root, std::size_t expected) {
    quiet();
    paths::setDataDir(root);
    AppDelegate_Shared hub;
    AppDelegate_Shared::setShared(&hub);
    bool done = false;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kIncomingMailNotification, &hub, [&](const Notification&) { done = true; });
    const auto start = std::chrono::steady_clock::now();
    const auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    hub.processEMLFiles();
    if (!runMainLoopUntil([&] { return done; }, 3600)) return 1;
    const double imported = since();
    Store* s = hub.managedObjectContext();
    if (!s) return 2;
    // What `notmuch new` does in full: the messages searchable too.
    if (!runMainLoopUntil([&] { return s->searchIndexBacklog() == 0; }, 3600)) return 1;
    std::ofstream(root + "/figures") << flushes() << " " << imported << " " << since();
    return s->fetchAllMessages().size() >= expected ? 0 : 2;
}

void BM_ImportReceivedMail(benchmark::State& state) {
    quiet();
    std::mt19937 rng(7);
    std::vector<std::string> messages;
    std::size_t totalBytes = 0;
    for (int i = 0; i < kMessages; ++i) {
        messages.push_back(makeReceivedMail(i, rng));
        totalBytes += messages.back().size();
    }
    rusage generated{};
    getrusage(RUSAGE_SELF, &generated);  // the generated mail itself is held in memory
    double walPeakMB = 0;
    long flushCount = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string root = makeTempDir("bench");
        auto hub = hubWithAccount(root);
        Store* s = hub->managedObjectContext();
        std::string inbound = hub->applicationSupportDirectory() + "/inbound/";
        for (int i = 0; i < kMessages; ++i) {
            paths::atomicWriteFile(inbound + "BENCH" + std::to_string(i) + ".eml", messages[i]);
        }
        bool done = false;
        auto observer = NotificationCenter::defaultCenter().addObserver(
            kIncomingMailNotification, hub.get(), [&](const Notification&) { done = true; });
        FileSizeWatcher wal(hub->applicationSupportDirectory() + "/" + kStoreFileName + "-wal");
        const long flushesBefore = flushes();
        state.ResumeTiming();

        hub->processEMLFiles();
        runMainLoopUntil([&] { return done; }, 600);

        state.PauseTiming();
        flushCount += flushes() - flushesBefore;
        wal.stop();
        walPeakMB = std::max(walPeakMB, wal.peakMB());
        if (!done || s->fetchAllMessages().size() < kMessages) state.SkipWithError("import failed");
        observer.reset();
        hub.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
        state.ResumeTiming();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["messages_per_second"] = benchmark::Counter(
        static_cast<double>(kMessages), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["mail_MB"] = static_cast<double>(totalBytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["rss_after_generating_MB"] = static_cast<double>(generated.ru_maxrss) / 1024.0;
    state.counters["wal_peak_MB"] = walPeakMB;
    state.counters["flushes"] =
        benchmark::Counter(static_cast<double>(flushCount), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ImportReceivedMail)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// Heap bytes in use.
std::size_t heapInUse() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Memory that stays behind per imported message: 3,000 import runs of one small message
// each (as sessions bring mail), the heap measured after run 1,000 and after the last.
void BM_ImportMemoryPerMessage(benchmark::State& state) {
    quiet();
    constexpr int kRuns = 3000, kWarm = 1000;
    for (auto _ : state) {
        std::string root = makeTempDir("bench");
        auto hub = hubWithAccount(root);
        Store* s = hub->managedObjectContext();
        const std::string inbound = hub->applicationSupportDirectory() + "/inbound/";
        int done = 0;
        auto observer = NotificationCenter::defaultCenter().addObserver(
            kIncomingMailNotification, hub.get(), [&](const Notification&) { ++done; });
        FileSizeWatcher wal(hub->applicationSupportDirectory() + "/" + kStoreFileName + "-wal");
        std::size_t start = heapInUse(), warm = 0;
        for (int i = 0; i < kRuns; ++i) {
            paths::atomicWriteFile(inbound + "M.eml",
                                   "X-QZM-ID: MEM" + std::to_string(i) +
                                       "\r\nFrom: Bob <bob@example.org>\r\nTo: ann@example.org\r\n"
                                       "Subject: hello\r\nDate: Tue, 05 Mar 2024 10:20:30 +0000\r\n"
                                       "Content-Type: text/plain\r\n\r\nA short note.\r\n");
            hub->processEMLFiles();
            runMainLoopUntil([&] { return done > i; }, 60);
            if (i + 1 == kWarm) warm = heapInUse();
        }
        const std::size_t end = heapInUse();
        wal.stop();
        if (s->fetchAllMessages().size() != kRuns) state.SkipWithError("import failed");
        state.counters["bytes_per_import_first_1000"] =
            (static_cast<double>(warm) - static_cast<double>(start)) / kWarm;
        state.counters["bytes_per_import_after_1000"] =
            (static_cast<double>(end) - static_cast<double>(warm)) / (kRuns - kWarm);
        state.counters["heap_growth_MB"] =
            (static_cast<double>(end) - static_cast<double>(start)) / (1024.0 * 1024.0);
        state.counters["wal_peak_MB"] = wal.peakMB();
        observer.reset();
        hub.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}
BENCHMARK(BM_ImportMemoryPerMessage)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    gSelf = fs::canonical("/proc/self/exe").string();
    if (argc == 4 && std::string(argv[1]) == "--import-child")
        return importChild(argv[2], static_cast<std::size_t>(std::stoull(argv[3])));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
