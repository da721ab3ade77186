#pragma once
// A navigation controller: a stack of screens under a bar with the top
// screen's title, a back button and its bar items, and a toolbar with its
// toolbar items.
#include <QList>
#include <QPointer>

#include "ui/view_controller.h"

class QLabel;
class QStackedWidget;
class QHBoxLayout;
class QToolButton;

namespace zintar::ui {

class NavigationController : public ViewController {
    Q_OBJECT
  public:
    explicit NavigationController(ViewController* root = nullptr, QWidget* parent = nullptr);
    ~NavigationController() override;

    void pushViewController(ViewController* vc, bool animated);
    // Removes the top screen (never the root) and returns it; it is deleted later.
    ViewController* popViewControllerAnimated(bool animated);
    void popToRootViewControllerAnimated(bool animated);
    void popToViewController(ViewController* vc, bool animated);

    QList<ViewController*> viewControllers() const;
    ViewController* topViewController() const;
    // The top screen, or what it presents.
    ViewController* visibleViewController() const;

    bool isNavigationBarHidden() const { return barHidden_; }
    void setNavigationBarHidden(bool hidden, bool animated);
    // The toolbar shows when the top screen has toolbar items, unless hidden here.
    bool isToolbarHidden() const { return toolbarHidden_; }
    void setToolbarHidden(bool hidden, bool animated);

    QWidget* navigationBar() const { return bar_; }
    QWidget* toolbar() const { return toolbar_; }
    QToolButton* backButton() const { return back_; }
    // Shows the top screen's title whole, in a smaller font where the bar is narrow, or
    // cut with an ellipsis (the whole title in its tool tip) where even that is too wide.
    QLabel* titleLabel() const { return titleLabel_; }

    void setEditing(bool editing, bool animated) override;

    static constexpr int kBarHeight = 44;
    // The title's font, and the smallest it shrinks to before it is cut with an ellipsis.
    static constexpr int kTitlePointSize = 17;
    static constexpr int kMinTitlePointSize = 13;

  protected:
    QList<ViewController*> visibleChildViewControllers() const override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void showTop(ViewController* from, ViewController* to, bool animated);
    void refreshBar();
    void refreshToolbar();
    void layoutChrome();
    // Places the top screen's title between bar items that take leftW and rightW.
    void layoutTitle(int leftW, int rightW);
    void connectTop(ViewController* vc);

    QList<QPointer<ViewController>> stack_;
    QWidget* bar_ = nullptr;
    QToolButton* back_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QString fullTitle_;  // the top screen's title; the label may show it shortened
    QWidget* leftBox_ = nullptr;
    QWidget* rightBox_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* toolbar_ = nullptr;
    bool barHidden_ = false;
    bool toolbarHidden_ = false;
    QList<QPointer<QWidget>> customViews_;
    QMetaObject::Connection topItemConn_, topToolbarConn_;
};

}  // namespace zintar::ui
