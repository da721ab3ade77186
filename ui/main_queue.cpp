#include "ui/main_queue.h"

#include <QApplication>
#include <QTimer>

#include "platform/dispatch.h"

namespace zintar::ui {

void installQtMainQueue() {
    setMainQueueBackend({
        [](std::function<void()> f) {
            QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
        },
        [](double seconds, std::function<void()> f) {
            // The timer must start on the main thread, so post the start there.
            QMetaObject::invokeMethod(
                qApp,
                [seconds, f = std::move(f)]() mutable {
                    QTimer::singleShot(static_cast<int>(seconds * 1000), qApp, std::move(f));
                },
                Qt::QueuedConnection);
        },
    });
}

}  // namespace zintar::ui
