/*
 * Runs a screen's life as a widget: its content is loaded on first need, its bar items are
 * announced by signals, and it can cover the window with another screen. Presenting links two
 * screens through presented_ and presenting_, and dismissing undoes the link and deletes the
 * presented one. Both drive the appearance callbacks in begin and end pairs around the change to
 * the window's stack. The same pairs are passed down to the visible children.
 */
#include "ui/view_controller.h"

#include "platform/log.h"
#include "ui/navigation_controller.h"
#include "ui/window.h"

namespace zintar::ui {

namespace {
// The pointers turn null when an item is deleted elsewhere, so such items drop out and the rest
// keep their order.
QList<BarButtonItem*> alive(const QList<QPointer<BarButtonItem>>& items) {
    QList<BarButtonItem*> out;
    for (const auto& i : items) {
        if (i) out.append(i);
    }
    return out;
}
}  // namespace

ViewController::ViewController(QWidget* parent) : QWidget(parent) {
    // Without this a plain child widget would let its parent show through instead of painting the
    // white set below.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
}

ViewController::~ViewController() = default;

QWidget* ViewController::view() {
    loadViewIfNeeded();
    return this;
}

void ViewController::loadViewIfNeeded() {
    if (viewLoaded_) return;
    // Set before the call, so that viewDidLoad can use view() without loading again.
    viewLoaded_ = true;
    viewDidLoad();
}

void ViewController::setTitle(const QString& title) {
    if (title_ == title) return;
    title_ = title;
    emit navigationItemChanged();
    if (Window* window = Window::forWidget(this)) window->refreshTitle();
}

void ViewController::setLeftBarButtonItem(BarButtonItem* item) {
    left_ = item;
    // An item without a parent is adopted and dies with the screen; one that has a parent keeps
    // its owner. The item replaced here is not deleted.
    if (item && !item->parent()) item->setParent(this);
    emit navigationItemChanged();
}

BarButtonItem* ViewController::rightBarButtonItem() const {
    auto items = rightBarButtonItems();
    return items.isEmpty() ? nullptr : items.first();
}

QList<BarButtonItem*> ViewController::rightBarButtonItems() const {
    return alive(right_);
}

void ViewController::setRightBarButtonItem(BarButtonItem* item) {
    setRightBarButtonItems(item ? QList<BarButtonItem*>{item} : QList<BarButtonItem*>{});
}

void ViewController::setRightBarButtonItems(const QList<BarButtonItem*>& items) {
    // The list is replaced as a whole and null entries are left out. Earlier items stay alive
    // under their parents.
    right_.clear();
    for (auto* i : items) {
        if (!i) continue;
        if (!i->parent()) i->setParent(this);
        right_.append(i);
    }
    emit navigationItemChanged();
}

void ViewController::setHidesBackButton(bool hides) {
    hidesBackButton_ = hides;
    emit navigationItemChanged();
}

QList<BarButtonItem*> ViewController::toolbarItems() const {
    return alive(toolbarItems_);
}

void ViewController::setToolbarItems(const QList<BarButtonItem*>& items) {
    toolbarItems_.clear();
    for (auto* i : items) {
        if (!i) continue;
        if (!i->parent()) i->setParent(this);
        toolbarItems_.append(i);
    }
    emit toolbarItemsChanged();
}

BarButtonItem* ViewController::editButtonItem() {
    // Made on the first call and shared afterwards, so setEditing has one button to relabel.
    if (!editItem_) {
        editItem_ = new BarButtonItem(BarButtonSystemItem::Edit, this);
        connect(editItem_, &BarButtonItem::triggered, this,
                [this] { setEditing(!editing_, true); });
    }
    return editItem_;
}

void ViewController::setEditing(bool editing, bool /*animated*/) {
    editing_ = editing;
    if (editItem_) {
        editItem_->setTitle(editing ? "Done" : "Edit");
        editItem_->setStyle(editing ? BarButtonItemStyle::Done : BarButtonItemStyle::Bordered);
    }
}

NavigationController* ViewController::navigationController() const {
    // The search starts at the parent, so a navigation controller asked for its own gets an
    // enclosing one or null, not itself.
    for (ViewController* p = parentVC_; p; p = p->parentVC_) {
        if (auto* nav = qobject_cast<NavigationController*>(p)) return nav;
    }
    return nullptr;
}

ViewController* ViewController::presentingViewController() const {
    // A child inside a presented container has no presenter itself, so the nearest ancestor that
    // was presented answers for it.
    for (const ViewController* v = this; v; v = v->parentVC_) {
        if (v->presenting_) return v->presenting_;
    }
    return nullptr;
}

void ViewController::presentViewController(ViewController* vc, bool animated,
                                           std::function<void()> completion) {
    if (!vc || vc == this) return;
    if (presented_) {
        log::line("a screen is already presented; the new presentation is ignored");
        return;
    }
    Window* window = Window::forWidget(this);
    // A screen that is not yet in a window falls back to the key window.
    if (!window) window = Window::keyWindow();
    if (!window) {
        log::line("no window to present a screen in");
        return;
    }
    // Asked before the push, since afterwards the new screen may be the one on top.
    ViewController* covered = window->topFullScreenViewController();
    presented_ = vc;
    // Linked before loading, so that viewDidLoad can already ask who presents the screen.
    vc->presenting_ = this;
    vc->loadViewIfNeeded();
    // The order is will disappear, will appear, the push, did disappear, did appear. The
    // completion runs before this method returns.
    if (covered) covered->beginAppearanceTransition(false, animated);
    vc->beginAppearanceTransition(true, animated);
    window->pushPresented(vc);
    if (covered) covered->endAppearanceTransition(false, animated);
    vc->endAppearanceTransition(true, animated);
    if (completion) completion();
}

void ViewController::dismissViewControllerAnimated(bool animated,
                                                   std::function<void()> completion) {
    // A screen that presents another dismisses that one. Otherwise the nearest presented screen
    // among itself and its ancestors goes, which is how a presented screen closes itself.
    if (presented_) {
        dismissPresented(animated, std::move(completion));
        return;
    }
    for (ViewController* v = this; v; v = v->parentVC_) {
        if (v->presenting_) {
            v->presenting_->dismissPresented(animated, std::move(completion));
            return;
        }
    }
}

void ViewController::dismissPresented(bool animated, std::function<void()> completion) {
    QPointer<ViewController> vc = presented_;
    if (!vc) return;
    // Screens stacked on top go first, from the topmost down, without animation: if A presents B
    // and B presents C, dismissing B from A removes C before B.
    if (vc->presented_) vc->dismissPresented(false, {});
    Window* window = Window::forWidget(vc);
    vc->beginAppearanceTransition(false, animated);
    ViewController* uncovered = nullptr;
    if (window) {
        window->removePresented(vc);
        // Asked after the removal, because until then the screen being dismissed may still be the
        // top one.
        uncovered = window->topFullScreenViewController();
    }
    if (uncovered) uncovered->beginAppearanceTransition(true, animated);
    vc->endAppearanceTransition(false, animated);
    if (uncovered) uncovered->endAppearanceTransition(true, animated);
    presented_ = nullptr;
    vc->presenting_ = nullptr;
    // Deleted later because the dismissal may have been called from one of this screen's own
    // methods, which still has to return.
    vc->deleteLater();
    if (completion) completion();
}

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
    // The callback below may delete this screen; the guarded pointer shows that, and the children
    // are then not touched.
    QPointer<ViewController> self = this;
    if (appearing) {
        if (appearance_ == Appearance::Appeared || appearance_ == Appearance::Appearing) return;
        loadViewIfNeeded();
        // The state changes before the callback, so a nested call for the same direction returns
        // at once and the callback is not run twice.
        appearance_ = Appearance::Appearing;
        viewWillAppear(animated);
    } else {
        if (appearance_ == Appearance::Disappeared || appearance_ == Appearance::Disappearing)
            return;
        appearance_ = Appearance::Disappearing;
        viewWillDisappear(animated);
    }
    if (!self) return;
    for (auto* child : visibleChildViewControllers())
        child->beginAppearanceTransition(appearing, animated);
}

void ViewController::endAppearanceTransition(bool appearing, bool animated) {
    QPointer<ViewController> self = this;
    if (appearing) {
        // An end counts only after its own begin. If a disappearance begins while the screen is
        // still appearing, the later end of the appearance is ignored and viewDidAppear is not
        // called.
        if (appearance_ != Appearance::Appearing) return;
        appearance_ = Appearance::Appeared;
        viewDidAppear(animated);
    } else {
        if (appearance_ != Appearance::Disappearing) return;
        appearance_ = Appearance::Disappeared;
        viewDidDisappear(animated);
    }
    if (!self) return;
    for (auto* child : visibleChildViewControllers())
        child->endAppearanceTransition(appearing, animated);
}

}  // namespace zintar::ui
