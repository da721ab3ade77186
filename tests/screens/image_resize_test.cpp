// The image scaler and the resample rule: photos made here as JPEGs with each of
// the eight orientations in their metadata, the box rule's sizes, and the JPEG
// written for attaching.
#include "mailui/image_resize.h"

#include <QBuffer>
#include <QColor>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "tests/support/screen_test.h"

namespace zintar::test {
namespace {

// A JPEG of the bitmap whose metadata gives the EXIF orientation (1 to 8).
QByteArray jpegWithOrientation(const QImage& stored, int exifOrientation) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(stored.save(&buffer, "JPEG", 95));
    // An APP1 "Exif" segment right after the start marker: a little-endian TIFF header
    // and one IFD with the orientation tag (0x0112, SHORT, one value).
    const unsigned char tiff[] = {'I',
                                  'I',
                                  0x2A,
                                  0,
                                  8,
                                  0,
                                  0,
                                  0,  // header, IFD at 8
                                  1,
                                  0,  // one entry
                                  0x12,
                                  0x01,
                                  3,
                                  0,
                                  1,
                                  0,
                                  0,
                                  0,  // orientation, SHORT, 1
                                  static_cast<unsigned char>(exifOrientation),
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0};  // no next IFD
    QByteArray app1("Exif\0\0", 6);
    app1.append(reinterpret_cast<const char*>(tiff), sizeof tiff);
    QByteArray segment("\xFF\xE1", 2);
    const int length = static_cast<int>(app1.size()) + 2;
    segment.append(static_cast<char>(length >> 8));
    segment.append(static_cast<char>(length & 0xFF));
    segment.append(app1);
    jpeg.insert(2, segment);
    return jpeg;
}

// Grey with a red block in the stored bitmap's top-left corner.
QImage markedBitmap(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(128, 128, 128));
    QPainter(&image).fillRect(0, 0, w / 6, h / 6, Qt::red);
    return image;
}

enum Corner { TopLeft, TopRight, BottomLeft, BottomRight, None };

bool isRed(QRgb c) {
    return qRed(c) > 200 && qGreen(c) < 80 && qBlue(c) < 80;
}

// The corner whose neighbourhood is red.
Corner redCorner(const QImage& image) {
    const int w = image.width(), h = image.height();
    const int dx = std::max(1, w / 30), dy = std::max(1, h / 30);
    const std::pair<QPoint, Corner> probes[] = {{{dx, dy}, TopLeft},
                                                {{w - 1 - dx, dy}, TopRight},
                                                {{dx, h - 1 - dy}, BottomLeft},
                                                {{w - 1 - dx, h - 1 - dy}, BottomRight}};
    Corner found = None;
    for (const auto& [p, corner] : probes) {
        if (isRed(image.pixel(p))) {
            if (found != None) return None;  // more than one: not a marker
            found = corner;
        }
    }
    return found;
}

void expectSize(const QImage& image, QSize expected) {
    EXPECT_NEAR(image.width(), expected.width(), 1) << "width";
    EXPECT_NEAR(image.height(), expected.height(), 1) << "height";
}

class ImageResizeTest : public ScreenTest {};

TEST_F(ImageResizeTest, EachOrientationComesOutUprightAndFittedLikeTheViewerShowsIt) {
    // A camera photo of 3264 by 2448 with P = 1000: stored upright it is fitted by its
    // longer side; stored on its side by its shorter side, and turned upright.
    struct Case {
        int exif;
        int orientation;
        QSize expected;
        Corner marker;  // where the stored top-left corner is displayed
    };
    const Case cases[] = {
        {1, kImageOrientationUp, {1000, 750}, TopLeft},
        {2, kImageOrientationUpMirrored, {1000, 750}, TopRight},
        {3, kImageOrientationDown, {1000, 750}, BottomRight},
        {4, kImageOrientationDownMirrored, {1000, 750}, BottomLeft},
        {5, kImageOrientationLeftMirrored, {1000, 1333}, TopLeft},
        {6, kImageOrientationRight, {1000, 1333}, TopRight},
        {7, kImageOrientationRightMirrored, {1000, 1333}, BottomRight},
        {8, kImageOrientationLeft, {1000, 1333}, BottomLeft},
    };
    const QImage stored = markedBitmap(3264, 2448);
    const ResampleSettings settings{true, 1000, 80};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exif);
        const QString path =
            QString::fromStdString(data_.path()) + QString("/photo%1.jpg").arg(c.exif);
        writeFileOrDie(path.toStdString(), jpegWithOrientation(stored, c.exif).toStdString());

        const PickedImage picked = readPickedImage(path);
        ASSERT_FALSE(picked.bitmap.isNull());
        EXPECT_EQ(picked.bitmap.size(), QSize(3264, 2448));
        EXPECT_EQ(picked.orientation, c.orientation);

        const QImage result = imageForAttaching(picked, settings);
        expectSize(result, c.expected);
        // Qt's own reader, turning the photo for display, is the independent judge.
        QImageReader displayed(path);
        displayed.setAutoTransform(true);
        const QImage shown = displayed.read();
        EXPECT_EQ(redCorner(shown), c.marker);
        EXPECT_EQ(redCorner(result), c.marker);
    }
}

