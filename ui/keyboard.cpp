/*
 * Decides what a key does on a screen and which control gets the focus first. The default button,
 * cancel button and return key type are stored as dynamic properties on the widgets they belong
 * to. performScreenKey tries the named buttons, then the bar items' keys, then going back, and the
 * first match ends the search. It compares whole key sequences, so a key event should pass through
 * keySequenceFor first.
 */
#include "ui/keyboard.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QVariant>

#include "ui/bar_button_item.h"
#include "ui/navigation_controller.h"
#include "ui/table_view.h"
#include "ui/view_controller.h"

namespace zintar::ui {

namespace {

constexpr const char* kDefaultButtonProperty = "zintarDefaultButton";
constexpr const char* kCancelButtonProperty = "zintarCancelButton";
constexpr const char* kReturnKeyTypeProperty = "zintarReturnKeyType";

// An unset property converts to a null pointer, so a button that was never set and one that was
// cleared both read as nullptr.
QAbstractButton* buttonProperty(const QWidget* scope, const char* name) {
    if (!scope) return nullptr;
    return qobject_cast<QAbstractButton*>(scope->property(name).value<QObject*>());
}

// isVisible is false also while a parent is hidden, so a button on a hidden page does not count.
bool usable(const QAbstractButton* b) {
    return b && b->isEnabled() && b->isVisible();
}

// Presses a button the way a click does (a disabled one does nothing).
bool press(QAbstractButton* b) {
    if (!usable(b)) return false;
    b->click();
    return true;
}

// The items of a screen's bars, in the order they are searched for a key.
QList<BarButtonItem*> barItems(ViewController* vc) {
    // The right items come first, so they win when a left or toolbar item claims the same key.
    QList<BarButtonItem*> items = vc->rightBarButtonItems();
    if (vc->leftBarButtonItem()) items.append(vc->leftBarButtonItem());
    items += vc->toolbarItems();
    return items;
}

bool goBack(NavigationController* nav) {
    // The last remaining screen is never popped, and a hidden back button blocks the keys too.
    // isVisibleTo ignores whether nav itself is on show.
    if (!nav || !nav->backButton()->isVisibleTo(nav) || nav->viewControllers().size() < 2)
        return false;
    nav->popViewControllerAnimated(true);
    return true;
}

}  // namespace

void setDefaultButton(QWidget* scope, QAbstractButton* button) {
    if (!scope) return;
    // The earlier button must be looked up before the property is overwritten, or it would go on
    // being drawn as the default.
    if (auto* old = qobject_cast<QPushButton*>(defaultButton(scope)); old && old != button)
        old->setDefault(false);
    scope->setProperty(kDefaultButtonProperty, QVariant::fromValue(static_cast<QObject*>(button)));
    // A push button draws itself as the default in every style.
    if (auto* push = qobject_cast<QPushButton*>(button)) push->setDefault(true);
}

void setCancelButton(QWidget* scope, QAbstractButton* button) {
    if (!scope) return;
    scope->setProperty(kCancelButtonProperty, QVariant::fromValue(static_cast<QObject*>(button)));
}

QAbstractButton* defaultButton(const QWidget* scope) {
    return buttonProperty(scope, kDefaultButtonProperty);
}

QAbstractButton* cancelButton(const QWidget* scope) {
    return buttonProperty(scope, kCancelButtonProperty);
}

void setReturnKeyType(QWidget* field, ReturnKeyType type) {
    if (field) field->setProperty(kReturnKeyTypeProperty, static_cast<int>(type));
}

ReturnKeyType returnKeyType(const QWidget* field) {
    const QVariant v = field ? field->property(kReturnKeyTypeProperty) : QVariant();
    return v.isValid() ? static_cast<ReturnKeyType>(v.toInt()) : ReturnKeyType::Default;
}

bool performScreenKey(ViewController* screen, const QKeySequence& key) {
    if (!screen) return false;
    // A navigation controller lets its top screen answer and does the popping itself. Any other
    // screen answers for itself, and the controller it sits in, if there is one, is popped.
    auto* nav = qobject_cast<NavigationController*>(screen);
    ViewController* top = nav ? nav->topViewController() : screen;
    if (!nav) nav = screen->navigationController();
    if (!top) return false;

    // Buttons a screen named, on the screen itself or on its container.
    if (key == returnKey()) {
        // The top screen's button goes before the container's. An unusable button is passed over,
        // so Return can still reach a bar item.
        for (QWidget* s : {static_cast<QWidget*>(top), static_cast<QWidget*>(screen)}) {
            if (QAbstractButton* b = defaultButton(s); usable(b)) return press(b);
        }
    }
    if (key == escapeKey()) {
        for (QWidget* s : {static_cast<QWidget*>(top), static_cast<QWidget*>(screen)}) {
            if (QAbstractButton* b = cancelButton(s); usable(b)) return press(b);
        }
    }
    // The bar items' own keys; a disabled item takes its key and does nothing.
    for (BarButtonItem* item : barItems(top)) {
        if (!item->keyEquivalents().contains(key)) continue;
        // Returning true ends the search, so Escape on a disabled Cancel item does not fall
        // through and leave the screen.
        if (!item->isEnabled()) return true;
        item->trigger();
        return true;
    }
    // Escape gets here only when no usable cancel button and no bar item took it.
    if (key == escapeKey() || key == backKey() || key == QKeySequence(Qt::Key_Backspace))
        return goBack(nav);
    return false;
}

bool isTextInput(const QWidget* w) {
    // Each cast passes null through, so a null widget ends as false.
    if (auto* line = qobject_cast<const QLineEdit*>(w)) return !line->isReadOnly();
    if (auto* text = qobject_cast<const QTextEdit*>(w)) return !text->isReadOnly();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return !plain->isReadOnly();
    if (auto* combo = qobject_cast<const QComboBox*>(w)) return combo->isEditable();
    return qobject_cast<const QAbstractSpinBox*>(w) != nullptr;
}

bool focusFirstControl(QWidget* view) {
    if (!view || !view->isVisible()) return false;
    auto takes = [view](QWidget* w) {
        return w != view && view->isAncestorOf(w) && w->isVisible() && w->isEnabled() &&
               (w->focusPolicy() & Qt::TabFocus);
    };
    // In the order Tab would visit them.
    QList<QWidget*> chain;
    // The focus chain is a ring through the whole window, so takes() drops widgets outside the
    // view. The walk ends on returning to the view or after gathering 10000 controls.
    for (QWidget* w = view->nextInFocusChain(); w && w != view && chain.size() < 10000;
         w = w->nextInFocusChain()) {
        if (takes(w)) chain.append(w);
    }
    for (QWidget* w : chain) {
        if (isTextInput(w)) {
            w->setFocus(Qt::OtherFocusReason);
            return true;
        }
    }
    // A separate pass, so that a text field late in the Tab order still beats a table before it.
    for (QWidget* w : chain) {
        if (qobject_cast<TableView*>(w)) {
            w->setFocus(Qt::OtherFocusReason);
            return true;
        }
    }
    if (view->focusPolicy() != Qt::NoFocus) {
        view->setFocus(Qt::OtherFocusReason);
        return true;
    }
    return false;
}

QString toolTipWithKeys(const QString& title, const QList<QKeySequence>& keys) {
    QStringList names;
    for (const QKeySequence& k : keys) names << k.toString(QKeySequence::NativeText);
    if (names.isEmpty()) return title;
    // The two-argument arg fills both places in one pass, so a title containing "%2" stays as it
    // is.
    return QStringLiteral("%1 (%2)").arg(title, names.join(QStringLiteral(", ")));
}

QKeySequence keySequenceFor(const QKeyEvent* event) {
    int key = event->key();
    // Together with dropping the keypad modifier below, this makes the keypad's Enter equal to
    // returnKey().
    if (key == Qt::Key_Enter) key = Qt::Key_Return;
    // The keypad marks its keys; a shortcut does not care where a key is.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    return QKeySequence(QKeyCombination(mods, static_cast<Qt::Key>(key)));
}

}  // namespace zintar::ui
