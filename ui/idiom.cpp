#include "ui/idiom.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zintar::ui {

namespace {

UserInterfaceIdiom idiomFromEnvironment() {
    const char* v = std::getenv("ZINTAR_IDIOM");
    if (v && (strcasecmp(v, "tablet") == 0 || strcasecmp(v, "pad") == 0))
        return UserInterfaceIdiom::Pad;
    return UserInterfaceIdiom::Phone;
}

std::atomic<UserInterfaceIdiom>& current() {
    static std::atomic<UserInterfaceIdiom> idiom{idiomFromEnvironment()};
    return idiom;
}

}  // namespace

UserInterfaceIdiom userInterfaceIdiom() {
    return current().load();
}

void setUserInterfaceIdiom(UserInterfaceIdiom idiom) {
    current().store(idiom);
}

QSize screenSizeForIdiom(UserInterfaceIdiom idiom) {
    return idiom == UserInterfaceIdiom::Pad ? QSize(768, 1024) : QSize(320, 568);
}

}  // namespace zintar::ui
