#pragma once
// The composer without its screen: the fields (To, cc, bcc, Subject and the
// attachments, each a descriptor with its tokens), the rules that turn typed
// text into recipient tokens, the send button's state, the attachments with
// their folder, the Cancel choices and storing. The composer's screen is a
// thin view over it; a composer that is never shown (social media posting)
// drives it directly.
//
// Nothing is written to the store until the message is stored: the draft
// (recipients, subject, body, attachments, files deleted) lives here, so a
// save made elsewhere never stores half a message, and leaving without
// storing discards only this draft and the files this composer added.
//
// Main thread only, like the store.
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailui/image_resize.h"
#include "platform/notification_center.h"
#include "store/email_address.h"
#include "store/model.h"
#include "ui/message_field.h"

namespace zintar {

class AppDelegate_Shared;

// The field tags, everywhere in the composer.
namespace ComposeField {
inline constexpr int kTo = 0;
inline constexpr int kCc = 1;
inline constexpr int kBcc = 2;
inline constexpr int kSubject = 3;
inline constexpr int kAttachments = 4;
}  // namespace ComposeField

// The object of a recipient token: shows the display name, or the address without one.
class RecipientToken : public ui::TokenObject {
  public:
    explicit RecipientToken(emailAddress address) : address_(std::move(address)) {}
    const emailAddress& address() const { return address_; }
    QString name() const override;

  private:
    emailAddress address_;
};

// Told after the composer stored its message (the list it was opened from).
class myMessageControllerDelegate {
  public:
    virtual ~myMessageControllerDelegate() = default;
    virtual void updateTable() = 0;
};

// What the screen hears from the model; every call has a default.
class ComposeModelObserver {
  public:
    virtual ~ComposeModelObserver() = default;
    // Fields were added (cc, bcc, the attachment field): rebuild the field views.
    virtual void composeFieldsChanged() {}
    virtual void composeSendableChanged(bool sendable) {}
    virtual void composeTitleChanged() {}
    // The body was set by code.
    virtual void composeBodyChanged() {}
    // The message was stored: the composer closes.
    virtual void composeDidStore() {}
    // An attachment could not be deleted; the reason is for an alert.
    virtual void composeAttachmentNotDeleted(const std::string& reason) {}
};

// The composer's attachment folder while the message is written: a folder this
// composer made, or the folder of a stored message (`stored`). A folder is shared by
// every message that refers to it (a forward and its original).
struct DraftFolder {
    std::string filePath;
    attachmentFolder stored;
};

class ComposeModel : private ui::TokenFieldModelDelegate {
  public:
    // The hub must outlive the model.
    explicit ComposeModel(AppDelegate_Shared& hub);
    ~ComposeModel() override;
    ComposeModel(const ComposeModel&) = delete;
    ComposeModel& operator=(const ComposeModel&) = delete;

    void setObserver(ComposeModelObserver* observer) { observer_ = observer; }
    void setComposeDelegate(myMessageControllerDelegate* delegate) { composeDelegate_ = delegate; }
    myMessageControllerDelegate* composeDelegate() const { return composeDelegate_; }

    // --- Filling from a stored message -------------------------------------------
    // Why the message cannot be edited now, or none. A message in a batch that waits for
    // the server's acknowledgement (status 8) would be removed while the batch may still
    // be delivered.
    static std::optional<std::string> editRefusal(const Message_zintar& message);
    // Fills the composer from a message of Drafts, Outbox or Sent Mail that storing will
    // replace. False, with nothing filled, when the message cannot be edited now.
    bool edit(const Message_zintar& message);
    // Fills the composer as a reply to the sender, or to all (the account's own address
    // is not left out).
    void reply(const Message_zintar& message, bool replyAll);
    // Fills the composer as a forward that shares the message's attachment folder.
    void forward(const Message_zintar& message);

    // --- Fields ---------------------------------------------------------------
    // In order: To and Subject always, cc (1) and bcc (2) when added, the attachments last.
    const std::vector<std::shared_ptr<ui::myMessageField>>& fields() const { return fields_; }
    // The first field with the tag, or none.
    ui::myMessageField* fieldWithTag(int tag) const;

