#include "ui/window.h"

#include <QCloseEvent>
#include <QResizeEvent>

#include "ui/idiom.h"
#include "ui/view_controller.h"

namespace zintar::ui {

namespace {
QList<QPointer<Window>>& windows() {
    static QList<QPointer<Window>> list;
    return list;
}
QPointer<Window>& keyWindowRef() {
    static QPointer<Window> w;
    return w;
}
}  // namespace

Window::Window(QWidget* parent) : QWidget(parent) {
    windows().append(this);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
    resize(screenSizeForIdiom(userInterfaceIdiom()));
}

Window::~Window() {
    windows().removeAll(this);
    windows().removeAll(nullptr);
}

void Window::setRootViewController(ViewController* vc) {
    if (vc == root_) return;
    ViewController* old = root_;
    bool visible = isVisible();
    if (old && visible) old->beginAppearanceTransition(false, false);
    if (vc) {
        vc->loadViewIfNeeded();
        vc->setParent(this);
        vc->setGeometry(rect());
        vc->lower();
        if (visible) vc->beginAppearanceTransition(true, false);
        vc->show();
    }
    root_ = vc;
    if (old) {
        if (visible) old->endAppearanceTransition(false, false);
        old->hide();
        old->deleteLater();
    }
    if (vc && visible) vc->endAppearanceTransition(true, false);
}

void Window::makeKeyAndVisible() {
    keyWindowRef() = this;
    if (isVisible()) return;
    if (root_) root_->beginAppearanceTransition(true, false);
    show();
    if (root_) root_->endAppearanceTransition(true, false);
}

Window* Window::keyWindow() {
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
    layer->setParent(this);
    if (fullScreen) {
        layer->setGeometry(rect());
        fullScreenLayers_.append(layer);
    }
    layer->show();
    layer->raise();
}

void Window::removeLayer(QWidget* layer) {
    fullScreenLayers_.removeAll(layer);
    fullScreenLayers_.removeAll(nullptr);
    layer->hide();
}

ViewController* Window::topFullScreenViewController() const {
    for (auto it = presented_.crbegin(); it != presented_.crend(); ++it) {
        if (*it) return *it;
    }
    return root_;
}

void Window::pushPresented(ViewController* vc) {
    presented_.append(vc);
    addLayer(vc, true);
}

void Window::removePresented(ViewController* vc) {
    presented_.removeAll(vc);
    presented_.removeAll(nullptr);
    removeLayer(vc);
}

void Window::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (root_) root_->setGeometry(rect());
    for (const auto& l : fullScreenLayers_) {
        if (l) l->setGeometry(rect());
    }
}

void Window::closeEvent(QCloseEvent* event) {
    if (root_ && root_->isAppeared()) {
        root_->beginAppearanceTransition(false, false);
        root_->endAppearanceTransition(false, false);
    }
    QWidget::closeEvent(event);
}

}  // namespace zintar::ui
