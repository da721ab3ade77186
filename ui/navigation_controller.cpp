/*
 * Keeps a stack of screens in a stacked widget and builds the chrome around the top one, a bar
 * above and a toolbar below. Pushing and popping change stack_ first and then go through showTop,
 * which switches the page, follows the new top screen's signals and rebuilds both bars from its
 * items. The three item boxes are emptied and refilled on each refresh; customViews_, which they
 * share, records the widgets that must be let go rather than deleted. layoutChrome runs after a
 * refresh, because the geometry depends on which items are there.
 */
#include "ui/navigation_controller.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QToolButton>

#include "ui/fonts.h"
#include "ui/keyboard.h"
#include "ui/window.h"

namespace zintar::ui {

namespace {

// Room kept between the title and the bar items, in all.
constexpr int kTitlePadding = 8;

// A flat strip with a separator on the edge that faces the content: the bottom edge for the bar
// (top_ true), the top edge for the toolbar.
class BarBackground : public QWidget {
  public:
    BarBackground(bool top, QWidget* parent) : QWidget(parent), top_(top) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(247, 247, 247));
        p.setPen(separatorColor());
        if (top_) {
            // The last pixel row is height() - 1, so a bar 44 high has its line on row 43; a line
            // at height() would fall outside the widget.
            p.drawLine(0, height() - 1, width(), height() - 1);
        } else {
            p.drawLine(0, 0, width(), 0);
        }
    }

  private:
    bool top_;
};

// Removes a box's buttons, keeping the custom views of items (they belong to the items).
void clearBox(QWidget* box, QList<QPointer<QWidget>>& customViews) {
    // The list covers all three boxes, so the parent tells which views stand in this one.
    // Unparenting a view also takes it out of the box's layout, so the loop below does not meet it
    // and schedule its deletion.
    for (auto& v : customViews) {
        if (v && v->parentWidget() == box) {
            v->hide();
            v->setParent(nullptr);
        }
    }
    customViews.removeAll(nullptr);
    auto* layout = box->layout();
    while (QLayoutItem* li = layout->takeAt(0)) {
        // Deletion waits for the event loop, since a refresh may run inside the click of one of
        // these very buttons. Deleting the layout item afterwards frees the item alone, not its
        // widget.
        if (QWidget* w = li->widget()) w->deleteLater();
        delete li;
    }
}

void addItems(QWidget* box, const QList<BarButtonItem*>& items,
              QList<QPointer<QWidget>>& customViews) {
    for (auto* item : items) {
        QWidget* w = makeBarButton(item, box);
        // Recorded so that clearBox and the destructor can detach the view before the box would
        // take it down.
        if (item->customView()) customViews.append(w);
        box->layout()->addWidget(w);
        // clearBox hides custom views explicitly, and such a widget stays hidden in its new parent
        // until shown. Hidden widgets also count for nothing in the box's size hint, which
        // layoutChrome reads.
        w->show();
    }
}

}  // namespace

NavigationController::NavigationController(ViewController* root, QWidget* parent)
    : ViewController(parent) {
    bar_ = new BarBackground(true, this);
    bar_->setObjectName("navigationBar");
    back_ = new BarButton(bar_);
    back_->setObjectName("backButton");
    back_->setToolTip(
        toolTipWithKeys(QStringLiteral("Back"), {backKey(), QKeySequence(Qt::Key_Backspace)}));
    connect(back_, &QToolButton::clicked, this, [this] { popViewControllerAnimated(true); });
    titleLabel_ = new QLabel(bar_);
    titleLabel_->setObjectName("navigationTitle");
    // Titles are shown literally; markup characters in them are not interpreted.
    titleLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setAlignment(Qt::AlignCenter);
    titleLabel_->setFont(boldSystemFont(kTitlePointSize));
    leftBox_ = new QWidget(bar_);
    leftBox_->setLayout(new QHBoxLayout);
    leftBox_->layout()->setContentsMargins(4, 0, 4, 0);
    rightBox_ = new QWidget(bar_);
    rightBox_->setLayout(new QHBoxLayout);
    rightBox_->layout()->setContentsMargins(4, 0, 4, 0);
    content_ = new QStackedWidget(this);
    toolbar_ = new BarBackground(false, this);
    toolbar_->setObjectName("toolbar");
    toolbar_->setLayout(new QHBoxLayout);
    toolbar_->layout()->setContentsMargins(6, 0, 6, 0);
    // The root goes in after the bar, the boxes, the content and the toolbar exist, because the
    // push ends in showTop, which uses them all. Without a root the two refreshes below still give
    // an empty bar and toolbar.
    if (root) pushViewController(root, false);
    refreshBar();
    refreshToolbar();
}

