/*
 * Passes each query to the installed lookup on the caller's thread, using a copy taken under the
 * lock.
 */
#include "platform/proxy_settings.h"

#include "platform/installed_function.h"
#include "platform/log.h"

namespace zintar {

namespace {
InstalledFunction<HttpProxySettings(const std::string&)> gLookup;
}  // namespace

HttpProxySettings systemHttpProxyForURL(const std::string& url) {
    auto lookup = gLookup.get();
    if (!lookup) {
        log::line("no proxy settings lookup is installed; taking the HTTP proxy as off");
        // The defaults: disabled, with an empty host and port 0.
        return {};
    }
    return lookup(url);
}

void setHttpProxyLookup(HttpProxyLookup lookup) {
    gLookup.set(std::move(lookup));
}

}  // namespace zintar
