#include "ui/icons.h"

namespace zintar::ui {

void installIconTheme() {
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
