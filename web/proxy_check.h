#pragma once
// The check that the system's HTTP proxy points at one of the service's web
// proxy hosts (the "TORVA" section of "Net.plist": hosts as keys and values)
// on one of its ports, and the help text shown when it does not.
#include <optional>
#include <string>

#include "platform/proxy_settings.h"
#include "platform/value.h"

namespace zintar {

// The public start page opened in the browser once the proxy is open (a user
// default; its proxy is the one checked).
inline constexpr const char* kWebStartPageKey = "webStartPage";
// Set once the user chose "Hide Warning": the hand-over notice is not shown again.
inline constexpr const char* kWebAlertShownKey = "webAlertShown";

// The "TORVA" values joined by " or " ("" when there are none).
std::string proxyHostList(const Dict& torva);

struct ProxyCheckResult {
    bool passed = false;
    // A line for the log (with its time stamp), or none.
    std::optional<std::string> logLine;
    // Text appended to the log as it stands, without time stamp or line break.
    std::string appendedText;
};

// The proxy host passes when, with white space trimmed at both ends, it equals
// a key or a value of "TORVA" exactly; the port when it is 3119, 3120 or 3121.
ProxyCheckResult checkProxySettings(const HttpProxySettings& proxy, const Dict& torva);

// The help text of the edition ("webHelpTextZintar" for the service's own,
// else "webHelpTextIridium") with the host list put in.
std::string webHelpText(const std::optional<std::string>& appName, const std::string& hostList);

}  // namespace zintar
