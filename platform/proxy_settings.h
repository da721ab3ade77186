#pragma once
// The system's HTTP proxy setting: the proxy that the desktop uses for a web
// address (the phone's "HTTPEnable", "HTTPProxy" and "HTTPPort"). The engine
// asks through this interface; the program installs the desktop's lookup (its
// proxy settings and the http_proxy variable), tests install their own.
#include <functional>
#include <string>

namespace zintar {

struct HttpProxySettings {
    bool enabled = false;  // an HTTP proxy is in use for the address
    std::string host;      // as the system gives it
    int port = 0;
};

using HttpProxyLookup = std::function<HttpProxySettings(const std::string& url)>;

// The HTTP proxy for the address. Without an installed lookup: none (logged).
HttpProxySettings systemHttpProxyForURL(const std::string& url);
// Installs the lookup (an empty function removes it). Any thread.
void setHttpProxyLookup(HttpProxyLookup lookup);

}  // namespace zintar
