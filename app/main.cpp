// Program entry: parses the command line, points the program at its data
// folder, hands a "zintar:" URL to a running instance when there is one, and
// otherwise starts the program with the Qt event loop as the main queue.
#include <QApplication>
#include <cstring>
#include <string>

#include "app/app_startup.h"
#include "app/main_menu.h"
#include "linkui/web_desktop_services.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "settings/account_config_view.h"
#include "store/app_delegate_shared.h"
#include "ui/icons.h"
#include "ui/main_queue.h"

int main(int argc, char** argv) {
    std::string dataDir;
    QString url;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
            dataDir = argv[++i];
        } else if (strncasecmp(argv[i], "zintar:", 7) == 0 && url.isEmpty()) {
            url = QString::fromUtf8(argv[i]);
        }
    }
    if (!dataDir.empty()) zintar::paths::setDataDir(dataDir);

    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName("zintar");
    zintar::log::setFile(zintar::paths::logFile());

    // One program per data folder: a later start hands its URL over and ends.
    if (int status = zintar::app::handOffToRunningInstance(url); status >= 0) return status;

    zintar::ui::installQtMainQueue();
    zintar::ui::installIconTheme();
    zintar::installWebDesktopServices();
    zintar::UserDefaults::standard().setStorePath(zintar::paths::defaultsFile());

    zintar::AppDelegate_Shared hub;
    zintar::AppDelegate_Shared::setShared(&hub);
    zintar::app::UrlReceiver receiver(hub);
    receiver.listen();
    zintar::app::installTerminationHandler();

    zintar::app::StartupScreens screens;
    zintar::app::addMainMenu(screens, hub);
    zintar::addAccountForm(screens, hub);  // after the menu: the form reloads it
    zintar::app::AppStartup startup(hub, screens);
    if (startup.didFinishLaunching() && !url.isEmpty()) {
        hub.handleURL(url.toStdString());
    }
    int status = app.exec();
    startup.applicationWillTerminate();
    zintar::AppDelegate_Shared::setShared(nullptr);
    return status;
}
