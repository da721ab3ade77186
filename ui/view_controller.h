#pragma once
// A screen: a widget (its view) with the life cycle, title and bar items of a
// view controller. The view is built on first use (viewDidLoad); containers
// (the window, the navigation controller, popovers, modal presentation) send
// the appearance hooks as the screen comes and goes.
#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>

#include "ui/bar_button_item.h"

namespace zintar::ui {

class NavigationController;
class Window;

class ViewController : public QWidget {
    Q_OBJECT
  public:
    explicit ViewController(QWidget* parent = nullptr);
    ~ViewController() override;

    // The view is this widget; the first call loads it (viewDidLoad).
    QWidget* view();
    void loadViewIfNeeded();
    bool isViewLoaded() const { return viewLoaded_; }

    QString title() const { return title_; }
    void setTitle(const QString& title);

    // The navigation item: what the navigation bar shows for this screen.
    BarButtonItem* leftBarButtonItem() const { return left_; }
    void setLeftBarButtonItem(BarButtonItem* item);
    BarButtonItem* rightBarButtonItem() const;
    void setRightBarButtonItem(BarButtonItem* item);
    QList<BarButtonItem*> rightBarButtonItems() const;
    void setRightBarButtonItems(const QList<BarButtonItem*>& items);
    bool hidesBackButton() const { return hidesBackButton_; }
    void setHidesBackButton(bool hides);
    QList<BarButtonItem*> toolbarItems() const;
    void setToolbarItems(const QList<BarButtonItem*>& items);

    // An item that switches editing on and off, titled "Edit" or "Done".
    BarButtonItem* editButtonItem();
    bool isEditing() const { return editing_; }
    virtual void setEditing(bool editing, bool animated);

    // The size this screen asks for when shown in a popover (empty: the popover's default).
    QSize contentSizeForViewInPopover() const { return popoverSize_; }
    void setContentSizeForViewInPopover(const QSize& size) { popoverSize_ = size; }

    ViewController* parentViewController() const { return parentVC_; }
    NavigationController* navigationController() const;
    ViewController* presentingViewController() const;
    ViewController* presentedViewController() const { return presented_; }

    // Modal presentation: the screen covers the window until it is dismissed.
    // Nothing blocks; the completion runs once the change is made.
    void presentViewController(ViewController* vc, bool animated,
                               std::function<void()> completion = {});
    // Dismisses the screen this one presented or, when it presents none, the
    // presentation this screen belongs to. The dismissed screen is deleted later.
    void dismissViewControllerAnimated(bool animated, std::function<void()> completion = {});

    bool isAppeared() const { return appearance_ == Appearance::Appeared; }

    // Life cycle. Subclasses call nothing up; the base versions do nothing.
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool animated) {}
    virtual void viewDidAppear(bool animated) {}
    virtual void viewWillDisappear(bool animated) {}
    virtual void viewDidDisappear(bool animated) {}

    // Sent to the screen a popover hosts when the user closed that popover
    // (not when the program closed it).
    virtual void didDismissPopover() {}

  signals:
    void navigationItemChanged();
    void toolbarItemsChanged();

  protected:
    // Containers list the child screens that are on screen when they are.
    virtual QList<ViewController*> visibleChildViewControllers() const { return {}; }
    void setParentViewController(ViewController* parent) { parentVC_ = parent; }

  private:
    friend class NavigationController;
    friend class Window;
    friend class PopoverController;
    enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
    void beginAppearanceTransition(bool appearing, bool animated);
    void endAppearanceTransition(bool appearing, bool animated);
    void dismissPresented(bool animated, std::function<void()> completion);

    bool viewLoaded_ = false;
    bool editing_ = false;
    bool hidesBackButton_ = false;
    Appearance appearance_ = Appearance::Disappeared;
    QString title_;
    QSize popoverSize_;
    QPointer<BarButtonItem> left_;
    QList<QPointer<BarButtonItem>> right_;
    QList<QPointer<BarButtonItem>> toolbarItems_;
    QPointer<BarButtonItem> editItem_;
    QPointer<ViewController> parentVC_;
    QPointer<ViewController> presented_;
    QPointer<ViewController> presenting_;
};

}  // namespace zintar::ui