    // A token for the address in To (0), cc (1) or bcc (2); cc and bcc are inserted at
    // that position in the fields (at the end when there are fewer) when missing.
    void addRecipient(const emailAddress& address, int index);
    // The addresses of the tokens of every field with the tag, in order.
    std::vector<emailAddress> recipients(int tag) const;

    QString subject() const;
    void setSubject(const QString& subject);
    QString body() const { return body_; }
    // The body set by code (filling the composer).
    void setBody(const QString& body);
    // The body typed by the user.
    void textViewDidChange(const QString& body);
    // When set, it replaces the subject in the stored message.
    const std::optional<QString>& overrideSubject() const { return overrideSubject_; }
    void setOverrideSubject(const QString& subject) { overrideSubject_ = subject; }

    QString title() const { return title_; }
    void setTitle(const QString& title);

    // A field's editing began (the text it had then is kept to tell a change).
    void textFieldDidBeginEditing(int tag);
    // A field's editing ended: a recipient field's text that is one valid address
    // (or a list of them) becomes tokens. It counts as a change when the text changed
    // while it was edited (or when no beginning was seen).
    void textFieldDidEndEditing(int tag);
    // Where Return in the field moves the focus: the next field's tag (which may
    // refuse the focus), or none for the body.
    std::optional<int> tagAfterField(int tag) const;

    // --- State ----------------------------------------------------------------
    bool isModified() const { return isModified_; }
    void setModified(bool modified) { isModified_ = modified; }
    int addressCount() const { return addressCount_; }
    // To holds a token, or text of its own: Send then makes that text a token, or says
    // that it is not an address.
    bool isSendable() const { return isSendable_; }
    // The mailbox index of the list the composer was opened from (the Outbox makes "Save").
    void setFolderMailboxIndex(std::optional<std::int64_t> index) { folderMailboxIndex_ = index; }
    QString sendButtonTitle(bool pad) const;

    // --- Attachments ----------------------------------------------------------
    const std::optional<DraftFolder>& theFolder() const { return theFolder_; }
    // The folder of a stored message becomes the composer's.
    void setTheFolder(const attachmentFolder& folder);
    // Makes a new folder for the attachments; false (logged) when it cannot be made.
    bool createUUIDDirectory();
    const std::string& createdDirectory() const { return createdDirectory_; }

    // A file becomes an attachment token (the file is not copied; it is counted as
    // added by this composer).
    void addToAttachmentField(const std::string& path);
    // A token for an attachment of a stored message: not counted as added here, and
    // without the delete action when `deletable` is false.
    void addStoredAttachment(const std::string& path, bool deletable);

    enum class AttachOutcome { Attached, IsFolder, CopyFailed, NoImage, WriteFailed };
    struct AttachResult {
        AttachOutcome outcome = AttachOutcome::Attached;
        std::string path;    // the attached file, when attached
        std::string reason;  // why not, for the alert
    };
    // A document picked for attaching: copied into the folder and attached. A folder,
    // or a file whose copy failed, attaches nothing.
    AttachResult didSelectDocument(const std::string& path);
    // A picked photo: scaled by the settings, written as the next "image%i.jpg" and
    // attached. Nothing is attached when no JPEG can be made or written.
    AttachResult attachPhoto(const PickedImage& photo, const ResampleSettings& settings);
    // "image%i.jpg" with the smallest i from 1 that no file of the folder has.
    std::string nextImageFileName() const;

    // The attachment tokens' paths, in order.
    std::vector<std::string> attachmentPaths() const;
    const std::vector<std::string>& newAttachments() const { return newAttachments_; }
    // Entries of a stored folder whose files were deleted in this composer.
    const std::vector<attachment>& deletedAttachments() const { return deletedAttachments_; }
    std::vector<attachment>& savedAttachments() { return savedAttachments_; }

