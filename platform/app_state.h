#pragma once
// Application state and background tasks.
#include <functional>

namespace zintar {

enum class ApplicationState { Active, Inactive, Background };

ApplicationState applicationState();
void setApplicationState(ApplicationState s);  // the program and tests set it

using BackgroundTaskId = int;
inline constexpr BackgroundTaskId kInvalidBackgroundTask = 0;
// Always granted on the desktop; the expiry handler runs only when a test fires it.
BackgroundTaskId beginBackgroundTask(std::function<void()> expirationHandler);
void endBackgroundTask(BackgroundTaskId id);
int activeBackgroundTaskCount();
void fireBackgroundTaskExpiryForTesting();

}  // namespace zintar
