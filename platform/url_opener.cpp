#include "platform/url_opener.h"

#include <mutex>

#include "platform/log.h"

namespace zintar {

namespace {
std::mutex gMutex;
URLOpener gOpener;
}  // namespace

bool openURL(const std::string& url) {
    URLOpener opener;
    {
        std::lock_guard lk(gMutex);
        opener = gOpener;
    }
    if (!opener) {
        log::line("no URL opener is installed; the address is not opened");
        return false;
    }
    return opener(url);
}

void setURLOpener(URLOpener opener) {
    std::lock_guard lk(gMutex);
    gOpener = std::move(opener);
}

}  // namespace zintar