TEST_F(ImageResizeTest, BoxRuleSizesAndNeverEnlarging) {
    struct Case {
        QSize stored;
        int orientation;
        QSize expected;
    };
    const Case cases[] = {
        {{4000, 3000}, kImageOrientationUp, {1000, 750}},
        {{3000, 4000}, kImageOrientationUp, {750, 1000}},
        {{3264, 2448}, kImageOrientationUp, {1000, 750}},
        {{2448, 3264}, kImageOrientationUp, {750, 1000}},
        {{3264, 2448}, kImageOrientationRight, {1000, 1333}},
        {{800, 600}, kImageOrientationUp, {800, 600}},
        {{800, 600}, kImageOrientationRight, {600, 800}},
        {{1000, 1000}, kImageOrientationUp, {1000, 1000}},
        {{5000, 10}, kImageOrientationUp, {1000, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("%1x%2 orientation %3")
                         .arg(c.stored.width())
                         .arg(c.stored.height())
                         .arg(c.orientation)
                         .toStdString());
        const PickedImage picked{markedBitmap(c.stored.width(), c.stored.height()), c.orientation};
        const auto box = resampleBox(picked.displayedSize(), 1000);
        ASSERT_TRUE(box.has_value());
        const QImage result = scaledCopyOfSize(picked.bitmap, picked.orientation, *box);
        expectSize(result, c.expected);
        EXPECT_EQ(result.devicePixelRatio(), 1.0);
    }
    // The boxes of the rule themselves.
    EXPECT_EQ(*resampleBox({3264, 2448}, 1000), QSizeF(1000, 750));
    const QSizeF portrait = *resampleBox({2448, 3264}, 1000);
    EXPECT_NEAR(portrait.width(), 1333.3, 0.1);
    EXPECT_EQ(portrait.height(), 1000);
}

TEST_F(ImageResizeTest, EmptyBoxesUnknownOrientationsAndSettingsThatAskForNoScaling) {
    const QImage bitmap = markedBitmap(400, 300);
    // A zero or negative box makes no image.
    for (QSizeF box : {QSizeF(0, 0), QSizeF(0, 100), QSizeF(-5, 100), QSizeF(100, -1)})
        EXPECT_TRUE(scaledCopyOfSize(bitmap, kImageOrientationUp, box).isNull());
    EXPECT_TRUE(scaledCopyOfSize(QImage(), kImageOrientationUp, {100, 100}).isNull());
    // An orientation outside the eight is read as up.
    for (int odd : {-1, 8, 42}) {
        const QImage result = scaledCopyOfSize(bitmap, odd, {200, 150});
        expectSize(result, {200, 150});
        EXPECT_EQ(redCorner(result), TopLeft);
    }
    // "image_pixels" empty, 0 or negative, or resampling off: the photo keeps its size,
    // and is still turned upright.
    const PickedImage sideways{bitmap, kImageOrientationRight};
    for (const ResampleSettings& s :
         {ResampleSettings{true, 0, 80}, ResampleSettings{true, -300, 80},
          ResampleSettings{false, 100, 80}}) {
        const QImage result = imageForAttaching(sideways, s);
        expectSize(result, {300, 400});
        EXPECT_EQ(redCorner(result), TopRight);
    }
    UserDefaults::standard().setBool("resample_images", true);
    UserDefaults::standard().setString("image_pixels", "");
    expectSize(imageForAttaching(sideways, ResampleSettings::fromUserDefaults()), {300, 400});
    UserDefaults::standard().setInteger("image_pixels", 100);
    UserDefaults::standard().setInteger("image_quality", 50);
    const ResampleSettings fromDefaults = ResampleSettings::fromUserDefaults();
    EXPECT_TRUE(fromDefaults.resampleImages);
    EXPECT_EQ(fromDefaults.imagePixels, 100);
    EXPECT_EQ(fromDefaults.imageQuality, 50);
    expectSize(imageForAttaching(sideways, fromDefaults), {100, 133});
}

TEST_F(ImageResizeTest, WritesTheJpegAtItsQualityOrLogsWhyNot) {
    const QString dir = QString::fromStdString(data_.path());
    const PickedImage picked{markedBitmap(1600, 1200), kImageOrientationUp};
    // Quality changes the bytes; out-of-range qualities are clamped, not refused.
    const QImage image = imageForAttaching(picked, {true, 800, 0});
    const QByteArray low = jpegData(image, 10), high = jpegData(image, 95);
    ASSERT_FALSE(low.isEmpty());
    EXPECT_LT(low.size(), high.size());
    EXPECT_EQ(jpegData(image, -20), jpegData(image, 0));
    EXPECT_EQ(jpegData(image, 250), jpegData(image, 100));
    // A see-through picture comes out white where nothing was drawn.
    QImage clear(64, 64, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    const QImage flat = QImage::fromData(jpegData(clear, 90), "JPEG");
    ASSERT_FALSE(flat.isNull());
    EXPECT_GT(qGray(flat.pixel(32, 32)), 240);

    EXPECT_EQ(writePickedPhoto(picked, {true, 800, 70}, dir + "/image1.jpg"), PhotoWrite::Written);
    QImageReader back(dir + "/image1.jpg");
    EXPECT_EQ(back.format(), "jpeg");
    EXPECT_EQ(back.size(), QSize(800, 600));

    EXPECT_EQ(writePickedPhoto(picked, {true, 800, 70}, dir + "/missing/image2.jpg"),
              PhotoWrite::WriteFailed);
    EXPECT_EQ(readFileOrDie(paths::logFile()).find("can't create JPEG from image"),
              std::string::npos);
    EXPECT_EQ(writePickedPhoto(PickedImage{}, {true, 800, 70}, dir + "/image3.jpg"),
              PhotoWrite::NoImage);
    EXPECT_NE(readFileOrDie(paths::logFile()).find("can't create JPEG from image"),
              std::string::npos);
    EXPECT_FALSE(QFileInfo::exists(dir + "/image3.jpg"));
}

}  // namespace
}  // namespace zintar::test
