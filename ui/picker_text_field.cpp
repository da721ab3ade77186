/*
 * Turns user edits of a line edit into proposed changes that can be refused, and shows a token
 * model as child cells with the text entry placed after them. An edit goes from textWasEdited,
 * which works out the changed range, to proposeChange, where the token field asks its model.
 * Changes in the model come back through modelChanged, which brings the cells in line by position
 * and then calls layoutCells. The cells report presses to the field, which sets the selection in
 * the model rather than in the cell.
 */
#include "ui/picker_text_field.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <algorithm>

#include "ui/alert_view.h"
#include "ui/fonts.h"
#include "ui/tags.h"

namespace zintar::ui {

// --- mySearchTextField ----------------------------------------------------------------------

mySearchTextField::mySearchTextField(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    // textEdited fires for the user's edits and not for setText, so text set by the program does
    // not come back as a proposal.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& now) { textWasEdited(now); });
}

bool mySearchTextField::proposeChange(int start, int length, const QString& replacement) {
    QString text = heldText();
    // Out-of-range requests are pulled into the text: with "abc" held, start 5 and length 2 become
    // 3 and 0, so the replacement is appended. This base version accepts every change.
    start = std::clamp(start, 0, static_cast<int>(text.size()));
    length = std::clamp(length, 0, static_cast<int>(text.size()) - start);
    text.replace(start, length, replacement);
    held_ = text;
    showText(text, start + static_cast<int>(replacement.size()));
    return true;
}

void mySearchTextField::showText(const QString& text, int cursor) {
    held_ = text;
    // setText throws away the undo history, so it is skipped when the line edit already shows the
    // text, as after an ordinary accepted keystroke. The cursor is set in both cases.
    if (QLineEdit::text() != text) {
        syncing_ = true;
        setText(text);
        syncing_ = false;
    }
    setCursorPosition(std::clamp(cursor, 0, static_cast<int>(text.size())));
}

void mySearchTextField::textWasEdited(const QString& now) {
    if (syncing_) return;
    // The line edit has applied the user's edit; the field decides. Find the range
    // that changed, keeping the text after the cursor as the unchanged tail.
    const QString before = heldText();
    // The cursor settles which of several equal characters is new. Typing "a" at the end of "aa"
    // gives "aaa" with the cursor at 3, so no suffix is allowed and the change is an insertion at
    // 2. Without that limit the suffix would take both old letters and put the insertion at 0.
    const int cursorAfter = cursorPosition();
    int suffix = 0;
    const int maxSuffix =
        std::min<int>({static_cast<int>(before.size()), static_cast<int>(now.size()),
                       std::max(0, static_cast<int>(now.size()) - cursorAfter)});
    while (suffix < maxSuffix && before[before.size() - 1 - suffix] == now[now.size() - 1 - suffix])
        ++suffix;
    int prefix = 0;
    // The suffix is subtracted so the two parts cannot overlap. Deleting the first letter of "aa"
    // leaves a suffix of 1 and allows a prefix of 0, which gives a length of 1; an overlapping
    // prefix would bring the length to 0 and lose the deletion.
    const int maxPrefix = std::min<int>(before.size(), now.size()) - suffix;
    while (prefix < maxPrefix && before[prefix] == now[prefix]) ++prefix;
    const int length = static_cast<int>(before.size()) - prefix - suffix;
    const QString replacement = now.mid(prefix, now.size() - prefix - suffix);
    if (!proposeChange(prefix, length, replacement)) {
        // Refused: the field shows what it holds (the delegate may have changed it).
        const QString held = heldText();
        // With the held text unchanged the cursor stays near the attempted edit, limited to the
        // text's length. If the text was replaced meanwhile, the old position means nothing and
        // the cursor goes to the end.
        showText(held, held == before ? std::min<int>(cursorAfter, held.size()) : held.size());
    }
}

void mySearchTextField::keyPressEvent(QKeyEvent* event) {
    // Shift and the keypad's Enter count as plain too; with Ctrl or Alt the key goes on to the
    // line edit.
    const bool plainReturn = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                             !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    if (plainReturn) {
        // Return never inserts anything and never reaches the screen's default button.
        if (!delegate_ || delegate_->textFieldShouldReturn(this)) clearFocus();
        event->accept();
        return;
    }
    // The line edit has nothing to delete here and would report no edit, so the empty proposal is
    // made directly.
    if (event->key() == Qt::Key_Backspace && !hasSelectedText() && cursorPosition() == 0) {
        // Nothing before the cursor: still a deletion the field may act on (the tokens).
        proposeChange(0, 0, QString());
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void mySearchTextField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // A popup or window switch leaves editing_ set, so the focus coming back is not announced as a
    // second start.
    if (editing_) return;
    editing_ = true;
    if (delegate_) delegate_->textFieldDidBeginEditing(this);
}

void mySearchTextField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // A menu or another window taking the focus for a moment does not end the editing.
    if (!editing_ || event->reason() == Qt::PopupFocusReason ||
        event->reason() == Qt::ActiveWindowFocusReason)
        return;
    // Cleared before the callbacks, so a further loss of focus cannot end the same editing twice.
    // willEndEditing goes first, so the delegate hears of the end after the field has tidied up.
    editing_ = false;
    willEndEditing();
    if (delegate_) delegate_->textFieldDidEndEditing(this);
}

// --- myPickerViewCell -----------------------------------------------------------------------

namespace {
// Shared by shownLabel and paintEvent, so that the room a label is measured against matches the
// room it is drawn in.
constexpr int kCellPadX = 8;
constexpr int kCellPadY = 3;
}  // namespace

myPickerViewCell::myPickerViewCell(TokenObjectPtr object, const QString& label, const QFont& font,
                                   QWidget* parent)
    : QWidget(parent), object_(std::move(object)), label_(label) {
    setFont(font);
    // Clicking a token leaves the keyboard where it is; the field decides in tokenPressed whether
    // to take it.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setToolTip(label);
    // Single shot, so holding the button down reports one long press, not a series.
    pressTimer_.setSingleShot(true);
    pressTimer_.setInterval(kLongPressMilliseconds);
    connect(&pressTimer_, &QTimer::timeout, this, [this] { emit longPressed(); });
}

// Hides QWidget's own update(), which is why repaints in this class are asked for by the qualified
// name.
void myPickerViewCell::update(TokenObjectPtr object, const QString& label) {
    object_ = std::move(object);
    if (label_ != label) {
        label_ = label;
        setToolTip(label);
        resize(sizeHint());
    }
    QWidget::update();
}

QSize myPickerViewCell::sizeHint() const {
    return tokenSizeForLabel(font(), label_);
}

QString myPickerViewCell::shownLabel() const {
    // A cell 100 wide has 84 for its label. The layout may make a cell narrower than its hint, and
    // the label is then cut at the right.
    const int room = std::max(0, width() - 2 * kCellPadX);
    if (QFontMetricsF(font()).horizontalAdvance(label_) <= room) return label_;
    return fontMetrics().elidedText(label_, Qt::ElideRight, room);
}

void myPickerViewCell::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    QWidget::update();
}

void myPickerViewCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the one-pixel outline on the edge pixels, so that no half of it
    // is clipped. A radius of half the height makes the ends round.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, r.height() / 2, r.height() / 2);
    const QColor tint = tintColor();
    p.fillPath(path, selected_ ? tint : QColor(221, 234, 252));
    p.setPen(QPen(selected_ ? tint.darker(120) : QColor(160, 190, 235), 1));
    p.drawPath(path);
    p.setPen(selected_ ? Qt::white : Qt::black);
    p.drawText(QRect(kCellPadX, kCellPadY, width() - 2 * kCellPadX + 1, height() - 2 * kCellPadY),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownLabel());
}

void myPickerViewCell::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    emit pressed();
    if (longPress_) pressTimer_.start();
    // Accepted so that the press does not travel on to the field, whose own handler would clear
    // the selection just made.
    event->accept();
}

void myPickerViewCell::mouseReleaseEvent(QMouseEvent* event) {
    // A release before the interval is up cancels the long press; the cell has by then already
    // been selected.
    pressTimer_.stop();
    event->accept();
}

void myPickerViewCell::contextMenuEvent(QContextMenuEvent* event) {
    // The desktop's long press: the right button (or the menu key) offers the actions.
    if (!longPress_) {
        event->ignore();
        return;
    }
    // Selects first, as a held left button does. The right-button press went on to the field and
    // cleared the selection there.
    emit pressed();
    emit longPressed();
    event->accept();
}

// --- myPickerTextField ----------------------------------------------------------------------

myPickerTextField::myPickerTextField(std::shared_ptr<TokenFieldModel> model, QWidget* parent)
    : mySearchTextField(parent), model_(std::move(model)) {
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setClearButtonEnabled(false);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Layouts ask heightForWidth only when the policy says so; without this the field would not
    // get more height as its tokens wrap.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    model_->setChangeHandler([this] { modelChanged(); });
    // The model's delegate stays whoever fills the field; this field only listens.
    modelChanged();
}

