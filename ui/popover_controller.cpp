/*
 * Shows a hosted screen in a panel with an arrow, above a backdrop that catches clicks beside it.
 * Both ways of presenting lead to presentInWindow(), which picks the side of the anchor, sizes the
 * panel and wraps the showing in the screen's appearance calls. Every dismissal ends in
 * hideLayers(), which hides the two layers but keeps them, so the same popover can be presented
 * again. A dismissal by the user asks the delegate before and tells it after. Open popovers are
 * kept in one static list, oldest first.
 */
#include "ui/popover_controller.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>

#include "platform/log.h"
#include "ui/bar_button_item.h"
#include "ui/fonts.h"
#include "ui/keyboard.h"
#include "ui/navigation_controller.h"
#include "ui/table_view.h"
#include "ui/window.h"

namespace zintar::ui {

namespace {

constexpr int kArrow = 12;
constexpr int kMargin = 8;

// The entries are weak: a popover deleted while listed turns into a null entry, and the readers
// and cleaners of the list skip or drop those.
QList<QPointer<PopoverController>>& visibleList() {
    static QList<QPointer<PopoverController>> list;
    return list;
}

// Catches taps outside the panel.
class Backdrop : public QWidget {
  public:
    Backdrop(std::function<void()> tapped) : tapped_(std::move(tapped)) {
        setAttribute(Qt::WA_NoSystemBackground);
        setObjectName("popoverBackdrop");
    }

  protected:
    void mousePressEvent(QMouseEvent* e) override {
        e->accept();
        // The call can end in the popover being deleted by its delegate, and this backdrop and
        // `tapped_` with it. The local copy keeps the running function alive, and nothing after
        // the call touches the object.
        auto t = tapped_;
        t();
    }

  private:
    std::function<void()> tapped_;
};

// The keyboard of an open popover: Escape closes it as a click outside does;
// the other keys go to the screen it hosts.
class Panel : public QWidget, public KeyResponder {
  public:
    Panel(std::function<void()> escape) : escape_(std::move(escape)) {
        setObjectName("popoverPanel");
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::StrongFocus);
    }
    // The way the arrow points, not the side the panel is on: Up means that the panel hangs below
    // its anchor.
    PopoverArrowDirection arrow = PopoverArrowDirectionUp;
    int arrowPos = 0;  // along the edge that carries the arrow
    QPointer<ViewController> content;

    // Returns true even when the delegate refuses to close, so Escape goes no further than an open
    // popover.
    bool performCancelKey() override {
        // The hosted screen's own Escape (a Cancel item, a way back inside) comes first.
        if (content && performScreenKey(content, escapeKey())) return true;
        // Copied for the same reason as in the backdrop: closing may delete this panel.
        auto esc = escape_;
        esc();
        return true;
    }
    bool performDefaultKey() override { return content && performScreenKey(content, returnKey()); }
    bool performKey(const QKeySequence& key) override {
        return content && performScreenKey(content, key);
    }
    // Leaves a one pixel border on each side and the arrow's strip on one. A panel of 322 x 494
    // with the arrow up gives the screen 320 x 480, starting at (1, 13). presentInWindow() adds
    // the same amounts when it sizes the panel, so the two must change together.
    QRect contentRect() const {
        QRect r = rect();
        switch (arrow) {
            case PopoverArrowDirectionUp:
                return r.adjusted(1, kArrow + 1, -1, -1);
            case PopoverArrowDirectionDown:
                return r.adjusted(1, 1, -1, -kArrow - 1);
            case PopoverArrowDirectionLeft:
                return r.adjusted(kArrow + 1, 1, -1, -1);
            default:
                return r.adjusted(1, 1, -kArrow - 1, -1);
        }
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QRectF body = QRectF(contentRect()).adjusted(-1, -1, 1, 1);
        QPainterPath path;
        path.addRoundedRect(body, 8, 8);
        QPolygonF tri;
        switch (arrow) {
            case PopoverArrowDirectionUp:
                // The base of the triangle lies one pixel inside the body, so that the two shapes
                // overlap and can be joined.
                tri << QPointF(arrowPos - kArrow, body.top() + 1) << QPointF(arrowPos, 0)
                    << QPointF(arrowPos + kArrow, body.top() + 1);
                break;
            case PopoverArrowDirectionDown:
                tri << QPointF(arrowPos - kArrow, body.bottom() - 1) << QPointF(arrowPos, height())
                    << QPointF(arrowPos + kArrow, body.bottom() - 1);
                break;
            case PopoverArrowDirectionLeft:
                tri << QPointF(body.left() + 1, arrowPos - kArrow) << QPointF(0, arrowPos)
                    << QPointF(body.left() + 1, arrowPos + kArrow);
                break;
            default:
                tri << QPointF(body.right() - 1, arrowPos - kArrow) << QPointF(width(), arrowPos)
                    << QPointF(body.right() - 1, arrowPos + kArrow);
                break;
        }
        QPainterPath arrowPath;
        arrowPath.addPolygon(tri);
        // United into one path, so that the outline runs round body and arrow and draws no line
        // across the arrow's base.
        path = path.united(arrowPath);
        p.fillPath(path, QColor(40, 40, 45));
        p.setPen(QColor(20, 20, 20));
        p.drawPath(path);
    }
    void keyPressEvent(QKeyEvent* e) override {
        // Outside a window of ours nobody else hears the key.
        if (e->key() == Qt::Key_Escape) {
            performCancelKey();
            return;
        }
        QWidget::keyPressEvent(e);
    }

