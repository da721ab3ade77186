/*
 * Shows alerts and action sheets as a panel of buttons on a layer that covers the host window.
 * Showing one builds the panel, hands the layer its key and placement callbacks, adds the layer to
 * the window and only then marks the object visible and gives a button the focus. Button clicks,
 * keys, outside taps and dismissals from code all end in close(), which emits the signals, removes
 * the layer and schedules the object's own deletion. An object shown this way must therefore live
 * on the heap, and its owner must not use it after the dismissal.
 */
#include "ui/alert_view.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariant>
#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "ui/bar_button_item.h"
#include "ui/fonts.h"
#include "ui/idiom.h"
#include "ui/keyboard.h"
#include "ui/popover_controller.h"
#include "ui/table_view.h"
#include "ui/window.h"

namespace zintar::ui {

namespace {

// The alerts on screen, in the order they were shown. The entries are weak, so one whose alert is
// gone reads as null; show() adds, close() and the destructor remove.
QList<QPointer<AlertView>>& alertList() {
    static QList<QPointer<AlertView>> list;
    return list;
}
QList<QPointer<ActionSheet>>& sheetList() {
    static QList<QPointer<ActionSheet>> list;
    return list;
}

// Covers the window: dims it (or not) and takes the clicks outside the panel.
// It answers Return and Escape for its alert or sheet, and keeps the panel in
// place when the window changes size.
class Layer : public QWidget, public KeyResponder {
  public:
    Layer(bool dim, std::function<void()> tapped) : dim_(dim), tapped_(std::move(tapped)) {
        setAttribute(Qt::WA_NoSystemBackground);
    }
    // Set by the owner after construction. While one is empty, its key is reported as not handled.
    std::function<bool()> defaultKey, cancelKey;
    // Sizes and moves the panel for the layer's present size. It runs on each resize and once
    // directly when the panel is shown.
    std::function<void()> placePanel;

    bool performDefaultKey() override { return defaultKey && defaultKey(); }
    bool performCancelKey() override { return cancelKey && cancelKey(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (!dim_) return;
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 100));
    }
    void mousePressEvent(QMouseEvent* e) override {
        // An ignored press would go on to the parent widget; accepting it keeps the click from
        // what lies behind.
        e->accept();
        if (tapped_) {
            // The handler closes the sheet, so a copy is called: it stays alive even if the layer
            // that holds tapped_ is destroyed while it runs.
            auto t = tapped_;
            t();
        }
    }
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (placePanel) placePanel();
    }
    // Tab stays among the panel's buttons.
    bool focusNextPrevChild(bool next) override {
        QList<QPushButton*> buttons;
        for (auto* b : findChildren<QPushButton*>()) {
            if (b->isVisible() && b->isEnabled()) buttons.append(b);
        }
        if (buttons.isEmpty()) return false;
        // Reading order, top to bottom and then left to right. Window coordinates make the
        // positions comparable whatever parent each button has.
        std::sort(buttons.begin(), buttons.end(), [](QPushButton* a, QPushButton* b) {
            const QPoint pa = a->mapTo(a->window(), QPoint()), pb = b->mapTo(b->window(), QPoint());
            return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
        });
        qsizetype i = buttons.indexOf(qobject_cast<QPushButton*>(focusWidget()));
        // Wraps at both ends: with three buttons, going back from index 0 gives (0 + 2) % 3 = 2.
        // If none of them holds the focus, the first one takes it.
        i = i < 0 ? 0 : (i + (next ? 1 : buttons.size() - 1)) % buttons.size();
        buttons[i]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }

  private:
    bool dim_;
    std::function<void()> tapped_;
};

// A button of an alert or a sheet, drawn by the layer like the bar buttons.
class PanelButton : public QPushButton {
  public:
    PanelButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
        // Makes Qt repaint the button when the pointer enters or leaves it.
        setAttribute(Qt::WA_Hover);
        setFocusPolicy(Qt::StrongFocus);
    }
    QColor textColor;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        FlatButtonLook look;
        look.textColor = textColor;
        look.font = font();
        look.radius = 8;
        paintFlatButton(p, this, rect(), look);
    }
};

