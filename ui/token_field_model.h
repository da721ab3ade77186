#pragma once
// What a token field holds, without any widget: its tokens (each standing for
// an object), the selected token, the text typed after them, the backspace
// rule and the delete action of attachment tokens. The token field widget
// shows one of these; code that never shows a field (a composer driven
// without a screen) uses it directly.
//
// On the phone the field kept a placeholder character as its typing position
// (a space, or a back quote while a token was selected). Here the text is
// only what the user typed; `hasText` is whether there is any.
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zintar::ui {

// What a token stands for. Tokens are told apart by identity: two objects that
// are equal are still two tokens.
class TokenObject {
  public:
    virtual ~TokenObject() = default;
    // The label of a token made from the object.
    virtual QString name() const = 0;
};
using TokenObjectPtr = std::shared_ptr<TokenObject>;

// A token that stands for a file (an attachment): labelled with the file's name.
class FileToken : public TokenObject {
  public:
    explicit FileToken(QString path) : path_(std::move(path)) {}
    const QString& path() const { return path_; }
    QString name() const override;

  private:
    QString path_;
};

// Posted when an attachment token's file was deleted (object: the field's model,
// user info {"filePath": the path}).
inline constexpr const char* kDeletedAttachmentNotification = "deletedAttachment";

struct TokenCell {
    TokenObjectPtr object;
    QString label;
    bool hasLongPress = false;     // offers the attachment actions on a long press
    bool touchRecognized = false;  // the actions were offered and not cancelled yet
};

class TokenFieldModel;

// The field's delegate; every call has a default, as the phone's optional ones.
class TokenFieldModelDelegate {
  public:
    virtual ~TokenFieldModelDelegate() = default;
    virtual void textFieldDidAddCellAtIndex(TokenFieldModel* field, int index) {}
    virtual void textFieldDidRemoveCellAtIndex(TokenFieldModel* field, int index) {}
    // Asked after the field's own rule let the change through.
    virtual bool textFieldShouldChangeCharacters(TokenFieldModel* field, int start, int length,
                                                 const QString& replacement) {
        return true;
    }
    // After the field's text changed (typed, or set by code).
    virtual void textFieldDidChangeText(TokenFieldModel* field) {}
    // Asked before "Delete" removes the attachment token at the index and its file; the
    // delegate may point the field's tokens at other files first. False keeps both.
    virtual bool textFieldShouldDeleteAttachment(TokenFieldModel* field, int index) { return true; }
};

class TokenFieldModel {
  public:
    explicit TokenFieldModel(int tag = 0) : tag_(tag) {}
    TokenFieldModel(const TokenFieldModel&) = delete;
    TokenFieldModel& operator=(const TokenFieldModel&) = delete;

    int tag() const { return tag_; }
    // Not owned; must outlive the model or be cleared.
    void setDelegate(TokenFieldModelDelegate* delegate) { delegate_ = delegate; }
    TokenFieldModelDelegate* delegate() const { return delegate_; }

    // --- Tokens ---------------------------------------------------------------
    // A token labelled with the object's name.
    void addCellWithObject(TokenObjectPtr object);
    // A token with its own label; with the touch action it offers "Attachment actions".
    void addCellWithText(const QString& label, TokenObjectPtr object,
                         bool withTouchRecognizer = false);
    // Removes the first token holding this very object; false when none does.
    bool removeCellWithObject(const TokenObject* object);
    // Every token, without telling the delegate.
    void removeAllCells();
    // The token at the index stands for another object from now on; its label and
    // actions stay, and the delegate is not told (nothing was added or removed).
    void replaceCellObject(int index, TokenObjectPtr object);
    void removeSelectedCell();
    void selectLastCell();
    // Selects the token at the index, or none.
    void setSelectedCell(std::optional<int> index);
    std::optional<int> selectedCell() const { return selected_; }

    const std::vector<TokenCell>& cellViews() const { return cells_; }
    // The tokens' objects, in order.
    std::vector<TokenObjectPtr> cells() const;

    // --- Text -----------------------------------------------------------------
    const QString& text() const { return text_; }
    void setText(const QString& text);
    bool hasText() const { return !text_.isEmpty(); }

    // The backspace rule, asked for every proposed change (deletion: the
    // replacement is empty). The first deletion after the last token selects it,
    // the second removes it; typing over a selected token replaces it.
    bool shouldUpdate(bool deletion);
    // A proposed edit of the text: the field's rule, then the delegate; applied
    // when both let it through. True when it was applied.
    bool proposeChange(int start, int length, const QString& replacement);

    // --- Attachment actions ---------------------------------------------------
    // A long press on the token: selects it; true when the action alert is to be
    // shown (not while it is already answered for this token).
    bool beginTouchAction(int index);
    // "Delete": the selected token goes, its file is deleted when it lies inside the
    // application's data folder, and "deletedAttachment" is posted.
    void deleteSelectedAttachment();
    // "Cancel": the token stays and may offer the actions again.
    void cancelTouchAction();

    // Called after every change (the widget showing the model redraws).
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

  private:
    void notify();
    void removeCellAtIndex(std::size_t index);

    int tag_;
    TokenFieldModelDelegate* delegate_ = nullptr;
    std::vector<TokenCell> cells_;
    std::optional<int> selected_;
    QString text_;
    QString notifiedText_;  // the text the delegate was last told of
    std::function<void()> changed_;
};

}  // namespace zintar::ui
