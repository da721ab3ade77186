// The import of 2,000 generated received messages into a fresh store: plain,
// HTML, alternative, related with two images, and mixed with a PDF (100 to
// 300 KB), in turn. Reports messages per second and the peak resident set.
// Then the memory that stays behind per imported message over many import runs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"

namespace fs = std::filesystem;
using namespace zintar;

namespace {

constexpr int kMessages = 2000;

std::string words(std::mt19937& rng, std::size_t bytes) {
    static const char* vocabulary[] = {"satellite", "mail",   "weather", "position", "crew",
                                       "supplies",  "report", "the",     "and",      "of",
                                       "north",     "engine", "harbour", "tomorrow", "wind"};
    std::uniform_int_distribution<int> pick(0, 14);
    std::string out;
    std::size_t line = 0;
    while (out.size() < bytes) {
        std::string w = vocabulary[pick(rng)];
        out += w + " ";
        line += w.size() + 1;
        if (line > 70) {
            out += "\r\n";
            line = 0;
        }
    }
    return out;
}

std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t col = 0;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
        if ((col += 4) >= 76) {
            out += "\r\n";
            col = 0;
        }
    }
    return out + "\r\n";
}

std::string binary(std::mt19937& rng, std::size_t bytes) {
    std::string out(bytes, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

std::string makeMessage(int i, std::mt19937& rng) {
    std::string h = "X-QZM-ID: BENCH" + std::to_string(i) + "\r\nFrom: Sender " +
                    std::to_string(i % 37) + " <sender" + std::to_string(i % 37) +
                    "@example.org>\r\nTo: Ann <ann@example.org>, crew@example.org\r\n"
                    "Cc: Bob <bob@example.org>\r\nSubject: Message " +
                    std::to_string(i) +
                    "\r\nDate: Tue, 05 Mar 2024 10:20:30 +0000\r\nMime-Version: 1.0\r\n";
    std::string text = words(rng, 2000 + rng() % 6000);
    std::string html = "<html><head><style>p{margin:0}</style></head><body><p>" + text +
                       "</p><p><a href=\"http://example.org/\">link</a></p></body></html>";
    switch (i % 5) {
        case 0:
            return h + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
        case 1:
            return h + "Content-Type: text/html; charset=utf-8\r\n\r\n" + html;
        case 2:
            return h +
                   "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                   text + "\r\n--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html +
                   "\r\n--a--\r\n";
        case 3: {
            std::string page = "<html><body><p>" + text +
                               "</p><img src=\"cid:one@x\"><img src=\"cid:two@x\"></body></html>";
            std::string out = h +
                              "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\n"
                              "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                              page + "\r\n";
            for (const char* id : {"one", "two"}) {
                out += std::string("--r\r\nContent-Type: image/png; name=\"") + id +
                       ".png\"\r\nContent-ID: <" + id +
                       "@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                       base64(binary(rng, 8000 + rng() % 12000));
            }
            return out + "--r--\r\n";
        }
        default:
            return h +
                   "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                   text +
                   "\r\n--m\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
                   "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" +
                   base64("%PDF-1.4\n" + binary(rng, 100000 + rng() % 200000)) + "--m--\r\n";
    }
}

// A hub in a new temporary data folder (`root`), with an account and its six mailboxes.
std::unique_ptr<AppDelegate_Shared> freshHub(std::string& root) {
    std::string pattern = fs::temp_directory_path().string() + "/zintar-bench-XXXXXX";
    root = mkdtemp(pattern.data()) ? pattern : std::string();
    paths::setDataDir(root);
    auto hub = std::make_unique<AppDelegate_Shared>();
    Store* s = hub->managedObjectContext();
    Mail account = s->insertMail();
    for (int i = 0; i < 6; ++i) {
        Mailbox box = s->insertMailbox();
        box.setIndex(i);
        box.setName(fixedMailboxNames()[i]);
        account.addMailboxesObject(box);
    }
    hub->mocSave();
    return hub;
}

void BM_ImportReceivedMail(benchmark::State& state) {
    log::setStderr(false);
    log::setFile("");
    CredentialStore::setShared(makeMemoryCredentialStore());
    std::mt19937 rng(7);
    std::vector<std::string> messages;
    std::size_t totalBytes = 0;
    for (int i = 0; i < kMessages; ++i) {
        messages.push_back(makeMessage(i, rng));
        totalBytes += messages.back().size();
    }
    rusage generated{};
    getrusage(RUSAGE_SELF, &generated);  // the generated mail itself is held in memory
    for (auto _ : state) {
        state.PauseTiming();
        std::string root;
        auto hub = freshHub(root);
        Store* s = hub->managedObjectContext();
        std::string inbound = hub->applicationSupportDirectory() + "/inbound/";
        for (int i = 0; i < kMessages; ++i) {
            paths::atomicWriteFile(inbound + "BENCH" + std::to_string(i) + ".eml", messages[i]);
        }
        bool done = false;
        auto observer = NotificationCenter::defaultCenter().addObserver(
            kIncomingMailNotification, hub.get(), [&](const Notification&) { done = true; });
        state.ResumeTiming();

        hub->processEMLFiles();
        runMainLoopUntil([&] { return done; }, 600);

        state.PauseTiming();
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
    log::setStderr(false);
    log::setFile("");
    CredentialStore::setShared(makeMemoryCredentialStore());
    constexpr int kRuns = 3000, kWarm = 1000;
    for (auto _ : state) {
        std::string root;
        auto hub = freshHub(root);
        Store* s = hub->managedObjectContext();
        const std::string inbound = hub->applicationSupportDirectory() + "/inbound/";
        int done = 0;
        auto observer = NotificationCenter::defaultCenter().addObserver(
            kIncomingMailNotification, hub.get(), [&](const Notification&) { ++done; });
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
        if (s->fetchAllMessages().size() != kRuns) state.SkipWithError("import failed");
        state.counters["bytes_per_import_first_1000"] =
            (static_cast<double>(warm) - static_cast<double>(start)) / kWarm;
        state.counters["bytes_per_import_after_1000"] =
            (static_cast<double>(end) - static_cast<double>(warm)) / (kRuns - kWarm);
        state.counters["heap_growth_MB"] =
            (static_cast<double>(end) - static_cast<double>(start)) / (1024.0 * 1024.0);
        observer.reset();
        hub.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}
BENCHMARK(BM_ImportMemoryPerMessage)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