  private:
    std::function<void()> escape_;
};

}  // namespace

// A custom view counts only while it is visible. Otherwise the widget is found by its
// "barButtonItem" property among the children of each top-level window; hidden ones are skipped,
// since a popover can't be anchored to them.
QWidget* widgetForBarButtonItem(const BarButtonItem* item) {
    if (!item) return nullptr;
    if (item->customView() && item->customView()->isVisible()) return item->customView();
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (QWidget* w : top->findChildren<QWidget*>()) {
            if (w->property("barButtonItem").value<QObject*>() == item && w->isVisible()) return w;
        }
    }
    return nullptr;
}

// The screen becomes a child of the panel and is deleted with it. It stays hidden until presented.
// With a null screen, presenting does nothing.
PopoverController::PopoverController(ViewController* content, QObject* parent)
    : QObject(parent), content_(content) {
    auto* panel = new Panel([this] { dismissByUser(); });
    panel->content = content;
    panel_ = panel;
    if (content) {
        content->setParent(panel);
        content->hide();
    }
}

// A popover deleted while open still gives its screen the disappearance calls, but the delegate
// hears nothing. The layers are held weakly because the window they were placed in may have
// deleted them already.
PopoverController::~PopoverController() {
    visibleList().removeAll(this);
    visibleList().removeAll(nullptr);
    if (visible_ && content_) {
        content_->beginAppearanceTransition(false, false);
        content_->endAppearanceTransition(false, false);
    }
    delete backdrop_;
    delete panel_;  // and the screen in it
}

// The first size that isn't empty wins: the one set here, that of a navigation controller's top
// screen plus the bar's height, the screen's own, then the default.
QSize PopoverController::popoverContentSize() const {
    if (size_.isValid() && !size_.isEmpty()) return size_;
    if (auto* nav = qobject_cast<NavigationController*>(content_.data())) {
        if (auto* top = nav->topViewController();
            top && !top->contentSizeForViewInPopover().isEmpty()) {
            QSize s = top->contentSizeForViewInPopover();
            return {s.width(), s.height() + NavigationController::kBarHeight};
        }
    }
    if (content_ && !content_->contentSizeForViewInPopover().isEmpty())
        return content_->contentSizeForViewInPopover();
    return {320, 480};
}

// Stored for the next presentation; a popover already on screen keeps its geometry.
void PopoverController::setPopoverContentSize(const QSize& size, bool) {
    size_ = size;
}

