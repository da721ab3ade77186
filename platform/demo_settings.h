#pragma once
// Settings of the demonstration mode that several layers read: the account
// form turns the mode on, and the session, the transfer client and the AT
// dialer's status check then reach the demonstration server directly.
#include <cstdint>
#include <string>

#include "platform/user_defaults.h"

namespace zintar {

// "1" while the demonstration mode is on, absent otherwise.
inline constexpr const char* kAppleTestUserKey = "AppleTestUser";
// The demonstration server's address (a user default) and its fixed port.
inline constexpr const char* kDemoServerAddressKey = "demoServerAddress";
inline constexpr const char* kDefaultDemoServerAddress = "127.0.0.1";
inline constexpr std::uint16_t kDemoServerPort = 3333;

inline bool demoModeIsOn() { return !UserDefaults::standard().objectForKey(kAppleTestUserKey).isNull(); }

inline std::string demoServerAddress() {
    std::string host = UserDefaults::standard().stringForKey(kDemoServerAddressKey);
    return host.empty() ? kDefaultDemoServerAddress : host;
}

}  // namespace zintar
