#pragma once
// A function that the program (or a test) installs once and any thread may
// call: the platform's way to reach a service that lives above it.
#include <functional>
#include <mutex>

namespace zintar {

template <typename Signature>
class InstalledFunction {
  public:
    void set(std::function<Signature> f) {
        std::lock_guard lk(mutex_);
        f_ = std::move(f);
    }
    // A copy, so that it runs without the lock; empty when none is installed.
    std::function<Signature> get() const {
        std::lock_guard lk(mutex_);
        return f_;
    }

  private:
    mutable std::mutex mutex_;
    std::function<Signature> f_;
};

}  // namespace zintar