// The background of an alert or a sheet. Its own background is translucent, so the layer shows
// through outside the rounded corners.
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
        // The one-pixel outline is centred on its path, so the half-pixel inset keeps all of it
        // inside the widget: a panel 270 wide is outlined from 0.5 to 269.5.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

QPushButton* makeButton(const QString& title, int index, bool bold, bool destructive,
                        QWidget* parent) {
    // A button reads "&" as a shortcut mark; doubled, it shows as it stands.
    auto* b = new PanelButton(QString(title).replace('&', "&&"), parent);
    // Ties the widget to its place in buttons_, since the order on the panel can differ from the
    // index order. markKeys and buttonWithIndex look buttons up by it.
    b->setProperty("buttonIndex", index);
    b->setFlat(true);
    b->setMinimumHeight(40);
    b->setFont(bold ? boldSystemFont(16) : systemFont(16));
    b->textColor = destructive ? QColor(255, 59, 48) : tintColor();
    return b;
}

// The keys' names on a panel button: Return for the default, Esc for the cancel.
void markKeys(QWidget* panel, int defaultIndex, int cancelIndex) {
    for (auto* b : panel->findChildren<QPushButton*>()) {
        const int i = b->property("buttonIndex").toInt();
        QList<QKeySequence> keys;
        // The tests are independent: a button that is both default and cancel, such as the single
        // button of a notice, lists both keys.
        if (i == defaultIndex) keys << returnKey();
        if (i == cancelIndex) keys << escapeKey();
        QString title = b->text();
        // Undoes the doubling from makeButton, so that the tooltip gets the title as it was passed
        // in.
        title.replace(QLatin1String("&&"), QLatin1String("&"));
        b->setToolTip(keys.isEmpty() ? QString() : toolTipWithKeys(title, keys));
    }
}

// Gives a panel of fixed width the height its wrapped texts need at that width.
void fitPanel(QWidget* panel, int width) {
    panel->setFixedWidth(width);
    QLayout* layout = panel->layout();
    // Taken when a title or message label is present, because WrappingLabel reports a height for
    // width. A panel of buttons alone falls back to its size hint.
    const int h = layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                        : panel->sizeHint().height();
    panel->setFixedHeight(h);
}

QPushButton* buttonWithIndex(QWidget* panel, int index) {
    if (!panel) return nullptr;
    for (auto* b : panel->findChildren<QPushButton*>()) {
        if (b->property("buttonIndex").toInt() == index) return b;
    }
    return nullptr;
}

// Plain text that wraps between words and, where one word is wider than the label (a mistyped
// address, a long file name), inside that word, so that nothing is cut off at the edge. A plain
// label only breaks between words and lets such a word run out of sight.
class WrappingLabel : public QLabel {
  public:
    explicit WrappingLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
    }

    // The panel's layout passes this on to fitPanel. Without it the height would come from
    // sizeHint(), which measures the lines unbroken and so comes out too low for wrapped text.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const QMargins m = contentsMargins();
        QTextLayout layout;
        return layOut(layout, width - m.left() - m.right()) + m.top() + m.bottom();
    }
    QSize sizeHint() const override {
        // As wide as the longest line unbroken; the alert gives it a fixed width.
        const QMargins m = contentsMargins();
        int width = 0;
        for (const QString& line : text().split('\n'))
            width = std::max(width, QFontMetrics(font()).horizontalAdvance(line));
        return {width + m.left() + m.right(), heightForWidth(width + m.left() + m.right())};
    }
    QSize minimumSizeHint() const override {
        const QMargins m = contentsMargins();
        // One line high and no text width at all, so a long word cannot force the label wider than
        // the panel's fixed width.
        return {m.left() + m.right(), QFontMetrics(font()).lineSpacing() + m.top() + m.bottom()};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The colour comes from the palette, which is how the secondary colour set for a sheet's
        // title takes effect here.
        p.setPen(
            palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
        QTextLayout layout;
        const QRect area = contentsRect();
        // The same routine measures and paints, so the lines break exactly where the height was
        // calculated for them.
        layOut(layout, area.width());
        layout.draw(&p, area.topLeft());
    }

  private:
    // Lays the text out in lines of `width`; returns the height they take.
    int layOut(QTextLayout& layout, int width) const {
        QString shown = text();
        // QTextLayout handles a single paragraph and breaks at a line separator, not at a newline
        // character.
        shown.replace('\n', QChar::LineSeparator);
        layout.setText(shown);
        layout.setFont(font());
        // Only the horizontal alignment is used; the lines start at the top of the area.
        QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        qreal y = 0;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLeadingIncluded(true);
            // A width of zero or less, possible once the margins are taken off, counts as 1.
            line.setLineWidth(std::max(1, width));
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        // Rounded up, so that a height of 31.2 gives 32 and the last line keeps its bottom edge.
        return static_cast<int>(std::ceil(y));
    }
};

