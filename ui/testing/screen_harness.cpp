/*
 * Drives live widgets inside a test process: one QApplication with fixed looks, a window showing
 * the screen under test, and synthetic mouse, key and button input sent to it. Events are
 * delivered synchronously, and the input helpers then run processEvents(), so that a test can look
 * at the outcome as soon as they return. Helpers that search for a target return false or null
 * when there is none. ScreenHarness switches the interface idiom for its lifetime and puts the
 * earlier one back at the end.
 */
#include "ui/testing/screen_harness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QThread>
#include <QToolButton>
#include <QVariant>

#include "platform/dispatch.h"
#include "ui/alert_view.h"
#include "ui/bar_button_item.h"
#include "ui/icons.h"
#include "ui/main_queue.h"
#include "ui/navigation_controller.h"
#include "ui/popover_controller.h"
#include "ui/view_controller.h"
#include "ui/window.h"

namespace zintar::ui::testing {

QApplication* ensureApplication() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
    // The platform plugin is chosen while QApplication is constructed, so this has to come first.
    // A platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication holds on to argc and argv for as long as it lives, so they are static rather
    // than locals of this call.
    static int argc = 1;
    static char arg0[] = "zintar-screen-test";
    static char* argv[] = {arg0, nullptr};
    auto* app = new QApplication(argc, argv);  // lives until the process ends
    // Style, pixel font size and locale are fixed so that measured widths and formatted numbers or
    // dates do not follow the machine's settings.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QFont font("DejaVu Sans");
    font.setPixelSize(14);
    QApplication::setFont(font);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The icon theme the program is installed with, whatever the machine has.
    installIconTheme();
    QIcon::setThemeName(QString::fromLatin1(kFallbackIconTheme));
    installQtMainQueue();
    return app;
}

// Without a running event loop, processEvents() alone can leave objects passed to deleteLater()
// alive, so their deletion events are sent explicitly. Repeating the round lets work posted by a
// handler or destructor run too; a longer chain may still be pending on return.
void processEvents() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Tests the condition before touching the event queue, so one that already holds returns at once
// with no events processed. After the timeout it is tested a last time, which catches a change
// made by the final round.
bool runUntil(const std::function<bool()>& pred, double timeoutSeconds) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutSeconds * 1000) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

QString screenshotDirectory() {
    return qEnvironmentVariable("ZINTAR_SCREENSHOT_DIR");
}

QString saveScreenshot(QWidget* widget, const QString& name) {
    QString dir = screenshotDirectory();
    if (dir.isEmpty() || !widget) return {};
    QDir().mkpath(dir);
    // Characters outside the set become underscores, so a name cannot add directories: "Inbox
    // (2)/a" is saved as "Inbox__2__a.png". Names that differ only in such characters share one
    // file.
    QString safe = name;
    safe.replace(QRegularExpression("[^A-Za-z0-9_.-]"), "_");
    QString path = QDir(dir).filePath(safe + ".png");
    // Lets pending layout and queued updates finish before the widget is grabbed.
    processEvents();
    return widget->grab().save(path, "PNG") ? path : QString();
}

// The current idiom is read in the initializer, before the body replaces it, and the new one is
// set before the window is created.
ScreenHarness::ScreenHarness(UserInterfaceIdiom idiom) : previous_(userInterfaceIdiom()) {
    ensureApplication();
    setUserInterfaceIdiom(idiom);
    window_ = std::make_unique<Window>();
    window_->resize(screenSizeForIdiom(idiom));
}

// The idiom is restored last, so that closing the window and the deferred deletions still run
// under the one the screen was shown with.
ScreenHarness::~ScreenHarness() {
    window_->close();
    window_.reset();
    processEvents();
    setUserInterfaceIdiom(previous_);
}

NavigationController* ScreenHarness::showInNavigationController(ViewController* root) {
    auto* nav = new NavigationController(root);
    show(nav);
    return nav;
}

