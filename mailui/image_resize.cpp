/*
 * Turns a picked photo into a JPEG file. The stored pixels and their orientation travel separately
 * until scaledCopyOfSize, which shrinks the bitmap as stored and only then turns it upright.
 * writePickedPhoto drives the steps: box from the settings, upright copy, JPEG bytes, file. A
 * failed step hands on a null image or empty bytes, which end as NoImage.
 */
#include "mailui/image_resize.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>
#include <QTransform>
#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "platform/user_defaults.h"

namespace zintar {

// The flags are compared as one whole value because they combine: mirror and flip together make
// the 180 degree turn, and adding the quarter turn makes 270. Testing single bits would match the
// wrong case.
int orientationForTransformation(QImageIOHandler::Transformations transformation) {
    switch (static_cast<int>(transformation)) {
        case QImageIOHandler::TransformationMirror:
            return kImageOrientationUpMirrored;
        case QImageIOHandler::TransformationFlip:
            return kImageOrientationDownMirrored;
        case QImageIOHandler::TransformationRotate180:
            return kImageOrientationDown;
        case QImageIOHandler::TransformationRotate90:
            return kImageOrientationRight;
        case QImageIOHandler::TransformationRotate270:
            return kImageOrientationLeft;
        case QImageIOHandler::TransformationMirrorAndRotate90:
            return kImageOrientationRightMirrored;
        case QImageIOHandler::TransformationFlipAndRotate90:
            return kImageOrientationLeftMirrored;
        default:
            return kImageOrientationUp;
    }
}

bool isSideways(int orientation) {
    return orientation == kImageOrientationLeft || orientation == kImageOrientationRight ||
           orientation == kImageOrientationLeftMirrored ||
           orientation == kImageOrientationRightMirrored;
}

QSize PickedImage::displayedSize() const {
    return isSideways(orientation) ? bitmap.size().transposed() : bitmap.size();
}

PickedImage readPickedImage(const QString& path) {
    QImageReader reader(path);
    // The reader must not turn the image itself, or scaledCopyOfSize would turn it a second time.
    reader.setAutoTransform(false);
    PickedImage picked;
    picked.bitmap = reader.read();
    if (picked.bitmap.isNull()) {
        log::f("can't read image: {}", reader.errorString().toStdString());
        return {};
    }
    picked.orientation = orientationForTransformation(reader.transformation());
    return picked;
}

namespace {
// Turns a (scaled) stored bitmap the way it is displayed.
QImage upright(const QImage& image, int orientation) {
    const QTransform quarter = QTransform().rotate(90);  // clockwise on screen
    switch (orientation) {
        case kImageOrientationDown:
            return image.mirrored(true, true);
        case kImageOrientationLeft:
            return image.transformed(QTransform().rotate(270));
        case kImageOrientationRight:
            return image.transformed(quarter);
        case kImageOrientationUpMirrored:
            return image.mirrored(true, false);
        case kImageOrientationDownMirrored:
            return image.mirrored(false, true);
        case kImageOrientationLeftMirrored:
            // The mirroring has to come before the quarter turn; the other order would give the
            // right-mirrored result.
            return image.mirrored(false, true).transformed(quarter);
        case kImageOrientationRightMirrored:
            return image.mirrored(true, false).transformed(quarter);
        default:
            return image;
    }
}
}  // namespace

QImage scaledCopyOfSize(const QImage& bitmap, int orientation, QSizeF box) {
    // Written as !(x > 0) so that a NaN side is refused too.
    if (bitmap.isNull() || !(box.width() > 0) || !(box.height() > 0)) return {};
    if (orientation < kImageOrientationUp || orientation > kImageOrientationRightMirrored)
        orientation = kImageOrientationUp;
    // The fit compares the stored size with the box, before any turning: a photo stored
    // on its side therefore gets its shorter side fitted by a box made for its display.
    const double w = bitmap.width();
    const double h = bitmap.height();
    double rw = w;
    double rh = h;
    // One side is set from the box and the other follows from the ratio: 4000x3000 in an 800x600
    // box has r = 1.33, so the width becomes 800 and the height 800 / 1.33 = 600.
    if (w > box.width() || h > box.height()) {
        const double r = w / h;
        if (r > 1) {
            rw = box.width();
            rh = box.width() / r;
        } else {
            rw = box.height() * r;
            rh = box.height();
        }
    }
    // A long strip could round to nothing: 10000x2 fitted to a width of 100 gives a height of
    // 0.02, raised here to 1. The upper limits rule out enlarging.
    const int iw = std::clamp(static_cast<int>(std::lround(rw)), 1, bitmap.width());
    const int ih = std::clamp(static_cast<int>(std::lround(rh)), 1, bitmap.height());
    QImage scaled = (iw == bitmap.width() && ih == bitmap.height())
                        ? bitmap
                        : bitmap.scaled(iw, ih, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage result = upright(scaled, orientation);
    // With a ratio of 2, the painter in jpegData would draw the image at half its size.
    result.setDevicePixelRatio(1);
    return result;
}

ResampleSettings ResampleSettings::fromUserDefaults() {
    auto& d = UserDefaults::standard();
    return {d.boolForKey("resample_images"), d.integerForKey("image_pixels"),
            d.integerForKey("image_quality")};
}

// With P = 800, a photo displayed 4000x3000 gets s = 0.2 and the box 800x600. One displayed
// 3000x4000 gets about 1067x800; if it is stored on its side, as 4000x3000, it shrinks to 1067x800
// and is then turned to 800x1067.
std::optional<QSizeF> resampleBox(QSize displayedSize, std::int64_t pixels) {
    if (pixels <= 0 || displayedSize.width() <= 0 || displayedSize.height() <= 0)
        return std::nullopt;
    const double p = static_cast<double>(pixels);
    const double s = p / displayedSize.width();
    if (displayedSize.height() > displayedSize.width())
        return QSizeF(s * displayedSize.height(), p);
    return QSizeF(p, s * displayedSize.height());
}

QImage imageForAttaching(const PickedImage& picked, const ResampleSettings& settings) {
    std::optional<QSizeF> box;
    // Without a box the bitmap's own size is used below, which neither side exceeds, so nothing is
    // scaled.
    if (settings.resampleImages) box = resampleBox(picked.displayedSize(), settings.imagePixels);
    // Not resampled, the photo keeps its pixels but is still turned upright: the JPEG
    // written for it carries no orientation of its own.
    return scaledCopyOfSize(picked.bitmap, picked.orientation,
                            box.value_or(QSizeF(picked.bitmap.size())));
}

QByteArray jpegData(const QImage& image, std::int64_t quality) {
    if (image.isNull()) return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // Clamped while still 64 bits wide, so a huge setting cannot wrap in the cast. A setting of -1
    // becomes 0 and does not select Qt's default quality.
    writer.setQuality(static_cast<int>(std::clamp<std::int64_t>(quality, 0, 100)));
    // JPEG has no transparency: see-through parts show white, as on a page, not black.
    QImage opaque = image;
    if (image.hasAlphaChannel()) {
        opaque = QImage(image.size(), QImage::Format_RGB32);
        opaque.fill(Qt::white);
        // The painter is a temporary that ends with this statement, so the drawing is finished
        // before the writer reads the image.
        QPainter(&opaque).drawImage(0, 0, image);
    }
    if (!writer.write(opaque)) {
        log::f("JPEG encoding failed: {}", writer.errorString().toStdString());
        return {};
    }
    return bytes;
}

PhotoWrite writePickedPhoto(const PickedImage& picked, const ResampleSettings& settings,
                            const QString& path) {
    const QByteArray jpeg = jpegData(imageForAttaching(picked, settings), settings.imageQuality);
    if (jpeg.isEmpty()) {
        log::line("can't create JPEG from image");
        return PhotoWrite::NoImage;
    }
    QSaveFile file(path);
    // QSaveFile replaces `path` only in commit(), so a failure in any of these steps leaves an
    // earlier file there as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size() || !file.commit()) {
        log::f("can't write JPEG {}: {}", path.section('/', -1).toStdString(),
               file.errorString().toStdString());
        return PhotoWrite::WriteFailed;
    }
    return PhotoWrite::Written;
}

}  // namespace zintar
