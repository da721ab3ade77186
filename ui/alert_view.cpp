#include "ui/alert_view.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariant>

#include "platform/log.h"
#include "ui/fonts.h"
#include "ui/idiom.h"
#include "ui/popover_controller.h"
#include "ui/table_view.h"
#include "ui/tags.h"
#include "ui/window.h"

namespace zintar::ui {

namespace {

QList<QPointer<AlertView>>& alertList() {
    static QList<QPointer<AlertView>> list;
    return list;
}
QList<QPointer<ActionSheet>>& sheetList() {
    static QList<QPointer<ActionSheet>> list;
    return list;
}

// Covers the window: dims it (or not) and takes the taps outside the panel.
class Layer : public QWidget {
  public:
    Layer(bool dim, std::function<void()> tapped) : dim_(dim), tapped_(std::move(tapped)) {
        setAttribute(Qt::WA_NoSystemBackground);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (!dim_) return;
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 100));
    }
    void mousePressEvent(QMouseEvent* e) override {
        e->accept();
        if (tapped_) {
            auto t = tapped_;
            t();
        }
    }

  private:
    bool dim_;
    std::function<void()> tapped_;
};

class RoundedPanel : public QWidget {
  public:
    explicit RoundedPanel(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TranslucentBackground);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(separatorColor());
        p.setBrush(QColor(248, 248, 248));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

QPushButton* makeButton(const QString& title, int index, bool bold, bool destructive,
                        QWidget* parent) {
    // A button reads "&" as a shortcut mark; doubled, it shows as it stands.
    auto* b = new QPushButton(QString(title).replace('&', "&&"), parent);
    b->setProperty("buttonIndex", index);
    b->setFlat(true);
    b->setMinimumHeight(40);
    b->setFont(bold ? boldSystemFont(16) : systemFont(16));
    QPalette p = b->palette();
    p.setColor(QPalette::ButtonText, destructive ? QColor(255, 59, 48) : tintColor());
    b->setPalette(p);
    return b;
}

QLabel* makeText(const QString& text, const QFont& font, QWidget* parent) {
    QLabel* l = plainLabel(text, parent);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    l->setFont(font);
    return l;
}

QWidget* hostWindow(QWidget* view) {
    if (Window* w = view ? Window::forWidget(view) : nullptr) return w;
    if (view) return view->window();
    return Window::keyWindow();
}

void addLayerTo(QWidget* host, QWidget* layer) {
    if (auto* w = qobject_cast<Window*>(host)) {
        w->addLayer(layer, true);
    } else {
        layer->setParent(host);
        layer->setGeometry(host->rect());
        layer->show();
        layer->raise();
    }
}

void removeLayer(QWidget* layer) {
    if (!layer) return;
    if (auto* w = qobject_cast<Window*>(layer->parentWidget())) w->removeLayer(layer);
    layer->hide();
    layer->deleteLater();
}

}  // namespace

// ---- AlertView

AlertView::AlertView(const QString& title, const QString& message, const QString& cancelButtonTitle,
                     const QStringList& otherButtonTitles, QObject* parent)
    : QObject(parent), title_(title), message_(message) {
    if (!cancelButtonTitle.isEmpty()) {
        buttons_.append(cancelButtonTitle);
        cancelIndex_ = 0;
    }
    for (const auto& t : otherButtonTitles) buttons_.append(t);
}

AlertView::~AlertView() {
    alertList().removeAll(this);
    alertList().removeAll(nullptr);
    removeLayer(layer_);
}

void AlertView::setMessage(const QString& message) {
    message_ = message;
    if (panel_) {
        if (auto* l = panel_->findChild<QLabel*>("alertMessage")) l->setText(message);
    }
}

int AlertView::addButtonWithTitle(const QString& title) {
    buttons_.append(title);
    return static_cast<int>(buttons_.size()) - 1;
}

QString AlertView::buttonTitleAtIndex(int index) const {
    return index >= 0 && index < buttons_.size() ? buttons_[index] : QString();
}

int AlertView::firstOtherButtonIndex() const {
    int first = cancelIndex_ == 0 ? 1 : 0;
    return first < buttons_.size() ? first : -1;
}

