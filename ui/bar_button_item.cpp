#include "ui/bar_button_item.h"

#include <QHBoxLayout>
#include <QToolButton>
#include <QVariant>

#include "ui/fonts.h"

namespace zintar::ui {

BarButtonItem::BarButtonItem(const QString& title, BarButtonItemStyle style, QObject* parent)
    : QObject(parent), title_(title), style_(style) {}

BarButtonItem::BarButtonItem(BarButtonSystemItem item, QObject* parent)
    : QObject(parent), title_(titleForSystemItem(item)), systemItem_(item) {
    if (item == BarButtonSystemItem::Done || item == BarButtonSystemItem::Save)
        style_ = BarButtonItemStyle::Done;
}

BarButtonItem::BarButtonItem(QWidget* customView, QObject* parent)
    : QObject(parent), customView_(customView) {}

BarButtonItem::~BarButtonItem() {
    // A custom view not (or no longer) on a bar belongs to the item.
    if (customView_ && !customView_->parent()) delete customView_;
}

void BarButtonItem::setTitle(const QString& title) {
    if (title_ == title) return;
    title_ = title;
    emit changed();
}

void BarButtonItem::setStyle(BarButtonItemStyle style) {
    style_ = style;
    emit changed();
}

void BarButtonItem::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    emit changed();
}

void BarButtonItem::setWidth(double width) {
    width_ = width;
    emit changed();
}

void BarButtonItem::trigger() {
    if (!enabled_ || isSpace()) return;
    emit triggered();
}

QString BarButtonItem::titleForSystemItem(BarButtonSystemItem item) {
    switch (item) {
        case BarButtonSystemItem::Done:
            return "Done";
        case BarButtonSystemItem::Cancel:
            return "Cancel";
        case BarButtonSystemItem::Edit:
            return "Edit";
        case BarButtonSystemItem::Save:
            return "Save";
        case BarButtonSystemItem::Add:
            return "+";
        case BarButtonSystemItem::Compose:
            return "Compose";
        case BarButtonSystemItem::Reply:
            return "Reply";
        case BarButtonSystemItem::Action:
            return "Share";
        case BarButtonSystemItem::Organize:
            return "Organize";
        case BarButtonSystemItem::Bookmarks:
            return "Bookmarks";
        case BarButtonSystemItem::Search:
            return "Search";
        case BarButtonSystemItem::Refresh:
            return "Refresh";
        case BarButtonSystemItem::Stop:
            return "Stop";
        case BarButtonSystemItem::Camera:
            return "Camera";
        case BarButtonSystemItem::Trash:
            return "Trash";
        case BarButtonSystemItem::None:
        case BarButtonSystemItem::FlexibleSpace:
        case BarButtonSystemItem::FixedSpace:
            return {};
    }
    return {};
}

QWidget* makeBarButton(BarButtonItem* item, QWidget* parent) {
    QWidget* w = nullptr;
    if (item->customView()) {
        w = item->customView();
        w->setParent(parent);
        w->show();
    } else if (item->isSpace()) {
        w = new QWidget(parent);
        if (item->systemItem() == BarButtonSystemItem::FlexibleSpace) {
            w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        } else {
            w->setFixedWidth(static_cast<int>(item->width()));
        }
    } else {
        auto* b = new QToolButton(parent);
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);
        auto refresh = [b, item] {
            b->setText(QString(item->title()).replace('&', "&&"));  // no shortcut marks
            b->setEnabled(item->isEnabled());
            b->setFont(item->style() == BarButtonItemStyle::Done ? boldSystemFont(16)
                                                                 : systemFont(16));
            if (item->width() > 0) b->setFixedWidth(static_cast<int>(item->width()));
        };
        refresh();
        // The tint for an item that can be pressed; a disabled one keeps the style's grey.
        QPalette p = b->palette();
        p.setColor(QPalette::Active, QPalette::ButtonText, tintColor());
        p.setColor(QPalette::Inactive, QPalette::ButtonText, tintColor());
        b->setPalette(p);
        QObject::connect(item, &BarButtonItem::changed, b, refresh);
        QObject::connect(b, &QToolButton::clicked, item, &BarButtonItem::trigger);
        w = b;
    }
    w->setProperty("barButtonItem", QVariant::fromValue(static_cast<QObject*>(item)));
    return w;
}

}  // namespace zintar::ui
