/*
 * Derives fonts from the application's font, keeping its family, and supplies the layer's fixed
 * colours.
 */
#include "ui/fonts.h"

#include <QApplication>
#include <cmath>

namespace zintar::ui {

QFont systemFont(double pointSize) {
    QFont f = QApplication::font();
    // A pixel size must be above zero: 13.5 rounds to 14, while 0.4 rounds to 0 and is raised to
    // 1.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(pointSize))));
    f.setBold(false);
    return f;
}

QFont boldSystemFont(double pointSize) {
    QFont f = systemFont(pointSize);
    f.setBold(true);
    return f;
}

QColor tintColor() {
    return QColor(0, 122, 255);
}
QColor groupedBackgroundColor() {
    return QColor(239, 239, 244);
}
QColor separatorColor() {
    return QColor(200, 199, 204);
}
QColor secondaryTextColor() {
    return QColor(142, 142, 147);
}
QColor disabledTextColor() {
    return QColor(178, 178, 184);
}

}  // namespace zintar::ui
