#pragma once
// The "Social Media" settings page opened from the settings menu of a
// launched hub (the service's edition, with an account), a browser that
// records what it is asked to open, and ways to reach the PIN popup.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>

#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "settings/settings_menu.h"
#include "settings/social_media_settings_vc.h"
#include "store/social_credentials.h"
#include "tests/screens/settings_page_fixture.h"
#include "tests/support/browser_recorder.h"
#include "ui/popover_controller.h"

namespace zintar::test {

class SocialMediaPageTest : public SettingsPageTest {
  protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        makeAccount();
    }
    void TearDown() override {
        SettingsPageTest::TearDown();
        setTimeScale(1.0);
    }

    // Opens the page from the settings menu (pushed on a phone, in a popover on a tablet).
    SocialMediaSettingsVC* open(ui::UserInterfaceIdiom idiom = ui::UserInterfaceIdiom::Phone) {
        harness.reset();
        harness = std::make_unique<ui::testing::ScreenHarness>(idiom);
        settings = qobject_cast<Settings*>(makeSettingsScreen(hub));
        nav = harness->showInNavigationController(settings);
        EXPECT_TRUE(ui::testing::tapRow(settings->tableView(), {1, 3}));
        ui::testing::processEvents();
        if (idiom == ui::UserInterfaceIdiom::Pad) {
            pageNav = qobject_cast<ui::NavigationController*>(
                settings->popover()->contentViewController());
        } else {
            pageNav = nav;
        }
        page =
            pageNav ? qobject_cast<SocialMediaSettingsVC*>(pageNav->topViewController()) : nullptr;
        EXPECT_NE(page, nullptr);
        return page;
    }

    // The popup, once it is on screen.
    CustomLoginPopup* popup() {
        ui::testing::runUntil(
            [&] { return page && page->loginPopup() && page->loginPopup()->isAppeared(); });
        return page ? page->loginPopup() : nullptr;
    }

    static std::optional<std::string> item(const char* name) {
        return CredentialStore::shared().secret(kCredentialService, name);
    }
    static bool twitterConnect() { return UserDefaults::standard().boolForKey(kTwitterConnectKey); }

    // Every file under the data folder that holds the text.
    std::vector<std::string> filesHolding(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data_.path())) {
            if (!entry.is_regular_file()) continue;
            if (readFileOrDie(entry.path().string()).find(text) != std::string::npos)
                found.push_back(entry.path().string());
        }
        return found;
    }

    BrowserRecorder browser;
    QPointer<Settings> settings;
    QPointer<ui::NavigationController> pageNav;
    QPointer<SocialMediaSettingsVC> page;
};

}  // namespace zintar::test
