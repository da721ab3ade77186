#pragma once
// The composer's screen: the column of fields (To, cc and bcc when there are
// any, Subject, the attachments) above the body, Cancel on the left and the
// send button on the right. A thin view over ComposeModel, which holds the
// draft and the rules; the operations other screens call are here under the
// names they know and go to the model.
#include <QPointer>
#include <memory>

#include "mailui/compose_model.h"
#include "mailui/composer_hand_over.h"
#include "mailui/document_picker_vc.h"
#include "mailui/image_sources.h"
#include "mailui/people_picker_vc.h"
#include "ui/message_field.h"
#include "ui/view_controller.h"
#include "ui/weak_delegate.h"

class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace zintar {

class composeMessageVC : public ui::ViewController,
                         public DocumentPickerTarget,
                         public ui::MessageFieldController,
                         public PeoplePickerDelegate,
                         public MessageComposer,
                         private ComposeModelObserver {
    Q_OBJECT
  public:
    // The hub must outlive the composer.
    explicit composeMessageVC(AppDelegate_Shared& hub, QWidget* parent = nullptr);
    ~composeMessageVC() override;

    ComposeModel& model() { return *model_; }

    // --- What other screens call ------------------------------------------------
    void addRecipient(const emailAddress& address, int index) {
        model_->addRecipient(address, index);
    }
    void setSubject(const QString& subject) { model_->setSubject(subject); }
    void setBody(const QString& body) { model_->setBody(body); }
    void setOverrideSubject(const QString& subject) { model_->setOverrideSubject(subject); }
    void addToAttachmentField(const std::string& path) { model_->addToAttachmentField(path); }
    bool createUUIDDirectory() { return model_->createUUIDDirectory(); }
    const std::optional<DraftFolder>& theFolder() const { return model_->theFolder(); }
    ui::ViewController* viewController() override { return this; }
    // Held weakly: a list that has gone is not told.
    void setComposeDelegate(myMessageControllerDelegate* delegate) override;
    myMessageControllerDelegate* composeDelegate() const { return composeDelegate_.target.get(); }
    // The list the composer was opened from, held weakly; its mailbox decides the send
    // button's title (the Outbox makes "Save").
    void setFolderVC(mailFolderVC* folderVC) override;
    mailFolderVC* folderVC() const;
    // The mailbox the list the composer was opened from shows.
    void setFolderMailboxIndex(std::optional<std::int64_t> index);

    // Filling from a stored message, before or after the screen is shown. `edit` shows
    // an "Ok" alert and fills nothing when the message cannot be edited now; a composer
    // already shown then closes.
    bool edit(const Message_zintar& message) override;
    void reply(const Message_zintar& message, bool replyAll) override {
        model_->reply(message, replyAll);
    }
    void forward(const Message_zintar& message) override { model_->forward(message); }

    // The attachment-type sheet: "File", "Photo from Pictures", "Photo from Camera"
    // (when a camera is there) and "Cancel".
    void actions();
    // The send button: ends the editing of the field being edited, stores the message in
    // the Outbox and closes; text in a recipient field that is not an address keeps the
    // composer open, and an "Ok" alert names it.
    void send();
    void saveTo(const Mailbox& mailbox);
    // The Cancel button.
    void cancel();

    // The document picker's answer.
    void didSelectDocument(const QUrl& fileURL) override;

    // Where pictures come from (tests give their own).
    void setImageSources(std::shared_ptr<ImageSource> cameraRoll,
                         std::shared_ptr<ImageSource> camera);

    // --- The screen's parts -----------------------------------------------------
    QList<ui::myPickerTextField*> fieldViews() const;
    ui::myPickerTextField* fieldViewWithTag(int tag) const;
    QPlainTextEdit* textEditor() const { return textEditor_; }
    QScrollArea* scrollView() const { return scrollView_; }
    ui::BarButtonItem* sendButton() const { return sendButton_; }
    ui::BarButtonItem* cancelButton() const { return cancelButton_; }
    int activeField() const { return activeField_; }

    void viewDidLoad() override;

    // Token fields.
    bool showsRecipientPicker(const ui::myMessageField* field) override;
    void showRecipientPicker(int fieldTag) override;
    void textFieldDidBeginEditing(ui::mySearchTextField* field) override;
    void textFieldDidEndEditing(ui::mySearchTextField* field) override;
    bool textFieldShouldReturn(ui::mySearchTextField* field) override;
    void textFieldDidResize(ui::mySearchTextField* field) override;

    // The address book.
    void peoplePickerDidSelectEmail(const VCardContact& person, const std::string& email) override;
    void peoplePickerDidCancel() override;

  private:
    // ComposeModelObserver
    void composeFieldsChanged() override;
    void composeSendableChanged(bool sendable) override;
    void composeTitleChanged() override;
    void composeBodyChanged() override;
    void composeDidStore() override;
    void composeAttachmentNotDeleted(const std::string& reason) override;

    void createFieldViews();
    void updateSendCommand();
    void pickPhoto(const std::shared_ptr<ImageSource>& source);
    void showAttachProblem(const ComposeModel::AttachResult& result);
    void showStoreProblem(const ComposeModel::StoreResult& result);
    void endEditing();
    void leave();

    // Tells the list, while it is there, that a message was stored.
    struct WeakComposeDelegate : myMessageControllerDelegate {
        ui::WeakDelegate<myMessageControllerDelegate> target;
        void updateTable() override {
            if (auto* d = target.get()) d->updateTable();
        }
    };

    WeakComposeDelegate composeDelegate_;
    QPointer<QObject> folderVC_;
    std::unique_ptr<ComposeModel> model_;
    QScrollArea* scrollView_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QPlainTextEdit* textEditor_ = nullptr;
    QList<QWidget*> separators_;
    QPointer<ui::BarButtonItem> sendButton_;
    QPointer<ui::BarButtonItem> cancelButton_;
    int activeField_ = 0;
    std::shared_ptr<ImageSource> cameraRoll_;
    std::shared_ptr<ImageSource> camera_;
};

}  // namespace zintar