// Turns the rectangle into coordinates of the host, which is our own window if the view is in one,
// else its top-level widget. A table's rectangle loses the scroll offset first and is then mapped
// from the viewport, because that is where the rows are.
void PopoverController::presentPopoverFromRect(const QRect& rect, QWidget* view, unsigned arrows,
                                               bool) {
    if (!view) return;
    QRect r = rect;
    QWidget* from = view;
    if (auto* table = qobject_cast<TableView*>(view)) {
        r = table->viewportRectForContentRect(rect);
        from = table->viewport();
    }
    Window* window = Window::forWidget(view);
    QWidget* host = window ? static_cast<QWidget*>(window) : view->window();
    QRect anchor(from->mapTo(host, r.topLeft()), r.size());
    presentInWindow(anchor, host, arrows);
}

void PopoverController::presentPopoverFromBarButtonItem(BarButtonItem* item, unsigned arrows,
                                                        bool animated) {
    QWidget* w = widgetForBarButtonItem(item);
    if (!w) {
        log::line("popover: the bar item is not on screen");
        return;
    }
    presentPopoverFromRect(w->rect(), w, arrows, animated);
}

void PopoverController::presentInWindow(const QRect& anchor, QWidget* host, unsigned arrows) {
    if (!content_ || !panel_) return;
    // Presenting an open popover again moves it: it is taken down without asking the delegate, and
    // goes to the end of the visible list.
    if (visible_) hideLayers();
    QSize cs = popoverContentSize();
    QSize total = cs + QSize(2, 2);
    const QRect bounds = host->rect().adjusted(kMargin, kMargin, -kMargin, -kMargin);
    auto* panel = static_cast<Panel*>(panel_.data());
    // Below the anchor first, then above, right and left.
    struct Option {
        PopoverArrowDirection dir;
        int room;
    };
    // The order is the preference, since the first side with enough room is taken. In a host 768
    // high the bounds end at 759; an anchor whose bottom is at 99 leaves 759 - 99 - 12 = 648 below
    // it, enough for a total height of 482, so the arrow points up.
    Option options[] = {
        {PopoverArrowDirectionUp, bounds.bottom() - anchor.bottom() - kArrow},
        {PopoverArrowDirectionDown, anchor.top() - bounds.top() - kArrow},
        {PopoverArrowDirectionLeft, bounds.right() - anchor.right() - kArrow},
        {PopoverArrowDirectionRight, anchor.left() - bounds.left() - kArrow},
    };
    PopoverArrowDirection dir = PopoverArrowDirectionUp;
    int best = -1;
    for (const auto& o : options) {
        if (!(arrows & o.dir)) continue;
        int need = (o.dir == PopoverArrowDirectionUp || o.dir == PopoverArrowDirectionDown)
                       ? total.height()
                       : total.width();
        if (o.room >= need) {
            dir = o.dir;
            best = o.room;
            break;
        }
        // Nothing fits so far: remember the roomiest of the allowed sides. If no side has room, or
        // the mask allows none, the arrow stays up and `best` stays -1.
        if (o.room > best) {
            best = o.room;
            dir = o.dir;
        }
    }
    panel->arrow = dir;
    arrow_ = dir;
    QRect geo;
    bool vertical = dir == PopoverArrowDirectionUp || dir == PopoverArrowDirectionDown;
    if (vertical) {
        // The panel shrinks to the room there is, but not below 60 before the arrow is added. With
        // 300 free and 482 wanted it becomes 312 high.
        int h = std::min(total.height(), std::max(60, best)) + kArrow;
        int w = std::min(total.width(), bounds.width());
        // Centred on the anchor, then pushed back inside the bounds. The inner max keeps the upper
        // limit from falling below the lower one, which std::clamp doesn't allow.
        int x = std::clamp(anchor.center().x() - w / 2, bounds.left(),
                           std::max(bounds.left(), bounds.right() - w));
        int y = dir == PopoverArrowDirectionUp ? anchor.bottom() : anchor.top() - h;
        geo = QRect(x, y, w, h);
        // Keeps the arrow's tip at least 20 from either end, so that its 12 pixel half base clears
        // the rounded corner of 8. It still points at the anchor's centre when the panel was
        // pushed sideways, within that limit.
        panel->arrowPos =
            std::clamp(anchor.center().x() - x, kArrow + 8, std::max(kArrow + 8, w - kArrow - 8));
    } else {
        int w = std::min(total.width(), std::max(60, best)) + kArrow;
        int h = std::min(total.height(), bounds.height());
        int y = std::clamp(anchor.center().y() - h / 2, bounds.top(),
                           std::max(bounds.top(), bounds.bottom() - h));
        int x = dir == PopoverArrowDirectionLeft ? anchor.right() : anchor.left() - w;
        geo = QRect(x, y, w, h);
        panel->arrowPos =
            std::clamp(anchor.center().y() - y, kArrow + 8, std::max(kArrow + 8, h - kArrow - 8));
    }
    if (!backdrop_) backdrop_ = new Backdrop([this] { dismissByUser(); });
    if (auto* window = qobject_cast<Window*>(host)) {
        window->addLayer(backdrop_, true);
        window->addLayer(panel_, false);
    } else {
        // Raised before the panel, so that the panel ends on top and clicks on it don't land on
        // the backdrop.
        backdrop_->setParent(host);
        backdrop_->setGeometry(host->rect());
        backdrop_->show();
        backdrop_->raise();
        panel_->setParent(host);
        panel_->show();
        panel_->raise();
    }
    // Set once the panel has its parent, because the geometry is in the host's coordinates. The
    // screen gets its size before its view loads.
    panel_->setGeometry(geo);
    content_->setGeometry(panel->contentRect());
    content_->loadViewIfNeeded();
    // Marked open before the appearance calls, so that code run from them already finds the
    // popover visible and listed.
    visible_ = true;
    visibleList().append(this);
    content_->beginAppearanceTransition(true, false);
    content_->show();
    if (auto* window = qobject_cast<Window*>(host)) {
        window->focusScreen(content_);
    } else {
        panel_->setFocus();
    }
    content_->endAppearanceTransition(true, false);
}