// Runs before Qt deletes the child widgets, so custom views still standing in a box are taken out
// and survive the bars.
NavigationController::~NavigationController() {
    for (auto& v : customViews_) {
        if (v) {
            v->hide();
            v->setParent(nullptr);
        }
    }
}

// Skips screens that were deleted elsewhere, whose guarded pointers have become null. The methods
// here count and index this live list, not stack_ itself.
QList<ViewController*> NavigationController::viewControllers() const {
    QList<ViewController*> out;
    for (const auto& v : stack_) {
        if (v) out.append(v);
    }
    return out;
}

ViewController* NavigationController::topViewController() const {
    auto list = viewControllers();
    return list.isEmpty() ? nullptr : list.last();
}

ViewController* NavigationController::visibleViewController() const {
    ViewController* top = topViewController();
    // A screen presented by this controller goes before one presented by the top screen. With
    // nothing presented and an empty stack the result is null.
    if (presentedViewController()) return presentedViewController();
    if (top && top->presentedViewController()) return top->presentedViewController();
    return top;
}

QList<ViewController*> NavigationController::visibleChildViewControllers() const {
    ViewController* top = topViewController();
    return top ? QList<ViewController*>{top} : QList<ViewController*>{};
}

void NavigationController::pushViewController(ViewController* vc, bool animated) {
    if (!vc || viewControllers().contains(vc)) return;
    // Read before the append, as afterwards the new screen would itself be the top one.
    ViewController* from = topViewController();
    vc->setParentViewController(this);
    vc->loadViewIfNeeded();
    content_->addWidget(vc);
    stack_.append(vc);
    showTop(from, vc, animated);
}

ViewController* NavigationController::popViewControllerAnimated(bool animated) {
    auto list = viewControllers();
    if (list.size() < 2) return nullptr;
    ViewController* top = list.last();
    // Off the stack before showTop, so that the title, the back button and the toolbar are worked
    // out for the screen beneath.
    stack_.removeAll(top);
    showTop(top, topViewController(), animated);
    // Taken out of the stacked widget once the next page is current and the transition calls are
    // done. removeWidget leaves the parent as it was, hence the explicit unparenting. The returned
    // pointer holds until the event loop carries out the deferred deletion.
    content_->removeWidget(top);
    top->setParentViewController(nullptr);
    top->hide();
    top->setParent(nullptr);
    top->deleteLater();
    return top;
}

void NavigationController::popToRootViewControllerAnimated(bool animated) {
    auto list = viewControllers();
    if (list.size() < 2) return;
    popToViewController(list.first(), animated);
}

void NavigationController::popToViewController(ViewController* target, bool animated) {
    // With A, B, C, D stacked and A as the target, the loop drops C and then B, and the final pop
    // removes D with its transition and shows A. The list is a snapshot, so its indexes stay right
    // while stack_ shrinks. A target that is absent or already on top changes nothing.
    auto list = viewControllers();
    int idx = list.indexOf(target);
    if (idx < 0 || idx == list.size() - 1) return;
    // The screens between go without appearing; the top one disappears.
    for (int i = list.size() - 2; i > idx; --i) {
        ViewController* mid = list[i];
        stack_.removeAll(mid);
        content_->removeWidget(mid);
        mid->setParentViewController(nullptr);
        mid->setParent(nullptr);
        mid->deleteLater();
    }
    popViewControllerAnimated(animated);
}