void ScreenHarness::show(ViewController* root) {
    window_->setRootViewController(root);
    window_->makeKeyAndVisible();
    // The keyboard reaches an active window only.
    runUntil([this] { return window_->isActiveWindow(); }, 2.0);
    // The wait above gives up after two seconds and its result is not used, so the screen is shown
    // even if the window never became active.
    processEvents();
}

QString ScreenHarness::screenshot(const QString& name) {
    return saveScreenshot(window_.get(), name);
}

namespace {
// A left-button event at a point of the widget, delivered as the window delivers it.
void sendMouse(QWidget* widget, QEvent::Type type, QPoint at) {
    const QPointF local(at);
    // The buttons argument is the state after the event: a release reports none held, while a
    // press or double click reports the left one.
    QMouseEvent event(type, local, QPointF(widget->mapToGlobal(at)), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}
}  // namespace

// The point (-1, -1) stands for the widget's centre.
void click(QWidget* widget, QPoint at) {
    if (!widget) return;
    if (at == QPoint(-1, -1)) at = widget->rect().center();
    sendMouse(widget, QEvent::MouseButtonPress, at);
    sendMouse(widget, QEvent::MouseButtonRelease, at);
    processEvents();
}

// Qt delivers the second press of a double click as MouseButtonDblClick, so the order is press,
// release, double click, release. click() also runs the queued work of the first click before the
// second half is sent.
void doubleClick(QWidget* widget, QPoint at) {
    if (!widget) return;
    if (at == QPoint(-1, -1)) at = widget->rect().center();
    click(widget, at);
    sendMouse(widget, QEvent::MouseButtonDblClick, at);
    sendMouse(widget, QEvent::MouseButtonRelease, at);
    processEvents();
}

// Finds the deepest visible child under the point and clicks there in the child's own coordinates:
// a direct child at (100, 40) tapped at (110, 50) gets (10, 10). Where no child lies, the root
// itself is clicked.
void tapAt(QWidget* root, QPoint at) {
    if (!root) return;
    QWidget* target = root->childAt(at);
    if (!target) target = root;
    click(target, target->mapFrom(root, at));
}

// QApplication has no focus widget while no window is active, but a window remembers its own. The
// key window's is used then, or the window itself if nothing in it has had the focus.
QWidget* focusedWidget() {
    if (QWidget* w = QApplication::focusWidget()) return w;
    Window* window = Window::keyWindow();
    if (!window) return nullptr;
    return window->focusWidget() ? window->focusWidget() : window;
}

void pressKey(int key, Qt::KeyboardModifiers modifiers) {
    QWidget* target = focusedWidget();
    if (!target) return;
    // Return, Enter, space and Escape carry the text a keyboard would send; other keys arrive with
    // empty text, so characters for an input field go through typeText().
    QString text;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) text = "\r";
    if (key == Qt::Key_Space) text = " ";
    if (key == Qt::Key_Escape) text = QString(QChar(27));
    // The press may delete its target, for example by closing a dialog. The release is then
    // dropped; otherwise it goes to the same widget even if the focus has moved.
    QPointer<QWidget> alive = target;
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    if (alive) {
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QApplication::sendEvent(alive, &release);
    }
    processEvents();
}

// The focus is looked up for each character because a key may move it. Both "a" and "A" send key
// code 65; the capital adds Shift, and the text keeps the case.
void typeText(const QString& text) {
    for (QChar c : text) {
        QWidget* target = focusedWidget();
        if (!target) return;
        QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(),
                        c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier, QString(c));
        QApplication::sendEvent(target, &press);
    }
    processEvents();
}

// The widget reached by the first Tab marks the start of the round. With a chain A, B, C and the
// focus on A, the tabs visit B, C, A and then B again, which ends the search with false. The limit
// of 500 stops a chain that never comes back to that widget.
bool tabUntil(const std::function<bool(QWidget*)>& pred) {
    if (pred(focusedWidget())) return true;
    QWidget* first = nullptr;
    for (int i = 0; i < 500; ++i) {
        pressKey(Qt::Key_Tab);
        QWidget* now = focusedWidget();
        if (pred(now)) return true;
        if (!first) {
            first = now;
        } else if (now == first) {
            return false;
        }
    }
    return false;
}