void AlertView::show() {
    if (visible_) return;
    QWidget* host = Window::keyWindow();
    if (!host) {
        log::line("alert: no window to show it in");
        return;
    }
    layer_ = new Layer(true, nullptr);
    layer_->setObjectName("alertLayer");
    buildPanel();
    addLayerTo(host, layer_);
    int w = std::min(270, std::max(200, host->width() - 40));
    panel_->setFixedWidth(w);
    panel_->adjustSize();
    panel_->move((layer_->width() - w) / 2,
                 std::max(10, (layer_->height() - panel_->height()) / 2));
    visible_ = true;
    alertList().append(this);
}

void AlertView::buildPanel() {
    panel_ = new RoundedPanel(layer_);
    panel_->setObjectName("alertPanel");
    auto* v = new QVBoxLayout(panel_);
    v->setContentsMargins(12, 16, 12, 8);
    v->setSpacing(6);
    if (!title_.isEmpty()) {
        QLabel* t = makeText(title_, boldSystemFont(17), panel_);
        t->setObjectName("alertTitle");
        v->addWidget(t);
    }
    if (!message_.isEmpty()) {
        QLabel* m = makeText(message_, systemFont(13), panel_);
        m->setObjectName("alertMessage");
        v->addWidget(m);
    }
    auto connectButton = [this](QPushButton* b, int index) {
        connect(b, &QPushButton::clicked, this, [this, index] { clickButtonAtIndex(index); });
    };
    if (buttons_.size() == 2) {
        // Two buttons stand side by side, the cancel button on the left.
        auto* row = new QHBoxLayout;
        int order[2] = {0, 1};
        for (int i : order) {
            auto* b = makeButton(buttons_[i], i, i == cancelIndex_, false, panel_);
            connectButton(b, i);
            row->addWidget(b);
        }
        v->addLayout(row);
    } else {
        // Otherwise stacked, the cancel button last.
        for (int i = 0; i < buttons_.size(); ++i) {
            if (i == cancelIndex_) continue;
            auto* b = makeButton(buttons_[i], i, false, false, panel_);
            connectButton(b, i);
            v->addWidget(b);
        }
        if (cancelIndex_ >= 0) {
            auto* b = makeButton(buttons_[cancelIndex_], cancelIndex_, true, false, panel_);
            connectButton(b, cancelIndex_);
            v->addWidget(b);
        }
    }
}

void AlertView::clickButtonAtIndex(int index) {
    if (!visible_) return;
    close(index, true);
}

void AlertView::dismissWithClickedButtonIndex(int index, bool) {
    if (!visible_) return;
    close(index, false);
}

void AlertView::close(int index, bool clicked) {
    QPointer<AlertView> self = this;
    visible_ = false;
    alertList().removeAll(this);
    if (clicked) emit clickedButtonAtIndex(index);
    if (!self) return;
    removeLayer(layer_);
    layer_ = nullptr;
    emit didDismissWithButtonIndex(index);
    if (self) deleteLater();
}

QList<AlertView*> AlertView::visibleAlerts() {
    QList<AlertView*> out;
    for (const auto& a : alertList()) {
        if (a && a->visible_) out.append(a);
    }
    return out;
}

// ---- ActionSheet

ActionSheet::ActionSheet(const QString& title, const QString& cancelButtonTitle,
                         const QString& destructiveButtonTitle,
                         const QStringList& otherButtonTitles, QObject* parent)
    : QObject(parent), title_(title) {
    if (!destructiveButtonTitle.isEmpty()) {
        buttons_.append(destructiveButtonTitle);
        destructiveIndex_ = 0;
    }
    for (const auto& t : otherButtonTitles) buttons_.append(t);
    if (!cancelButtonTitle.isEmpty()) {
        buttons_.append(cancelButtonTitle);
        cancelIndex_ = static_cast<int>(buttons_.size()) - 1;
    }
}

ActionSheet::~ActionSheet() {
    sheetList().removeAll(this);
    sheetList().removeAll(nullptr);
    removeLayer(layer_);
}

int ActionSheet::addButtonWithTitle(const QString& title) {
    if (cancelIndex_ >= 0) {
        buttons_.insert(cancelIndex_, title);
        return cancelIndex_++;
    }
    buttons_.append(title);
    return static_cast<int>(buttons_.size()) - 1;
}

QString ActionSheet::buttonTitleAtIndex(int index) const {
    return index >= 0 && index < buttons_.size() ? buttons_[index] : QString();
}

int ActionSheet::firstOtherButtonIndex() const {
    int first = destructiveIndex_ == 0 ? 1 : 0;
    return first < buttons_.size() && first != cancelIndex_ ? first : -1;
}

