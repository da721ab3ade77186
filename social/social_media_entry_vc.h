#pragma once
// The post editor: the text of a Facebook post or a tweet, its counter, a
// photo for Facebook, and OK, which stores the post as a mail in the Outbox
// through a composer that is never shown. A Facebook post is mailed to the
// user's Facebook upload address with the text as subject; a tweet is mailed
// to the service's robot (the body's token and secret are filled in only when
// the batch is built, see transfer/tweet_mail.h).
#include <QPlainTextEdit>
#include <QPointer>
#include <memory>

#include "mailui/compose_message_vc.h"
#include "mailui/image_sources.h"
#include "ui/view_controller.h"

class QLabel;
class QPushButton;

namespace zintar {

class AppDelegate_Shared;

// The post's text: every edit is weighed against the limit before it is made
// (typing, paste, drop and input methods alike).
class PostTextView : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit PostTextView(QWidget* parent = nullptr);
    int limit() const { return limit_; }
    void setLimit(int limit) { limit_ = limit; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

  private:
    // Whether replacing the selection with `replacement` is allowed.
    bool shouldChangeText(const QString& replacement) const;

    int limit_ = 0;
};

class SocialMediaEntryVC : public ui::ViewController {
    Q_OBJECT
  public:
    enum Mode { kTwitter = 0, kFacebook = 1 };

    // The hub must outlive the screen.
    SocialMediaEntryVC(AppDelegate_Shared& hub, int mode, QWidget* parent = nullptr);
    ~SocialMediaEntryVC() override;

    int mode() const { return mode_; }
    int limit() const { return limit_; }
    PostTextView* text() const { return text_; }
    QLabel* icon() const { return icon_; }
    QLabel* picture() const { return picture_; }
    QPushButton* attachPicture() const { return attachPicture_; }
    QLabel* instructions() const { return instructions_; }
    QLabel* counter() const { return counter_; }
    ui::BarButtonItem* okButton() const { return okButton_; }
    composeMessageVC* composer() const { return composer_.get(); }

    // Where photos come from (tests give their own).
    void setImageSources(std::shared_ptr<ImageSource> cameraRoll,
                         std::shared_ptr<ImageSource> camera);

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

    // The Facebook upload address ("fb_email", else the fallback setting) into the
    // composer's To field.
    void addFacebookTo();
    void clickOK();
    void clickCancel();
    void clickPicture();
    // 1 the camera, 2 the pictures folder.
    void showPicker(int sourceType);

  private:
    void makeComposer();
    void textViewDidChange();
    void didPickImage(const PickedImage& image);

    AppDelegate_Shared& hub_;
    int mode_;
    int limit_;
    PostTextView* text_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* picture_ = nullptr;
    QPushButton* attachPicture_ = nullptr;
    QLabel* instructions_ = nullptr;
    QLabel* counter_ = nullptr;
    QPointer<ui::BarButtonItem> okButton_;
    QPointer<ui::BarButtonItem> cancelButton_;
    std::unique_ptr<composeMessageVC> composer_;
    std::shared_ptr<ImageSource> cameraRoll_;
    std::shared_ptr<ImageSource> camera_;
};

// The setting that holds the address a Facebook post goes to when "fb_email" is empty.
inline constexpr const char* kFacebookFallbackEmailKey = "fb_email_fallback";

}  // namespace zintar
