/*
 * Keeps a field's tokens, the selected one and the typed text in step, and reports changes to a
 * handler and a delegate. A user's edit enters through proposeChange, which asks shouldUpdate and
 * then the delegate before it touches the text. Changes made by code go straight to the token and
 * text methods, and both routes end in notify. A long press starts in beginTouchAction and is
 * finished by deleteSelectedAttachment or cancelTouchAction, which act on the token selected at
 * that moment.
 */
#include "ui/token_field_model.h"

#include <algorithm>
#include <filesystem>

#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"

namespace zintar::ui {

QString FileToken::name() const {
    // The part after the last slash: "/data/a.png" gives "a.png", a path without a slash gives
    // itself, and one ending in a slash gives an empty name.
    return path_.section('/', -1);
}

void TokenFieldModel::notify() {
    if (changed_) changed_();
    if (text_ == notifiedText_) return;
    // Recorded before the delegate is called, so that a delegate which sets the same text again
    // from its callback finds nothing new and does not recurse.
    notifiedText_ = text_;
    if (delegate_) delegate_->textFieldDidChangeText(this);
}

void TokenFieldModel::addCellWithObject(TokenObjectPtr object) {
    // The name is read before the object is moved into the token; a null object gets an empty
    // label.
    const QString label = object ? object->name() : QString();
    addCellWithText(label, std::move(object), false);
}

void TokenFieldModel::addCellWithText(const QString& label, TokenObjectPtr object,
                                      bool withTouchRecognizer) {
    cells_.push_back(TokenCell{std::move(object), label, withTouchRecognizer, false});
    // The new token takes the place of what was typed. The delegate therefore hears of the emptied
    // text first, and of the token's index after that.
    text_.clear();
    notify();
    if (delegate_) delegate_->textFieldDidAddCellAtIndex(this, static_cast<int>(cells_.size()) - 1);
}

// The index must be in range, and the caller has to notify. The selection keeps to its token: with
// 3 selected, removing 1 leaves 2 selected, and removing 3 leaves none.
void TokenFieldModel::removeCellAtIndex(std::size_t index) {
    cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(index));
    if (selected_) {
        if (*selected_ == static_cast<int>(index)) {
            selected_.reset();
        } else if (*selected_ > static_cast<int>(index)) {
            --*selected_;
        }
    }
}

bool TokenFieldModel::removeCellWithObject(const TokenObject* object) {
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (cells_[i].object.get() != object) continue;
        removeCellAtIndex(i);
        notify();
        // The index is the place the token had; by now the following token, if there is one,
        // stands there.
        if (delegate_) delegate_->textFieldDidRemoveCellAtIndex(this, static_cast<int>(i));
        return true;
    }
    return false;
}

void TokenFieldModel::removeAllCells() {
    cells_.clear();
    selected_.reset();
    notify();
}

void TokenFieldModel::replaceCellObject(int index, TokenObjectPtr object) {
    if (index < 0 || index >= static_cast<int>(cells_.size())) return;
    cells_[static_cast<std::size_t>(index)].object = std::move(object);
    notify();
}

void TokenFieldModel::removeSelectedCell() {
    if (!selected_ || *selected_ < 0 || *selected_ >= static_cast<int>(cells_.size())) return;
    // Hold the object: the token may be its only owner.
    TokenObjectPtr object = cells_[static_cast<std::size_t>(*selected_)].object;
    const TokenObject* identity = object.get();
    if (!removeCellWithObject(identity)) {
        // A token without an object: removed by its place.
        removeCellAtIndex(static_cast<std::size_t>(*selected_));
    }
    // The removal has already run the handler and the delegate, which may have selected or typed
    // something, so both are cleared before the last notify.
    selected_.reset();
    text_.clear();
    notify();
}

void TokenFieldModel::selectLastCell() {
    if (cells_.empty()) return;
    setSelectedCell(static_cast<int>(cells_.size()) - 1);
}

void TokenFieldModel::setSelectedCell(std::optional<int> index) {
    // An index out of range counts as no selection, so it leaves the typed text alone: with 3
    // tokens, index 3 deselects.
    if (index && (*index < 0 || *index >= static_cast<int>(cells_.size()))) index.reset();
    selected_ = index;
    // A selected token stands where the typing was: the typed text goes.
    if (index) text_.clear();
    notify();
}

