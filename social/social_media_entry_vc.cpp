/*
 * Edits a Facebook post or a tweet and sends it as a mail through a hidden composer, composer_,
 * which holds the recipient, subject, body and photo. PostTextView refuses input over the limit,
 * and textViewDidChange() keeps OK and the counter in step with the text. clickOK() copies the
 * text into the composer and sends it; the screen closes only if a message came of it. Picking a
 * photo replaces the composer, so the Facebook recipient has to be added again, while the text is
 * untouched because it stays in the view until OK.
 */
#include "social/social_media_entry_vc.h"

#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "social/social_post_rules.h"
#include "store/app_delegate_shared.h"
#include "store/email_address.h"
#include "store/social_credentials.h"
#include "transfer/tweet_mail.h"
#include "ui/alert_view.h"
#include "ui/fonts.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"
#include "ui/window.h"

namespace zintar {

namespace {

constexpr int kIconSize = 57;
constexpr int kPictureSize = 96;

// Key_Return is the main key and Key_Enter the one on the keypad. Other modifiers may be held as
// well, since only the Control bit is tested.
bool isCommandReturn(const QKeyEvent* event) {
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
           (event->modifiers() & Qt::ControlModifier);
}

// A key that inserts text: printable characters (a key's text may be a surrogate pair).
bool insertsText(const QString& text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text) {
        // Backspace arrives as U+0008, a control character. If it counted as an insertion, it
        // could be refused in a post that is at its limit, which then could not be shortened.
        if (c.category() == QChar::Other_Control) return false;
    }
    return true;
}

// The second key is read only while the first is empty; with both empty the result is empty and
// addFacebookTo() adds no recipient.
QString facebookAddress() {
    UserDefaults& defaults = UserDefaults::standard();
    std::string address = defaults.stringForKey(kFacebookEmailKey);
    if (address.empty()) address = defaults.stringForKey(kFacebookFallbackEmailKey);
    return QString::fromStdString(address);
}

void showAlert(const QString& title, const QString& message) {
    auto* alert = new ui::AlertView(title, message, "Ok", {});
    alert->show();
}

}  // namespace

// --- The text ------------------------------------------------------------------------------

PostTextView::PostTextView(QWidget* parent) : QPlainTextEdit(parent) {
    // Tab leaves the text for the buttons; the post has no use for tabs.
    setTabChangesFocus(true);
}

// Passes the present length and the length of the selection that the new text would replace: 100
// and 5 with 5 of 100 characters selected, 100 and 0 with none. Both are in UTF-16 units, as
// QString counts, so an emoji stored as a surrogate pair counts as two.
bool PostTextView::shouldChangeText(const QString& replacement) const {
    const QTextCursor cursor = textCursor();
    const int range = cursor.selectionEnd() - cursor.selectionStart();
    return postEditAllowed(static_cast<int>(toPlainText().size()), range, replacement, limit_);
}

// The order of the tests matters: both kinds of Return are settled first, then text that would not
// fit is refused, and the rest, such as cursor keys, deletion and Ctrl shortcuts, goes to the base
// class.
void PostTextView::keyPressEvent(QKeyEvent* event) {
    // Ctrl+Return is the screen's (OK), not a line break.
    if (isCommandReturn(event)) {
        event->ignore();
        return;
    }
    // Return makes a line break, which is always let through.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    if (insertsText(event->text()) && !(event->modifiers() & Qt::ControlModifier) &&
        !shouldChangeText(event->text())) {
        // Accepted though nothing is inserted, so that the refused key does not travel on to the
        // parent widget and act there.
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void PostTextView::insertFromMimeData(const QMimeData* source) {
    // Paste and drop: refused whole when the text would pass the limit.
    if (source && source->hasText() && !shouldChangeText(source->text())) return;
    QPlainTextEdit::insertFromMimeData(source);
}

// Text composed by an input method comes in here and not through keyPressEvent(), so it needs its
// own check. Only committed text is checked; a composition still in progress has an empty commit
// string and passes.
void PostTextView::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty() && !shouldChangeText(event->commitString())) {
        event->accept();
        return;
    }
    QPlainTextEdit::inputMethodEvent(event);
}

