/*
 * Reads the system's interface list into plain records and works out which local IPv4 address
 * faces a given device. An interface is chosen from the records by name or by network; the routing
 * table offers a second way that needs no records. Addresses are held in host byte order, which
 * the mask test and dottedDecimal rely on.
 */
#include "link/net_interfaces.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zintar {

std::optional<std::vector<InterfaceAddress>> listIPv4Interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read. The family test also makes the cast to sockaddr_in valid.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        InterfaceAddress a;
        a.name = i->ifa_name;
        a.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
            a.netmask =
                ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        a.up = (i->ifa_flags & IFF_UP) != 0;
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        out.push_back(std::move(a));
    }
    freeifaddrs(list);
    return out;
}

std::string dottedDecimal(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", (a >> 24) & 0xff, (a >> 16) & 0xff, (a >> 8) & 0xff,
                       a & 0xff);
}

std::optional<std::string> wifiAddress(const std::vector<InterfaceAddress>& interfaces,
                                       const std::string& interfaceName,
                                       const std::string& deviceAddress) {
    std::string chosen = interfaceName;
    if (chosen.empty()) {
        in_addr device{};
        if (!deviceAddress.empty() && inet_pton(AF_INET, deviceAddress.c_str(), &device) == 1) {
            std::uint32_t d = ntohl(device.s_addr);
            for (const auto& i : interfaces) {
                if (i.netmask != 0 && (i.address & i.netmask) == (d & i.netmask)) {
                    chosen = i.name;
                    break;
                }
            }
        }
    }
    if (chosen.empty()) return std::nullopt;
    std::optional<std::string> result;
    // The list is searched afresh by name, so the address returned can differ from the one that
    // matched the device's network.
    for (const auto& i : interfaces)
        if (i.name == chosen)
            result = dottedDecimal(i.address);  // a later address replaces an earlier
    return result;
}

std::optional<std::string> routedLocalAddress(const std::string& deviceAddress) {
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(9);  // any port: a UDP connect only picks the route
    if (inet_pton(AF_INET, deviceAddress.c_str(), &device.sin_addr) != 1) return std::nullopt;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The kernel sets the local address when connect picks a route; one still unset counts as no
    // result.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&device), sizeof device) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_addr.s_addr != htonl(INADDR_ANY))
        result = dottedDecimal(ntohl(local.sin_addr.s_addr));
    ::close(fd);
    return result;
}

}  // namespace zintar
