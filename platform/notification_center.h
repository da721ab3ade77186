#pragma once
// Notification centre: string names, an optional object filter, a userInfo
// dictionary. Delivery is synchronous on the posting thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/value.h"

namespace zintar {

struct Notification {
    std::string name;
    const void* object = nullptr;
    Value userInfo;
};

// Removes its observation when destroyed or reset.
class ObserverHandle {
public:
    ObserverHandle() = default;
    explicit ObserverHandle(std::function<void()> remove) : remove_(std::move(remove)) {}
    ObserverHandle(ObserverHandle&& o) noexcept : remove_(std::move(o.remove_)) { o.remove_ = nullptr; }
    ObserverHandle& operator=(ObserverHandle&& o) noexcept;
    ObserverHandle(const ObserverHandle&) = delete;
    ObserverHandle& operator=(const ObserverHandle&) = delete;
    ~ObserverHandle() { reset(); }
    void reset();

private:
    std::function<void()> remove_;
};

class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    // object == nullptr observes the name from any poster.
    [[nodiscard]] ObserverHandle addObserver(const std::string& name, const void* object,
                                             std::function<void(const Notification&)> f);
    void post(const std::string& name, const void* object = nullptr, Value userInfo = {});
    void post(const Notification& n) { post(n.name, n.object, n.userInfo); }

private:
    struct Entry {
        std::string name;
        const void* object;
        std::function<void(const Notification&)> f;
        bool removed = false;
        std::recursive_mutex callMutex;  // removal waits for a call in progress on another thread
    };
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace zintar
