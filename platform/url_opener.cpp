/*
 * Passes an address to the installed opener on the caller's thread; the opener runs without the
 * holder's lock, so it may install another one.
 */
#include "platform/url_opener.h"

#include "platform/installed_function.h"
#include "platform/log.h"

namespace zintar {

namespace {
InstalledFunction<bool(const std::string&)> gOpener;
}  // namespace

bool openURL(const std::string& url) {
    auto opener = gOpener.get();
    if (!opener) {
        log::line("no URL opener is installed; the address is not opened");
        return false;
    }
    return opener(url);
}

void setURLOpener(URLOpener opener) {
    gOpener.set(std::move(opener));
}

}  // namespace zintar
