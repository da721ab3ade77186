#pragma once
// A popover: a screen shown in a small panel anchored at a rectangle or a bar
// item, above the window. It tells its delegate when the user closed it (a tap
// outside the panel, or Escape); the program closing it with
// dismissPopoverAnimated() tells nobody.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

class QWidget;

namespace zintar::ui {

class BarButtonItem;
class PopoverController;
class ViewController;

enum PopoverArrowDirection : unsigned {
    PopoverArrowDirectionUp = 1,
    PopoverArrowDirectionDown = 2,
    PopoverArrowDirectionLeft = 4,
    PopoverArrowDirectionRight = 8,
    PopoverArrowDirectionAny = 15,
};

class PopoverControllerDelegate {
  public:
    virtual ~PopoverControllerDelegate() = default;
    virtual bool popoverControllerShouldDismissPopover(PopoverController* popover) { return true; }
    virtual void popoverControllerDidDismissPopover(PopoverController* popover) = 0;
};

class PopoverController : public QObject {
    Q_OBJECT
  public:
    // The popover takes the screen: it goes when the popover goes.
    explicit PopoverController(ViewController* content, QObject* parent = nullptr);
    ~PopoverController() override;

    ViewController* contentViewController() const { return content_; }
    // The size of the content; empty means the screen's own size for popovers, else 320 x 480.
    QSize popoverContentSize() const;
    void setPopoverContentSize(const QSize& size, bool animated = false);

    PopoverControllerDelegate* delegate() const { return delegate_; }
    void setDelegate(PopoverControllerDelegate* delegate) { delegate_ = delegate; }

    bool isPopoverVisible() const { return visible_; }

    // rect is in view's coordinates (a table's rectangles are in its content).
    void presentPopoverFromRect(const QRect& rect, QWidget* view, unsigned arrowDirections,
                                bool animated);
    void presentPopoverFromBarButtonItem(BarButtonItem* item, unsigned arrowDirections,
                                         bool animated);
    // Closed by the program: the delegate is not told.
    void dismissPopoverAnimated(bool animated);

    // What a tap outside the panel does (also used by tests).
    void dismissByUser();

    // The panel (null until shown) and the direction its arrow points.
    QWidget* panel() const { return panel_; }
    PopoverArrowDirection arrowDirection() const { return arrow_; }

    static QList<PopoverController*> visiblePopovers();

  private:
    void hideLayers();
    void presentInWindow(const QRect& anchorInWindow, QWidget* window, unsigned arrows);

    QPointer<ViewController> content_;
    QSize size_;
    PopoverControllerDelegate* delegate_ = nullptr;
    QPointer<QWidget> backdrop_;
    QPointer<QWidget> panel_;
    bool visible_ = false;
    PopoverArrowDirection arrow_ = PopoverArrowDirectionUp;
};

// Where a widget on a bar stands for the item (nullptr when not on screen).
QWidget* widgetForBarButtonItem(const BarButtonItem* item);

}  // namespace zintar::ui
