/*
 * Shows a ComposeModel as a scrolling column of fields above a text editor, and hands the user's
 * actions back to it. The model holds the content and reports changes through the compose
 * callbacks, which rebuild the column, enable the send button, retitle the screen or refill the
 * body. Buttons, sheets and pickers work the other way: they call the model and show an alert when
 * its result reports a problem. Storing closes the screen through composeDidStore, not through the
 * returned result. Changes may arrive before the view has loaded, so the code they reach checks
 * for missing widgets.
 */
#include "mailui/compose_message_vc.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "mailui/mail_folder_vc.h"
#include "platform/log.h"
#include "store/app_delegate_shared.h"
#include "ui/alert_view.h"
#include "ui/fonts.h"
#include "ui/idiom.h"
#include "ui/keyboard.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"
#include "ui/window.h"

namespace zintar {

namespace {
// The body's text arrives from code or from the user; only the user's changes count.
class BodyEditor : public QPlainTextEdit {
  public:
    using QPlainTextEdit::QPlainTextEdit;
    // Raised by composeBodyChanged around setPlainText, which emits textChanged before it returns.
    // The handler connected in viewDidLoad passes nothing to the model while it is set.
    bool settingText = false;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Ctrl+Return is the screen's (it sends), not a new line.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
            (event->modifiers() & Qt::ControlModifier)) {
            // An ignored key event travels on to the parent widgets; handing it to the base class
            // would put a line break into the text.
            event->ignore();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
};

}  // namespace

composeMessageVC::composeMessageVC(AppDelegate_Shared& hub, QWidget* parent)
    : ui::ViewController(parent),
      model_(std::make_unique<ComposeModel>(hub)),
      cameraRoll_(makeCameraRollImageSource()),
      camera_(makeCameraImageSource()) {
    setObjectName("composeMessageVC");
    model_->setObserver(this);
    setTitle(model_->title());
}

composeMessageVC::~composeMessageVC() {
    // Detached first, so that nothing the model reports while the views are being deleted reaches
    // a half-destroyed screen. Left to the base class destructor, the views would go only after
    // model_ and the other members.
    model_->setObserver(nullptr);
    // The field views go before the model whose fields they show.
    delete scrollView_;
}

void composeMessageVC::setFolderMailboxIndex(std::optional<std::int64_t> index) {
    model_->setFolderMailboxIndex(index);
    // Before the view loads there is no button to rename; viewDidLoad asks the model for the title
    // when it makes one.
    if (sendButton_) sendButton_->setTitle(model_->sendButtonTitle(ui::isPad()));
}

void composeMessageVC::setComposeDelegate(myMessageControllerDelegate* delegate) {
    composeDelegate_.target.set(delegate);
    // The model sees the delegate only through the member composeDelegate_, which forwards to the
    // target set above. With no delegate it gets null, and not a forwarder with nothing behind it.
    model_->setComposeDelegate(delegate ? &composeDelegate_ : nullptr);
}

void composeMessageVC::setFolderVC(mailFolderVC* folderVC) {
    folderVC_ = folderVC;
    const Mailbox shown = folderVC ? folderVC->folder() : Mailbox();
    // Both a missing folder screen and a folder screen without a mailbox give the model no index.
    setFolderMailboxIndex(shown ? std::optional<std::int64_t>(shown.index()) : std::nullopt);
}

mailFolderVC* composeMessageVC::folderVC() const {
    // The cast checks nothing, so folderVC_ must hold only what setFolderVC puts there, a
    // mailFolderVC.
    return static_cast<mailFolderVC*>(folderVC_.data());
}

bool composeMessageVC::edit(const Message_zintar& message) {
    // Asked here as well as in the model, because the model's edit() answers a refusal with a bare
    // false and the user needs the reason. An empty message gives no refusal: it goes on to the
    // model and comes back as false without an alert.
    if (auto refusal = ComposeModel::editRefusal(message)) {
        auto* alert = new ui::AlertView("Can't edit", QString::fromStdString(*refusal), "Ok", {});
        alert->show();
        leave();
        return false;
    }
    return model_->edit(message);
}

void composeMessageVC::setImageSources(std::shared_ptr<ImageSource> cameraRoll,
                                       std::shared_ptr<ImageSource> camera) {
    // The sources are looked up when the user makes a choice, so a replacement counts from the
    // next use. A null camera takes its entry off the sheet, and pickPhoto ignores a null source.
    cameraRoll_ = std::move(cameraRoll);
    camera_ = std::move(camera);
}

void composeMessageVC::viewDidLoad() {
    cancelButton_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, this);
    connect(cancelButton_, &ui::BarButtonItem::triggered, this, [this] { cancel(); });
    setLeftBarButtonItem(cancelButton_);
    sendButton_ = new ui::BarButtonItem(model_->sendButtonTitle(ui::isPad()),
                                        ui::BarButtonItemStyle::Bordered, this);
    sendButton_->setObjectName("sendButton");
    connect(sendButton_, &ui::BarButtonItem::triggered, this, [this] { send(); });
    setRightBarButtonItem(sendButton_);
    // Sets the button's first state, since a change reported before the button existed had nothing
    // to act on.
    updateSendCommand();