// --- The editor ----------------------------------------------------------------------------

SocialMediaEntryVC::SocialMediaEntryVC(AppDelegate_Shared& hub, int mode, QWidget* parent)
    : ui::ViewController(parent),
      hub_(hub),
      mode_(mode == kFacebook ? kFacebook : kTwitter),
      limit_(mode_ == kFacebook ? kFacebookPostLimit : kTwitterPostLimit),
      cameraRoll_(makeCameraRollImageSource()),
      camera_(makeCameraImageSource()) {
    setObjectName("SocialMediaEntryVC");
    setTitle(mode_ == kFacebook ? "Facebook" : "Twitter");
}

SocialMediaEntryVC::~SocialMediaEntryVC() = default;

void SocialMediaEntryVC::setImageSources(std::shared_ptr<ImageSource> cameraRoll,
                                         std::shared_ptr<ImageSource> camera) {
    // Either source may be null: clickPicture() and showPicker() test for it when a photo is asked
    // for.
    cameraRoll_ = std::move(cameraRoll);
    camera_ = std::move(camera);
}

void SocialMediaEntryVC::makeComposer() {
    // Replaces an earlier composer and with it the draft, its recipient and its photo; a caller
    // that needs the Facebook recipient calls addFacebookTo() afterwards.
    composer_ = std::make_unique<composeMessageVC>(hub_);
    // Its fields are built while it stays hidden.
    composer_->loadViewIfNeeded();
}

void SocialMediaEntryVC::viewDidLoad() {
    setContentSizeForViewInPopover(QSize(320, 480));
    // Must come before addFacebookTo() below, which does nothing without a composer.
    makeComposer();

    cancelButton_ = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, this);
    cancelButton_->setObjectName("cancelButton");
    connect(cancelButton_, &ui::BarButtonItem::triggered, this, [this] { clickCancel(); });
    setLeftBarButtonItem(cancelButton_);
    okButton_ = new ui::BarButtonItem("OK", ui::BarButtonItemStyle::Done, this);
    okButton_->setObjectName("okButton");
    // Return makes a line break in the text: Ctrl+Return posts.
    okButton_->setKeyEquivalents({QKeySequence(Qt::CTRL | Qt::Key_Return)});
    connect(okButton_, &ui::BarButtonItem::triggered, this, [this] { clickOK(); });
    setRightBarButtonItem(okButton_);

    icon_ = new QLabel(this);
    icon_->setObjectName("icon");
    icon_->setFixedSize(kIconSize, kIconSize);
    icon_->setScaledContents(true);
    const std::string iconPath =
        Bundle::main().pathForResource(mode_ == kFacebook ? "fb" : "twitter", "png");
    if (!iconPath.empty()) icon_->setPixmap(QPixmap(QString::fromStdString(iconPath)));

    instructions_ =
        ui::plainLabel(mode_ == kFacebook ? "Type or paste wall text into space below"
                                          : "Type or paste text to tweet into space below",
                       this);
    instructions_->setObjectName("instructions");
    instructions_->setWordWrap(true);
    instructions_->setFont(ui::systemFont(15));

    text_ = new PostTextView(this);
    text_->setObjectName("text");
    text_->setAccessibleName(mode_ == kFacebook ? "Wall text" : "Tweet");
    // The counter gets the same limit_, so what it shows agrees with what the text refuses.
    text_->setLimit(limit_);
    text_->setFont(ui::systemFont(17));
    text_->setToolTip("Return makes a new line; Ctrl+Return posts");
    text_->setStyleSheet(
        "QPlainTextEdit { border: 2px solid grey; border-radius: 15px; padding: 6px; "
        "background: white; }");
    connect(text_, &QPlainTextEdit::textChanged, this, [this] { textViewDidChange(); });

    counter_ = ui::plainLabel(postCounterText(0, limit_), this);
    counter_->setObjectName("counter");
    counter_->setFont(ui::systemFont(13));
    counter_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    picture_ = new QLabel(this);
    picture_->setObjectName("picture");
    picture_->setFixedSize(kPictureSize, kPictureSize);
    picture_->setAlignment(Qt::AlignCenter);
    attachPicture_ = new QPushButton("Attach Photo…", this);
    attachPicture_->setObjectName("attachPicture");
    attachPicture_->setToolTip("Choose a photo to post with the text");
    connect(attachPicture_, &QPushButton::clicked, this, [this] { clickPicture(); });

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(icon_, 0, Qt::AlignTop);
    header->addWidget(instructions_, 1);
    auto* photoRow = new QHBoxLayout;
    photoRow->setSpacing(12);
    photoRow->addWidget(picture_);
    photoRow->addWidget(attachPicture_, 0, Qt::AlignVCenter);
    photoRow->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    layout->addLayout(header);
    layout->addWidget(text_, 1);
    layout->addWidget(counter_);
    layout->addLayout(photoRow);

    if (mode_ == kFacebook) {
        addFacebookTo();
    } else {
        // A tweet carries no photo; the space stays as it is.
        for (QWidget* w :
             {static_cast<QWidget*>(picture_), static_cast<QWidget*>(attachPicture_)}) {
            QSizePolicy policy = w->sizePolicy();
            // A layout normally gives the room of a hidden widget to the others; this flag keeps
            // it reserved.
            policy.setRetainSizeWhenHidden(true);
            w->setSizePolicy(policy);
            w->hide();
        }
    }
    // The post starts with neither text nor photo; textViewDidChange() or didPickImage() turns OK
    // on.
    okButton_->setEnabled(false);
    setTabOrder(text_, attachPicture_);
}

