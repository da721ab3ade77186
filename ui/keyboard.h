#pragma once
// The desktop's keyboard, the same on every screen. The window takes the keys
// that the focused control leaves alone and gives them to what is on top:
// - Return presses the default button, Escape the cancel button or goes back;
//   Alt+Left and Backspace (outside a text field) go back; Ctrl+Q quits;
// - a bar item answers its own keys (BarButtonItem::keyEquivalents): a Done or
//   Save item Return, Cancel Escape, Save also Ctrl+S;
// - alerts, action sheets and popovers answer Return and Escape themselves;
// - Tab moves among the controls of what is on top, bar buttons included.
// A screen whose default or cancel is a button of its own names it with
// setDefaultButton / setCancelButton; nothing else is needed.
#include <QKeySequence>
#include <QList>
#include <QString>

class QAbstractButton;
class QKeyEvent;
class QWidget;

namespace zintar::ui {

class ViewController;

// The phone moves views out of the way of its on-screen keyboard. A desktop
// keyboard covers nothing, so the screens call this where they would move
// views and nothing happens.
inline void moveViewsForKeyboard(QWidget* /*view*/, bool /*keyboardShown*/) {}

// The button that Return presses in a screen or in a panel laid over the window;
// it is drawn as the default button. nullptr clears.
void setDefaultButton(QWidget* scope, QAbstractButton* button);
// The button that Escape presses. nullptr clears.
void setCancelButton(QWidget* scope, QAbstractButton* button);
QAbstractButton* defaultButton(const QWidget* scope);
QAbstractButton* cancelButton(const QWidget* scope);

// What Return does in a text field, as the phone's return key is named: Next
// moves on to the next control and presses nothing (a subject line must not
// send); the others leave Return to the window, which presses the default.
enum class ReturnKeyType { Default, Next, Done, Send, Search, Go };
void setReturnKeyType(QWidget* field, ReturnKeyType type);
ReturnKeyType returnKeyType(const QWidget* field);

// Something laid over the window that answers the keys itself (alerts, action
// sheets, popovers). Each answers true when it did something with the key.
class KeyResponder {
  public:
    virtual ~KeyResponder() = default;
    virtual bool performDefaultKey() { return false; }  // Return
    virtual bool performCancelKey() { return false; }   // Escape
    virtual bool performKey(const QKeySequence& key) { return false; }
};

// What a key does on a screen (a navigation controller stands for its top
// screen): its bar items' keys, Return its default, Escape its cancel or back,
// Alt+Left and Backspace back. True when something was done.
bool performScreenKey(ViewController* screen, const QKeySequence& key);

// Gives the keyboard to the first text field in the view, else its first
// table, else the view itself when it takes focus. Buttons are never chosen:
// Return on a button presses it, and a screen should not start that way.
// False when nothing in the view could take it.
bool focusFirstControl(QWidget* view);

// A text input, where Backspace edits and does not go back.
bool isTextInput(const QWidget* widget);

// "Save (Return, Ctrl+S)": a command's title with the keys that run it.
QString toolTipWithKeys(const QString& title, const QList<QKeySequence>& keys);

// The key sequence a key press stands for; the keypad's Enter counts as Return.
QKeySequence keySequenceFor(const QKeyEvent* event);

// The keys used above.
inline QKeySequence returnKey() {
    return QKeySequence(Qt::Key_Return);
}
inline QKeySequence escapeKey() {
    return QKeySequence(Qt::Key_Escape);
}
inline QKeySequence backKey() {
    return QKeySequence(Qt::ALT | Qt::Key_Left);
}
inline QKeySequence quitKey() {
    return QKeySequence(Qt::CTRL | Qt::Key_Q);
}

}  // namespace zintar::ui
