#pragma once
// The system's network interfaces with their IPv4 addresses, and the choice
// of the phone's own Wi-Fi address among them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zintar {

struct InterfaceAddress {
    std::string name;
    std::uint32_t address = 0;  // IPv4, host byte order
    std::uint32_t netmask = 0;  // host byte order
    bool up = false;
    bool loopback = false;
};

// The IPv4 addresses of the system's interfaces in the system's order;
// nullopt when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> listIPv4Interfaces();

// Dotted decimal ("10.0.0.2").
std::string dottedDecimal(std::uint32_t address);

// The Wi-Fi interface's address. The interface is `interfaceName` when that
// is not empty; otherwise the first interface whose IPv4 network holds
// `deviceAddress` (dotted decimal); otherwise none (see routedLocalAddress).
// An interface with several addresses gives its last one.
std::optional<std::string> wifiAddress(const std::vector<InterfaceAddress>& interfaces,
                                       const std::string& interfaceName,
                                       const std::string& deviceAddress);

// The local IPv4 address that the system's routing uses to reach
// `deviceAddress` (dotted decimal), found by connecting a UDP socket (nothing
// is sent); none when the address is not valid or there is no route.
std::optional<std::string> routedLocalAddress(const std::string& deviceAddress);

}  // namespace zintar
