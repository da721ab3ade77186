#pragma once
// The logic of the "Images" settings page, without widgets: whether picked
// photos are resampled, their JPEG quality and their size in pixels, each
// stored the moment it changes. The page (ImageSettingsVC) is a thin view.
#include <cstdint>
#include <string>

namespace zintar {

class ImageSettings {
  public:
    // What the page shows, read afresh at every appearance.
    struct Values {
        bool resample = false;
        std::int64_t quality = 0;  // per cent
        std::string pixels;        // "image_pixels" read as text
    };
    static Values load();

    // The switch: stored at once.
    static void clickResample(bool on);
    // The slider: its value truncated toward zero.
    static std::int64_t clickResolution(double value);
    // Each change of the pixel field, and Return: the integer value of the field's text
    // (0 when it is no number). Returns the value stored.
    static std::int64_t pixelsDidChange(const std::string& text);
};

}  // namespace zintar
