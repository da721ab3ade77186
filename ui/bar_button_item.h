#pragma once
// A bar button item: a command on the navigation bar or the toolbar. The bars
// draw it as a button; triggered() is its action.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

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

    // Runs the action, as a tap on the item does (nothing when disabled).
    void trigger();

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
};

// Builds the button that stands for an item on a bar; the button keeps the
// item's title and enabled state and has the property "barButtonItem".
QWidget* makeBarButton(BarButtonItem* item, QWidget* parent);

}  // namespace zintar::ui
