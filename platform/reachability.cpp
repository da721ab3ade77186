/*
 * Resolves a host and asks the kernel for a route to its addresses, stopping at the first that has
 * one. A test override, guarded by a mutex, takes precedence.
 */
#include "platform/reachability.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace zintar {

namespace {
std::mutex gMutex;
std::function<bool(const std::string&)> gOverride;

bool routeExists(const addrinfo* ai) {
    // Connecting a datagram socket only looks up the route; no packet leaves.
    int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

bool isHostReachable(const std::string& host) {
    {
        std::lock_guard lk(gMutex);
        // Runs with gMutex held, so the override must not call back into this file.
        if (gOverride) return gOverride(host);
    }
    if (host.empty() || host.size() > 253) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo() from listing an address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // Port 9 (discard): any port serves, nothing is sent.
    if (::getaddrinfo(host.c_str(), "9", &hints, &res) != 0 || !res) return false;
    bool reachable = false;
    for (addrinfo* ai = res; ai && !reachable; ai = ai->ai_next) reachable = routeExists(ai);
    ::freeaddrinfo(res);
    return reachable;
}

void setReachabilityForTesting(std::function<bool(const std::string&)> check) {
    std::lock_guard lk(gMutex);
    gOverride = std::move(check);
}

}  // namespace zintar
