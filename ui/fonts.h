#pragma once
// Fonts in the screens' point sizes: one point is one pixel, so a layout
// written for the phone's 320-point width keeps its proportions.
#include <QColor>
#include <QFont>

namespace zintar::ui {

QFont systemFont(double pointSize);
QFont boldSystemFont(double pointSize);

// The few colours the layer draws with.
QColor tintColor();
QColor groupedBackgroundColor();
QColor separatorColor();
QColor secondaryTextColor();

}  // namespace zintar::ui