void PopoverController::hideLayers() {
    // Cleared first: if the screen's disappearance calls try to dismiss the popover again, the
    // request returns at once.
    visible_ = false;
    visibleList().removeAll(this);
    visibleList().removeAll(nullptr);
    if (content_) content_->beginAppearanceTransition(false, false);
    // The panel first: the keyboard then goes back to where it was before.
    if (panel_) {
        if (auto* w = qobject_cast<Window*>(panel_->parentWidget())) {
            w->removeLayer(panel_);
        } else {
            panel_->hide();
        }
    }
    if (backdrop_) {
        if (auto* w = qobject_cast<Window*>(backdrop_->parentWidget())) w->removeLayer(backdrop_);
        backdrop_->hide();
    }
    if (content_) content_->endAppearanceTransition(false, false);
}

void PopoverController::dismissPopoverAnimated(bool) {
    if (!visible_) return;
    hideLayers();
}

// A refusal by the delegate leaves everything as it is. Without a delegate the popover just
// closes.
void PopoverController::dismissByUser() {
    if (!visible_) return;
    if (delegate_ && !delegate_->popoverControllerShouldDismissPopover(this)) return;
    // The disappearance calls run the screen's code, which may delete this popover. `self` is
    // tested before `delegate_`, as reading that member of a deleted object would be invalid.
    QPointer<PopoverController> self = this;
    hideLayers();
    if (self && delegate_) delegate_->popoverControllerDidDismissPopover(this);
}

QList<PopoverController*> PopoverController::visiblePopovers() {
    QList<PopoverController*> out;
    for (const auto& p : visibleList()) {
        if (p) out.append(p);
    }
    return out;
}

}  // namespace zintar::ui