    // Ctrl+Return sends while the button is enabled; Return itself moves on in the fields
    // and makes a new line in the body.
    sendButton_->setKeyEquivalents({QKeySequence(Qt::CTRL | Qt::Key_Return)});

    scrollView_ = new QScrollArea(this);
    scrollView_->setObjectName("scrollView");
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setWidgetResizable(true);
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget;
    content_->setAutoFillBackground(true);
    QPalette p = content_->palette();
    p.setColor(QPalette::Window, Qt::white);
    content_->setPalette(p);
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    scrollView_->setWidget(content_);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scrollView_);

    // Made without a parent; createFieldViews adds it to the column, which makes it a child of
    // content_.
    auto* body = new BodyEditor;
    body->setObjectName("textEditor");
    body->setFont(ui::systemFont(18));
    body->setFrameShape(QFrame::NoFrame);
    body->setMinimumHeight(160);
    // Tab leaves the body for the buttons after it, as it leaves every field.
    body->setTabChangesFocus(true);
    // Filled before textChanged is connected, so that loading the model's text does not count as
    // typing.
    body->setPlainText(model_->body());
    textEditor_ = body;
    connect(body, &QPlainTextEdit::textChanged, this, [this, body] {
        if (!body->settingText) model_->textViewDidChange(body->toPlainText());
    });
    // Comes last because it needs both column_ and textEditor_.
    createFieldViews();
}

void composeMessageVC::createFieldViews() {
    // Fields that change before the view loads need no work here: viewDidLoad builds the column
    // from whatever the model then holds.
    if (!column_) return;
    // Fields keep their views; only their order and separators are made again.
    while (QLayoutItem* item = column_->takeAt(0)) delete item;
    // Deleting a layout item leaves its widget alive. The separators are therefore deleted by
    // themselves, while the field views and the editor are added again below.
    qDeleteAll(separators_);
    separators_.clear();
    for (const auto& descriptor : model_->fields()) {
        // Must be read before the view is requested, as afterwards a new field and an old one look
        // the same. It keeps a rebuild from giving a field a second title or a second attach
        // button.
        const bool fresh = descriptor->myTextField() == nullptr;
        ui::myPickerTextField* field = descriptor->createViewForController(this);
        if (!field) continue;
        if (fresh) {
            QLabel* title = ui::plainLabel(descriptor->title());
            title->setObjectName("fieldTitle");
            title->setFont(ui::systemFont(14));
            title->setContentsMargins(2, 0, 2, 0);
            title->adjustSize();
            field->setLeftView(title);
            if (descriptor->fieldTag() == ComposeField::kSubject) {
                QToolButton* camera =
                    ui::makeFieldButton("attachButton", {"camera-photo", "mail-attachment"},
                                        "Attach", "Attach a file or a photo");
                connect(camera, &QToolButton::clicked, this, [this] { actions(); });
                field->setRightView(camera);
            }
        }
        column_->addWidget(field);
        field->show();
        auto* separator = new QWidget;
        separator->setFixedHeight(1);
        separator->setAutoFillBackground(true);
        QPalette sp = separator->palette();
        sp.setColor(QPalette::Window, QColor(211, 211, 211));
        separator->setPalette(sp);
        separators_.append(separator);
        column_->addWidget(separator);
    }
    // Added after the last field, with the only stretch in the column: the body takes the height
    // left over, and the scroll area scrolls once its minimum of 160 no longer fits.
    column_->addWidget(textEditor_, 1);
    // Tab follows the fields in reading order into the body, so that typing goes on where
    // the eye goes; the fields' buttons (address book, attachments) come after the body.
    QList<QWidget*> chain;
    for (ui::myPickerTextField* field : fieldViews()) {
        if (field->canBecomeFirstResponder()) chain << field;
    }
    chain << textEditor_;
    for (ui::myPickerTextField* field : fieldViews()) {
        if (QWidget* button = field->rightView(); button && (button->focusPolicy() & Qt::TabFocus))
            chain << button;
    }
    // Each call links one neighbour to the next, so the pairs must run in chain order. With fields
    // A and B, the body and one button, the links are A to B, B to the body, and the body to the
    // button.
    for (qsizetype i = 1; i < chain.size(); ++i) setTabOrder(chain[i - 1], chain[i]);
}