// Searches the left item, then the right items, then the toolbar; the first with the title wins.
BarButtonItem* findBarButtonItem(ViewController* vc, const QString& title) {
    if (!vc) return nullptr;
    QList<BarButtonItem*> items = vc->rightBarButtonItems();
    if (vc->leftBarButtonItem()) items.prepend(vc->leftBarButtonItem());
    items += vc->toolbarItems();
    for (auto* i : items) {
        if (i && i->title() == title) return i;
    }
    return nullptr;
}

bool pressBarButtonItem(BarButtonItem* item) {
    if (!item || !item->isEnabled()) return false;
    // Clicking the item's button exercises the button's own path; an item not shown as a button is
    // triggered directly.
    if (auto* w = qobject_cast<QAbstractButton*>(widgetForBarButtonItem(item))) {
        w->click();
    } else {
        item->trigger();
    }
    processEvents();
    return true;
}

bool pressBarButton(ViewController* vc, const QString& title) {
    return pressBarButtonItem(findBarButtonItem(vc, title));
}

bool pressBackButton(NavigationController* nav) {
    // QAbstractButton::click() works on hidden buttons as well, so visibility has to be tested
    // here.
    if (!nav || !nav->backButton()->isVisible()) return false;
    nav->backButton()->click();
    processEvents();
    return true;
}

// An empty result means no problem. The text width is checked first, then overlap with the visible
// buttons of the bar.
QString titleProblem(NavigationController* nav) {
    QLabel* label = nav->titleLabel();
    const int textWidth = label->fontMetrics().horizontalAdvance(label->text());
    if (textWidth > label->contentsRect().width())
        return QStringLiteral("the title takes %1 pixels, its label %2")
            .arg(textWidth)
            .arg(label->contentsRect().width());
    const QRect title = label->geometry();
    for (auto* button : nav->navigationBar()->findChildren<QAbstractButton*>()) {
        if (!button->isVisible()) continue;
        // findChildren() also returns nested buttons, whose geometry() is relative to their own
        // parent, so the position is mapped to the bar.
        const QRect r(button->mapTo(nav->navigationBar(), QPoint(0, 0)), button->size());
        if (r.intersects(title))
            return QStringLiteral("the title lies under the button \"%1\"").arg(button->text());
    }
    return {};
}

bool tapRow(TableView* table, IndexPath ip) {
    if (!table || ip.section >= table->numberOfSections() ||
        ip.row >= table->numberOfRowsInSection(ip.section)) {
        return false;
    }
    // Scrolling comes first because the viewport rectangle depends on the offset. The click goes
    // to the viewport, whose mouse events the scroll area routes to the table's handlers; true
    // means it was sent, not that the row was selected.
    table->scrollToRowAtIndexPath(ip, TableViewScrollPosition::None, false);
    QRect r = table->viewportRectForContentRect(table->rectForRowAtIndexPath(ip));
    click(table->viewport(), r.center());
    return true;
}

bool doubleClickRow(TableView* table, IndexPath ip) {
    if (!table || ip.section >= table->numberOfSections() ||
        ip.row >= table->numberOfRowsInSection(ip.section)) {
        return false;
    }
    table->scrollToRowAtIndexPath(ip, TableViewScrollPosition::None, false);
    // The point is worked out once, before the first click, and both halves use it.
    doubleClick(table->viewport(),
                table->viewportRectForContentRect(table->rectForRowAtIndexPath(ip)).center());
    return true;
}

QStringList rowTexts(TableView* table, int section) {
    QStringList out;
    if (!table) return out;
    for (int r = 0; r < table->numberOfRowsInSection(section); ++r) {
        IndexPath ip{section, r};
        // Only rows on screen have cells, so each row is scrolled into view before its cell is
        // asked for. The table is left at the last row read.
        table->scrollToRowAtIndexPath(ip, TableViewScrollPosition::None, false);
        auto* cell = table->cellForRowAtIndexPath(ip);
        // A missing cell adds an empty string, keeping list positions equal to row numbers.
        out.append(cell ? cell->textLabel()->text() : QString());
    }
    return out;
}

