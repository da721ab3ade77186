#pragma once
// What the benchmarks share: generated received mail, a hub with an account in
// a fresh data folder, a child process whose time and peak memory are measured
// on their own, and a watcher of the store's write-ahead log.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_account.h"
#include "platform/paths.h"
#include "store/app_delegate_shared.h"

extern char** environ;

namespace zintar::bench {

inline std::string words(std::mt19937& rng, std::size_t bytes) {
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

inline std::string base64(const std::string& in) {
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

inline std::string binary(std::mt19937& rng, std::size_t bytes) {
    std::string out(bytes, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// The date of received mail i: seven minutes after mail i - 1, from 1 March 2024 on.
inline std::string mailDate(int i) {
    static const char* days[] = {"Fri", "Sat", "Sun", "Mon", "Tue", "Wed", "Thu"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const long minutes = 7L * i;
    long day = minutes / 1440;
    const int weekday = static_cast<int>(day % 7);
    int year = 2024, month = 2;  // March
    for (;;) {
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        const int length = month == 1 && !leap ? 28 : monthDays[month];
        if (day < length) break;
        day -= length;
        if (++month == 12) month = 0, ++year;
    }
    char out[64];
    std::snprintf(out, sizeof out, "%s, %02ld %s %d %02ld:%02ld:00 +0000", days[weekday], day + 1,
                  months[month], year, minutes % 1440 / 60, minutes % 60);
    return out;
}

// Received mail i: plain, HTML, alternative, related with two images, and mixed with a
// PDF (100 to 300 KB), in turn; the text 2 to 8 KB.
inline std::string makeReceivedMail(int i, std::mt19937& rng) {
    std::string h = "X-QZM-ID: BENCH" + std::to_string(i) + "\r\nFrom: Sender " +
                    std::to_string(i % 37) + " <sender" + std::to_string(i % 37) +
                    "@example.org>\r\nTo: Ann <ann@example.org>, crew@example.org\r\n"
                    "Cc: Bob <bob@example.org>\r\nSubject: Message " +
                    std::to_string(i) +
                    "\r\nDate: " + mailDate(i) + "\r\nMime-Version: 1.0\r\n";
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

// Removes a folder that makeTempDir made, and all it holds. The store may still be removing
// folders in it on a queue of its own: an entry that vanishes under remove_all stops it, so it
// tries again.
inline void removeTree(const std::string& dir) {
    for (int tries = 0; tries < 100 && std::filesystem::exists(dir); ++tries) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A fresh folder under the temporary directory, removed with what it holds when the process
// that made it ends normally (a benchmark's stores run to gigabytes).
inline std::string makeTempDir(const char* tag) {
    struct Made {
        pid_t owner = ::getpid();
        std::vector<std::string> dirs;
        ~Made() {
            if (::getpid() != owner) return;  // a forked child leaves its parent's folders
            for (const auto& d : dirs) removeTree(d);
        }
    };
    static Made made;
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/zintar-" + tag + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    made.dirs.push_back(pattern);
    return pattern;
}

// A hub in the data folder `root`, with an account (its log-on and password, as a user's
// has) and its six mailboxes.
inline std::unique_ptr<AppDelegate_Shared> hubWithAccount(const std::string& root) {
    paths::setDataDir(root);
    auto hub = std::make_unique<AppDelegate_Shared>();
    insertAccount(*hub->managedObjectContext(), "Bench User", "bench", "bench-Passw0rd");
    hub->mocSave();
    return hub;
}

// The largest size the file reached while the watcher ran (sampled every millisecond).
class FileSizeWatcher {
  public:
    explicit FileSizeWatcher(std::string path) : path_(std::move(path)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sample();
        });
    }
    ~FileSizeWatcher() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    double peakMB() const { return static_cast<double>(peak_.load()) / (1024.0 * 1024.0); }

  private:
    void sample() {
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && st.st_size > peak_.load()) peak_.store(st.st_size);
    }
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> peak_{0};
    std::thread thread_;
};

// One run of a program in a process of its own: its wall time and its own peak memory.
struct ChildRun {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time of the process
    double peakMB = 0;
};

inline ChildRun runChild(const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    ChildRun run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace zintar::bench
