/*
 * Keeps a list of observers and calls the matching ones on the posting thread. The list holds the
 * entries, while the handle given to an observer holds only a weak reference and a closure that
 * removes the entry. The list mutex is never held while an observer runs, so an observer may post,
 * add or remove. Each entry has its own lock, which makes removal wait for a running call.
 */
#include "platform/notification_center.h"

#include <algorithm>

namespace zintar {

ObserverHandle& ObserverHandle::operator=(ObserverHandle&& o) noexcept {
    if (this != &o) {
        reset();
        remove_ = std::move(o.remove_);
        o.remove_ = nullptr;
    }
    return *this;
}

void ObserverHandle::reset() {
    if (remove_) {
        // Emptied before the call, so that a reset() reached from within r() finds nothing to do.
        auto r = std::move(remove_);
        remove_ = nullptr;
        r();
    }
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* c = new NotificationCenter;
    return *c;
}

ObserverHandle NotificationCenter::addObserver(const std::string& name, const void* object,
                                               std::function<void(const Notification&)> f) {
    auto e = std::make_shared<Entry>();
    e->name = name;
    e->object = object;
    e->f = std::move(f);
    {
        std::lock_guard lk(mutex_);
        entries_.push_back(e);
    }
    std::weak_ptr<Entry> weak = e;
    // The closure keeps a plain pointer to the centre, so the centre must outlive its handles.
    return ObserverHandle([this, weak] {
        auto entry = weak.lock();
        if (!entry) return;
        {
            // Waits for a call in progress on another thread; on the same thread
            // (an observer removing itself) the recursive lock lets it through.
            std::lock_guard call(entry->callMutex);
            entry->removed = true;
        }
        std::lock_guard lk(mutex_);
        entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
    });
}

void NotificationCenter::post(const std::string& name, const void* object, Value userInfo) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lk(mutex_);
        for (auto& e : entries_)
            if (e->name == name && (e->object == nullptr || e->object == object)) targets.push_back(e);
    }
    Notification n{name, object, std::move(userInfo)};
    // The copied pointers keep an entry alive when its observer removes itself during the call. An
    // observer added meanwhile misses this post, and one removed meanwhile is skipped by its flag.
    for (auto& e : targets) {
        std::lock_guard call(e->callMutex);
        if (!e->removed) e->f(n);
    }
}

}  // namespace zintar
