// The "Images" page: what the switch, the slider and the pixel field store,
// keystroke by keystroke, and the stored values shown again on return.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>

#include "settings/image_settings_vc.h"
#include "settings/settings_menu.h"
#include "tests/screens/settings_page_fixture.h"
#include "ui/popover_controller.h"

namespace zintar {
namespace {

using ui::UserInterfaceIdiom;

// Reaches the page as a user does, through its row on the settings screen, and keeps that screen
// so a test can leave the page and come back to it.
class ImageSettingsTest : public test::SettingsPageTest {
  protected:
    ImageSettingsVC* open(UserInterfaceIdiom idiom = UserInterfaceIdiom::Phone) {
        // Only the first call builds the settings screen; later calls tap the row again on the
        // same one. Within a test the idiom must therefore stay the same, as it also decides below
        // where the page is looked for.
        if (!settings) {
            harness.reset();
            harness = std::make_unique<ui::testing::ScreenHarness>(idiom);
            settings = qobject_cast<Settings*>(makeSettingsScreen(hub));
            nav = harness->showInNavigationController(settings);
        }
        EXPECT_TRUE(ui::testing::tapRow(settings->tableView(), {1, 2}));
        ui::testing::processEvents();
        // On a tablet the page sits in a navigation controller of its own inside the popover; on a
        // phone it is on top of the main one.
        if (idiom == UserInterfaceIdiom::Pad) {
            auto* pageNav = qobject_cast<ui::NavigationController*>(
                settings->popover()->contentViewController());
            page = pageNav ? qobject_cast<ImageSettingsVC*>(pageNav->topViewController()) : nullptr;
        } else {
            page = qobject_cast<ImageSettingsVC*>(nav->topViewController());
        }
        // An ASSERT cannot stand here, because it returns without a value and this function
        // returns a pointer. After a failure the caller still receives null.
        EXPECT_NE(page, nullptr);
        return page;
    }
    // The stored number, read afresh; page->pixels() is the text field.
    std::int64_t pixels() { return UserDefaults::standard().integerForKey("image_pixels"); }

