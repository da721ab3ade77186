/*
 * Looks settings up in two layers: the stored values first, then the registered defaults, which
 * are not written to the file. Each change goes through setObject(), which updates the stored
 * layer, saves it at once and queues a change notification on the main queue. One mutex guards
 * both layers, the path and the flags.
 */
#include "platform/user_defaults.h"

#include "platform/dispatch.h"
#include "platform/log.h"

namespace zintar {

UserDefaults& UserDefaults::standard() {
    // Never deleted, so the pointer captured by a queued notification stays valid up to exit.
    static UserDefaults* d = new UserDefaults;
    return *d;
}

void UserDefaults::setStorePath(const std::string& plistPath) {
    std::lock_guard lk(mutex_);
    path_ = plistPath;
    // The old values go even if the new file cannot be read or holds no dictionary.
    persistent_.clear();
    std::string error;
    if (auto v = readPlistFile(path_, &error)) {
        if (v->dict()) persistent_ = *v->dict();
    }
}

void UserDefaults::registerDefaults(const Dict& defaults) {
    std::lock_guard lk(mutex_);
    for (const auto& [k, v] : defaults) registered_[k] = v;
}

Value UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lk(mutex_);
    if (auto it = persistent_.find(key); it != persistent_.end()) return it->second;
    if (auto it = registered_.find(key); it != registered_.end()) return it->second;
    return {};
}

std::string UserDefaults::stringForKey(const std::string& key) const {
    Value v = objectForKey(key);
    // Other types, such as arrays, read as an empty string.
    return v.isString() || v.isNumber() ? v.toString() : "";
}
std::int64_t UserDefaults::integerForKey(const std::string& key) const { return objectForKey(key).toInt(); }
bool UserDefaults::boolForKey(const std::string& key) const { return objectForKey(key).toBool(); }
double UserDefaults::doubleForKey(const std::string& key) const { return objectForKey(key).toDouble(); }
Dict UserDefaults::dictionaryForKey(const std::string& key) const {
    Value v = objectForKey(key);
    return v.dict() ? *v.dict() : Dict{};
}
Array UserDefaults::arrayForKey(const std::string& key) const {
    Value v = objectForKey(key);
    return v.array() ? *v.array() : Array{};
}

bool UserDefaults::hasPersistentValue(const std::string& key) const {
    std::lock_guard lk(mutex_);
    return persistent_.count(key) > 0;
}

void UserDefaults::setObject(const std::string& key, Value v) {
    {
        std::lock_guard lk(mutex_);
        // A null value removes the stored entry, so a registered default shows through again.
        if (v.isNull())
            persistent_.erase(key);
        else
            persistent_[key] = std::move(v);
        dirty_ = true;
    }
    // Called after the lock is released, because changed() takes it again.
    changed();
}

void UserDefaults::removeObjectForKey(const std::string& key) { setObject(key, Value()); }

bool UserDefaults::synchronize() {
    std::unique_lock lk(mutex_);
    // Without a path the settings live in memory only, which counts as success.
    if (path_.empty()) return true;
    Value all{Dict(persistent_)};
    std::string path = path_;
    dirty_ = false;
    std::string error;
    // Written under the lock, so that an older copy cannot land on top of a newer one.
    bool ok = writePlistFile(path, all, &error);
    lk.unlock();
    if (!ok) log::f("cannot save the settings: {}", error);
    return ok;
}

void UserDefaults::changed() {
    // Settings are small and change rarely: write them at once so nothing is
    // lost on a crash.
    synchronize();
    {
        std::lock_guard lk(mutex_);
        // Three changes before the main queue gets its turn give one notification, not three.
        if (notifyPending_) return;
        notifyPending_ = true;
    }
    mainQueue().async([this] {
        {
            // Cleared before posting, so that a change made by an observer queues a further
            // notification.
            std::lock_guard lk(mutex_);
            notifyPending_ = false;
        }
        NotificationCenter::defaultCenter().post(kUserDefaultsDidChangeNotification, this);
    });
}

// Leaves the file on disk alone. notifyPending_ also stays, since a notification already queued
// will clear it.
void UserDefaults::resetForTesting() {
    std::lock_guard lk(mutex_);
    registered_.clear();
    persistent_.clear();
    path_.clear();
    dirty_ = false;
}

}  // namespace zintar