bool deleteRow(TableView* table, IndexPath ip) {
    if (!table) return false;
    table->showDeleteConfirmationForRowAtIndexPath(ip);
    auto* cell = table->cellForRowAtIndexPath(ip);
    // The row may not have offered its button, in which case nothing is deleted.
    if (!cell || !cell->showingDeleteConfirmation()) return false;
    cell->deleteConfirmationButton()->click();
    processEvents();
    return true;
}

bool tapButton(QWidget* root, const QString& text) {
    if (!root) return false;
    for (auto* b : root->findChildren<QAbstractButton*>()) {
        QString t = b->text();
        // Strips mnemonic marks while keeping literal ampersands: "Save && &Close" becomes "Save &
        // Close". The placeholder protects the doubled ampersand from remove().
        t.replace("&&", "\x01").remove('&').replace("\x01", "&");
        if (t == text && b->isVisible() && b->isEnabled()) {
            b->click();
            processEvents();
            return true;
        }
    }
    return false;
}

AlertView* visibleAlert() {
    auto list = AlertView::visibleAlerts();
    // With several alerts up, the last in the list is the one the press helpers act on.
    return list.isEmpty() ? nullptr : list.last();
}

namespace {
bool pressPanelButton(QWidget* panel, int index) {
    if (!panel) return false;
    for (auto* b : panel->findChildren<QPushButton*>()) {
        // Matches the index stored on the button, since the order of the children need not be that
        // of the buttons.
        if (b->property("buttonIndex").toInt() == index && b->isVisible()) {
            b->click();
            processEvents();
            return true;
        }
    }
    return false;
}
}  // namespace

bool pressAlertButton(int index) {
    AlertView* a = visibleAlert();
    return a && pressPanelButton(a->panel(), index);
}

bool pressAlertButton(const QString& title) {
    AlertView* a = visibleAlert();
    if (!a) return false;
    for (int i = 0; i < a->numberOfButtons(); ++i) {
        // The title is compared with the alert's own record and turned into an index, so the text
        // shown on the button does not matter. With equal titles the first is pressed.
        if (a->buttonTitleAtIndex(i) == title) return pressPanelButton(a->panel(), i);
    }
    return false;
}

ActionSheet* visibleActionSheet() {
    auto list = ActionSheet::visibleSheets();
    return list.isEmpty() ? nullptr : list.last();
}

bool pressActionSheetButton(int index) {
    ActionSheet* s = visibleActionSheet();
    return s && pressPanelButton(s->panel(), index);
}

bool pressActionSheetButton(const QString& title) {
    ActionSheet* s = visibleActionSheet();
    if (!s) return false;
    for (int i = 0; i < s->numberOfButtons(); ++i) {
        if (s->buttonTitleAtIndex(i) == title) return pressPanelButton(s->panel(), i);
    }
    return false;
}

// Returns true once a tap has been sent; whether the popover closed is for the caller to check.
bool tapOutsidePopover(PopoverController* popover) {
    if (!popover || !popover->isPopoverVisible() || !popover->panel()) return false;
    QWidget* host = popover->panel()->parentWidget();
    if (!host) return false;
    QRect panel = popover->panel()->geometry();
    // The first corner of the window that the panel does not cover.
    QPoint candidates[] = {{2, host->height() - 3},
                           {2, 2},
                           {host->width() - 3, host->height() - 3},
                           {host->width() - 3, 2}};
    for (QPoint p : candidates) {
        if (panel.contains(p)) continue;
        // tapAt() would fall back to the host itself where it has no child, so such a corner is
        // passed over.
        if (!host->childAt(p)) continue;
        tapAt(host, p);
        return true;
    }
    return false;
}

}  // namespace zintar::ui::testing