// Tokens without an object are skipped, so a position in this list may differ from the token's
// index in cellViews().
std::vector<TokenObjectPtr> TokenFieldModel::cells() const {
    std::vector<TokenObjectPtr> out;
    for (const auto& c : cells_) {
        if (c.object) out.push_back(c.object);
    }
    return out;
}

void TokenFieldModel::setText(const QString& text) {
    text_ = text;
    notify();
}

// False means the keystroke was used up on a token. With two tokens and no text, the first
// backspace selects token 1, the second removes it and the third selects token 0. Typing over a
// selected token removes it and returns true, so that the typed character still goes in.
bool TokenFieldModel::shouldUpdate(bool deletion) {
    if (deletion && !hasText() && !selected_ && !cells_.empty()) {
        selectLastCell();
        return false;
    }
    if (deletion && selected_) {
        removeSelectedCell();
        return false;
    }
    if (!deletion && !hasText() && selected_) {
        removeSelectedCell();
        return true;
    }
    return true;
}

bool TokenFieldModel::proposeChange(int start, int length, const QString& replacement) {
    if (!shouldUpdate(replacement.isEmpty())) return false;
    // The rule may have removed a token and with it the text: the range follows the text.
    start = std::clamp(start, 0, static_cast<int>(text_.size()));
    // The length is cut to what follows the start: in "abc", start 5 and length 2 become 3 and 0,
    // an insertion at the end.
    length = std::clamp(length, 0, static_cast<int>(text_.size()) - start);
    if (delegate_ && !delegate_->textFieldShouldChangeCharacters(this, start, length, replacement))
        return false;
    // The delegate may have set another text while it was asked, so the range is fitted again
    // before the replacement.
    start = std::clamp(start, 0, static_cast<int>(text_.size()));
    length = std::clamp(length, 0, static_cast<int>(text_.size()) - start);
    text_.replace(start, length, replacement);
    notify();
    return true;
}

bool TokenFieldModel::beginTouchAction(int index) {
    if (index < 0 || index >= static_cast<int>(cells_.size())) return false;
    TokenCell& cell = cells_[static_cast<std::size_t>(index)];
    if (!cell.hasLongPress) return false;
    // Selected before the mark is tested, so a repeated long press still selects the token
    // although it returns false.
    setSelectedCell(index);
    if (cell.touchRecognized) return false;
    cell.touchRecognized = true;
    log::line("touch recognized");
    return true;
}

void TokenFieldModel::deleteSelectedAttachment() {
    if (!selected_ || *selected_ >= static_cast<int>(cells_.size())) return;
    if (delegate_ && !delegate_->textFieldShouldDeleteAttachment(this, *selected_)) {
        cancelTouchAction();
        return;
    }
    // Checked again because the delegate may have changed the tokens or the selection. The object
    // is also read after the question, so that a replacement made there is the one deleted.
    if (!selected_ || *selected_ >= static_cast<int>(cells_.size())) return;
    const TokenObjectPtr object = cells_[static_cast<std::size_t>(*selected_)].object;
    const auto* file = dynamic_cast<const FileToken*>(object.get());
    // The path is copied before the token goes. A token that is no file has an empty path, and for
    // it the work ends with the removal.
    const std::string path = file ? file->path().toStdString() : std::string();
    removeSelectedCell();
    if (path.empty()) return;
    // Only our own files go: a path from anywhere else is left on disk.
    if (paths::isStrictlyInside(path, paths::applicationSupportDirectory())) {
        std::error_code ec;
        // With an error code a failed removal does not throw, which matters because the token is
        // already gone.
        std::filesystem::remove(path, ec);
    } else {
        log::line("an attachment outside the data folder is not deleted");
    }
    NotificationCenter::defaultCenter().post(kDeletedAttachmentNotification, this,
                                             Dict{{"filePath", Value(path)}});
}

void TokenFieldModel::cancelTouchAction() {
    // The mark is cleared while the selection still tells which token it belongs to;
    // setSelectedCell then drops the selection and notifies.
    if (selected_ && *selected_ < static_cast<int>(cells_.size()))
        cells_[static_cast<std::size_t>(*selected_)].touchRecognized = false;
    setSelectedCell(std::nullopt);
}

}  // namespace zintar::ui
