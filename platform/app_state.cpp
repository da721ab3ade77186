/*
 * Keeps the application state in one atomic value and the open background tasks, with their expiry
 * handlers, in a map guarded by a mutex.
 */
#include "platform/app_state.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace zintar {

namespace {
std::atomic<ApplicationState> gState{ApplicationState::Active};
std::mutex gTaskMutex;
std::map<BackgroundTaskId, std::function<void()>> gTasks;
// Starts at 1, so the first ids differ from kInvalidBackgroundTask, which is 0.
BackgroundTaskId gNextTask = 1;
}  // namespace

ApplicationState applicationState() { return gState.load(); }
void setApplicationState(ApplicationState s) { gState.store(s); }

BackgroundTaskId beginBackgroundTask(std::function<void()> expirationHandler) {
    std::lock_guard lk(gTaskMutex);
    BackgroundTaskId id = gNextTask++;
    gTasks[id] = std::move(expirationHandler);
    return id;
}

void endBackgroundTask(BackgroundTaskId id) {
    std::lock_guard lk(gTaskMutex);
    gTasks.erase(id);
}

int activeBackgroundTaskCount() {
    std::lock_guard lk(gTaskMutex);
    return static_cast<int>(gTasks.size());
}

void fireBackgroundTaskExpiryForTesting() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lk(gTaskMutex);
        for (auto& [id, h] : gTasks)
            if (h) handlers.push_back(h);
    }
    // Copies run after the lock is released, since a handler may call endBackgroundTask(), which
    // takes the same mutex.
    for (auto& h : handlers) h();
}

}  // namespace zintar