void SocialMediaEntryVC::viewDidAppear(bool) {
    // The text has the keyboard when the editor opens.
    text_->setFocus(Qt::OtherFocusReason);
}

void SocialMediaEntryVC::addFacebookTo() {
    const QString address = facebookAddress();
    // The address is trimmed only for this test, so one of spaces alone adds nobody. To then stays
    // empty, which clickOK() reports instead of sending.
    if (address.trimmed().isEmpty() || !composer_) return;
    composer_->addRecipient(emailAddress(address.toStdString()), ComposeField::kTo);
}

void SocialMediaEntryVC::textViewDidChange() {
    // Counted in the same UTF-16 units as in shouldChangeText(), so the counter and the limit
    // agree.
    const int length = static_cast<int>(text_->toPlainText().size());
    // A photo alone can be posted: emptying the text keeps OK while one is attached.
    const bool hasPhoto = composer_ && !composer_->model().attachmentPaths().empty();
    if (okButton_) okButton_->setEnabled(length > 0 || hasPhoto);
    counter_->setText(postCounterText(length, limit_));
}

void SocialMediaEntryVC::clickOK() {
    // The composer is dropped once a post has gone through, so a second OK while the screen is
    // closing cannot send it twice.
    if (!composer_) return;
    const QString post = text_->toPlainText();
    ComposeModel& draft = composer_->model();
    // The two modes carry the text differently: a Facebook post as the subject, with the body left
    // alone, a tweet in the body under a fixed subject.
    if (mode_ == kFacebook) {
        composer_->setOverrideSubject(post);
        composer_->setSubject(post);
        if (draft.recipients(ComposeField::kTo).empty()) {
            // The address was cleared in the settings while the editor was open.
            showAlert("Error", "Please first set up your Facebook email in Social Media settings.");
            return;
        }
    } else {
        composer_->setOverrideSubject(kTweetSubject);
        composer_->setSubject(kTweetSubject);
        // The token and secret are filled in when the batch is built, never stored.
        composer_->setBody(QString::fromStdString(tweetStoredBody(post.toStdString())));
        // Once: a store that failed leaves the robot in To for the next try.
        if (draft.recipients(ComposeField::kTo).empty()) {
            const std::string domain = UserDefaults::standard().stringForKey("domain");
            composer_->addRecipient(emailAddress(tweetRobotAddress(domain)), ComposeField::kTo);
        }
    }
    composer_->send();
    // A store that failed said so (the composer's alert); the post stays to try again.
    if (!draft.theMessage()) return;
    // draft refers into the composer and must not be used from here on.
    composer_.reset();
    // Pops only while this screen is on top, as otherwise the pop would take away another screen.
    if (ui::NavigationController* nav = navigationController())
        if (nav->topViewController() == this) nav->popViewControllerAnimated(true);
}

