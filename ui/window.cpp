/*
 * Runs the window as a stack: the root screen at the bottom and layers above it in the order they
 * were added, the topmost one that is not hidden owning the keyboard. Adding or removing a layer,
 * swapping the root and showing the window each settle the focus inside that scope, and key
 * presses and Tab start from the same scope. Presented screens also stand in a second list, which
 * picks the screen that names the window. The frame goes to the user defaults as plain text and is
 * applied again as soon as a key is set.
 */
#include "ui/window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QScreen>
#include <optional>

#include "platform/bundle.h"
#include "platform/user_defaults.h"
#include "ui/idiom.h"
#include "ui/keyboard.h"
#include "ui/navigation_controller.h"
#include "ui/view_controller.h"

namespace zintar::ui {

namespace {
// Built on the first call, so it is ready however early a window is made. An entry reads as null
// once its window is gone.
QList<QPointer<Window>>& windows() {
    static QList<QPointer<Window>> list;
    return list;
}
QPointer<Window>& keyWindowRef() {
    static QPointer<Window> w;
    return w;
}

// A scope counts as inside itself, and null on either side gives false, so callers can pass
// focusWidget() untested.
bool within(const QWidget* scope, const QWidget* w) {
    return scope && w && (scope == w || scope->isAncestorOf(w));
}

// The smallest window the phone's layouts still fit in.
constexpr int kMinimumWidth = 320, kMinimumHeight = 460;
}  // namespace

Window::Window(QWidget* parent) : QWidget(parent) {
    windows().append(this);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(defaultWindowSize(userInterfaceIdiom()));
    refreshTitle();
}

Window::~Window() {
    // This runs before the base destructors clear the guarded pointers, so the entry still
    // compares equal to this.
    windows().removeAll(this);
    windows().removeAll(nullptr);
}

void Window::setRootViewController(ViewController* vc) {
    // Setting the same screen again must stop here, or the code below would delete the screen that
    // stays root.
    if (vc == root_) return;
    ViewController* old = root_;
    bool visible = isVisible();
    // The two transitions interleave: the old screen begins to go, the new one begins to come, the
    // old one ends, the new one ends. A window not yet shown sends none of them;
    // makeKeyAndVisible() does so for the root later.
    if (old && visible) old->beginAppearanceTransition(false, false);
    if (vc) {
        vc->loadViewIfNeeded();
        vc->setParent(this);
        vc->setGeometry(rect());
        // A new child widget lands on top of its siblings; lowering it keeps open layers above the
        // root.
        vc->lower();
        if (visible) vc->beginAppearanceTransition(true, false);
        vc->show();
    }
    root_ = vc;
    if (old) {
        if (visible) old->endAppearanceTransition(false, false);
        old->hide();
        // Deleted from the event loop, since the swap may be called from one of the old screen's
        // own handlers.
        old->deleteLater();
    }
    if (vc && visible) vc->endAppearanceTransition(true, false);
    refreshTitle();
    ensureFocusInScope();
}

void Window::makeKeyAndVisible() {
    keyWindowRef() = this;
    // A window already on screen only becomes the key window; its root has had its transition and
    // must not get a second one.
    if (isVisible()) return;
    if (root_) root_->beginAppearanceTransition(true, false);
    // With a frame in the defaults the place is left as setFrameAutosaveName() set it, so the key
    // has to be set before this call.
    if (frameKey_.isEmpty() ||
        UserDefaults::standard().stringForKey(frameKey_.toStdString()).empty()) {
        // A first start opens in the middle of the screen's free area, frame and all
        // (a window's position is its frame's).
        if (QScreen* s = screen()) {
            const QRect free = s->availableGeometry();
            const QSize outer = size() + windowFrameAllowance();
            // In a free area 1920 wide starting at 0, a frame 1000 wide goes to x = 460. A frame
            // larger than the area gives a negative half, which max() turns into 0, so the top
            // left corner stays reachable.
            move(free.left() + std::max(0, (free.width() - outer.width()) / 2),
                 free.top() + std::max(0, (free.height() - outer.height()) / 2));
        }
    }
    show();
    activateWindow();
    if (root_) root_->endAppearanceTransition(true, false);
    ensureFocusInScope();
}

Window* Window::keyWindow() {
    // The key window is returned even while hidden; without one, the first visible window in order
    // of creation stands in.
    if (keyWindowRef()) return keyWindowRef();
    for (const auto& w : windows()) {
        if (w && w->isVisible()) return w;
    }
    return nullptr;
}

Window* Window::forWidget(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* win = qobject_cast<Window*>(const_cast<QWidget*>(w))) return win;
    }
    return nullptr;
}