QLabel* makeText(const QString& text, const QFont& font, QWidget* parent) {
    auto* l = new WrappingLabel(parent);
    l->setText(text);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    l->setFont(font);
    return l;
}

// Finds the widget a layer is to cover: the Window that holds the view, else the view's top-level
// widget, or the key window when there is no view. The result can be null, which present() checks.
QWidget* hostWindow(QWidget* view) {
    if (Window* w = view ? Window::forWidget(view) : nullptr) return w;
    if (view) return view->window();
    return Window::keyWindow();
}

void addLayerTo(QWidget* host, QWidget* layer) {
    if (auto* w = qobject_cast<Window*>(host)) {
        // A Window manages its layers itself, so removeLayer has to tell it before the layer goes.
        // Under another host the layer is an ordinary child widget, sized and raised here.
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
    // Hidden at once but deleted later, because the call often comes from a click or key still
    // being handled inside this layer. Deleting it directly would destroy the button whose signal
    // is running.
    layer->hide();
    layer->deleteLater();
}

}  // namespace

// ---- AlertView

AlertView::AlertView(const QString& title, const QString& message, const QString& cancelButtonTitle,
                     const QStringList& otherButtonTitles, QObject* parent)
    : QObject(parent), title_(title), message_(message) {
    // The cancel button, if there is one, takes index 0 and pushes the others up: cancel "No" with
    // other "Yes" gives 0 and 1. An empty cancel title adds no button.
    if (!cancelButtonTitle.isEmpty()) {
        buttons_.append(cancelButtonTitle);
        cancelIndex_ = 0;
    }
    for (const auto& t : otherButtonTitles) buttons_.append(t);
}

AlertView::~AlertView() {
    // Covers an alert destroyed while on screen: it leaves the list and takes its layer with it,
    // without emitting a signal.
    alertList().removeAll(this);
    alertList().removeAll(nullptr);
    removeLayer(layer_);
}

void AlertView::setMessage(const QString& message) {
    message_ = message;
    if (panel_) {
        // The label exists only if the message was not empty when the panel was built.
        if (auto* l = panel_->findChild<QLabel*>("alertMessage")) l->setText(message);
    }
}

int AlertView::addButtonWithTitle(const QString& title) {
    // Added at the end, so indices handed out earlier stay valid. The panel reads buttons_ when it
    // is built, so buttons have to be added before show().
    buttons_.append(title);
    return static_cast<int>(buttons_.size()) - 1;
}

QString AlertView::buttonTitleAtIndex(int index) const {
    return index >= 0 && index < buttons_.size() ? buttons_[index] : QString();
}

int AlertView::firstOtherButtonIndex() const {
    // Gives -1 when there is nothing besides the cancel button.
    int first = cancelIndex_ == 0 ? 1 : 0;
    return first < buttons_.size() ? first : -1;
}

