/*
 * Keeps one process-wide idiom, read from the environment at first use and replaceable later, and
 * works out window sizes for a given idiom.
 */
#include "ui/idiom.h"

#include <strings.h>

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zintar::ui {

namespace {

// A desktop screen is large: the tablet's layout is the one that suits it.
UserInterfaceIdiom idiomFromEnvironment() {
    const char* v = std::getenv("ZINTAR_IDIOM");
    // Letter case is ignored; an unset variable or any other value gives Pad.
    if (v && strcasecmp(v, "phone") == 0) return UserInterfaceIdiom::Phone;
    return UserInterfaceIdiom::Pad;
}

std::atomic<UserInterfaceIdiom>& current() {
    // Initialised once, even when threads race to the first call; a set that comes first reads the
    // environment and then overwrites the result.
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

QSize windowFrameAllowance() {
    // Title bar and borders of the usual window managers.
    return QSize(16, 48);
}

QSize fitWindowSize(const QSize& wanted, const QSize& available) {
    const QSize room = available - windowFrameAllowance();
    // On an available 1366x768 the room is 1350x720, so a wanted 768x1024 becomes 768x720. The
    // floor of 1 prevents a zero or negative size.
    return QSize(std::max(1, std::min(wanted.width(), room.width())),
                 std::max(1, std::min(wanted.height(), room.height())));
}

QSize defaultWindowSize(UserInterfaceIdiom idiom) {
    const QSize wanted = screenSizeForIdiom(idiom);
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? fitWindowSize(wanted, screen->availableGeometry().size()) : wanted;
}

}  // namespace zintar::ui