void Window::addLayer(QWidget* layer, bool fullScreen) {
    // Adding a layer again moves it to the top instead of listing it twice; entries whose widget
    // is gone are dropped on the way.
    layers_.removeIf([layer](const Layer& l) { return !l.widget || l.widget == layer; });
    // The focus is read before the layer shows, while it still names the control to return to.
    layers_.append(Layer{layer, focusWidget(), fullScreen});
    layer->setParent(this);
    if (fullScreen) layer->setGeometry(rect());
    layer->show();
    layer->raise();
    ensureFocusInScope();
}

void Window::removeLayer(QWidget* layer) {
    QPointer<QWidget> previous;
    for (const Layer& l : layers_) {
        if (l.widget == layer) previous = l.previousFocus;
    }
    // The entry goes first, so that keyScope() below already answers with what lies beneath.
    layers_.removeIf([layer](const Layer& l) { return !l.widget || l.widget == layer; });
    // Hiding the layer hands its keyboard to the next control in line; it belongs
    // back where it was before the layer came.
    const bool hadFocus = within(layer, focusWidget());
    // The layer is hidden but stays a child of the window; deleting it is left to the caller.
    layer->hide();
    // When a lower layer is removed from under another, the focus is not in it, and the call at
    // the end leaves the keyboard in the upper one.
    if (hadFocus && previous && previous->isVisible() && within(keyScope(), previous)) {
        previous->setFocus(Qt::OtherFocusReason);
        return;
    }
    ensureFocusInScope(previous);
}

ViewController* Window::topFullScreenViewController() const {
    for (auto it = presented_.crbegin(); it != presented_.crend(); ++it) {
        if (*it) return *it;
    }
    return root_;
}

void Window::pushPresented(ViewController* vc) {
    // The list tells who fills the window, the layer who gets the keys; removePresented() must
    // undo both. The title comes last because it reads the list.
    presented_.append(vc);
    addLayer(vc, true);
    refreshTitle();
}

void Window::removePresented(ViewController* vc) {
    presented_.removeAll(vc);
    presented_.removeAll(nullptr);
    removeLayer(vc);
    refreshTitle();
}

void Window::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (root_) root_->setGeometry(rect());
    for (const Layer& l : layers_) {
        if (l.widget && l.fullScreen) l.widget->setGeometry(rect());
    }
}

void Window::closeEvent(QCloseEvent* event) {
    saveFrame();
    // The hooks go out while the window is still shown, and a root that is not fully on screen
    // gets none.
    if (root_ && root_->isAppeared()) {
        root_->beginAppearanceTransition(false, false);
        root_->endAppearanceTransition(false, false);
    }
    QWidget::closeEvent(event);
}

// ---- Title

QString Window::titleForScreen(const QString& screenTitle) {
    QString app = QString::fromStdString(Bundle::main().name());
    if (app.isEmpty()) app = QGuiApplication::applicationDisplayName();
    // A screen titled like the program would otherwise show the name twice.
    if (screenTitle.isEmpty() || screenTitle == app) return app;
    return QStringLiteral("%1 \u2014 %2").arg(app, screenTitle);
}

void Window::refreshTitle() {
    ViewController* top = topFullScreenViewController();
    // A navigation controller stands for the screen on top of its stack, which may be none.
    if (auto* nav = qobject_cast<NavigationController*>(top)) top = nav->topViewController();
    setWindowTitle(titleForScreen(top ? top->title() : QString()));
}

// ---- Size and place

