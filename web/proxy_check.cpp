/*
 * Decides whether proxy settings point at one of the service's hosts on an accepted port, and
 * words what the user should set. The check goes from switched on to host to port and stops at the
 * first failure, so a result carries either a log line or appended text, not both. The same table
 * serves to match the host and to list the valid ones in the messages. Nothing is kept between
 * calls.
 */
#include "web/proxy_check.h"

#include <fmt/format.h>

#include "store/app_delegate_shared.h"

namespace zintar {

namespace {

std::string trimmed(const std::string& s) {
    const char* const blanks = " \t\r\n\v\f";
    auto first = s.find_first_not_of(blanks);
    // An empty or all-blank string has nothing to keep and comes back empty.
    if (first == std::string::npos) return {};
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

bool isServiceProxyHost(const std::string& host, const Dict& torva) {
    for (const auto& [key, value] : torva) {
        // A key counts whatever kind its value is, a value only when it is a string. Letter case
        // matters.
        if (key == host) return true;
        if (value.isString() && value.toString() == host) return true;
    }
    return false;
}

// The localised help texts, by key; each takes the host list.
std::string helpTextFormat(const std::string& key) {
    if (key == "webHelpTextZintar") {
        return "Web browsing goes through the Zintar web proxy, which compresses every page "
               "for the satellite link.\n\nBefore you connect, set your desktop's HTTP proxy "
               "to {} with port 3119, 3120 or 3121 (in the system's network proxy settings, or "
               "with the http_proxy variable), then open Web again.";
    }
    return "Web browsing over the satellite link goes through the service's compressing web "
           "proxy.\n\nBefore you connect, set your desktop's HTTP proxy to {} with port 3119, "
           "3120 or 3121 (in the system's network proxy settings, or with the http_proxy "
           "variable), then open Web again.";
}

}  // namespace

std::string proxyHostList(const Dict& torva) {
    std::string list;
    for (const auto& [key, value] : torva) {
        // Values "a" and "b" give "a or b"; keys are not listed, though they match too.
        if (!list.empty()) list += " or ";
        list += value.toString();
    }
    return list;
}

ProxyCheckResult checkProxySettings(const HttpProxySettings& proxy, const Dict& torva) {
    ProxyCheckResult result;
    if (!proxy.enabled) {
        result.logLine = "proxy check failed, HTTP proxies are not turned on.";
        return result;
    }
    const std::string host = trimmed(proxy.host);
    // An empty table lets no host pass. The message shows the trimmed host.
    if (!isServiceProxyHost(host, torva)) {
        result.appendedText =
            "The Proxy Server is not set correctly in the Settings application" +
            fmt::format("The proxy server is currently set to {}, it should be {}", host,
                        proxyHostList(torva));
        return result;
    }
    // Reached only with a valid host, so when both are wrong the user hears of the host first.
    if (proxy.port != 3119 && proxy.port != 3120 && proxy.port != 3121) {
        result.appendedText =
            "The Proxy Port is not set correctly in the Settings application" +
            fmt::format("The port is currently set to {}, it should be either 3119, 3120, or 3121",
                        proxy.port);
        return result;
    }
    result.passed = true;
    result.logLine = "proxy check succeeded";
    return result;
}

std::string webHelpText(const std::optional<std::string>& appName, const std::string& hostList) {
    const std::string key =
        isZintarEditionName(appName) ? "webHelpTextZintar" : "webHelpTextIridium";
    // The text is picked at run time, so the compiler cannot check it: a stray brace in a help
    // text, or a second {}, makes fmt throw here.
    return fmt::format(fmt::runtime(helpTextFormat(key)), hostList);
}

}  // namespace zintar
