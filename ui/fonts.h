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
// Text of a control that is disabled: plainly greyed in every style.
QColor disabledTextColor();

}  // namespace zintar::ui
