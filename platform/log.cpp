/*
 * Builds each log line from a timestamp and the redacted text, then sends it to stderr and to an
 * optional file. One mutex guards the secrets and both outputs, so threads cannot mix their lines,
 * and a secret registered before a line is masked in it. redactLocked() expects its caller to hold
 * that mutex, which is not recursive.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

namespace zintar::log {

namespace {
std::mutex gMutex;
std::set<std::string, std::greater<>> gSecrets;  // longest match first for shared prefixes
int gFd = -1;
std::string gPath;
bool gStderr = true;
}  // namespace

void addSecret(const std::string& secret) {
    if (secret.size() < 3) return;
    std::lock_guard lk(gMutex);
    gSecrets.insert(secret);
}

void removeSecret(const std::string& secret) {
    std::lock_guard lk(gMutex);
    gSecrets.erase(secret);
}

static std::string redactLocked(std::string_view text) {
    std::string out(text);
    // Masking comes before the line breaks are replaced: a secret that contains a newline would no
    // longer match afterwards.
    for (const auto& s : gSecrets) {
        std::size_t pos = 0;
        while ((pos = out.find(s, pos)) != std::string::npos) {
            out.replace(pos, s.size(), "********");
            // Steps over the mask just written, or a secret such as "***" would match inside it
            // forever.
            pos += 8;
        }
    }
    // One event, one line.
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\r', ' ');
    return out;
}

std::string redact(std::string_view text) {
    std::lock_guard lk(gMutex);
    return redactLocked(text);
}

void line(std::string_view text) {
    std::lock_guard lk(gMutex);
    std::string clean = redactLocked(text);
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string full = std::string(stamp) + " " + clean + "\n";
    if (gStderr) std::fwrite(full.data(), 1, full.size(), stderr);
    if (gFd >= 0) {
        ssize_t n = ::write(gFd, full.data(), full.size());
        (void)n;
    }
}

void setFile(const std::string& path) {
    std::lock_guard lk(gMutex);
    if (gFd >= 0) ::close(gFd);
    gFd = -1;
    gPath = path;
    // If the open fails, gFd stays -1 and line() skips the file.
    if (!path.empty()) gFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void setStderr(bool on) {
    std::lock_guard lk(gMutex);
    gStderr = on;
}

}  // namespace zintar::log