QList<ui::myPickerTextField*> composeMessageVC::fieldViews() const {
    QList<ui::myPickerTextField*> out;
    for (const auto& descriptor : model_->fields()) {
        // A descriptor has no view until createFieldViews has run for it, so the list is empty
        // before the view loads.
        if (auto* field = descriptor->myTextField()) out.append(field);
    }
    return out;
}

ui::myPickerTextField* composeMessageVC::fieldViewWithTag(int tag) const {
    ui::myMessageField* descriptor = model_->fieldWithTag(tag);
    return descriptor ? descriptor->myTextField() : nullptr;
}

void composeMessageVC::updateSendCommand() {
    if (sendButton_) sendButton_->setEnabled(model_->isSendable());
}

// --- Model changes -------------------------------------------------------------------------

void composeMessageVC::composeFieldsChanged() {
    createFieldViews();
}

// The argument is not used: updateSendCommand asks the model itself, so that this path and
// viewDidLoad give the same state.
void composeMessageVC::composeSendableChanged(bool) {
    updateSendCommand();
}

void composeMessageVC::composeTitleChanged() {
    setTitle(model_->title());
}

void composeMessageVC::composeBodyChanged() {
    auto* body = static_cast<BodyEditor*>(textEditor_);
    // When the user types, the model already holds the editor's text. Setting it again would move
    // the cursor to the start and clear the undo history, so equal text is left alone.
    if (!body || body->toPlainText() == model_->body()) return;
    body->settingText = true;
    body->setPlainText(model_->body());
    body->settingText = false;
}

void composeMessageVC::composeDidStore() {
    // Reached when the model has stored the message. This is why send() and saveTo() only deal
    // with failures and do not close anything themselves.
    leave();
}

void composeMessageVC::composeAttachmentNotDeleted(const std::string& reason) {
    auto* alert = new ui::AlertView("Can't delete", QString::fromStdString(reason), "Ok", {});
    alert->show();
}

void composeMessageVC::leave() {
    ui::NavigationController* nav = navigationController();
    // Pops only while this screen is on top. A refused edit() on a composer that has not been
    // pushed yet therefore leaves the stack as it is.
    if (nav && nav->topViewController() == this) nav->popViewControllerAnimated(true);
}

// --- Fields --------------------------------------------------------------------------------

bool composeMessageVC::showsRecipientPicker(const ui::myMessageField* field) {
    return field->fieldTag() != ComposeField::kAttachments;
}

void composeMessageVC::showRecipientPicker(int fieldTag) {
    // The picker reports only a person and an address, so the field it was opened for is kept here
    // for peoplePickerDidSelectEmail.
    activeField_ = fieldTag;
    if (fieldTag == ComposeField::kAttachments) return;
    auto* picker = new peoplePickerVC(this);
    presentViewController(new ui::NavigationController(picker), true);
}

void composeMessageVC::peoplePickerDidSelectEmail(const VCardContact& person,
                                                  const std::string& email) {
    emailAddress address;
    address.setAddress(email);
    address.setName(person.displayName());
    model_->addRecipient(address, activeField_);
    model_->setModified(true);
    dismissViewControllerAnimated(true);
}

void composeMessageVC::peoplePickerDidCancel() {
    dismissViewControllerAnimated(true);
}

void composeMessageVC::textFieldDidBeginEditing(ui::mySearchTextField* field) {
    model_->textFieldDidBeginEditing(ui::tag(field));
}

void composeMessageVC::textFieldDidEndEditing(ui::mySearchTextField* field) {
    model_->textFieldDidEndEditing(ui::tag(field));
}

bool composeMessageVC::textFieldShouldReturn(ui::mySearchTextField* field) {
    // Return moves on: to the next field when it takes the keyboard (the attachment
    // field does not, and the focus stays), or from the last field to the body.
    const std::optional<int> next = model_->tagAfterField(ui::tag(field));
    if (!next) {
        if (textEditor_) textEditor_->setFocus(Qt::TabFocusReason);
    } else if (ui::myPickerTextField* view = fieldViewWithTag(*next);
               view && view->canBecomeFirstResponder()) {
        view->setFocus(Qt::TabFocusReason);
    }
    return false;
}

void composeMessageVC::textFieldDidResize(ui::mySearchTextField*) {
    // The column's layout places the fields again by itself.
}

// --- Attachments ---------------------------------------------------------------------------

