// The account form's place in the start-up: start-up hands the form what it
// needs (the main menu's reload), so the settings screens never reach into app/.
#include "app/app_startup.h"
#include "settings/account_config_view.h"

namespace zintar {

void addAccountForm(app::StartupScreens& screens, AppDelegate_Shared& hub) {
    screens.makeAccountForm = [&hub]() -> ui::ViewController* {
        return new accountConfigView(hub);
    };
    accountConfigView::setMainMenuReload(screens.reloadMainMenu);
}

}  // namespace zintar
