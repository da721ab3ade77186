#pragma once
// A bar button item: a command on the navigation bar or the toolbar. The bars
// draw it as a button; triggered() is its action.
#include <QColor>
#include <QFont>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidget>

class QAbstractButton;
class QPainter;

namespace zintar::ui {

enum class BarButtonSystemItem {
    None,
    Done,
    Cancel,
    Edit,
    Save,
    Add,
    FlexibleSpace,
    FixedSpace,
    Compose,
    Reply,
    Action,
    Organize,
    Bookmarks,
    Search,
    Refresh,
    Stop,
    Camera,
    Trash,
};

enum class BarButtonItemStyle { Plain, Bordered, Done };

class BarButtonItem : public QObject {
    Q_OBJECT
  public:
    explicit BarButtonItem(const QString& title,
                           BarButtonItemStyle style = BarButtonItemStyle::Bordered,
                           QObject* parent = nullptr);
    explicit BarButtonItem(BarButtonSystemItem item, QObject* parent = nullptr);
    // An item that shows a view of its own (the item takes the view).
    explicit BarButtonItem(QWidget* customView, QObject* parent = nullptr);
    ~BarButtonItem() override;

    QString title() const { return title_; }
    void setTitle(const QString& title);
    BarButtonSystemItem systemItem() const { return systemItem_; }
    BarButtonItemStyle style() const { return style_; }
    void setStyle(BarButtonItemStyle style);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    QWidget* customView() const { return customView_; }
    double width() const { return width_; }
    void setWidth(double width);
    bool isSpace() const {
        return systemItem_ == BarButtonSystemItem::FlexibleSpace ||
               systemItem_ == BarButtonSystemItem::FixedSpace;
    }

    // Runs the action, as a click on the item does (nothing when disabled).
    void trigger();

    // The keys that press the item. Unless set: a Done-style item (Done, Save)
    // answers Return and is the screen's default, Save also Ctrl+S, Cancel
    // Escape, Search Ctrl+F, Compose Ctrl+N. An empty list set here means none.
    QList<QKeySequence> keyEquivalents() const;
    void setKeyEquivalents(const QList<QKeySequence>& keys);
    // The item answers Return: its button is drawn as the default button.
    bool isDefault() const;

    // The freedesktop name of the item's icon in the desktop's icon theme. System
    // items have the desktop's standard icon where there is one and show only it;
    // an item with a title of its own shows the icon beside the title.
    QString iconName() const;
    void setIconName(const QString& name);
    static QString iconNameForSystemItem(BarButtonSystemItem item);

    static QString titleForSystemItem(BarButtonSystemItem item);

  signals:
    void triggered();
    void changed();

  private:
    QString title_;
    BarButtonSystemItem systemItem_ = BarButtonSystemItem::None;
    BarButtonItemStyle style_ = BarButtonItemStyle::Bordered;
    bool enabled_ = true;
    int tag_ = 0;
    double width_ = 0;
    QPointer<QWidget> customView_;
    QList<QKeySequence> keys_;
    bool keysSet_ = false;
    QString iconName_;
};

// The button of an item on a bar (and the navigation bar's back button): drawn
// by the layer itself, so that enabled, disabled, default and focused look the
// same in every style. It takes focus by Tab, not by a click.
class BarButton : public QToolButton {
    Q_OBJECT
  public:
    explicit BarButton(QWidget* parent = nullptr);
    // Drawn filled, as the default button.
    bool isDefaultLook() const { return default_; }
    void setDefaultLook(bool isDefault);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Shows the icon only (the title stays the button's text and tool tip).
    void setIconOnly(bool iconOnly);
    // The title's colour on a bar of another colour (the tint colour when not set).
    void setTextColor(const QColor& color);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool default_ = false;
    bool iconOnly_ = false;
    QColor textColor_;
};

// How the layer draws a flat button of its own (bar items, the back button, the
// buttons of alerts and sheets): hover and press shading, a filled look for the
// default button, a grey look when disabled, a ring while it has the keyboard.
struct FlatButtonLook {
    QColor textColor;
    QFont font;
    bool filled = false;  // the default button
    bool iconOnly = false;
    int radius = 6;
};
void paintFlatButton(QPainter& painter, const QAbstractButton* button, const QRect& area,
                     const FlatButtonLook& look);

// Builds the button that stands for an item on a bar; the button keeps the
// item's title and enabled state and has the property "barButtonItem".
QWidget* makeBarButton(BarButtonItem* item, QWidget* parent);

}  // namespace zintar::ui