myPickerTextField::~myPickerTextField() {
    // The model is shared with the field's descriptor and can outlive this widget. The handler
    // captures the widget, so leaving it set would let a later change call into a destroyed
    // object.
    model_->setChangeHandler(nullptr);
}

myPickerViewCell* myPickerTextField::selectedCell() const {
    const auto sel = model_->selectedCell();
    // An index beyond the existing cell widgets gives null instead of reading past the end.
    if (!sel || *sel >= static_cast<int>(cellViews_.size())) return nullptr;
    return cellViews_[static_cast<std::size_t>(*sel)];
}

// Replaces the view in the given slot; null just removes it. The old view is deleted later but
// leaves the slot at once, so the layout below no longer reserves room for it. Reparenting hides a
// widget, hence the show().
void myPickerTextField::setSideView(QPointer<QWidget>& slot, QWidget* view) {
    if (slot && slot != view) slot->deleteLater();
    slot = view;
    if (view) {
        view->setParent(this);
        view->show();
    }
    layoutCells();
}

bool myPickerTextField::canBecomeFirstResponder() const {
    // A tag of 4 or more keeps the field out of typing: mousePressEvent swallows the click, and
    // tokenPressed selects without taking the focus.
    return tag(this) < 4;
}

// Changes nothing, so a parent layout can try several widths through heightForWidth. Tokens are
// measured from the model's labels, not from the cell widgets, which may not have caught up yet.
TokenLayout myPickerTextField::layoutForWidth(int width) const {
    TokenLayoutInput in;
    in.lineHeight = tokenLineHeight(font());
    in.width = width;
    if (leftView_) in.leftViewWidth = leftView_->sizeHint().width();
    in.hasRightView = rightView_ != nullptr;
    for (const auto& cell : model_->cellViews())
        in.tokenSizes.push_back(tokenSizeForLabel(font(), cell.label));
    return layoutTokens(in);
}

QRect myPickerTextField::textRect() const {
    const int right = 8 + (rightView_ ? kTokenFieldRightViewSize : 0);
    // The text runs from the layout's cursor to the right edge less a gap of 8 and any right view:
    // at width 320 with the cursor at x = 100 and no right view it is 212 wide.
    return QRect(layout_.cursor.x(), layout_.cursor.y(),
                 std::max(0, width() - layout_.cursor.x() - right),
                 std::max(0, height() - layout_.cursor.y()));
}

QRect myPickerTextField::leftViewRect() const {
    if (!leftView_) return rect();
    return QRect(QPoint(8, layout_.marginY), leftView_->sizeHint());
}

QRect myPickerTextField::rightViewRect() const {
    if (!rightView_) return rect();
    const int s = kTokenFieldRightViewSize;
    // Tied to the bottom right corner, so the view moves down with the last line as the field
    // grows.
    return QRect(width() - s, height() - s, s, s);
}

int myPickerTextField::heightForWidth(int width) const {
    return layoutForWidth(width).height;
}

QSize myPickerTextField::sizeHint() const {
    const int w = width() > 0 ? width() : 320;
    return {w, heightForWidth(w)};
}

QSize myPickerTextField::minimumSizeHint() const {
    return {120, tokenFieldHeightWithLines(1, tokenLineHeight(font()))};
}

bool myPickerTextField::proposeChange(int start, int length, const QString& replacement) {
    const bool applied = model_->proposeChange(start, length, replacement);
    // The change handler may already have shown the text with the cursor at its end; this puts it
    // behind the replacement. On refusal nothing is shown here, and textWasEdited restores the
    // held text.
    if (applied) showText(model_->text(), start + static_cast<int>(replacement.size()));
    return applied;
}

void myPickerTextField::modelChanged() {
    const auto& cells = model_->cellViews();
    // Widgets are matched to tokens by position, not identity. If the first of three tokens goes,
    // the third widget is deleted and the other two take over the remaining labels.
    while (cellViews_.size() > cells.size()) {
        delete cellViews_.back();
        cellViews_.pop_back();
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i == cellViews_.size()) {
            auto* cell = new myPickerViewCell(cells[i].object, cells[i].label, font(), this);
            // Captures the cell, not its index; the position is looked up at the moment of the
            // press.
            connect(cell, &myPickerViewCell::pressed, this, [this, cell] { tokenPressed(cell); });
            connect(cell, &myPickerViewCell::longPressed, this,
                    [this, cell] { tokenLongPressed(cell); });
            cell->show();
            cellViews_.push_back(cell);
        }
        cellViews_[i]->update(cells[i].object, cells[i].label);
        cellViews_[i]->setHasLongPress(cells[i].hasLongPress);
        cellViews_[i]->setSelected(model_->selectedCell() == static_cast<int>(i));
    }
    // Compared first, so a change in the tokens alone does not throw the cursor to the end.
    if (QLineEdit::text() != model_->text()) showText(model_->text(), model_->text().size());
    layoutCells();
}

