#include "ui/icons.h"

#include <QDir>
#include <QStandardPaths>

namespace zintar::ui {

void installIconTheme() {
    // The freedesktop places of icon themes; a platform without a desktop theme
    // (offscreen, a bare X server) does not list them itself.
    QStringList paths = QIcon::themeSearchPaths();
    QStringList places =
        QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                  QStandardPaths::LocateDirectory);
    places.prepend(QDir::homePath() + QStringLiteral("/.icons"));
    for (const QString& place : places) {
        if (!paths.contains(place) && QDir(place).exists()) paths.append(place);
    }
    QIcon::setThemeSearchPaths(paths);
    QIcon::setFallbackThemeName(QString::fromLatin1(kFallbackIconTheme));
    const QString current = QIcon::themeName();
    // "hicolor" is the base every theme inherits, not a theme of the desktop's choice.
    if (current.isEmpty() || current == QLatin1String("hicolor"))
        QIcon::setThemeName(QString::fromLatin1(kFallbackIconTheme));
}

QIcon themeIcon(const QStringList& names) {
    for (const QString& name : names) {
        if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    }
    return {};
}

}  // namespace zintar::ui
