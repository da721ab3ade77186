#pragma once
// Screen test harness: a QApplication set up the same way for every screen
// test (offscreen, DejaVu Sans, en_US, Fusion, the stand-in icon theme, the Qt
// loop as the main queue),
// a window of the idiom's size, ways to press what a user presses, and
// screenshots into ZINTAR_SCREENSHOT_DIR when that variable is set.
#include <QPoint>
#include <QString>
#include <QStringList>
#include <Qt>
#include <functional>
#include <memory>

#include "ui/idiom.h"
#include "ui/table_view.h"

class QApplication;
class QWidget;

namespace zintar::ui {
class ActionSheet;
class AlertView;
class BarButtonItem;
class NavigationController;
class PopoverController;
class ViewController;
class Window;
}  // namespace zintar::ui

namespace zintar::ui::testing {

// Creates the application on first use (on the main thread).
QApplication* ensureApplication();
// Runs posted events, deferred deletions and main-queue work.
void processEvents();
// Processes events until pred() holds or the time (seconds) runs out.
bool runUntil(const std::function<bool()>& pred, double timeoutSeconds = 5.0);

// The folder of ZINTAR_SCREENSHOT_DIR, or "" when screenshots are off.
QString screenshotDirectory();
// Saves the widget as <dir>/<name>.png when screenshots are on; returns the path or "".
QString saveScreenshot(QWidget* widget, const QString& name);

class ScreenHarness {
  public:
    explicit ScreenHarness(UserInterfaceIdiom idiom = UserInterfaceIdiom::Phone);
    ~ScreenHarness();
    ScreenHarness(const ScreenHarness&) = delete;
    ScreenHarness& operator=(const ScreenHarness&) = delete;

    Window* window() const { return window_.get(); }
    // Puts the screen at the root of a navigation controller in the window and shows it.
    NavigationController* showInNavigationController(ViewController* root);
    // Puts the screen itself at the root of the window and shows it.
    void show(ViewController* root);
    // The window as it looks now (see saveScreenshot).
    QString screenshot(const QString& name);

  private:
    std::unique_ptr<Window> window_;
    UserInterfaceIdiom previous_;
};

// A left click at a point of the widget (its centre by default), press and release.
void click(QWidget* widget, QPoint at = QPoint(-1, -1));
// A double click there: a click, then the double click and its release.
void doubleClick(QWidget* widget, QPoint at = QPoint(-1, -1));
// A click at a point of root, delivered to the widget on top there.
void tapAt(QWidget* root, QPoint at);

// The keyboard: a key press (and release) delivered where the keyboard is now,
// as the desktop delivers it; the window takes what the focused control leaves.
void pressKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// Types the text into the focused control, key by key.
void typeText(const QString& text);
// The widget with the keyboard (in the active window, else the key window's choice).
QWidget* focusedWidget();
// Presses Tab until pred() holds for the focused widget; false when a whole round
// of the window's controls did not reach one.
bool tabUntil(const std::function<bool(QWidget*)>& pred);

// Bar items of a screen: its navigation item and toolbar items.
BarButtonItem* findBarButtonItem(ViewController* vc, const QString& title);
// Presses the item's button on its bar (the item's action when it is on no bar).
bool pressBarButtonItem(BarButtonItem* item);
bool pressBarButton(ViewController* vc, const QString& title);
bool pressBackButton(NavigationController* nav);
// What is wrong with the bar's title as it is drawn: wider than its label, or its label
// under a bar button; empty when the title shows clear of them.
QString titleProblem(NavigationController* nav);

// Scrolls the row into view and taps it.
bool tapRow(TableView* table, IndexPath indexPath);
// Scrolls the row into view and double-clicks it (press, release, double click, release).
bool doubleClickRow(TableView* table, IndexPath indexPath);
// The texts of the rows of a section, each scrolled into view in turn.
QStringList rowTexts(TableView* table, int section);
// Offers the row's delete button and presses it.
bool deleteRow(TableView* table, IndexPath indexPath);
// A button (push or tool button) under root with this text.
bool tapButton(QWidget* root, const QString& text);

AlertView* visibleAlert();
bool pressAlertButton(int index);
bool pressAlertButton(const QString& title);
ActionSheet* visibleActionSheet();
bool pressActionSheetButton(int index);
bool pressActionSheetButton(const QString& title);
// A tap outside the popover's panel: the user closing it.
bool tapOutsidePopover(PopoverController* popover);

}  // namespace zintar::ui::testing
