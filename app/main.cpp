// Program entry: parses the command line, points the program at its data
// folder and runs the Qt event loop as the main queue.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <cstring>
#include <string>

#include "platform/app_state.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"

int main(int argc, char** argv) {
    std::string dataDir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) dataDir = argv[++i];
    }
    if (!dataDir.empty()) zintar::paths::setDataDir(dataDir);

    QApplication app(argc, argv);
    zintar::setMainQueueBackend({
        [](std::function<void()> f) { QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection); },
        [](double seconds, std::function<void()> f) {
            QMetaObject::invokeMethod(
                qApp,
                [seconds, f = std::move(f)]() mutable {
                    QTimer::singleShot(static_cast<int>(seconds * 1000), qApp, std::move(f));
                },
                Qt::QueuedConnection);
        },
    });
    zintar::log::setFile(zintar::paths::logFile());
    zintar::UserDefaults::standard().setStorePath(zintar::paths::defaultsFile());

    QMainWindow window;
    window.setWindowTitle("Zintar");
    window.resize(420, 720);
    window.show();
    QObject::connect(&app, &QApplication::aboutToQuit, [] { zintar::UserDefaults::standard().synchronize(); });
    return app.exec();
}