void NavigationController::showTop(ViewController* from, ViewController* to, bool animated) {
    // Taken once, so that each begin call gets its matching end call even if the state changes in
    // between. While this controller is off screen the pages are switched without any appearance
    // calls.
    bool onScreen = isAppeared() || appearance_ == Appearance::Appearing;
    if (onScreen && from) from->beginAppearanceTransition(false, animated);
    if (onScreen && to) to->beginAppearanceTransition(true, animated);
    if (to) content_->setCurrentWidget(to);
    connectTop(to);
    refreshBar();
    refreshToolbar();
    layoutChrome();
    if (onScreen && from) from->endAppearanceTransition(false, animated);
    if (onScreen && to) to->endAppearanceTransition(true, animated);
    if (Window* window = Window::forWidget(this)) {
        window->refreshTitle();
        // The keyboard goes with the screen that came up, where the keyboard is.
        if (to && onScreen) window->focusScreen(to);
    }
}

void NavigationController::connectTop(ViewController* vc) {
    // Drops the previous top screen's signals, so a covered screen cannot rebuild the bars. On the
    // first call the connections are empty and disconnecting them does nothing.
    disconnect(topItemConn_);
    disconnect(topToolbarConn_);
    if (!vc) return;
    topItemConn_ =
        connect(vc, &ViewController::navigationItemChanged, this, [this] { refreshBar(); });
    // The layout has to follow here, because the toolbar's visibility depends on whether there are
    // items; refreshBar does its own layout.
    topToolbarConn_ = connect(vc, &ViewController::toolbarItemsChanged, this, [this] {
        refreshToolbar();
        layoutChrome();
    });
}

