#pragma once
// The token field: a text field in which finished entries (recipients,
// attachments) are shown as tokens that flow in lines before the typing
// position. `mySearchTextField` is the text field every user edit goes
// through as a proposed change (a range of the text and its replacement);
// `myPickerTextField` shows a TokenFieldModel with its tokens
// (`myPickerViewCell`), its title on the left and a button on the right.
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <vector>

#include "ui/token_field_model.h"
#include "ui/token_layout.h"

namespace zintar::ui {

class mySearchTextField;
class myPickerTextField;

// The field's delegate (the screen that owns the field); each call has a default.
class mySearchTextFieldDelegate {
  public:
    virtual ~mySearchTextFieldDelegate() = default;
    virtual void textFieldDidBeginEditing(mySearchTextField* field) {}
    virtual void textFieldDidEndEditing(mySearchTextField* field) {}
    // Return was pressed; true lets the field give up the focus.
    virtual bool textFieldShouldReturn(mySearchTextField* field) { return true; }
    // The field's height changed.
    virtual void textFieldDidResize(mySearchTextField* field) {}
};

class mySearchTextField : public QLineEdit {
    Q_OBJECT
  public:
    explicit mySearchTextField(QWidget* parent = nullptr);

    mySearchTextFieldDelegate* delegate() const { return delegate_; }
    void setDelegate(mySearchTextFieldDelegate* delegate) { delegate_ = delegate; }

    // A user's edit: replaces `length` characters at `start` with `replacement`
    // when the field lets it. True when it was applied.
    virtual bool proposeChange(int start, int length, const QString& replacement);

    // Whether the field is being edited (has the keyboard).
    bool isEditing() const { return editing_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    // The end of editing, before the delegate hears of it.
    virtual void willEndEditing() {}
    // Shows `text` with the cursor at `cursor` (the text the field now holds).
    void showText(const QString& text, int cursor);
    // The text the field holds (what the line edit showed before the user's edit).
    virtual QString heldText() const { return held_; }

  private:
    void textWasEdited(const QString& now);

    mySearchTextFieldDelegate* delegate_ = nullptr;
    QString held_;
    bool syncing_ = false;
    bool editing_ = false;
};

// One token: a label in a rounded cell, drawn selected or not, cut at the tail
// when it is wider than a token may be.
class myPickerViewCell : public QWidget {
    Q_OBJECT
  public:
    myPickerViewCell(TokenObjectPtr object, const QString& label, const QFont& font,
                     QWidget* parent = nullptr);

    const TokenObjectPtr& object() const { return object_; }
    QString label() const { return label_; }
    // The label as drawn (cut at the tail when the token is at its widest).
    QString shownLabel() const;
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    void setHasLongPress(bool on) { longPress_ = on; }
    void update(TokenObjectPtr object, const QString& label);
    QSize sizeHint() const override;

    // How long a press must last to offer the attachment actions.
    static constexpr int kLongPressMilliseconds = 1000;

  signals:
    void pressed();
    void longPressed();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    TokenObjectPtr object_;
    QString label_;
    bool selected_ = false;
    bool longPress_ = false;
    QTimer pressTimer_;
};

class myPickerTextField : public mySearchTextField {
    Q_OBJECT
  public:
    // The field shows the model (shared with whoever fills it).
    explicit myPickerTextField(std::shared_ptr<TokenFieldModel> model, QWidget* parent = nullptr);
    ~myPickerTextField() override;

    TokenFieldModel* model() const { return model_.get(); }

    // The model's operations, as the phone's field offers them.
    void addCellWithObject(TokenObjectPtr object) { model_->addCellWithObject(std::move(object)); }
    void addCellWithText(const QString& label, TokenObjectPtr object,
                         bool withTouchRecognizer = false) {
        model_->addCellWithText(label, std::move(object), withTouchRecognizer);
    }
    bool removeCellWithObject(const TokenObject* object) {
        return model_->removeCellWithObject(object);
    }
    void removeAllCells() { model_->removeAllCells(); }
    void removeSelectedCell() { model_->removeSelectedCell(); }
    void selectLastCell() { model_->selectLastCell(); }
    std::vector<TokenObjectPtr> cells() const { return model_->cells(); }
    const std::vector<myPickerViewCell*>& cellViews() const { return cellViews_; }
    myPickerViewCell* selectedCell() const;
    int lineCount() const { return layout_.lineCount; }
    QPoint cursorOrigin() const { return layout_.cursor; }

    // The title on the left and the button on the right, shown always (the field takes them).
    QWidget* leftView() const { return leftView_; }
    void setLeftView(QWidget* view) { setSideView(leftView_, view); }
    QWidget* rightView() const { return rightView_; }
    void setRightView(QWidget* view) { setSideView(rightView_, view); }

    // The attachment field (tag 4 and up) never takes the keyboard.
    bool canBecomeFirstResponder() const;

    // Where things stand for the field's width.
    TokenLayout layoutForWidth(int width) const;
    QRect textRect() const;
    QRect leftViewRect() const;
    QRect rightViewRect() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    bool proposeChange(int start, int length, const QString& replacement) override;

    // Scrolls the nearest scroll area to the field's typing line.
    void scrollToEditingLine();

  signals:
    // The attachment actions were asked for (the alert is up).
    void attachmentActionsShown();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void willEndEditing() override;
    QString heldText() const override { return model_->text(); }

  private:
    void setSideView(QPointer<QWidget>& slot, QWidget* view);
    void modelChanged();
    void layoutCells();
    void tokenPressed(myPickerViewCell* cell);
    void tokenLongPressed(myPickerViewCell* cell);
    int indexOfCell(const myPickerViewCell* cell) const;

    std::shared_ptr<TokenFieldModel> model_;
    std::vector<myPickerViewCell*> cellViews_;
    QPointer<QWidget> leftView_;
    QPointer<QWidget> rightView_;
    TokenLayout layout_;
    int laidOutHeight_ = 0;
};

}  // namespace zintar::ui
