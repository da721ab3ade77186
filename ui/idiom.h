#pragma once
// The device idiom: phone or tablet. The screens lay themselves out and choose
// between pushes, modal screens and popovers by it. The phone is the default;
// ZINTAR_IDIOM=tablet (or "pad") picks the tablet for a run, tests set it directly.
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

}  // namespace zintar::ui
