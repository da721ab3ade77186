#pragma once
// The phone moves views out of the way of its on-screen keyboard. A desktop
// keyboard covers nothing, so the screens call this where they would move
// views and nothing happens.
class QWidget;

namespace zintar::ui {

inline void moveViewsForKeyboard(QWidget* /*view*/, bool /*keyboardShown*/) {}

}  // namespace zintar::ui