void ActionSheet::showInView(QWidget* view) {
    present(hostWindow(view), nullptr);
}

void ActionSheet::showFromBarButtonItem(BarButtonItem* item, bool) {
    QWidget* w = widgetForBarButtonItem(item);
    if (!isPad() || !w) {
        present(hostWindow(w), nullptr);
        return;
    }
    QWidget* host = hostWindow(w);
    QRect anchor(w->mapTo(host, QPoint(0, 0)), w->size());
    present(host, &anchor);
}

void ActionSheet::showFromRect(const QRect& rect, QWidget* view, bool) {
    QWidget* host = hostWindow(view);
    if (!isPad() || !view || !host) {
        present(host, nullptr);
        return;
    }
    QRect r = rect;
    QWidget* from = view;
    if (auto* table = qobject_cast<TableView*>(view)) {
        r = table->viewportRectForContentRect(rect);
        from = table->viewport();
    }
    QRect anchor(from->mapTo(host, r.topLeft()), r.size());
    present(host, &anchor);
}

void ActionSheet::present(QWidget* host, const QRect* anchor) {
    if (visible_) return;
    if (!host) {
        log::line("action sheet: no window to show it in");
        return;
    }
    // Anchored (tablet): a tap outside cancels; at the bottom (phone): only the buttons answer.
    std::function<void()> outside;
    if (anchor) outside = [this] { close(cancelIndex_, true); };
    layer_ = new Layer(anchor == nullptr, outside);
    layer_->setObjectName("actionSheetLayer");
    panel_ = new RoundedPanel(layer_);
    panel_->setObjectName("actionSheetPanel");
    auto* v = new QVBoxLayout(panel_);
    v->setContentsMargins(8, 10, 8, 8);
    v->setSpacing(4);
    if (!title_.isEmpty()) {
        QLabel* t = makeText(title_, systemFont(13), panel_);
        t->setObjectName("actionSheetTitle");
        QPalette p = t->palette();
        p.setColor(QPalette::WindowText, secondaryTextColor());
        t->setPalette(p);
        v->addWidget(t);
    }
    for (int i = 0; i < buttons_.size(); ++i) {
        if (i == cancelIndex_) continue;
        auto* b = makeButton(buttons_[i], i, false, i == destructiveIndex_, panel_);
        connect(b, &QPushButton::clicked, this, [this, i] { clickButtonAtIndex(i); });
        v->addWidget(b);
    }
    if (cancelIndex_ >= 0 && !anchor) {
        v->addSpacing(8);
        auto* b = makeButton(buttons_[cancelIndex_], cancelIndex_, true, false, panel_);
        int i = cancelIndex_;
        connect(b, &QPushButton::clicked, this, [this, i] { clickButtonAtIndex(i); });
        v->addWidget(b);
    }
    addLayerTo(host, layer_);
    if (anchor) {
        int w = 300;
        panel_->setFixedWidth(w);
        panel_->adjustSize();
        int x = std::clamp(anchor->center().x() - w / 2, 8, std::max(8, layer_->width() - w - 8));
        int y = anchor->bottom() + 6;
        if (y + panel_->height() > layer_->height())
            y = std::max(8, anchor->top() - panel_->height() - 6);
        panel_->move(x, y);
    } else {
        int w = std::max(200, layer_->width() - 16);
        if (isPad()) w = std::min(w, 400);
        panel_->setFixedWidth(w);
        panel_->adjustSize();
        panel_->move((layer_->width() - w) / 2, layer_->height() - panel_->height() - 8);
    }
    visible_ = true;
    sheetList().append(this);
}

void ActionSheet::clickButtonAtIndex(int index) {
    if (!visible_) return;
    close(index, true);
}

void ActionSheet::dismissWithClickedButtonIndex(int index, bool) {
    if (!visible_) return;
    close(index, false);
}

void ActionSheet::close(int index, bool clicked) {
    QPointer<ActionSheet> self = this;
    visible_ = false;
    sheetList().removeAll(this);
    if (clicked) emit clickedButtonAtIndex(index);
    if (!self) return;
    removeLayer(layer_);
    layer_ = nullptr;
    emit didDismissWithButtonIndex(index);
    if (self) deleteLater();
}

QList<ActionSheet*> ActionSheet::visibleSheets() {
    QList<ActionSheet*> out;
    for (const auto& s : sheetList()) {
        if (s && s->visible_) out.append(s);
    }
    return out;
}

}  // namespace zintar::ui
