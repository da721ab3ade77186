#include "platform/proxy_settings.h"

#include <mutex>

#include "platform/log.h"

namespace zintar {

namespace {
std::mutex gMutex;
HttpProxyLookup gLookup;
}  // namespace

HttpProxySettings systemHttpProxyForURL(const std::string& url) {
    HttpProxyLookup lookup;
    {
        std::lock_guard lk(gMutex);
        lookup = gLookup;
    }
    if (!lookup) {
        log::line("no proxy settings lookup is installed; taking the HTTP proxy as off");
        return {};
    }
    return lookup(url);
}

void setHttpProxyLookup(HttpProxyLookup lookup) {
    std::lock_guard lk(gMutex);
    gLookup = std::move(lookup);
}

}  // namespace zintar
