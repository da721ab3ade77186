/*
 * Holds the state of a bar's buttons in item objects and turns each into a widget on request. The
 * setters store a value and emit changed(), which makeBarButton() ties to a lambda that copies the
 * item's state to its BarButton afresh; a click travels back through trigger() and comes out as
 * triggered(). The default look is not stored on the item but worked out from its keys.
 * BarButton::paintEvent() describes itself in a FlatButtonLook and leaves the drawing to
 * paintFlatButton(), which works on any QAbstractButton.
 */
#include "ui/bar_button_item.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QToolButton>
#include <QVariant>

#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/keyboard.h"

namespace zintar::ui {

BarButtonItem::BarButtonItem(const QString& title, BarButtonItemStyle style, QObject* parent)
    : QObject(parent), title_(title), style_(style) {}

BarButtonItem::BarButtonItem(BarButtonSystemItem item, QObject* parent)
    : QObject(parent), title_(titleForSystemItem(item)), systemItem_(item) {
    // The Done style brings the bold font and, through keyEquivalents(), the Return key, so a Save
    // item is a default button too.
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
    // An unchanged title returns before changed(), which spares the button a full refresh;
    // setStyle() and setWidth() emit even for the same value.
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
    // Checked here as well as on the widget, since code can call trigger() without any button.
    if (!enabled_ || isSpace()) return;
    emit triggered();
}

QList<QKeySequence> BarButtonItem::keyEquivalents() const {
    // The flag decides, not the list's contents: an empty list that was set on purpose means no
    // keys at all, not the built-in ones.
    if (keysSet_) return keys_;
    QList<QKeySequence> keys;
    if (customView_ || isSpace()) return keys;
    // Done before the switch, so a titled item in the Done style gets Return as well. A system
    // Save item ends up with two keys: Return, then the platform's Save shortcut.
    if (style_ == BarButtonItemStyle::Done) keys << returnKey();
    switch (systemItem_) {
        case BarButtonSystemItem::Save:
            keys << QKeySequence(QKeySequence::Save);
            break;
        case BarButtonSystemItem::Cancel:
            keys << escapeKey();
            break;
        case BarButtonSystemItem::Search:
            keys << QKeySequence(QKeySequence::Find);
            break;
        case BarButtonSystemItem::Compose:
            keys << QKeySequence(QKeySequence::New);
            break;
        default:
            break;
    }
    return keys;
}

void BarButtonItem::setKeyEquivalents(const QList<QKeySequence>& keys) {
    keys_ = keys;
    keysSet_ = true;
    emit changed();
}

bool BarButtonItem::isDefault() const {
    // Follows the keys rather than the style: a plain item given Return is drawn filled, and a
    // Done item whose own keys leave Return out is drawn flat, though still bold.
    return keyEquivalents().contains(returnKey());
}

QString BarButtonItem::iconName() const {
    // An empty name falls back to the system item's icon, so setting an empty one brings that icon
    // back.
    return iconName_.isEmpty() ? iconNameForSystemItem(systemItem_) : iconName_;
}

void BarButtonItem::setIconName(const QString& name) {
    iconName_ = name;
    emit changed();
}

QString BarButtonItem::iconNameForSystemItem(BarButtonSystemItem item) {
    // The desktop's standard icons; Done, Cancel, Edit and Save stay words.
    switch (item) {
        case BarButtonSystemItem::Add:
            return "list-add";
        case BarButtonSystemItem::Compose:
            return "mail-message-new";
        case BarButtonSystemItem::Reply:
            return "mail-reply-sender";
        case BarButtonSystemItem::Action:
            return "document-send";
        case BarButtonSystemItem::Organize:
            return "folder";
        case BarButtonSystemItem::Bookmarks:
            return "bookmarks";
        case BarButtonSystemItem::Search:
            return "edit-find";
        case BarButtonSystemItem::Refresh:
            return "view-refresh";
        case BarButtonSystemItem::Stop:
            return "process-stop";
        case BarButtonSystemItem::Camera:
            return "camera-photo";
        case BarButtonSystemItem::Trash:
            return "user-trash";
        default:
            return {};
    }
}

// ---- Drawing

void paintFlatButton(QPainter& p, const QAbstractButton* b, const QRect& area,
                     const FlatButtonLook& look) {
    p.setRenderHint(QPainter::Antialiasing);
    const bool enabled = b->isEnabled();
    // A checked button keeps the pressed look for as long as it is checked.
    const bool down = b->isDown() || b->isChecked();
    const bool hover = b->underMouse();
    QColor fill;
    QColor text;
    if (look.filled) {
        fill = enabled ? tintColor() : QColor(226, 226, 230);
        if (enabled && down) {
            fill = fill.darker(120);
        } else if (enabled && hover) {
            fill = fill.lighter(112);
        }
        text = enabled ? QColor(Qt::white) : disabledTextColor();
    } else {
        // Translucent black darkens whatever bar lies behind. An idle or disabled flat button
        // leaves the fill invalid, and then no pill is drawn below.
        if (enabled && down) {
            fill = QColor(0, 0, 0, 40);
        } else if (enabled && hover) {
            fill = QColor(0, 0, 0, 18);
        }
        text = enabled ? look.textColor : disabledTextColor();
    }
    const QRectF pill = QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5);
    if (fill.isValid()) {
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(pill, look.radius, look.radius);
    }
    if (b->hasFocus()) {
        // The inset path lies 1.5 pixels inside the area, so the 2 pixel pen covers 0.5 to 2.5 and
        // is not cut off at the edge. On a filled button the plain tint would vanish into the
        // fill, hence the darker one.
        p.setPen(QPen(look.filled ? tintColor().darker(150) : tintColor(), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(pill.adjusted(1, 1, -1, -1), look.radius, look.radius);
    }
    // The icon, then the title beside it, centred together.
    QString title = b->text();
    // Button text carries doubled ampersands to avoid shortcut marks, but drawText() without the
    // mnemonic flag would show both.
    title.replace(QLatin1String("&&"), QLatin1String("&"));
    const QIcon icon = b->icon();
    const QSize iconSize = icon.isNull() ? QSize() : b->iconSize();
    // Icon-only counts just when there is an icon; if the theme has none, the title is drawn
    // instead of a blank button.
    const bool showTitle = !(look.iconOnly && !icon.isNull()) && !title.isEmpty();
    const QFontMetrics fm(look.font);
    const int titleWidth = showTitle ? fm.horizontalAdvance(title) : 0;
    const int gap = (!icon.isNull() && showTitle) ? 6 : 0;
    const int total = iconSize.width() + gap + titleWidth;
    // With an area 120 wide, a 22 pixel icon and a 40 pixel title, the total is 22 + 6 + 40 = 68:
    // the icon starts at 26 and the title at 54.
    int x = area.left() + (area.width() - total) / 2;
    if (!icon.isNull()) {
        const QPixmap pm = icon.pixmap(iconSize, b->devicePixelRatioF(),
                                       enabled ? QIcon::Normal : QIcon::Disabled);
        p.drawPixmap(QPoint(x, area.top() + (area.height() - iconSize.height()) / 2), pm);
        x += iconSize.width() + gap;
    }
    if (showTitle) {
        p.setPen(text);
        p.setFont(look.font);
        p.drawText(QRect(x, area.top(), titleWidth + 1, area.height()), Qt::AlignCenter, title);
    }
}

BarButton::BarButton(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
    // Focus comes by Tab alone, so a click leaves the keyboard where it was, for instance in a
    // text field.
    setFocusPolicy(Qt::TabFocus);
    // Repaints the button when the mouse enters or leaves, which the hover fill needs.
    setAttribute(Qt::WA_Hover);
    setIconSize(QSize(22, 22));
    setFont(systemFont(16));
}

void BarButton::setDefaultLook(bool isDefault) {
    if (default_ == isDefault) return;
    default_ = isDefault;
    // The default look has wider margins, so the layout must ask for the size again besides the
    // repaint.
    updateGeometry();
    update();
}

void BarButton::setIconOnly(bool iconOnly) {
    if (iconOnly_ == iconOnly) return;
    iconOnly_ = iconOnly;
    updateGeometry();
    update();
}

// Must measure as paintFlatButton() draws: the same ampersands, the same gap of 6, the same
// icon-only rule. A 22 pixel icon with a 40 pixel title gives 22 + 6 + 40 + 18 = 86, or 96 as the
// default button.
QSize BarButton::sizeHint() const {
    QString title = text();
    title.replace(QLatin1String("&&"), QLatin1String("&"));
    const QFontMetrics fm(font());
    const bool hasIcon = !icon().isNull();
    int w = 0;
    if (hasIcon) w += iconSize().width();
    if (!(iconOnly_ && hasIcon) && !title.isEmpty())
        w += (hasIcon ? 6 : 0) + fm.horizontalAdvance(title);
    return QSize(w + (default_ ? 28 : 18), 44);
}

void BarButton::setTextColor(const QColor& color) {
    textColor_ = color;
    update();
}

void BarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    FlatButtonLook look;
    // An invalid colour stands for the tint. A filled button ignores this and writes in white.
    look.textColor = textColor_.isValid() ? textColor_ : tintColor();
    look.font = font();
    look.filled = default_;
    look.iconOnly = iconOnly_;
    // The pill is at most 32 high and centred: in a button 44 high it starts at 6, while the whole
    // height still takes clicks.
    const int pillHeight = std::min(height(), 32);
    paintFlatButton(p, this, QRect(0, (height() - pillHeight) / 2, width(), pillHeight), look);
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
            // Seen when the theme has no icon for it; makeBarButton() uses the word "Add" for the
            // tool tip and the accessible name.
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

// The parent owns the widget returned. A custom view is moved, not copied, so a second call for
// the same item takes it away from the first bar.
QWidget* makeBarButton(BarButtonItem* item, QWidget* parent) {
    QWidget* w = nullptr;
    if (item->customView()) {
        w = item->customView();
        w->setParent(parent);
        // setParent() hides a widget, so it has to be shown again.
        w->show();
    } else if (item->isSpace()) {
        w = new QWidget(parent);
        if (item->systemItem() == BarButtonSystemItem::FlexibleSpace) {
            w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        } else {
            w->setFixedWidth(static_cast<int>(item->width()));
        }
    } else {
        auto* b = new BarButton(parent);
        // Copies everything on each change, whichever setter was called. It holds bare pointers to
        // both objects, which is sound because the connection below ends when either is destroyed.
        auto refresh = [b, item] {
            const QString title = item->title();
            b->setText(QString(title).replace('&', "&&"));  // no shortcut marks
            b->setEnabled(item->isEnabled());
            b->setFont(item->style() == BarButtonItemStyle::Done ? boldSystemFont(16)
                                                                 : systemFont(16));
            b->setDefaultLook(item->isDefault());
            const QIcon icon = item->iconName().isEmpty() ? QIcon() : themeIcon(item->iconName());
            b->setIcon(icon);
            // A system item shows the desktop's icon alone; a title of its own stays beside it.
            b->setIconOnly(item->systemItem() != BarButtonSystemItem::None);
            const QString name =
                item->systemItem() == BarButtonSystemItem::Add ? QStringLiteral("Add") : title;
            b->setToolTip(toolTipWithKeys(name, item->keyEquivalents()));
            b->setAccessibleName(name);
            if (item->width() > 0) b->setFixedWidth(static_cast<int>(item->width()));
            b->updateGeometry();
        };
        // Run once by hand, as changed() has not fired for the state the item already has.
        refresh();
        QObject::connect(item, &BarButtonItem::changed, b, refresh);
        QObject::connect(b, &QToolButton::clicked, item, &BarButtonItem::trigger);
        w = b;
    }
    // Set on all three kinds of widget, so that the item can be found from its widget. The cast
    // fixes the stored type as QObject*, which is the type to read it back with.
    w->setProperty("barButtonItem", QVariant::fromValue(static_cast<QObject*>(item)));
    return w;
}

}  // namespace zintar::ui