namespace {
// The kept frame: "x y width height" of the window's place and size (the normal one when
// it is maximized), then "maximized" when it was. Plain numbers, not Qt's saved geometry,
// which Qt refuses on a screen of another size.
QString frameString(const QRect& frame, bool maximized) {
    // A maximized window at 40, 60 sized 800 by 600 gives "40 60 800 600 maximized". The blank
    // belongs to the last argument, so a normal frame has none at its end.
    return QStringLiteral("%1 %2 %3 %4%5")
        .arg(frame.x())
        .arg(frame.y())
        .arg(frame.width())
        .arg(frame.height())
        .arg(maximized ? QStringLiteral(" maximized") : QString());
}

std::optional<std::pair<QRect, bool>> parseFrame(const QString& text) {
    const QStringList parts = text.split(' ', Qt::SkipEmptyParts);
    // Base64 text has no blanks and splits into one part, so it fails here and
    // setFrameAutosaveName() takes its other branch.
    if (parts.size() < 4 || parts.size() > 5) return std::nullopt;
    int n[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        n[i] = parts[i].toInt(&ok);
        if (!ok) return std::nullopt;
    }
    // Only the size must be positive; a place can be negative on a screen left of or above the
    // main one.
    if (n[2] <= 0 || n[3] <= 0) return std::nullopt;
    if (parts.size() == 5 && parts[4] != QLatin1String("maximized")) return std::nullopt;
    return std::make_pair(QRect(n[0], n[1], n[2], n[3]), parts.size() == 5);
}
}  // namespace

void Window::setFrameAutosaveName(const QString& key) {
    frameKey_ = key;
    if (key.isEmpty()) return;
    const QString saved =
        QString::fromStdString(UserDefaults::standard().stringForKey(key.toStdString()));
    if (const auto frame = parseFrame(saved)) {
        // The size the user left, within this screen's free area; the place when the
        // window still shows there, else the middle of the free area.
        QRect r = frame->first;
        if (QScreen* s = screen()) {
            const QRect free = s->availableGeometry();
            // The minimum is applied last, so it wins when the free area is smaller.
            r.setSize(fitWindowSize(r.size(), free.size()).expandedTo(minimumSize()));
            const QRect outer(r.topLeft(), r.size() + windowFrameAllowance());
            // The whole outer frame must fit. In a free area 1280 wide, a frame 820 wide saved at
            // x = 1000 would end at 1820, so it is centred at x = 230.
            if (!free.contains(outer)) {
                r.moveTopLeft(
                    QPoint(free.left() + std::max(0, (free.width() - outer.width()) / 2),
                           free.top() + std::max(0, (free.height() - outer.height()) / 2)));
            }
        }
        resize(r.size());
        move(r.topLeft());
        // Set after size and place, so these are what leaving the maximized state returns to.
        if (frame->second) setWindowState(windowState() | Qt::WindowMaximized);
    } else if (!saved.isEmpty()) {
        // A frame kept by an earlier version, as Qt's saved geometry.
        restoreGeometry(QByteArray::fromBase64(saved.toLatin1()));
    }
    // The unique connection keeps a second call, perhaps with another key, from saving twice on
    // quit.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &Window::saveFrame, Qt::UniqueConnection);
}

void Window::saveFrame() {
    if (frameKey_.isEmpty()) return;
    const bool maximized = windowState() & Qt::WindowMaximized;
    // pos() includes the window's frame and size() does not, which is the pair that move() and
    // resize() take back.
    const QRect frame = maximized ? normalGeometry() : QRect(pos(), size());
    const std::string text = frameString(frame, maximized).toStdString();
    UserDefaults& defaults = UserDefaults::standard();
    // Closing and then quitting both save; an unchanged frame is not written again.
    if (defaults.stringForKey(frameKey_.toStdString()) == text) return;
    defaults.setString(frameKey_.toStdString(), text);
}

// ---- Keyboard

QWidget* Window::keyScope() const {
    // isHidden() is true only for a widget hidden itself, so a layer counts even before the window
    // is shown.
    for (auto it = layers_.crbegin(); it != layers_.crend(); ++it) {
        if (it->widget && !it->widget->isHidden()) return it->widget;
    }
    return root_;
}