    // --- Cancel ---------------------------------------------------------------
    enum class CancelStep { Close, AskWhatToDo };
    // With changes, the screen asks "What do you want to do?"; without, it closes.
    CancelStep cancel() const;
    // "Exit": the draft goes, with the files this composer added.
    void exitWithoutSaving();

    // --- Storing --------------------------------------------------------------
    struct StoreResult {
        bool stored = false;
        std::string error;  // for the alert and the log
        // The tag of the recipient field whose text is not an address, when that kept
        // the message from being stored.
        std::optional<int> notAnAddress;
    };
    // The draft as a message of the Outbox with status 5. Text typed in a recipient field
    // counts as it does when the field's editing ends; text that is not an address is
    // not dropped: nothing is stored, and the error names the text.
    StoreResult send();
    // The draft as a message of the mailbox (Drafts for "Exit, Save Draft").
    StoreResult saveTo(const Mailbox& mailbox);
    // The stored message being edited, then the message just stored.
    const Message_zintar& theMessage() const { return theMessage_; }
    void setTheMessage(const Message_zintar& message) { theMessage_ = message; }

    AppDelegate_Shared& hub() const { return hub_; }

  private:
    // TokenFieldModelDelegate
    void textFieldDidAddCellAtIndex(ui::TokenFieldModel* field, int index) override;
    void textFieldDidRemoveCellAtIndex(ui::TokenFieldModel* field, int index) override;
    bool textFieldShouldChangeCharacters(ui::TokenFieldModel* field, int start, int length,
                                         const QString& replacement) override;
    bool textFieldShouldDeleteAttachment(ui::TokenFieldModel* field, int index) override;
    void textFieldDidChangeText(ui::TokenFieldModel* field) override;

    void addField(std::shared_ptr<ui::myMessageField> field, std::size_t position);
    // Turns the valid addresses of a list into tokens of the field; the rest stays as its
    // text. False when nothing became a token.
    bool takeRecipientList(ui::TokenFieldModel& field, const QString& text);
    // The field's text as tokens, as the end of its editing makes them: one valid address,
    // or the valid entries of a list; the rest stays as the field's text.
    void takeTypedRecipients(ui::TokenFieldModel& field);
    // The first recipient field that holds text of its own, and that text.
    std::optional<std::pair<int, QString>> typedRecipientText() const;
    void updateSendCommand();
    void didDeleteAttachment(const std::string& path);
    void addAttachmentToken(const std::string& path, bool deletable);
    ui::TokenFieldModel* attachmentField() const;
    // Whether another message than the one being edited uses the draft's stored folder.
    bool folderIsShared() const;
    // Before the draft adds or deletes a file of a shared folder, it gets a folder of its
    // own: the files are linked into a new folder (copied where links fail) and the
    // attachment tokens point there. False (logged, nothing changed) when that fails.
    bool takeOwnFolder(std::string* error);
    bool takeOwnFolderIfShared(std::string* error);
    StoreResult storeDraft(const Mailbox& mailbox, std::optional<int> status);

    AppDelegate_Shared& hub_;
    ComposeModelObserver* observer_ = nullptr;
    myMessageControllerDelegate* composeDelegate_ = nullptr;
    std::vector<std::shared_ptr<ui::myMessageField>> fields_;
    QString body_;
    std::optional<QString> overrideSubject_;
    QString title_;
    bool isModified_ = false;
    bool isSendable_ = false;
    int addressCount_ = 0;
    std::optional<std::int64_t> folderMailboxIndex_;
    std::optional<DraftFolder> theFolder_;
    std::string createdDirectory_;
    std::vector<std::string> newAttachments_;
    std::vector<attachment> savedAttachments_;
    std::vector<attachment> deletedAttachments_;
    // The content types of the files taken over from a shared folder (by file name).
    std::vector<std::pair<std::string, std::string>> takenOverTypes_;
    Message_zintar theMessage_;
    ObserverHandle deletedAttachmentObserver_;
    std::optional<std::pair<int, QString>> editingStart_;
};

}  // namespace zintar