int AlertView::defaultButtonIndex() const {
    // A value of -1 or more was set by the caller, with -1 meaning no default; anything lower
    // means that none was chosen and the rules below apply. A chosen index past the last button
    // counts as no default.
    if (defaultIndex_ >= -1) return defaultIndex_ < numberOfButtons() ? defaultIndex_ : -1;
    // One button: that one. A question (cancel and one other): the other. More
    // choices: the cancel button, so that Return never picks a choice the user did
    // not look at.
    if (numberOfButtons() == 1) return 0;
    // Cancel "No" at 0 and "Yes" at 1 give 1. With a third button, the line below gives 0, the
    // cancel button.
    if (cancelIndex_ >= 0 && numberOfButtons() == 2) return firstOtherButtonIndex();
    return cancelIndex_ >= 0 ? cancelIndex_ : (numberOfButtons() > 0 ? 0 : -1);
}

void AlertView::setDefaultButtonIndex(int index) {
    // Every negative value becomes -1, so that a caller's -2 means "no default" and is not taken
    // for "never set".
    defaultIndex_ = index < 0 ? -1 : index;
}

// Does nothing while the alert is already up. Without a key window no panel is built and no signal
// follows, so the object stays alive and can be shown later.
void AlertView::show() {
    if (visible_) return;
    QWidget* host = Window::keyWindow();
    if (!host) {
        log::line("alert: no window to show it in");
        return;
    }
    auto* layer = new Layer(true, nullptr);
    layer_ = layer;
    layer_->setObjectName("alertLayer");
    buildPanel();
    layer->defaultKey = [this] {
        const int index = defaultButtonIndex();
        if (index >= 0) clickButtonAtIndex(index);
        // Counts as handled even when there is no default button to click.
        return true;
    };
    layer->cancelKey = [this] {
        // Without a cancel button, Escape is the one button there is, or nothing.
        const int index = cancelIndex_ >= 0 ? cancelIndex_ : (numberOfButtons() == 1 ? 0 : -1);
        if (index >= 0) clickButtonAtIndex(index);
        return true;
    };
    layer->placePanel = [this] {
        if (!panel_ || !layer_) return;
        // 40 narrower than the layer, but between 200 and 270: a layer 320 wide gives 270, one 250
        // wide gives 210. The height depends on this width, so fitPanel runs before the panel is
        // centred.
        int w = std::min(270, std::max(200, layer_->width() - 40));
        fitPanel(panel_, w);
        panel_->move((layer_->width() - w) / 2,
                     std::max(10, (layer_->height() - panel_->height()) / 2));
    };
    markKeys(panel_, defaultButtonIndex(), cancelIndex_);
    addLayerTo(host, layer_);
    // Called directly, so that the position does not depend on a resize event having arrived.
    layer->placePanel();
    visible_ = true;
    alertList().append(this);
    // After the layer is in the window, so that the button can take the focus. With a default of
    // -1 no button matches and none is focused.
    if (QPushButton* b = buttonWithIndex(panel_, defaultButtonIndex()))
        b->setFocus(Qt::OtherFocusReason);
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
        // The index is captured by value, since the loop variable is gone by the time of a click.
        // With the alert as context object, Qt drops the connection when the alert is destroyed.
        connect(b, &QPushButton::clicked, this, [this, index] { clickButtonAtIndex(index); });
    };
    if (buttons_.size() == 2) {
        // Two buttons stand side by side, the cancel button on the left.
        auto* row = new QHBoxLayout;
        int order[2] = {0, 1};
        for (int i : order) {
            // The default button has the bold title; in a cancel-and-other question that is the
            // other one, on the right.
            auto* b = makeButton(buttons_[i], i, i == defaultButtonIndex(), false, panel_);
            connectButton(b, i);
            row->addWidget(b);
        }
        v->addLayout(row);
    } else {
        // Otherwise stacked, the cancel button last.
        for (int i = 0; i < buttons_.size(); ++i) {
            // Left out here and added after the loop: "No" (cancel, 0), "A" (1) and "B" (2) appear
            // as A, B, No and keep their indices.
            if (i == cancelIndex_) continue;
            auto* b = makeButton(buttons_[i], i, i == defaultButtonIndex(), false, panel_);
            connectButton(b, i);
            v->addWidget(b);
        }
        if (cancelIndex_ >= 0) {
            auto* b = makeButton(buttons_[cancelIndex_], cancelIndex_,
                                 cancelIndex_ == defaultButtonIndex(), false, panel_);
            connectButton(b, cancelIndex_);
            v->addWidget(b);
        }
    }
}