void SocialMediaEntryVC::clickCancel() {
    if (ui::NavigationController* nav = navigationController())
        if (nav->topViewController() == this) nav->popViewControllerAnimated(true);
}

void SocialMediaEntryVC::clickPicture() {
    // Without a camera only one source is left, so the question is skipped.
    if (!camera_ || !camera_->isAvailable()) {
        showPicker(2);
        return;
    }
    auto* sheet =
        new ui::ActionSheet("Select Photo From", "Cancel", QString(), {"Camera", "Pictures"}, this);
    connect(sheet, &ui::ActionSheet::clickedButtonAtIndex, this, [this, sheet](int index) {
        // Matched by title and not by index, so the place of Cancel among the buttons does not
        // matter. The titles must stay the same as in the list above; Cancel matches neither and
        // does nothing.
        const QString choice = sheet->buttonTitleAtIndex(index);
        if (choice == "Camera") {
            showPicker(1);
        } else if (choice == "Pictures") {
            showPicker(2);
        }
    });
    ui::Window* window = ui::Window::keyWindow();
    sheet->showInView(window ? static_cast<QWidget*>(window) : this);
}

void SocialMediaEntryVC::showPicker(int sourceType) {
    // 1 is the camera; any other value, such as the 2 passed above, means the photo library.
    const std::shared_ptr<ImageSource>& source = sourceType == 1 ? camera_ : cameraRoll_;
    if (!source || !source->isAvailable()) {
        log::line(sourceType == 1 ? "source type Camera not available"
                                  : "source type PhotoLibrary not available");
        return;
    }
    // The picker may answer after this screen is gone: the QPointer is then null and the picture
    // is dropped. An empty answer changes nothing, so an earlier photo stays attached.
    QPointer<SocialMediaEntryVC> self(this);
    source->pickImage(this, [self](std::optional<PickedImage> picture) {
        if (self && picture) self->didPickImage(*picture);
    });
}

void SocialMediaEntryVC::didPickImage(const PickedImage& image) {
    // A new composer: the post carries only the last photo picked.
    makeComposer();
    addFacebookTo();
    const ComposeModel::AttachResult result =
        composer_->model().attachPhoto(image, ResampleSettings::fromUserDefaults());
    if (result.outcome != ComposeModel::AttachOutcome::Attached) {
        // The old composer is already gone, so after a failure the earlier photo is no longer
        // attached either and its preview has to go too.
        picture_->clear();
        showAlert("Can't attach", QString::fromStdString(result.reason));
        return;
    }
    // The preview is read from the path the attaching returned and scaled to fit the label with
    // its shape kept: 800 by 600 is shown as 96 by 72.
    const QPixmap shown(QString::fromStdString(result.path));
    picture_->setPixmap(
        shown.scaled(picture_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // Picking a photo changes no text, so textViewDidChange() does not run and OK is turned on
    // here.
    okButton_->setEnabled(true);
}

}  // namespace zintar
