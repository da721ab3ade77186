#pragma once
// The "Images" settings page: resample picked photos, their JPEG quality and
// their size in pixels. No Save or Cancel: each change is stored at once. A
// thin view over ImageSettings.
#include "settings/image_settings.h"
#include "ui/view_controller.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QSlider;

namespace zintar {

class ImageSettingsVC : public ui::ViewController {
    Q_OBJECT
  public:
    // The slider moves in tenths of a per cent, as a continuous slider does.
    static constexpr int kSliderScale = 10;
    static constexpr int kMinimumQuality = 10;
    static constexpr int kMaximumQuality = 100;

    explicit ImageSettingsVC(QWidget* parent = nullptr);

    QCheckBox* resampleSwith() const { return resampleSwith_; }
    QSlider* resolution() const { return resolution_; }
    QLineEdit* pixels() const { return pixels_; }
    QLabel* qualityLabel() const { return qualityLabel_; }

    void clickResample(bool on);
    void clickResolution(int sliderValue);
    // Sets the switch without storing anything.
    void resetResampleButton(bool on);

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

  private:
    void showQuality(double percent);

    QCheckBox* resampleSwith_ = nullptr;
    QSlider* resolution_ = nullptr;
    QLabel* qualityLabel_ = nullptr;
    QLineEdit* pixels_ = nullptr;
};

}  // namespace zintar