void myPickerTextField::layoutCells() {
    layout_ = layoutForWidth(width());
    for (std::size_t i = 0; i < cellViews_.size() && i < layout_.tokenFrames.size(); ++i)
        cellViews_[i]->setGeometry(layout_.tokenFrames[i]);
    if (leftView_) leftView_->setGeometry(leftViewRect());
    if (rightView_) rightView_->setGeometry(rightViewRect());
    const int lineHeight = tokenLineHeight(font());
    const int right = 8 + (rightView_ ? kTokenFieldRightViewSize : 0);
    setTextMargins(layout_.cursor.x(), layout_.cursor.y(), right,
                   std::max(0, height() - layout_.cursor.y() - lineHeight));
    // A new height goes to the enclosing layout; the delegate hears of it.
    const int needed = layout_.height;
    if (width() > 0 && needed != laidOutHeight_) {
        // Zero means no height has been laid out yet, so the first layout does not notify the
        // delegate. Any later difference counts, a smaller height included.
        const bool grew = laidOutHeight_ != 0;
        // Stored before the calls below, which may resize the field and come back here; the equal
        // height then ends the round.
        laidOutHeight_ = needed;
        updateGeometry();
        if (grew) {
            if (delegate()) delegate()->textFieldDidResize(this);
            scrollToEditingLine();
        }
    }
}

void myPickerTextField::resizeEvent(QResizeEvent* event) {
    mySearchTextField::resizeEvent(event);
    layoutCells();
}

void myPickerTextField::scrollToEditingLine() {
    if (!isEditing()) return;
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(w);
        if (!area || !area->widget()) continue;
        const QPoint top = mapTo(area->widget(), QPoint(0, 0));
        const int lineTop = tokenFieldTopOfLine(layout_.lineCount - 1, tokenLineHeight(font()));
        // The vertical margin stretches the request from the last line down to the field's bottom
        // edge: at height 80 with the line at 50 it is 30. The nearest enclosing scroll area is
        // used.
        area->ensureVisible(0, top.y() + lineTop, 0, height() - lineTop);
        return;
    }
}

int myPickerTextField::indexOfCell(const myPickerViewCell* cell) const {
    auto it = std::find(cellViews_.begin(), cellViews_.end(), cell);
    return it == cellViews_.end() ? -1 : static_cast<int>(it - cellViews_.begin());
}

void myPickerTextField::tokenPressed(myPickerViewCell* cell) {
    const int index = indexOfCell(cell);
    if (index < 0) return;
    model_->setSelectedCell(index);
    if (canBecomeFirstResponder()) setFocus(Qt::MouseFocusReason);
}

void myPickerTextField::tokenLongPressed(myPickerViewCell* cell) {
    const int index = indexOfCell(cell);
    // The model may decline the action for this token, and then no alert is shown.
    if (index < 0 || !model_->beginTouchAction(index)) return;
    auto* alert = new AlertView("Attachment actions", "Deleting an attachment cannot be undone!",
                                "Cancel", {"Delete"}, this);
    connect(alert, &AlertView::clickedButtonAtIndex, this, [this, alert](int button) {
        if (alert->buttonTitleAtIndex(button) == "Delete") {
            model_->deleteSelectedAttachment();
        } else {
            model_->cancelTouchAction();
        }
        // Either answer ends with no token selected and the focus given up.
        model_->setSelectedCell(std::nullopt);
        clearFocus();
    });
    alert->show();
    emit attachmentActionsShown();
}

void myPickerTextField::mousePressEvent(QMouseEvent* event) {
    // A click on the field itself (not on a token) clears the token selection.
    if (model_->selectedCell()) model_->setSelectedCell(std::nullopt);
    if (!canBecomeFirstResponder()) {
        // Accepted without passing it to the line edit, which would place the cursor.
        event->accept();
        return;
    }
    mySearchTextField::mousePressEvent(event);
}

// focusOutEvent calls this before the delegate learns of the end, so no token stays selected in a
// field that has stopped editing.
void myPickerTextField::willEndEditing() {
    if (model_->selectedCell()) model_->setSelectedCell(std::nullopt);
}

}  // namespace zintar::ui
