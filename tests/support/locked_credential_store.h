#pragma once
// Keyrings that cannot do what is asked of them, as a locked keyring (or one
// that is not running) answers: with an error that says "locked".
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/credential_store.h"

namespace zintar::test {

// Locked from the start: it neither reads, takes nor removes anything.
struct LockedCredentialStore : CredentialStore {
    bool setSecret(const std::string&, const std::string&, const std::string&,
                   std::string* e) override {
        if (e) *e = "locked";
        return false;
    }
    std::optional<std::string> secret(const std::string&, const std::string&,
                                      std::string* e) override {
        if (e) *e = "locked";
        return std::nullopt;
    }
    bool removeSecret(const std::string&, const std::string&, std::string* e) override {
        if (e) *e = "locked";
        return false;
    }
};

// The in-memory keyring, which the test locks as it goes: its reads (of every item, or
// only of some), and its changes (storing and removing) each on their own. What it held
// stays. It counts the reads asked of it.
class LockableCredentialStore : public CredentialStore {
  public:
    // Reads of these items fail; of every item when `items` is empty.
    void lockReads(std::set<std::string> items = {}) {
        std::lock_guard lk(m_);
        readsLocked_ = true;
        lockedItems_ = std::move(items);
    }
    void unlockReads() {
        std::lock_guard lk(m_);
        readsLocked_ = false;
    }
    void lockChanges(bool on) { changesLocked_ = on; }
    // Only removals fail: a password just stored cannot be taken back.
    void lockRemovals(bool on) { removalsLocked_ = on; }
    int reads() const { return reads_; }
    void resetReads() { reads_ = 0; }

    bool setSecret(const std::string& s, const std::string& a, const std::string& v,
                   std::string* e) override {
        if (changesLocked_) return locked(e);
        return kept_->setSecret(s, a, v, e);
    }
    std::optional<std::string> secret(const std::string& s, const std::string& a,
                                      std::string* e) override {
        ++reads_;
        {
            std::lock_guard lk(m_);
            if (readsLocked_ && (lockedItems_.empty() || lockedItems_.count(a))) {
                locked(e);
                return std::nullopt;
            }
        }
        return kept_->secret(s, a, e);
    }
    bool removeSecret(const std::string& s, const std::string& a, std::string* e) override {
        if (changesLocked_ || removalsLocked_) return locked(e);
        return kept_->removeSecret(s, a, e);
    }

  private:
    static bool locked(std::string* e) {
        if (e) *e = "locked";
        return false;
    }

    std::unique_ptr<CredentialStore> kept_ = makeMemoryCredentialStore();
    std::atomic<bool> changesLocked_{false};
    std::atomic<bool> removalsLocked_{false};
    std::atomic<int> reads_{0};
    std::mutex m_;
    bool readsLocked_ = false;
    std::set<std::string> lockedItems_;
};

// Installs a lockable keyring as the program's; the returned one stays valid until the
// next replacement (each test's data folder makes a new one).
inline LockableCredentialStore& useLockableCredentialStore() {
    auto owned = std::make_unique<LockableCredentialStore>();
    LockableCredentialStore& store = *owned;
    CredentialStore::setShared(std::move(owned));
    return store;
}

}  // namespace zintar::test
