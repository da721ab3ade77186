#pragma once
// Where a photo for attaching comes from. The phone's image picker offered
// its photo library and its camera; the desktop offers a file dialog on the
// user's pictures folder ("Photo from Pictures") and, when Qt Multimedia
// lists a camera, one picture taken with it ("Photo from Camera").
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "mailui/image_resize.h"
#include "ui/view_controller.h"

class QCamera;
class QImageCapture;
class QMediaCaptureSession;
class QVideoWidget;

namespace zintar {

class ImageSource {
  public:
    virtual ~ImageSource() = default;
    virtual bool isAvailable() const { return true; }
    // Asks the user for one picture over the presenter's window. `done` runs once, on the
    // main thread, with the picture, or none when the user cancelled.
    virtual void pickImage(ui::ViewController* presenter,
                           std::function<void(std::optional<PickedImage>)> done) = 0;
};

// A file dialog on the user's pictures folder that offers images only.
std::shared_ptr<ImageSource> makeCameraRollImageSource();
// The system's default camera: available only when Qt Multimedia lists a camera.
std::shared_ptr<ImageSource> makeCameraImageSource();

// The screen that takes one picture: the camera's picture live, "Take Photo" and Cancel.
class CameraCaptureVC : public ui::ViewController {
    Q_OBJECT
  public:
    explicit CameraCaptureVC(std::function<void(std::optional<PickedImage>)> done,
                             QWidget* parent = nullptr);
    ~CameraCaptureVC() override;
    void viewDidLoad() override;

  private:
    void finish(std::optional<PickedImage> picture);

    std::function<void(std::optional<PickedImage>)> done_;
    QCamera* camera_ = nullptr;
    QImageCapture* capture_ = nullptr;
    QMediaCaptureSession* session_ = nullptr;
    QVideoWidget* preview_ = nullptr;
};

}  // namespace zintar