void AlertView::clickButtonAtIndex(int index) {
    if (!visible_) return;
    close(index, true);
}

// Closes from code: only didDismissWithButtonIndex is emitted, not the clicked signal. The second
// argument has no effect.
void AlertView::dismissWithClickedButtonIndex(int index, bool) {
    if (!visible_) return;
    close(index, false);
}

// The one way an alert on screen ends by a click, a key or a call. The clicked signal goes out
// while the layer is still up, the dismissed signal once it is hidden.
void AlertView::close(int index, bool clicked) {
    // A slot of either signal may delete the alert. This weak pointer then turns null, and no
    // member is touched after that.
    QPointer<AlertView> self = this;
    // Cleared before any signal, so that a slot which clicks or dismisses this alert again returns
    // at once instead of reporting a second answer.
    visible_ = false;
    alertList().removeAll(this);
    if (clicked) emit clickedButtonAtIndex(index);
    if (!self) return;
    removeLayer(layer_);
    layer_ = nullptr;
    emit didDismissWithButtonIndex(index);
    // Deferred, because the button's click handler, which belongs to this object, may still be
    // running.
    if (self) deleteLater();
}

// Returns a copy of the list, so a caller may close alerts while going through it.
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
    // The destructive button comes first and the cancel button last, unlike in an alert: "Delete",
    // "Save" and "Cancel" get 0, 1 and 2.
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
        // Goes in just before the cancel button, which moves up by one. With cancel at 2, the new
        // button gets 2 and cancel becomes 3, so a cancel index read earlier no longer fits.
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
    // With only a destructive and a cancel button, first is 1, which is the cancel button, so the
    // result is -1.
    return first < buttons_.size() && first != cancelIndex_ ? first : -1;
}

void ActionSheet::showInView(QWidget* view) {
    present(hostWindow(view), nullptr);
}

void ActionSheet::showFromBarButtonItem(BarButtonItem* item, bool) {
    QWidget* w = widgetForBarButtonItem(item);
    // On a phone, or when the item has no widget to point at, the sheet comes up from the bottom.
    if (!isPad() || !w) {
        present(hostWindow(w), nullptr);
        return;
    }
    QWidget* host = hostWindow(w);
    // In the host's coordinates, because placePanel compares the anchor with the layer's size.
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
        // A table's rectangle is given in its scrolled content, so it is first converted to the
        // viewport and then mapped from there.
        r = table->viewportRectForContentRect(rect);
        from = table->viewport();
    }
    QRect anchor(from->mapTo(host, r.topLeft()), r.size());
    present(host, &anchor);
}

