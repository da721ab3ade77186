/*
 * Builds the widgets once in viewDidLoad and fills them from ImageSettings at each viewWillAppear,
 * which dereferences them and so needs viewDidLoad to have run. Input flows the other way, from a
 * widget's signal to an ImageSettings setter and on to the defaults. Filling must not count as
 * input: blockers silence the slider and the switch, and the pixel field listens to textEdited,
 * which setText does not emit.
 */
#include "settings/image_settings_vc.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/fonts.h"
#include "ui/tags.h"

namespace zintar {

ImageSettingsVC::ImageSettingsVC(QWidget* parent) : ui::ViewController(parent) {
    setObjectName("ImageSettingsVC");
    setTitle("Images");
}

void ImageSettingsVC::viewDidLoad() {
    setContentSizeForViewInPopover(QSize(320, 480));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(12);

    QLabel* resampleLabel = ui::plainLabel("Resample photos", this);
    resampleLabel->setFont(ui::systemFont(15));
    resampleSwith_ = new QCheckBox(this);
    resampleSwith_->setObjectName("resampleSwith");
    resampleSwith_->setAccessibleName("Resample photos");
    resampleLabel->setBuddy(resampleSwith_);
    grid->addWidget(resampleLabel, 0, 0);
    grid->addWidget(resampleSwith_, 0, 1, Qt::AlignRight);
    connect(resampleSwith_, &QCheckBox::clicked, this, &ImageSettingsVC::clickResample);

    QLabel* qualityCaption = ui::plainLabel("JPEG quality", this);
    qualityCaption->setFont(ui::systemFont(15));
    qualityLabel_ = ui::plainLabel({}, this);
    qualityLabel_->setObjectName("qualityLabel");
    qualityLabel_->setFont(ui::systemFont(15));
    grid->addWidget(qualityCaption, 1, 0);
    grid->addWidget(qualityLabel_, 1, 1, Qt::AlignRight);
    resolution_ = new QSlider(Qt::Horizontal, this);
    resolution_->setObjectName("resolution");
    resolution_->setAccessibleName("JPEG quality");
    // Positions are tenths of a per cent, so the slider runs from 100 to 1000; an arrow key moves
    // it by one per cent and a page step by ten.
    resolution_->setRange(kMinimumQuality * kSliderScale, kMaximumQuality * kSliderScale);
    resolution_->setSingleStep(kSliderScale);
    resolution_->setPageStep(10 * kSliderScale);
    qualityCaption->setBuddy(resolution_);
    grid->addWidget(resolution_, 2, 0, 1, 2);
    connect(resolution_, &QSlider::valueChanged, this, &ImageSettingsVC::clickResolution);

    QLabel* pixelsLabel = ui::plainLabel("Size in pixels", this);
    pixelsLabel->setFont(ui::systemFont(15));
    pixels_ = new QLineEdit(this);
    pixels_->setObjectName("pixels");
    pixels_->setMaxLength(9);
    // Only a hint for on-screen keyboards: other characters can still be typed or pasted, and
    // pixelsDidChange turns whatever arrives into a number.
    pixels_->setInputMethodHints(Qt::ImhDigitsOnly);
    pixelsLabel->setBuddy(pixels_);
    grid->addWidget(pixelsLabel, 3, 0);
    grid->addWidget(pixels_, 3, 1);
    connect(pixels_, &QLineEdit::textEdited, this,
            [](const QString& text) { ImageSettings::pixelsDidChange(text.toStdString()); });
    connect(pixels_, &QLineEdit::returnPressed, this, [this] {
        pixels_->clearFocus();
        ImageSettings::pixelsDidChange(pixels_->text().toStdString());
    });

    QLabel* note = ui::plainLabel(
        "With resampling on, photos you attach are scaled so that their longer side has at "
        "most this many pixels. Leave the size empty or 0 to keep photos at their own size.",
        this);
    note->setObjectName("imagesNote");
    note->setWordWrap(true);
    note->setFont(ui::systemFont(12));
    QPalette p = note->palette();
    p.setColor(QPalette::WindowText, ui::secondaryTextColor());
    note->setPalette(p);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addLayout(grid);
    layout->addWidget(note);
    layout->addStretch(1);
}

void ImageSettingsVC::viewWillAppear(bool) {
    setTitle("Images");
    const ImageSettings::Values values = ImageSettings::load();
    resetResampleButton(values.resample);
    {
        // Showing the stored value is not a change of it.
        const QSignalBlocker quiet(resolution_);
        // The clamp works on 64 bits, before the cast to int, so a huge stored number cannot wrap.
        // A stored 85 gives position 850, a stored 5 gives 100.
        resolution_->setValue(static_cast<int>(
            std::clamp<std::int64_t>(values.quality, kMinimumQuality, kMaximumQuality) *
            kSliderScale));
    }
    // With the slider's signal blocked, clickResolution does not run and the label has to be set
    // here. It takes the stored number, not the clamped position.
    showQuality(static_cast<double>(values.quality));
    pixels_->setText(QString::fromStdString(values.pixels));
}

void ImageSettingsVC::resetResampleButton(bool on) {
    const QSignalBlocker quiet(resampleSwith_);
    resampleSwith_->setChecked(on);
}

void ImageSettingsVC::clickResample(bool on) {
    ImageSettings::clickResample(on);
}

// The cast to double keeps the tenths that an integer division would drop. Position 857 becomes
// 85.7; the setter and the label both truncate it, so 85 is stored and "85 %" shown.
void ImageSettingsVC::clickResolution(int sliderValue) {
    const double percent = static_cast<double>(sliderValue) / kSliderScale;
    ImageSettings::clickResolution(percent);
    showQuality(percent);
}

void ImageSettingsVC::showQuality(double percent) {
    qualityLabel_->setText(QString::number(static_cast<long long>(percent)) + " %");
}

}  // namespace zintar
