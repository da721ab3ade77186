#pragma once
// User defaults: a registered domain (from the bundle's "registration"
// resource) under a persistent domain kept in a plist file. Registered values
// are never written to the file. Thread-safe.
#include <functional>
#include <mutex>
#include <string>

#include "platform/notification_center.h"
#include "platform/value.h"

namespace zintar {

// Posted on the main queue after any change, object = &UserDefaults::standard().
inline constexpr const char* kUserDefaultsDidChangeNotification = "NSUserDefaultsDidChangeNotification";

class UserDefaults {
public:
    static UserDefaults& standard();

    // Where the persistent domain lives; loads it. Called once at start
    // (paths.h gives the default location).
    void setStorePath(const std::string& plistPath);
    const std::string& storePath() const { return path_; }

    void registerDefaults(const Dict& defaults);

    Value objectForKey(const std::string& key) const;  // null when absent
    std::string stringForKey(const std::string& key) const;  // "" when absent
    std::int64_t integerForKey(const std::string& key) const;  // 0 when absent
    bool boolForKey(const std::string& key) const;  // false when absent
    double doubleForKey(const std::string& key) const;
    Dict dictionaryForKey(const std::string& key) const;  // empty when absent or not a dictionary
    Array arrayForKey(const std::string& key) const;
    bool hasPersistentValue(const std::string& key) const;

    void setObject(const std::string& key, Value v);  // a null value removes
    void setString(const std::string& key, const std::string& v) { setObject(key, Value(v)); }
    void setInteger(const std::string& key, std::int64_t v) { setObject(key, Value(static_cast<long long>(v))); }
    void setBool(const std::string& key, bool v) { setObject(key, Value(v)); }
    void setDouble(const std::string& key, double v) { setObject(key, Value(v)); }
    void removeObjectForKey(const std::string& key);

    // Writes the persistent domain to its file (atomically). Changes are also
    // written shortly after they are made and at exit.
    bool synchronize();

    // Test helper: forget both domains (does not touch the file).
    void resetForTesting();

private:
    void changed();
    mutable std::mutex mutex_;
    std::string path_;
    Dict registered_;
    Dict persistent_;
    bool dirty_ = false;
    bool notifyPending_ = false;
};

}  // namespace zintar
