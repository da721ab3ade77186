#pragma once
// Icons from the desktop's icon theme, by their freedesktop names. The program
// is installed with an icon theme of its own (a Debian package) that stands in
// where the desktop has no theme or its theme lacks a name, so it looks the
// same on a bare machine.
#include <QIcon>
#include <QStringList>

namespace zintar::ui {

// The theme that stands in (package "elementary-xfce-icon-theme").
inline constexpr const char* kFallbackIconTheme = "elementary-xfce";

// Call once the application exists: the stand-in theme becomes the fallback,
// and the theme itself where the desktop names none.
void installIconTheme();

// The icon of the first name a theme has; a null icon when none has any.
QIcon themeIcon(const QStringList& names);
inline QIcon themeIcon(const QString& name) {
    return themeIcon(QStringList{name});
}

}  // namespace zintar::ui
