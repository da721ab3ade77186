#pragma once
// The service's network configuration file "Net.Ini" and its parsed form
// "Net.plist" (dictionary: "version", "HOSTS", "PORTS", "TORVA", "ISPS").
#include <string>
#include <string_view>

#include "platform/value.h"

namespace zintar {

// Keys of a connection's "settings" that say the user changed the device's
// address ("ipdialno") or port ("ipdialport") from the connection type's own
// value: only then does a new "Net.Ini" keep the user's value.
inline constexpr const char* kDeviceAddressOverriddenKey = "ipdialnoOverridden";
inline constexpr const char* kDevicePortOverriddenKey = "ipdialportOverridden";
// Key of a connection's "settings" that says the stored device password belongs to a
// connection chosen before this one (the keyring kept it when the type changed): the
// dialers and the detail screen treat it as none stored until the user gives this
// connection a password of its own.
inline constexpr const char* kDevicePasswordOfOtherConnectionKey =
    "devicePasswordOfOtherConnection";

// Largest "Net.Ini" we read (bytes).
inline constexpr std::size_t kMaxNetIniSize = 1 << 20;

// ASCII letters compared without regard to case (names of connection types, dial numbers).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Parses the text into the "Net.plist" dictionary. Pure: touches no file or default.
Value parseNetIni(std::string_view text);

// Refreshes the stored "connectionSettings" from a parsed configuration and returns
// the new value (unchanged when the configuration lists no connection types).
Value refreshConnectionSettings(const Value& stored, const Value& netPlist);

// Parses, writes `netPlistPath` atomically and the "connectionSettings" default.
void processINIText(std::string_view text, const std::string& netPlistPath);

}  // namespace zintar
