#pragma once
// Queues: the main queue (the UI thread), named serial queues and the global
// queue, on one shared thread pool. Delays are multiplied by the test time scale.
#include <functional>
#include <memory>
#include <string>

namespace zintar {

// Cancels a delayed task; cancelling after it ran, or twice, is harmless.
class TimerToken {
public:
    TimerToken() = default;
    explicit TimerToken(std::shared_ptr<std::function<void()>> cancel) : cancel_(std::move(cancel)) {}
    void cancel();
    explicit operator bool() const { return static_cast<bool>(cancel_); }

private:
    std::shared_ptr<std::function<void()>> cancel_;
};

class Queue {
public:
    virtual ~Queue() = default;
    virtual void async(std::function<void()> f) = 0;
    // Runs f on this queue and waits. Runs f at once when already on the queue.
    virtual void sync(std::function<void()> f) = 0;
    virtual TimerToken after(double seconds, std::function<void()> f) = 0;
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;
};

// The main queue. Its work runs on the main thread: in the program Qt's event
// loop (installed with setMainQueueBackend), in tests the loop below.
Queue& mainQueue();
bool isMainThread();

// Serial queue on the shared pool: one task at a time, in order.
std::shared_ptr<Queue> makeSerialQueue(const std::string& label);
// The global (concurrent) queue: the pool itself.
Queue& globalQueue();

// Hooks for the program's event loop. post() must be callable from any thread.
struct MainQueueBackend {
    std::function<void(std::function<void()>)> post;
    std::function<void(double seconds, std::function<void()>)> postDelayed;
};
void setMainQueueBackend(MainQueueBackend backend);

// The test loop for the main queue (used when no backend is installed). Must
// be called on the main thread. Returns pred() at the end.
bool runMainLoopUntil(const std::function<bool()>& pred, double timeoutSeconds);
void runMainLoopFor(double seconds);
// Runs whatever main-queue work is due now, without waiting.
void drainMainQueue();

// Test-only: multiplies every delay and socket time-out (1.0 in the product).
void setTimeScale(double scale);
double timeScale();

}  // namespace zintar
