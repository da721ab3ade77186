// Peak resident memory of the transfer client while it downloads one large
// inbound batch (default 100 MB compressed) from the mail service over
// loopback, and how long the download takes. The service runs in a process of
// its own, forked before anything else starts, so that its copy of the batch is
// not counted; the client's process does nothing but the session (no import).
//   download_memory_bench [--batch_mb=N] [benchmark options]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "peers/mail_service.h"
#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "transfer/socket_commander.h"

using namespace zintar;

namespace {

// In units of 2^20 bytes. main sets it before the fork, so the service's process inherits the same
// value.
std::size_t gBatchMB = 100;
// Stays 0 until main has read the real port from the pipe; only the client's process uses it.
std::uint16_t gPort = 0;

// Mail whose attachments are random bytes in base64: the batch compresses little.
void queueMailOfAbout(peers::MailService& service, std::size_t batchBytes) {
    // The fixed seed gives the same mail in each run, so results of different runs can be
    // compared.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> byte(0, 255);
    std::size_t queued = 0;
    // Base64 turns 3 bytes into 4 characters, and compression can win back about that much, so the
    // mail is counted up to 4/3 of the wanted batch. For 100 MB (104857600 bytes) that is about
    // 139.8 million bytes of text. The last mail may overshoot the limit.
    for (int i = 0; queued < batchBytes * 4 / 3; ++i) {
        std::string raw(768 * 1024, '\0');
        for (auto& c : raw) c = static_cast<char>(byte(rng));
        std::string mail = "From: a@example.org\r\nTo: alice@example.com\r\nSubject: part " +
                           std::to_string(i) +
                           "\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                           "Content-Type: text/plain\r\n\r\nsee the file\r\n--b\r\n"
                           "Content-Type: application/octet-stream; name=\"f.bin\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n" +
                           bench::base64(raw) + "\r\n--b--\r\n";
        queued += mail.size();
        service.queueMail("alice", mail);
    }
}

// The service's process: serves until the benchmark's process closes the pipe.
[[noreturn]] void runService(int portOut, int stopIn) {
    peers::MailServiceConfig cfg;
    cfg.accounts = {{"alice", "secret"}};
    cfg.keepRecords = false;
    peers::MailService service(cfg);
    std::string error;
    if (!service.start(&error)) {
        std::fprintf(stderr, "the mail service did not start: %s\n", error.c_str());
        std::_Exit(1);
    }
    // The port is written only after the whole batch is queued. main blocks on reading it, so
    // generating the mail never falls into the measured time.
    queueMailOfAbout(service, gBatchMB << 20);
    const std::uint16_t port = service.port();
    if (::write(portOut, &port, sizeof port) != sizeof port) std::_Exit(1);
    char c;
    // Blocks until end of file, which read reports as 0 once the last write end of the pipe is
    // closed; an interrupted read gives -1 and is repeated.
    while (::read(stopIn, &c, 1) < 0) {
    }
    // Ends without running static destructors or exit handlers, which this process would share
    // with its parent through the fork.
    std::_Exit(0);
}

// Takes the session's callbacks, never cancels, and keeps the status lines, because the benchmark
// reads the batch size from them afterwards.
class QuietCommander : public socketCommandDelegate {
  public:
    void setProgress(float) override {}
    void setProgressLabel(const std::string&) override {}
    void addStringToStatus(const std::string& line) override { lines.push_back(line); }
    bool isCancelled() override { return false; }
    void setStatus(const Dict&) override {}
    std::vector<std::string> lines;
};

long peakKB() {
    // Linux gives ru_maxrss in kilobytes. It is a high-water mark for the whole life of the
    // process and never falls.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_DownloadPeakMemory(benchmark::State& state) {
    // The peak reached by start-up alone; the session's share can only be judged against it.
    const long before = peakKB();
    std::uint64_t batchBytes = 0;
    for (auto _ : state) {
        auto commander = std::make_shared<QuietCommander>();
        auto client = std::make_shared<socketCommander>(commander);
        std::atomic<bool> done{false};
        auto observer = NotificationCenter::defaultCenter().addObserver(
            kTransferCompleteNotification, nullptr, [&](const Notification&) { done = true; });
        client->logon("alice", "secret");
        // SkipWithError marks the run as failed but does not leave the function, so the lines
        // below still run.
        if (!runMainLoopUntil([&] { return done.load(); }, 3600)) state.SkipWithError("no end");
        for (const auto& line : commander->lines) {
            // The prefix is 22 characters long, so the number starts at offset 22. With several
            // such lines the last one counts; with none batch_MB stays 0.
            if (line.rfind("incoming file size is ", 0) == 0)
                batchBytes = std::strtoull(line.c_str() + 22, nullptr, 10);
        }
        client.reset();
    }
    state.counters["batch_MB"] = static_cast<double>(batchBytes) / (1 << 20);
    state.counters["peak_rss_MB"] = static_cast<double>(peakKB()) / 1024.0;
    state.counters["peak_rss_before_MB"] = static_cast<double>(before) / 1024.0;
}
// One iteration, since a second could not show a lower peak than the first. Real time, since a
// download spends much of its time waiting, which CPU time leaves out.
BENCHMARK(BM_DownloadPeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // The prefix has 11 characters. stoul throws if no number follows it.
        if (std::strncmp(argv[i], "--batch_mb=", 11) == 0) gBatchMB = std::stoul(argv[i] + 11);
    }
    // Forked first, while this process has no thread yet.
    int portPipe[2], stopPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(stopPipe) != 0) return 1;
    const pid_t service = ::fork();
    if (service == 0) {
        ::close(portPipe[0]);
        ::close(stopPipe[1]);
        // The child has just closed its own copy of the stop pipe's write end; with that copy open
        // it would never see end of file. This call does not return.
        runService(portPipe[1], stopPipe[0]);
    }
    ::close(portPipe[1]);
    ::close(stopPipe[0]);
    // Waits for the service to be ready. If it exits early, the read gives 0, as this process has
    // closed its own write end, and the benchmark stops.
    if (::read(portPipe[0], &gPort, sizeof gPort) != sizeof gPort) return 1;

    const std::string dir = bench::makeTempDir("download");
    if (dir.empty()) return 1;
    paths::setDataDir(dir);
    auto& defaults = UserDefaults::standard();
    defaults.setStorePath(paths::defaultsFile());
    log::setFile(paths::logFile());
    log::setStderr(false);
    CredentialStore::setShared(makeMemoryCredentialStore());
    defaults.setObject(kServerSettingsKey, Dict{{"name", Value("bench")},
                                                {"ipaddress", Value("127.0.0.1")},
                                                {"port", Value(std::to_string(gPort))}});
    defaults.setObject("connectionSettings",
                       Dict{{"name", Value("bench")},
                            {"settings", Value(Dict{{"ipxferto", Value(120)},
                                                    {"ipconto", Value(60)},
                                                    {"index", Value(0)}})}});

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    ::close(stopPipe[1]);
    ::waitpid(service, nullptr, 0);
    // Returning normally lets makeTempDir's static object remove the data folder.
    return 0;
}
