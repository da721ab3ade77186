#pragma once
// The device idiom: phone or tablet. The screens lay themselves out and choose
// between pushes, modal screens and popovers by it. On the desktop the tablet
// is the default; ZINTAR_IDIOM=phone (or "tablet"/"pad") picks one for a run,
// tests set it directly.
#include <QSize>

namespace zintar::ui {

enum class UserInterfaceIdiom { Phone, Pad };

UserInterfaceIdiom userInterfaceIdiom();
void setUserInterfaceIdiom(UserInterfaceIdiom idiom);
inline bool isPad() {
    return userInterfaceIdiom() == UserInterfaceIdiom::Pad;
}

// The screen size of the idiom in points (one point is one pixel here).
QSize screenSizeForIdiom(UserInterfaceIdiom idiom);

// The room the window manager's frame (title bar, borders) takes around a window.
QSize windowFrameAllowance();
// A window size that fits an available area: at most the wanted size, with room
// left for the frame the window manager draws around the window.
QSize fitWindowSize(const QSize& wanted, const QSize& available);
// The size a window opens at: the idiom's size within the primary screen's free area.
QSize defaultWindowSize(UserInterfaceIdiom idiom);

}  // namespace zintar::ui
