// zintar-mail-service: the mail service peer as a program, the local
// demonstration server that the README's run command starts.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "peers/mail_service.h"

namespace {

// The defaults quoted here are plain text. Port 3333 and the 50 kB limit are set separately in
// main, and the host and domain defaults come from MailServiceConfig, so a change to one needs the
// same change here.
constexpr const char* kUsage =
    "usage: zintar-mail-service [options]\n"
    "  --host ADDR           address to listen on (default 127.0.0.1). Another address\n"
    "                        than loopback (the far end of a test link, say) lets\n"
    "                        whoever reaches it log on, so it needs --account\n"
    "  --port N              port (default 3333; 0 picks a free one)\n"
    "  --domain NAME         the service's mail domain (default example.com, the\n"
    "                        program's registered default); mail to user@NAME is\n"
    "                        delivered to the account user\n"
    "  --account USER:PASS   an account (repeatable). Without any, every user that logs\n"
    "                        on becomes an account with the password it first used,\n"
    "                        so whatever demonstration account the program makes works.\n"
    "                        (A password on the command line is fine for this local\n"
    "                        demonstration server; do not reuse a real one.)\n"
    "  --mail-dir DIR        mail files offered to every account at its first log-on\n"
    "  --inbound-limit KB    incoming size limit of every account until it sets its own\n"
    "                        (default 50, the program's own default; 0: none). Larger\n"
    "                        mail is held and its summary goes to the Big Mail folder\n"
    "  --net-ini FILE        the server's \"Net.Ini\" (default: resources/Net.Ini of the\n"
    "                        source tree when present, else none)\n"
    "  --help                this text\n"
    "One line per event goes to stderr. Stop with Ctrl-C.\n";

// In bytes, 1,048,576. The error text in main states the same limit as 1 MiB.
constexpr std::uintmax_t kMaxNetIni = 1u << 20;

void logLine(const std::string& text) {
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
    std::fflush(stderr);
}

// Reads the whole file into `out` in binary mode, so line endings stay as they are. A missing
// path, a directory or a file above kMaxNetIni gives false before `out` is touched; a file of
// exactly the limit is still read.
bool readSmallFile(const std::string& path, std::string& out) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxNetIni) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

// Exit status: 0 after --help or a stop by signal, 1 when the service does not start, 2 for a bad
// command line or an unreadable file named by --net-ini.
int main(int argc, char** argv) {
    using zintar::peers::MailServiceConfig;
    MailServiceConfig config;
    config.port = 3333;
    config.log = logLine;
    // Transcripts and received batches would otherwise pile up for as long as the server runs.
    config.keepRecords = false;
    config.inboundLimitKB = 50;
    std::string netIniPath;
    bool netIniGiven = false;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the argument after the option and moves `i` onto it, so the loop's own ++i then
        // goes to the next option. The next argument is taken even if it begins with "--".
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n%s", argv[i], kUsage);
                std::exit(2);
            }
            out = argv[++i];
        };
        // The option's value as a whole number from 0 to `max`; ends the program otherwise.
        auto number = [&](const char* what, long max) {
            std::string v;
            value(v);
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            // The empty check is needed because strtol leaves `end` at the terminator for "" and
            // returns 0. "12x" fails on the leftover "x", and a number too big for long comes back
            // as LONG_MAX, which is above both limits used here.
            if (v.empty() || *end != '\0' || n < 0 || n > max) {
                std::fprintf(stderr, "bad %s: %s\n", what, v.c_str());
                std::exit(2);
            }
            return n;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--host") {
            value(config.host);
            // Set for whatever address is given, even a loopback one.
            config.beyondLoopback = true;
        } else if (arg == "--port") {
            config.port = static_cast<std::uint16_t>(number("port", 65535));
        } else if (arg == "--domain") {
            value(config.domain);
        } else if (arg == "--account") {
            value(v);
            auto colon = v.find(':');
            // Only the first colon separates, so "ann:a:b" is user "ann" with password "a:b";
            // ":pw" and "ann:" are refused.
            if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) {
                std::fprintf(stderr, "--account wants USER:PASSWORD\n");
                return 2;
            }
            config.accounts.push_back({v.substr(0, colon), v.substr(colon + 1)});
        } else if (arg == "--inbound-limit") {
            config.inboundLimitKB = static_cast<int>(number("inbound limit", 4194304));
        } else if (arg == "--mail-dir") {
            value(config.mailDir);
        } else if (arg == "--net-ini") {
            value(netIniPath);
            netIniGiven = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    // Decided after the loop so that option order does not matter: a single --account turns
    // enrolment off.
    config.enrollOnFirstLogon = config.accounts.empty();

#ifdef ZINTAR_SOURCE_DIR
    // A default path that cannot be read is passed over silently below, while one named by
    // --net-ini ends the program.
    if (!netIniGiven) netIniPath = std::string(ZINTAR_SOURCE_DIR) + "/resources/Net.Ini";
#endif
    if (!netIniPath.empty()) {
        if (readSmallFile(netIniPath, config.netIni))
            logLine(fmt::format("serving Net.Ini from {}", netIniPath));
        else if (netIniGiven) {
            std::fprintf(stderr, "cannot read %s (or larger than 1 MiB)\n", netIniPath.c_str());
            return 2;
        }
    }
    if (config.enrollOnFirstLogon)
        logLine("no --account given: every user that logs on becomes an account");

    // Signals are taken by sigwait below; block them before the server's thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit this mask. Without it, Ctrl-C could take its default action and end the
    // process before stop() runs.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    zintar::peers::MailService service(config);
    std::string error;
    if (!service.start(&error)) return 1;
    int received = 0;
    // The main thread sleeps here while the service runs on its own thread. A signal that came
    // during start-up is still pending and ends the wait at once.
    sigwait(&signals, &received);
    logLine("stopping");
    service.stop();
    return 0;
}