// Builds and shows the sheet. The anchor alone decides its form: with one, an undimmed layer and a
// panel beside the anchor; without one, a dimmed layer and a panel at the bottom.
void ActionSheet::present(QWidget* host, const QRect* anchor) {
    if (visible_) return;
    if (!host) {
        log::line("action sheet: no window to show it in");
        return;
    }
    // Anchored (tablet): a tap outside cancels; at the bottom (phone): only the buttons answer.
    std::function<void()> outside;
    // Reported as a click on the cancel index, and it closes the sheet even without a cancel
    // button, whereas Escape needs one.
    if (anchor) outside = [this] { close(cancelIndex_, true); };
    auto* layer = new Layer(anchor == nullptr, outside);
    layer_ = layer;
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
    // An anchored sheet shows no cancel button, since a tap outside does its work. The index stays
    // in use for that tap and for Escape.
    if (cancelIndex_ >= 0 && !anchor) {
        v->addSpacing(8);
        auto* b = makeButton(buttons_[cancelIndex_], cancelIndex_, true, false, panel_);
        int i = cancelIndex_;
        connect(b, &QPushButton::clicked, this, [this, i] { clickButtonAtIndex(i); });
        v->addWidget(b);
    }
    layer->defaultKey = [this] {
        if (defaultButtonIndex() >= 0) clickButtonAtIndex(defaultButtonIndex());
        return true;
    };
    // Anchored without its cancel button, Escape still answers with the cancel index.
    layer->cancelKey = [this] {
        if (cancelIndex_ >= 0) close(cancelIndex_, true);
        return true;
    };
    const bool anchored = anchor != nullptr;
    // Copied by value: the anchor points to a local variable of the caller, while placePanel runs
    // again on later resizes.
    const QRect anchorRect = anchor ? *anchor : QRect();
    layer->placePanel = [this, anchored, anchorRect] {
        if (!panel_ || !layer_) return;
        if (anchored) {
            int w = 300;
            fitPanel(panel_, w);
            // Centred under the anchor but 8 away from the sides: with a layer 768 wide and an
            // anchor centred at 700, 550 is limited to 460. The inner max keeps the upper bound
            // from falling below 8, which std::clamp requires.
            int x = std::clamp(anchorRect.center().x() - w / 2, 8,
                               std::max(8, layer_->width() - w - 8));
            int y = anchorRect.bottom() + 6;
            // Goes above the anchor when there is no room below. With a layer 600 high, a panel of
            // 200 and an anchor from 500 to 539, 545 + 200 is too much, so y becomes 500 - 200 - 6
            // = 294.
            if (y + panel_->height() > layer_->height())
                y = std::max(8, anchorRect.top() - panel_->height() - 6);
            panel_->move(x, y);
        } else {
            int w = std::max(200, layer_->width() - 16);
            // A phone 320 wide gets 304, a tablet 768 wide gets 400.
            if (isPad()) w = std::min(w, 400);
            fitPanel(panel_, w);
            panel_->move((layer_->width() - w) / 2, layer_->height() - panel_->height() - 8);
        }
    };
    markKeys(panel_, defaultButtonIndex(), cancelIndex_);
    addLayerTo(host, layer_);
    layer->placePanel();
    visible_ = true;
    sheetList().append(this);
    if (QPushButton* b = buttonWithIndex(panel_, defaultButtonIndex()))
        b->setFocus(Qt::OtherFocusReason);
}

int ActionSheet::defaultButtonIndex() const {
    // -2 means that no default was chosen. Any other value is the caller's choice, and one outside
    // the buttons gives no default.
    if (defaultIndex_ != -2)
        return defaultIndex_ >= 0 && defaultIndex_ < buttons_.size() ? defaultIndex_ : -1;
    // The first choice: what the user opened the sheet for.
    if (buttons_.isEmpty() || cancelIndex_ == 0) return -1;
    return 0;
}

void ActionSheet::clickButtonAtIndex(int index) {
    if (!visible_) return;
    close(index, true);
}

void ActionSheet::dismissWithClickedButtonIndex(int index, bool) {
    if (!visible_) return;
    close(index, false);
}

// Follows the same order as AlertView::close: visible_ is cleared first against a second answer,
// and self is checked after each signal because a slot may delete the sheet. The index can be that
// of a cancel button the panel never showed.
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

// A copy in the order of showing, which stays unchanged when sheets close during a loop over it.
QList<ActionSheet*> ActionSheet::visibleSheets() {
    QList<ActionSheet*> out;
    for (const auto& s : sheetList()) {
        if (s && s->visible_) out.append(s);
    }
    return out;
}

}  // namespace zintar::ui
