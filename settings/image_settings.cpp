/*
 * Works directly on three user defaults and keeps no copy, so the defaults are the one state that
 * reading and the setters share. The switch and the quality are synchronized right after they are
 * set; the pixel count, which can change with each keystroke, is only set. It is stored as an
 * integer and read back as text.
 */
#include "settings/image_settings.h"

#include <algorithm>
#include <cmath>

#include "platform/user_defaults.h"
#include "platform/value.h"

namespace zintar {

namespace {
constexpr const char* kResampleImagesKey = "resample_images";
constexpr const char* kImageQualityKey = "image_quality";
constexpr const char* kImagePixelsKey = "image_pixels";
}  // namespace

ImageSettings::Values ImageSettings::load() {
    const auto& defaults = UserDefaults::standard();
    return {defaults.boolForKey(kResampleImagesKey), defaults.integerForKey(kImageQualityKey),
            defaults.stringForKey(kImagePixelsKey)};
}

void ImageSettings::clickResample(bool on) {
    auto& defaults = UserDefaults::standard();
    defaults.setBool(kResampleImagesKey, on);
    defaults.synchronize();
}

std::int64_t ImageSettings::clickResolution(double value) {
    // Converting a double beyond the range of int64 is undefined, so the clamp precedes the cast.
    // NaN would pass through the clamp, hence the finite test. 84.9 is stored as 84.
    const std::int64_t quality =
        std::isfinite(value) ? static_cast<std::int64_t>(std::trunc(std::clamp(value, -1e9, 1e9)))
                             : 0;
    auto& defaults = UserDefaults::standard();
    defaults.setInteger(kImageQualityKey, quality);
    defaults.synchronize();
    return quality;
}

std::int64_t ImageSettings::pixelsDidChange(const std::string& text) {
    // Empty, zero or negative values are stored as they are: the scaler leaves such
    // photos at their own size.
    const std::int64_t pixels = Value(text).toInt();
    UserDefaults::standard().setInteger(kImagePixelsKey, pixels);
    return pixels;
}

}  // namespace zintar
