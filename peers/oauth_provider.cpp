/*
 * Runs the Python provider as a child process and exchanges single lines of text with it over two
 * pipes. start() has to succeed first: it spawns the interpreter and reads the line announcing the
 * port, on which the addresses are built. After that a command writes one line and takes the next
 * line of output as its answer, so two commands must not overlap. Bytes read past a line's end
 * wait in a buffer for the next answer. The destructor closes the pipes and reaps the child.
 */
#include "peers/oauth_provider.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace zintar::peers {

namespace {
// Debian's interpreter, where python3-oauthlib is installed (a python3 earlier
// on PATH may be another installation without it).
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScript = ZINTAR_SOURCE_DIR "/peers/oauth_provider.py";
// A safety limit on every answer of the provider, so that a broken peer fails
// the test instead of hanging it.
constexpr int kAnswerLimitMs = 60000;
}  // namespace

OAuthProviderPeer::OAuthProviderPeer(Options options) : options_(std::move(options)) {}

OAuthProviderPeer::~OAuthProviderPeer() {
    if (toPeer_ >= 0) {
        const std::string quit = "quit\n";
        (void)!::write(toPeer_, quit.data(), quit.size());
        ::close(toPeer_);
    }
    if (fromPeer_ >= 0) ::close(fromPeer_);
    if (pid_ > 0) {
        // Closing its input ends it; a provider that does not end in time is killed.
        for (int i = 0; i < 200; ++i) {
            // WNOHANG makes waitpid return 0 while the child still runs. 200 rounds of 25 ms give
            // it about five seconds before SIGKILL.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            ::usleep(25000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool OAuthProviderPeer::start() {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own input open and never see it end. The copies that dup2 makes lose the flag, so standard
    // input and output survive.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        error_ = "cannot make a pipe";
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        error_ = "cannot make a pipe";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {kPython,
                                     kScript,
                                     "--consumer-key",
                                     options_.consumerKey,
                                     "--consumer-secret",
                                     options_.consumerSecret,
                                     "--pin",
                                     options_.pin,
                                     "--access-token",
                                     options_.accessToken,
                                     "--access-secret",
                                     options_.accessSecret};
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Stored before the result is checked, so that the destructor also closes them after a failed
    // spawn.
    toPeer_ = in[1];
    fromPeer_ = out[0];
    if (rc != 0) {
        // With -1 the destructor neither waits for nor kills a process that was never started.
        pid_ = -1;
        error_ = "cannot start " + std::string(kPython);
        return false;
    }
    const auto line = readLine();
    if (!line || line->rfind("port ", 0) != 0) {
        error_ = "the provider did not start (is python3-oauthlib installed?)";
        return false;
    }
    // "port " is five characters long, so "port 40123" yields 40123.
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    return port_ != 0;
}

std::string OAuthProviderPeer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

bool OAuthProviderPeer::setMode(Endpoint endpoint, Mode mode) {
    static const char* const kModes[] = {"ok", "refuse", "stall", "garbage"};
    // Builds for instance "mode access_token stall". kModes is indexed by the enum's value and
    // must keep the order of Mode.
    const std::string line =
        std::string("mode ") +
        (endpoint == Endpoint::RequestToken ? "request_token" : "access_token") + " " +
        kModes[static_cast<int>(mode)];
    // A missing answer compares unequal to "ok" and so gives false.
    return command(line) == std::string("ok");
}

std::optional<std::string> OAuthProviderPeer::state() {
    return command("state");
}

std::optional<std::string> OAuthProviderPeer::command(const std::string& line) {
    if (toPeer_ < 0) return std::nullopt;
    const std::string text = line + "\n";
    if (::write(toPeer_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return std::nullopt;
    return readLine();
}

std::optional<std::string> OAuthProviderPeer::readLine() {
    for (;;) {
        // Only the first line is taken: of "ok\nabc", "ok" is returned and "abc" stays buffered.
        const auto end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        pollfd p{fromPeer_, POLLIN, 0};
        int rc;
        do {
            // The limit holds for each wait, not for the whole line; an interrupted wait starts
            // again with the full limit.
            rc = ::poll(&p, 1, kAnswerLimitMs);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(fromPeer_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace zintar::peers