void composeMessageVC::actions() {
    QStringList others{"File", "Photo from Pictures"};
    if (camera_ && camera_->isAvailable()) others << "Photo from Camera";
    auto* sheet = new ui::ActionSheet("Select Attachment Type", "Cancel", QString(), others, this);
    // Choices are told apart by title and not by index, because the camera entry is not always
    // there. The titles must match those in the list above; any other button, such as Cancel, does
    // nothing.
    connect(sheet, &ui::ActionSheet::clickedButtonAtIndex, this, [this, sheet](int index) {
        const QString choice = sheet->buttonTitleAtIndex(index);
        if (choice == "File") {
            auto* picker = new documentPickerVC;
            picker->setTheMessage(this);
            presentViewController(new ui::NavigationController(picker), true);
        } else if (choice == "Photo from Pictures") {
            pickPhoto(cameraRoll_);
        } else if (choice == "Photo from Camera") {
            pickPhoto(camera_);
        }
    });
    ui::Window* window = ui::Window::keyWindow();
    sheet->showInView(window ? static_cast<QWidget*>(window) : this);
}

void composeMessageVC::pickPhoto(const std::shared_ptr<ImageSource>& source) {
    if (!source || !source->isAvailable()) return;
    // The picture may arrive after the screen has been closed; the guarded pointer is then null
    // and the picture is dropped. An empty result changes nothing either.
    QPointer<composeMessageVC> self(this);
    source->pickImage(this, [self](std::optional<PickedImage> picture) {
        if (!self || !picture) return;
        const auto result =
            self->model_->attachPhoto(*picture, ResampleSettings::fromUserDefaults());
        self->model_->setModified(true);
        self->showAttachProblem(result);
    });
}

void composeMessageVC::didSelectDocument(const QUrl& fileURL) {
    const auto result = model_->didSelectDocument(fileURL.toLocalFile().toStdString());
    // The picker is dismissed before a problem is shown, so that the alert does not come up under
    // or together with the screen that is leaving.
    dismissViewControllerAnimated(true);
    showAttachProblem(result);
}

void composeMessageVC::showAttachProblem(const ComposeModel::AttachResult& result) {
    if (result.outcome == ComposeModel::AttachOutcome::Attached) return;
    auto* alert =
        new ui::AlertView("Can't attach", QString::fromStdString(result.reason), "Ok", {});
    alert->show();
}

// --- Cancel and storing --------------------------------------------------------------------

void composeMessageVC::endEditing() {
    // A click on a bar button takes no focus: the field being edited ends its editing
    // here, so that its text becomes a token.
    if (QWidget* focused = focusWidget(); focused && isAncestorOf(focused)) focused->clearFocus();
}

void composeMessageVC::cancel() {
    // Must come before the model is asked, so that its answer takes account of an address still
    // being typed.
    endEditing();
    if (model_->cancel() == ComposeModel::CancelStep::Close) {
        leave();
        return;
    }
    // "Exit, Save Draft" is passed in the place of the destructive title, which would make it the
    // red one; the index set below moves the mark to "Exit".
    auto* sheet = new ui::ActionSheet("What do you want to do?", "Continue Editing",
                                      "Exit, Save Draft", {"Exit"}, this);
    // The red one is the choice that throws the message away, not the one that keeps it;
    // Return still takes the first, which keeps it.
    sheet->setDestructiveButtonIndex(1);
    connect(sheet, &ui::ActionSheet::clickedButtonAtIndex, this, [this, sheet](int index) {
        const QString choice = sheet->buttonTitleAtIndex(index);
        if (choice == "Exit, Save Draft") {
            // Does not leave here: a successful save closes the screen through composeDidStore,
            // and a failed one keeps it open with the text intact under the alert.
            saveTo(model_->hub().fetchMailboxAtIndex(MailboxIndex::kDrafts));
        } else if (choice == "Exit") {
            model_->exitWithoutSaving();
            leave();
        }
    });
    sheet->showInView(this);
}

void composeMessageVC::send() {
    // Turns text still being typed into a recipient first, so that the message is sent to that
    // address too or the text is reported as no address.
    endEditing();
    showStoreProblem(model_->send());
}

void composeMessageVC::saveTo(const Mailbox& mailbox) {
    showStoreProblem(model_->saveTo(mailbox));
}

void composeMessageVC::showStoreProblem(const ComposeModel::StoreResult& result) {
    if (result.stored) return;
    // The alert shows the typed text as plain text, like everything it shows.
    auto* alert = new ui::AlertView(result.notAnAddress ? "Not an address" : "Can't save",
                                    QString::fromStdString(result.error), "Ok", {});
    // Holds the tag of the field with the bad text, and is empty for other failures, which give
    // the "Can't save" title and leave the focus alone.
    if (result.notAnAddress) {
        // Back to the field, to correct the text.
        QPointer<ui::myPickerTextField> field = fieldViewWithTag(*result.notAnAddress);
        // Focus moves only after the alert is dismissed, since the alert has the keyboard until
        // then. The field may be gone by that time, hence the guarded pointer.
        connect(alert, &ui::AlertView::didDismissWithButtonIndex, this, [field](int) {
            if (field) field->setFocus(Qt::OtherFocusReason);
        });
    }
    alert->show();
}

}  // namespace zintar
