/*
 * Gets one picture from the user, from a file or from the camera, and hands it to a callback, with
 * an empty optional for "cancelled". The file route reads the chosen path with readPickedImage,
 * while the camera route presents a CameraCaptureVC that takes over the callback. That screen
 * empties done_ before it calls it, so whichever of a picture, Cancel, an error or destruction
 * comes first gives the only answer.
 */
#include "mailui/image_sources.h"

#include <QCamera>
#include <QCameraDevice>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "platform/log.h"
#include "ui/alert_view.h"
#include "ui/file_dialog.h"
#include "ui/navigation_controller.h"

namespace zintar {

namespace {

class CameraRollImageSource : public ImageSource {
  public:
    void pickImage(ui::ViewController* presenter,
                   std::function<void(std::optional<PickedImage>)> done) override {
        QString dir = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
        // The callback moves into the lambda, which does not capture this source, so the source
        // need not live until the dialog is answered.
        ui::openFileDialog(
            presenter, "Photo from Pictures", ui::FileDialogMode::Open, dir,
            [done = std::move(done)](const QString& path) {
                if (path.isEmpty()) {
                    done(std::nullopt);
                } else {
                    // An unreadable file still arrives as a picture, but with a null bitmap;
                    // writePickedPhoto answers NoImage for it.
                    done(readPickedImage(path));
                }
            },
            {}, "Images (*.jpg *.jpeg *.png *.gif *.bmp *.webp *.tif *.tiff)");
    }
};

class CameraImageSource : public ImageSource {
  public:
    bool isAvailable() const override { return !QMediaDevices::videoInputs().isEmpty(); }
    void pickImage(ui::ViewController* presenter,
                   std::function<void(std::optional<PickedImage>)> done) override {
        // The camera may have been unplugged since the caller asked, so it is looked for again. In
        // this case `done` runs before pickImage returns.
        if (!presenter || !isAvailable()) {
            done(std::nullopt);
            return;
        }
        auto* capture = new CameraCaptureVC(std::move(done));
        presenter->presentViewController(new ui::NavigationController(capture), true);
    }
};

}  // namespace

std::shared_ptr<ImageSource> makeCameraRollImageSource() {
    return std::make_shared<CameraRollImageSource>();
}

std::shared_ptr<ImageSource> makeCameraImageSource() {
    return std::make_shared<CameraImageSource>();
}

// --- CameraCaptureVC -----------------------------------------------------------------------

CameraCaptureVC::CameraCaptureVC(std::function<void(std::optional<PickedImage>)> done,
                                 QWidget* parent)
    : ui::ViewController(parent), done_(std::move(done)) {
    setObjectName("cameraCaptureVC");
}

CameraCaptureVC::~CameraCaptureVC() {
    // camera_ is still null when the view was never loaded.
    if (camera_) camera_->stop();
    // Gone without an answer (its window closed): the asker hears "cancelled".
    if (done_) std::exchange(done_, nullptr)(std::nullopt);
}

void CameraCaptureVC::viewDidLoad() {
    setTitle("Photo from Camera");
    auto* cancel = new ui::BarButtonItem(ui::BarButtonSystemItem::Cancel, this);
    connect(cancel, &ui::BarButtonItem::triggered, this, [this] { finish(std::nullopt); });
    setLeftBarButtonItem(cancel);
    auto* take = new ui::BarButtonItem("Take Photo", ui::BarButtonItemStyle::Done, this);
    setRightBarButtonItem(take);

    preview_ = new QVideoWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(preview_);

    // The session only connects camera, capture and preview; it does not own them, so each has
    // this screen as its parent.
    session_ = new QMediaCaptureSession(this);
    camera_ = new QCamera(QMediaDevices::defaultVideoInput(), this);
    capture_ = new QImageCapture(this);
    session_->setCamera(camera_);
    session_->setImageCapture(capture_);
    session_->setVideoOutput(preview_);
    connect(take, &ui::BarButtonItem::triggered, this, [this] {
        // A click is ignored while the camera is still starting or busy with an earlier picture.
        if (capture_->isReadyForCapture()) capture_->capture();
    });
    connect(capture_, &QImageCapture::imageCaptured, this, [this](int, const QImage& image) {
        // The camera's picture arrives upright.
        finish(PickedImage{image, kImageOrientationUp});
    });
    auto failed = [this](const QString& text) {
        log::f("camera: {}", text.toStdString());
        auto* alert =
            new ui::AlertView("Camera", "The camera could not take a picture: " + text, "Ok", {});
        // The alert is shown before finish() because finish() dismisses this screen.
        alert->show();
        finish(std::nullopt);
    };
    connect(camera_, &QCamera::errorOccurred, this,
            [failed](QCamera::Error, const QString& text) { failed(text); });
    connect(capture_, &QImageCapture::errorOccurred, this,
            [failed](int, QImageCapture::Error, const QString& text) { failed(text); });
    // Started last, so that an error raised while starting already finds its handler connected.
    camera_->start();
}

// The callback is moved into a local before the dismissal: if that destroys the screen, the
// destructor finds done_ empty and does not answer "cancelled" as well. A second call, such as an
// error after the picture, finds no callback and gives no second answer. After the dismissal no
// member may be touched.
void CameraCaptureVC::finish(std::optional<PickedImage> picture) {
    if (camera_) camera_->stop();
    auto done = std::exchange(done_, nullptr);
    dismissViewControllerAnimated(true);
    if (done) done(std::move(picture));
}

}  // namespace zintar