void NavigationController::refreshBar() {
    auto list = viewControllers();
    ViewController* top = list.isEmpty() ? nullptr : list.last();
    clearBox(leftBox_, customViews_);
    clearBox(rightBox_, customViews_);
    fullTitle_ = top ? top->title() : QString();
    titleLabel_->setText(fullTitle_);
    // Needs a screen beneath and a top screen that neither hides the button nor has a left item,
    // so the back button and a left item do not share the left side.
    bool canGoBack = list.size() > 1 && top && !top->hidesBackButton() && !top->leftBarButtonItem();
    if (canGoBack) {
        QString prev = list[list.size() - 2]->title();
        if (prev.isEmpty()) prev = QStringLiteral("Back");
        // A button takes a single & as a shortcut mark, so "Q&A" is passed as "Q&&A" and drawn as
        // "Q&A". The replacement works on a local copy; the previous screen's title is untouched.
        back_->setText(QString::fromUtf8("\u2039 ") +
                       prev.replace('&', "&&"));  // no shortcut marks
        back_->adjustSize();
    }
    back_->setVisible(canGoBack);
    if (top && top->leftBarButtonItem())
        addItems(leftBox_, {top->leftBarButtonItem()}, customViews_);
    if (top) {
        auto rights = top->rightBarButtonItems();
        std::reverse(rights.begin(), rights.end());  // the first item stands at the right edge
        addItems(rightBox_, rights, customViews_);
    }
    // Tab goes from the screen to the right-hand items (the default, Save or Done, is
    // the first of them), then to the left-hand ones and the back button.
    QList<QWidget*> order;
    // The right box holds its items reversed, so it is walked from its end: Save, Edit stand as
    // Edit, Save and are tabbed as Save, Edit.
    for (int i = rightBox_->layout()->count() - 1; i >= 0; --i) {
        if (QWidget* w = rightBox_->layout()->itemAt(i)->widget()) order.append(w);
    }
    for (int i = 0; i < leftBox_->layout()->count(); ++i) {
        if (QWidget* w = leftBox_->layout()->itemAt(i)->widget()) order.append(w);
    }
    order.append(back_);
    for (int i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
    layoutChrome();
}

// Fills the toolbar without placing or showing it; layoutChrome decides that.
void NavigationController::refreshToolbar() {
    clearBox(toolbar_, customViews_);
    ViewController* top = topViewController();
    if (top) addItems(toolbar_, top->toolbarItems(), customViews_);
}

// The second argument is ignored here and in setToolbarHidden: the change takes effect at once.
void NavigationController::setNavigationBarHidden(bool hidden, bool) {
    barHidden_ = hidden;
    layoutChrome();
}

void NavigationController::setToolbarHidden(bool hidden, bool) {
    toolbarHidden_ = hidden;
    layoutChrome();
}

void NavigationController::setEditing(bool editing, bool animated) {
    ViewController::setEditing(editing, animated);
    if (auto* top = topViewController()) top->setEditing(editing, animated);
}

void NavigationController::resizeEvent(QResizeEvent* event) {
    ViewController::resizeEvent(event);
    layoutChrome();
}

void NavigationController::layoutTitle(int leftW, int rightW) {
    const int w = width();
    // Centring needs the wider side free on both sides. In a bar 320 wide with 90 taken left and
    // 60 right, a centred title has 320 - 180 = 140, while the room between the items is 170.
    const int side = std::max(leftW, rightW);
    QFont font = boldSystemFont(kTitlePointSize);
    auto textWidth = [this](const QFont& f) {
        return QFontMetrics(f).horizontalAdvance(fullTitle_) + kTitlePadding;
    };
    QString shown = fullTitle_;
    if (textWidth(font) <= w - 2 * side) {
        titleLabel_->setGeometry(side, 0, std::max(0, w - 2 * side), kBarHeight);
    } else {
        // A title too wide to sit centred takes the room between the items, in a smaller
        // font where that makes it whole, and cut with an ellipsis only where even the
        // smallest one does not: never clipped at both ends.
        const int room = std::max(0, w - leftW - rightW);
        // The current font is tested before each step down, so a title that fits the uncentred
        // room at full size keeps it. The loop ends at the minimum size whether or not the title
        // fits.
        for (int size = kTitlePointSize - 1; size >= kMinTitlePointSize && textWidth(font) > room;
             --size) {
            font = boldSystemFont(size);
        }
        if (textWidth(font) > room)
            shown = QFontMetrics(font).elidedText(fullTitle_, Qt::ElideRight,
                                                  std::max(0, room - kTitlePadding));
        titleLabel_->setGeometry(leftW, 0, room, kBarHeight);
    }
    titleLabel_->setFont(font);
    titleLabel_->setText(shown);
    titleLabel_->setToolTip(shown == fullTitle_ ? QString() : fullTitle_);
}

void NavigationController::layoutChrome() {
    int w = width(), h = height();
    int top = 0;
    bar_->setVisible(!barHidden_);
    if (!barHidden_) {
        bar_->setGeometry(0, 0, w, kBarHeight);
        top = kBarHeight;
        leftBox_->adjustSize();
        rightBox_->adjustSize();
        // The button stands at x = 4, and the 8 extra leave 4 on each side of it: a button 60 wide
        // ends at 64 and claims 68.
        int leftW =
            back_->isVisible() ? back_->sizeHint().width() + 8 : leftBox_->sizeHint().width();
        int rightW = rightBox_->sizeHint().width();
        if (back_->isVisible())
            back_->setGeometry(4, (kBarHeight - back_->sizeHint().height()) / 2,
                               back_->sizeHint().width(), back_->sizeHint().height());
        leftBox_->setGeometry(0, 0, leftBox_->sizeHint().width(), kBarHeight);
        rightBox_->setGeometry(w - rightW, 0, rightW, kBarHeight);
        layoutTitle(leftW, rightW);
    }
    ViewController* topVC = topViewController();
    bool showToolbar = !toolbarHidden_ && topVC && !topVC->toolbarItems().isEmpty();
    toolbar_->setVisible(showToolbar);
    int bottom = h;
    if (showToolbar) {
        toolbar_->setGeometry(0, h - kBarHeight, w, kBarHeight);
        bottom = h - kBarHeight;
    }
    // The content gets what the bars leave: at a height of 600 with both shown it starts at 44 and
    // is 512 high. The lower bound of 0 covers a window shorter than its bars.
    content_->setGeometry(0, top, w, std::max(0, bottom - top));
}

}  // namespace zintar::ui
