#pragma once
// Alerts and action sheets, numbered as the phone numbers them:
// - alert: the cancel button is index 0 when there is one, the other buttons follow;
// - action sheet: the destructive button first, then the others, the cancel button last.
// Titles, messages and button titles are shown as plain text. Nothing blocks:
// the answer comes through clickedButtonAtIndex() and didDismissWithButtonIndex(),
// after which the alert deletes itself.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>

class QWidget;

namespace zintar::ui {

class BarButtonItem;

class AlertView : public QObject {
    Q_OBJECT
  public:
    AlertView(const QString& title, const QString& message, const QString& cancelButtonTitle,
              const QStringList& otherButtonTitles, QObject* parent = nullptr);
    ~AlertView() override;

    QString title() const { return title_; }
    QString message() const { return message_; }
    void setMessage(const QString& message);
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }

    int addButtonWithTitle(const QString& title);
    QString buttonTitleAtIndex(int index) const;
    int numberOfButtons() const { return static_cast<int>(buttons_.size()); }
    int cancelButtonIndex() const { return cancelIndex_; }
    int firstOtherButtonIndex() const;
    // The button Return presses (drawn bold, with the keyboard on it): the only
    // button, the other button of a cancel-or-go question, else the cancel button.
    // -1 when there is none; Escape presses the cancel button.
    int defaultButtonIndex() const;
    void setDefaultButtonIndex(int index);

    bool isVisible() const { return visible_; }
    // Shows the alert over the key window.
    void show();
    // As a tap on the button: clickedButtonAtIndex, then the dismissal.
    void clickButtonAtIndex(int index);
    // Closes it from code: only didDismissWithButtonIndex is sent.
    void dismissWithClickedButtonIndex(int index, bool animated);

    QWidget* panel() const { return panel_; }
    static QList<AlertView*> visibleAlerts();

  signals:
    void clickedButtonAtIndex(int buttonIndex);
    void didDismissWithButtonIndex(int buttonIndex);

  private:
    void buildPanel();
    void close(int index, bool clicked);

    QString title_, message_;
    QStringList buttons_;
    int cancelIndex_ = -1;
    int defaultIndex_ = -2;  // -2: worked out from the buttons
    int tag_ = 0;
    bool visible_ = false;
    QPointer<QWidget> layer_;
    QPointer<QWidget> panel_;
};

class ActionSheet : public QObject {
    Q_OBJECT
  public:
    ActionSheet(const QString& title, const QString& cancelButtonTitle,
                const QString& destructiveButtonTitle, const QStringList& otherButtonTitles,
                QObject* parent = nullptr);
    ~ActionSheet() override;

    QString title() const { return title_; }
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }

    // Adds before the cancel button, which stays last.
    int addButtonWithTitle(const QString& title);
    QString buttonTitleAtIndex(int index) const;
    int numberOfButtons() const { return static_cast<int>(buttons_.size()); }
    int cancelButtonIndex() const { return cancelIndex_; }
    int destructiveButtonIndex() const { return destructiveIndex_; }
    int firstOtherButtonIndex() const;
    // The button Return presses (with the keyboard on it): the first one, unless that is
    // the cancel button; a sheet whose first choice loses something names another.
    int defaultButtonIndex() const;
    void setDefaultButtonIndex(int index) { defaultIndex_ = index; }
    // The button drawn as the one that destroys (red): the destructive button unless
    // another is named.
    void setDestructiveButtonIndex(int index) { destructiveIndex_ = index; }

    bool isVisible() const { return visible_; }
    // At the bottom of the view's window.
    void showInView(QWidget* view);
    // On a tablet, anchored at the item or the rectangle, without its cancel
    // button; a tap outside cancels. On a phone, as showInView.
    void showFromBarButtonItem(BarButtonItem* item, bool animated);
    void showFromRect(const QRect& rect, QWidget* view, bool animated);

    void clickButtonAtIndex(int index);
    void dismissWithClickedButtonIndex(int index, bool animated);

    QWidget* panel() const { return panel_; }
    static QList<ActionSheet*> visibleSheets();

  signals:
    void clickedButtonAtIndex(int buttonIndex);
    void didDismissWithButtonIndex(int buttonIndex);

  private:
    void present(QWidget* window, const QRect* anchor);
    void close(int index, bool clicked);

    QString title_;
    QStringList buttons_;
    int cancelIndex_ = -1;
    int destructiveIndex_ = -1;
    int defaultIndex_ = -2;  // -2: the first choice
    int tag_ = 0;
    bool visible_ = false;
    QPointer<QWidget> layer_;
    QPointer<QWidget> panel_;
};

}  // namespace zintar::ui