    QPointer<Settings> settings;
    QPointer<ImageSettingsVC> page;
};

TEST(ImageSettingsValues, TheQualityIsTruncatedAndThePixelsReadAsAnInteger) {
    test::TempDataDir data;
    // The first pair tells truncating from rounding: 74.9 must give 74, where rounding would give
    // 75.
    const std::pair<double, std::int64_t> qualities[] = {
        {74.9, 74}, {75.0, 75}, {10.01, 10}, {99.99, 99}, {100.0, 100}};
    for (const auto& [slider, stored] : qualities) {
        EXPECT_EQ(ImageSettings::clickResolution(slider), stored) << slider;
        EXPECT_EQ(UserDefaults::standard().integerForKey("image_quality"), stored);
    }
    // Leading digits count and the rest is dropped, so 12px gives 12. Text without a number gives
    // 0, and a negative number is stored as it is.
    const std::pair<const char*, std::int64_t> texts[] = {{"1024", 1024}, {"", 0},    {"abc", 0},
                                                          {"0", 0},       {"-5", -5}, {"12px", 12}};
    for (const auto& [text, stored] : texts) {
        EXPECT_EQ(ImageSettings::pixelsDidChange(text), stored) << text;
        EXPECT_EQ(UserDefaults::standard().integerForKey("image_pixels"), stored);
    }
}

TEST_F(ImageSettingsTest, EachKeystrokeStoresThePixelsAndReturnStoresOnceMore) {
    open();
    EXPECT_EQ(page->title(), "Images");
    // Emptying the field is an edit like typing, so it stores 0 at once.
    test::clearField(page->pixels());
    EXPECT_EQ(pixels(), 0);
    page->pixels()->setFocus();
    const std::pair<QChar, std::int64_t> keys[] = {{'1', 1}, {'0', 10}, {'2', 102}, {'4', 1024}};
    for (const auto& [key, stored] : keys) {
        // sendEvent delivers the key before it returns, so the stored number can be read between
        // two keys. Each pair holds the number for the whole text so far: 1, 10, 102, 1024.
        QKeyEvent press(QEvent::KeyPress, key.unicode(), Qt::NoModifier, QString(key));
        QApplication::sendEvent(page->pixels(), &press);
        EXPECT_EQ(pixels(), stored) << "after " << key.toLatin1();
    }
    test::clearField(page->pixels());
    EXPECT_EQ(pixels(), 0);
    test::typeInto(page->pixels(), "800");
    // Something else stored the value meanwhile: Return stores the field's value again.
    UserDefaults::standard().setInteger("image_pixels", 7);
    // The text is still 800 while 7 is stored, so the 800 expected next can only come from Return.
    test::pressKey(page->pixels(), Qt::Key_Return);
    EXPECT_EQ(pixels(), 800);
    EXPECT_FALSE(page->pixels()->hasFocus());
}

TEST_F(ImageSettingsTest, TheSwitchAndSliderStoreAtOnceAndTheValuesComeBack) {
    auto& defaults = UserDefaults::standard();
    // Stored before the page opens, because the page takes its values when it is shown.
    defaults.setBool("resample_images", false);
    defaults.setInteger("image_quality", 60);
    defaults.setInteger("image_pixels", 640);
    open();
    EXPECT_FALSE(page->resampleSwith()->isChecked());
    EXPECT_EQ(page->resolution()->value(), 60 * ImageSettingsVC::kSliderScale);
    EXPECT_EQ(page->pixels()->text(), "640");
    EXPECT_EQ(defaults.integerForKey("image_quality"), 60);  // showing stores nothing

    page->resampleSwith()->click();
    EXPECT_TRUE(defaults.boolForKey("resample_images"));
    // The slider moves in tenths of a per cent; both the stored value and the label drop the
    // fraction.
    page->resolution()->setValue(749);  // 74.9 per cent
    EXPECT_EQ(defaults.integerForKey("image_quality"), 74);
    EXPECT_EQ(page->qualityLabel()->text(), "74 %");
    test::clearField(page->pixels());
    test::typeInto(page->pixels(), "1200");
    harness->screenshot(screenshotName("phone"));

    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    open();
    EXPECT_TRUE(page->resampleSwith()->isChecked());
    // The slider returns to 740, not to the 749 set above, because only whole per cents are
    // stored.
    EXPECT_EQ(page->resolution()->value(), 74 * ImageSettingsVC::kSliderScale);
    EXPECT_EQ(page->pixels()->text(), "1200");

    // Values changed elsewhere show when the page appears again, and showing them stores
    // nothing: the switch shows the registered default without storing it, and a quality
    // that the slider cannot show stays as it was stored.
    defaults.setBool("resample_images", false);
    // Called directly to stand for the page appearing again, without leaving it.
    page->viewWillAppear(false);
    EXPECT_FALSE(page->resampleSwith()->isChecked());
    // With the stored value removed, a read falls back to the registered default. The switch then
    // changes from off to on without a user's click, and that change must not be stored.
    defaults.removeObjectForKey("resample_images");
    defaults.setInteger("image_quality", 5);
    page->viewWillAppear(false);
    EXPECT_TRUE(page->resampleSwith()->isChecked()) << "the registered default is on";
    EXPECT_FALSE(defaults.hasPersistentValue("resample_images"));
    EXPECT_EQ(page->resolution()->value(),
              ImageSettingsVC::kMinimumQuality * ImageSettingsVC::kSliderScale);
    // The slider moved from 740 to its minimum, which a QSlider reports as a changed value. Taking
    // that for a user's move would overwrite the stored 5.
    EXPECT_EQ(defaults.integerForKey("image_quality"), 5);
}

// The quality is set before opening, so the label also shows that the page in the popover has read
// the stored value.
TEST_F(ImageSettingsTest, OnATabletThePageOpensInItsPopover) {
    UserDefaults::standard().setInteger("image_quality", 85);
    open(UserInterfaceIdiom::Pad);
    EXPECT_EQ(settings->popover()->popoverContentSize(), QSize(320, 480));
    EXPECT_EQ(page->qualityLabel()->text(), "85 %");
    harness->screenshot(screenshotName("tablet"));
}

}  // namespace
}  // namespace zintar