void Window::ensureFocusInScope(QWidget* preferred) {
    QWidget* scope = keyScope();
    if (!scope || !isVisible()) return;
    QWidget* focus = focusWidget();
    if (focus && focus != this && focus->isVisible() && within(scope, focus)) return;
    if (preferred && preferred->isVisible() && preferred->isEnabled() && within(scope, preferred)) {
        preferred->setFocus(Qt::OtherFocusReason);
        return;
    }
    // With no control to take it, the window itself holds the focus, so keyPressEvent() still gets
    // the keys.
    if (!focusFirstControl(scope)) setFocus(Qt::OtherFocusReason);
}

void Window::focusScreen(ViewController* screen) {
    // A screen covered by a layer must not pull the keyboard from it. Unlike ensureFocusInScope(),
    // this moves the focus even when it is already inside.
    if (!isVisible() || !within(keyScope(), screen)) return;
    if (!focusFirstControl(screen)) setFocus(Qt::OtherFocusReason);
}

void Window::keyPressEvent(QKeyEvent* event) {
    const QKeySequence key = keySequenceFor(event);
    if (key == quitKey()) {
        // The program's life-cycle save runs on the way out (aboutToQuit).
        event->accept();
        QCoreApplication::quit();
        return;
    }
    QWidget* scope = keyScope();
    QWidget* focus = focusWidget();
    // A control beneath the top layer is treated as no focus, so Return cannot press a covered
    // button.
    if (!within(scope, focus)) focus = nullptr;
    // Return in a field whose return key reads "Next" moves on.
    if (key == returnKey() && focus && returnKeyType(focus) == ReturnKeyType::Next) {
        event->accept();
        focusNextPrevChild(true);
        return;
    }
    // Return on a button presses it, as space does.
    if (key == returnKey()) {
        if (auto* button = qobject_cast<QAbstractButton*>(focus); button && button->isEnabled()) {
            event->accept();
            button->click();
            return;
        }
    }
    // Backspace belongs to a text field even when it had nothing to delete.
    if (key == QKeySequence(Qt::Key_Backspace) && isTextInput(focus)) {
        QWidget::keyPressEvent(event);
        return;
    }
    bool done = false;
    // The first kind that fits decides: a screen that is also a responder answers for itself, and
    // performScreenKey() is not tried even if it declines.
    if (auto* responder = dynamic_cast<KeyResponder*>(scope)) {
        if (key == returnKey()) {
            done = responder->performDefaultKey();
        } else if (key == escapeKey()) {
            done = responder->performCancelKey();
        } else {
            done = responder->performKey(key);
        }
    } else if (auto* screen = qobject_cast<ViewController*>(scope)) {
        done = performScreenKey(screen, key);
    } else if (scope) {
        // A panel of a screen's own, with the buttons it named.
        QAbstractButton* b = key == returnKey()   ? defaultButton(scope)
                             : key == escapeKey() ? cancelButton(scope)
                                                  : nullptr;
        if (b && b->isEnabled() && b->isVisible()) {
            b->click();
            done = true;
        }
    }
    if (done) {
        event->accept();
    } else {
        QWidget::keyPressEvent(event);
    }
}

bool Window::focusNextPrevChild(bool next) {
    QWidget* scope = keyScope();
    if (!scope) return QWidget::focusNextPrevChild(next);
    QWidget* start = focusWidget();
    // With the focus outside, the walk starts at the scope itself.
    if (!within(scope, start)) start = scope;
    QWidget* w = start;
    // The focus chain is a ring through the whole window, so the walk normally ends back at its
    // start; the guard bounds it in any case.
    for (int guard = 0; guard < 100000; ++guard) {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (!w || w == start) break;
        // With A, B and C in the top layer, Tab from C passes over the covered controls and
        // reaches A. A widget with a focus proxy is skipped because it would hand the focus on.
        if (!within(scope, w) || !w->isVisible() || !w->isEnabled() ||
            !(w->focusPolicy() & Qt::TabFocus) || w->focusProxy()) {
            continue;
        }
        w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    return false;
}

}  // namespace zintar::ui
