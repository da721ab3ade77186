#pragma once
// Shrinking picked photos before they are attached: `scaledCopyOfSize` draws a
// photo upright into a box without ever enlarging it, and the resample rule of
// the composer and the post editor picks the box from the settings
// "resample_images", "image_pixels" and "image_quality".
#include <QImage>
#include <QImageIOHandler>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <cstdint>
#include <optional>

namespace zintar {

// How a stored bitmap is to be displayed, numbered as the phone numbers it.
enum ImageOrientation : int {
    kImageOrientationUp = 0,
    kImageOrientationDown = 1,
    kImageOrientationLeft = 2,   // displayed turned a quarter anticlockwise
    kImageOrientationRight = 3,  // displayed turned a quarter clockwise (a camera held upright)
    kImageOrientationUpMirrored = 4,
    kImageOrientationDownMirrored = 5,
    kImageOrientationLeftMirrored = 6,
    kImageOrientationRightMirrored = 7,
};

// The orientation of the transformation QImageReader reads from a photo's metadata.
int orientationForTransformation(QImageIOHandler::Transformations transformation);
// True for the left and right orientations, mirrored or not: displayed on its side.
bool isSideways(int orientation);

// A picked photo: its bitmap as stored and its orientation.
struct PickedImage {
    QImage bitmap;
    int orientation = kImageOrientationUp;
    // The size as displayed: width and height swapped for a photo on its side.
    QSize displayedSize() const;
};
// Reads a photo file as stored, with its orientation (none when it cannot be read).
PickedImage readPickedImage(const QString& path);

// A new upright image drawn from the stored bitmap, fitted into the box (box width,
// box height, compared with the stored size) and never enlarged; a null image when
// the box is empty or negative or there is no bitmap. An orientation outside the
// eight is taken as up.
QImage scaledCopyOfSize(const QImage& bitmap, int orientation, QSizeF box);

struct ResampleSettings {
    bool resampleImages = false;    // "resample_images"
    std::int64_t imagePixels = 0;   // "image_pixels": the size P aimed at
    std::int64_t imageQuality = 0;  // "image_quality": JPEG quality in per cent
    static ResampleSettings fromUserDefaults();
};

// The box the rule fits a photo into: P across the displayed width, the height in
// proportion, turned for a photo higher than wide. None means "keep the size": P
// that is 0 or negative (an empty setting) does not ask for any scaling.
std::optional<QSizeF> resampleBox(QSize displayedSize, std::int64_t pixels);

// The rule: the photo upright, scaled into the box when resampling is on, at its own
// size otherwise. A null image when none can be made.
QImage imageForAttaching(const PickedImage& picked, const ResampleSettings& settings);

// JPEG bytes at the quality in per cent (clamped to 0-100); empty when none can be made.
QByteArray jpegData(const QImage& image, std::int64_t quality);

enum class PhotoWrite { NoImage, Written, WriteFailed };
// The whole rule: resample, make the JPEG and write it to `path` through QSaveFile.
// NoImage logs "can't create JPEG from image" (nothing is to be attached); a failed
// write is logged and the caller attaches the path all the same.
PhotoWrite writePickedPhoto(const PickedImage& picked, const ResampleSettings& settings,
                            const QString& path);

}  // namespace zintar
