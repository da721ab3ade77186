/*
 * Runs closures on three kinds of queue: serial queues and a global queue, which share a thread
 * pool, and a main queue. Work for the main queue goes to the installed event loop, or else into
 * lists that the run-loop functions pump on the main thread. Delays on all queues are multiplied
 * by one time scale when they are scheduled. Cancelling a timer sets a flag that is read just
 * before its closure would run, so it also stops a closure that is already due but hasn't started.
 */
#include "platform/dispatch.h"

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace zintar {

namespace {

std::atomic<double> gTimeScale{1.0};
// Taken during static initialization, which normally runs on the thread that later enters main();
// isMainThread() compares with it.
const std::thread::id gMainThread = std::this_thread::get_id();

using SteadyClock = std::chrono::steady_clock;

// With a scale of 0.1, 2 seconds become 200 ms; a negative delay becomes 0 and is due at once.
std::chrono::nanoseconds scaled(double seconds) {
    double s = seconds * gTimeScale.load();
    if (s < 0) s = 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// The shared thread pool behind serial queues and the global queue.
class Pool {
public:
    // The work guard keeps run() from returning while there is nothing to do; without it the
    // threads would end at once. It is built from io_, so io_ has to stay declared first.
    Pool() : guard_(asio::make_work_guard(io_)) {
        // Between 4 and 16 threads: 8 cores give 8, 64 give 16, and an unknown count, reported as
        // 0, gives 4.
        unsigned n = std::max(4u, std::min(16u, std::thread::hardware_concurrency()));
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Pool() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& io() { return io_; }
    static Pool& instance() {
        // Never destroyed: queues may be used from static destructors and detached work.
        static Pool* p = new Pool;
        return *p;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

template <typename Executor>
TimerToken scheduleTimer(Executor ex, double seconds, std::function<void()> f) {
    auto timer = std::make_shared<asio::steady_timer>(ex, scaled(seconds));
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The handler owns the timer, which keeps it alive until it fires or is cancelled. `ec` is set
    // when the wait was cancelled in time; the flag covers an expiry already queued by then, which
    // arrives without an error.
    timer->async_wait([timer, cancelled, f = std::move(f)](const std::error_code& ec) {
        if (!ec && !cancelled->load()) f();
    });
    // The token holds only a weak reference, so keeping it after the timer has fired doesn't keep
    // the timer or `f` alive.
    std::weak_ptr<asio::steady_timer> weak = timer;
    return TimerToken(std::make_shared<std::function<void()>>([cancelled, weak, ex] {
        // Set at once on the calling thread, before the posted cancel gets its turn. If `f` has
        // already begun on another thread, it runs on.
        cancelled->store(true);
        // Cancel on the timer's executor: asio timers are not thread-safe.
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    }));
}

// The strand runs closures one at a time in the order posted, though not always on the same pool
// thread, so code here must not rely on thread identity.
class SerialQueue : public Queue, public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(std::string label)
        : label_(std::move(label)), strand_(asio::make_strand(Pool::instance().io())) {}
    void async(std::function<void()> f) override { asio::post(strand_, std::move(f)); }
    void sync(std::function<void()> f) override {
        // Waiting for our own strand from inside it would never end, so a nested call runs `f`
        // directly, ahead of closures already queued.
        if (isCurrent()) {
            f();
            return;
        }
        std::promise<void> done;
        asio::post(strand_, [&] {
            f();
            done.set_value();
        });
        // The caller blocks until `f` has run, which is what lets the closure capture by
        // reference. Two queues that sync to each other at the same time would both wait forever.
        done.get_future().wait();
    }
    TimerToken after(double seconds, std::function<void()> f) override {
        return scheduleTimer(strand_, seconds, std::move(f));
    }
    bool isCurrent() const override { return strand_.running_in_this_thread(); }
    const std::string& label() const override { return label_; }

private:
    std::string label_;
    asio::strand<asio::io_context::executor_type> strand_;
};

class GlobalQueue : public Queue {
public:
    void async(std::function<void()> f) override { asio::post(Pool::instance().io(), std::move(f)); }
    // There is no order to keep on this queue, so `f` simply runs on the calling thread.
    // isCurrent() is likewise false even on a pool thread.
    void sync(std::function<void()> f) override { f(); }
    TimerToken after(double seconds, std::function<void()> f) override {
        return scheduleTimer(Pool::instance().io().get_executor(), seconds, std::move(f));
    }
    bool isCurrent() const override { return false; }
    const std::string& label() const override { return label_; }

private:
    std::string label_ = "global";
};

// The main queue: forwards to the program's event loop when one is installed,
// otherwise keeps its own list that runMainLoopUntil() pumps on the main thread.
class MainQueue : public Queue {
public:
    void async(std::function<void()> f) override {
        std::function<void(std::function<void()>)> post;
        {
            std::lock_guard lk(m_);
            if (backend_.post) {
                // Copied under the lock but called after it is released: a backend that calls back
                // into this queue would otherwise deadlock on m_.
                post = backend_.post;
            } else {
                tasks_.push_back(std::move(f));
                cv_.notify_all();
                return;
            }
        }
        post(std::move(f));
    }
    void sync(std::function<void()> f) override {
        if (isMainThread()) {
            f();
            return;
        }
        std::promise<void> done;
        async([&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    TimerToken after(double seconds, std::function<void()> f) override {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        // The flag travels inside the task, so the token works the same with a backend and with
        // our own list. A cancelled task keeps its place until it is due and then does nothing.
        auto task = [cancelled, f = std::move(f)] {
            if (!cancelled->load()) f();
        };
        std::function<void(double, std::function<void()>)> postDelayed;
        {
            std::lock_guard lk(m_);
            if (backend_.postDelayed) {
                postDelayed = backend_.postDelayed;
            } else {
                timers_.emplace(SteadyClock::now() + scaled(seconds), std::move(task));
                cv_.notify_all();
            }
        }
        // The backend gets the delay in seconds, already scaled. Only one of the two branches has
        // moved from `task`, as postDelayed is empty when the list took it.
        if (postDelayed) postDelayed(seconds * gTimeScale.load(), std::move(task));
        return TimerToken(std::make_shared<std::function<void()>>([cancelled] { cancelled->store(true); }));
    }
    bool isCurrent() const override { return isMainThread(); }
    const std::string& label() const override { return label_; }

    // Hands work that was waiting in our lists over to the new backend. The lists are swapped out
    // first because async() and after() take m_ themselves, and may put the work back if the
    // backend lacks that function.
    void setBackend(MainQueueBackend b) {
        std::deque<std::function<void()>> pending;
        std::multimap<SteadyClock::time_point, std::function<void()>> timers;
        {
            std::lock_guard lk(m_);
            backend_ = std::move(b);
            pending.swap(tasks_);
            timers.swap(timers_);
        }
        for (auto& t : pending) async(std::move(t));
        auto now = SteadyClock::now();
        for (auto& [when, t] : timers) {
            // after() will multiply by the scale again, so it is divided out here: 2 real seconds
            // left at scale 0.5 are passed as 4 and become 2 once more. Overdue timers get 0.
            double s = std::chrono::duration<double>(when - now).count() / gTimeScale.load();
            after(s > 0 ? s : 0, std::move(t));
        }
    }

    // Runs due work; waits at most until `deadline` for more. Returns after one batch.
    void pumpOnce(SteadyClock::time_point deadline) {
        std::deque<std::function<void()>> batch;
        {
            std::unique_lock lk(m_);
            auto due = [&] {
                return !tasks_.empty() || (!timers_.empty() && timers_.begin()->first <= SteadyClock::now());
            };
            if (!due()) {
                auto wakeAt = deadline;
                if (!timers_.empty() && timers_.begin()->first < wakeAt) wakeAt = timers_.begin()->first;
                // Sleeps until the deadline or the earliest timer known now, whichever is first.
                // The predicate guards against spurious wake-ups.
                cv_.wait_until(lk, wakeAt, due);
            }
            batch.swap(tasks_);
            auto now = SteadyClock::now();
            // Posted tasks run first, then due timers in order of due time; timers with equal
            // times keep the order they were added in.
            while (!timers_.empty() && timers_.begin()->first <= now) {
                batch.push_back(std::move(timers_.begin()->second));
                timers_.erase(timers_.begin());
            }
        }
        // Runs without the lock, so tasks may use this queue. What they post lands in tasks_ and
        // waits for the next pump.
        for (auto& t : batch) t();
    }

private:
    std::string label_ = "main";
    std::mutex m_;
    std::condition_variable cv_;
    MainQueueBackend backend_;
    std::deque<std::function<void()>> tasks_;
    std::multimap<SteadyClock::time_point, std::function<void()>> timers_;
};

MainQueue& mainQueueImpl() {
    static MainQueue* q = new MainQueue;
    return *q;
}

}  // namespace

void TimerToken::cancel() {
    // An empty token does nothing, and cancelling twice is harmless because the flag just stays
    // set.
    if (cancel_) (*cancel_)();
}

Queue& mainQueue() { return mainQueueImpl(); }

bool isMainThread() { return std::this_thread::get_id() == gMainThread; }

std::shared_ptr<Queue> makeSerialQueue(const std::string& label) {
    return std::make_shared<SerialQueue>(label);
}

Queue& globalQueue() {
    static GlobalQueue* q = new GlobalQueue;
    return *q;
}

void setMainQueueBackend(MainQueueBackend backend) { mainQueueImpl().setBackend(std::move(backend)); }

bool runMainLoopUntil(const std::function<bool()>& pred, double timeoutSeconds) {
    // The timeout is real time and ignores the time scale.
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(timeoutSeconds));
    while (!pred()) {
        // One last look at the condition after time has run out. With a timeout of 0 no queued
        // work runs at all.
        if (SteadyClock::now() >= deadline) return pred();
        // Wake at least every 10 ms so conditions changed by other threads are seen.
        auto step = std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(10));
        mainQueueImpl().pumpOnce(step);
    }
    return true;
}

void runMainLoopFor(double seconds) {
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(seconds));
    while (SteadyClock::now() < deadline) mainQueueImpl().pumpOnce(deadline);
}

// A deadline of now means no waiting: what is due runs as a single batch, and tasks it posts stay
// queued.
void drainMainQueue() { mainQueueImpl().pumpOnce(SteadyClock::now()); }

// Zero and negative values fall back to 1.0, which also keeps the division in setBackend() valid.
// Timers already scheduled keep their due time.
void setTimeScale(double scale) { gTimeScale.store(scale > 0 ? scale : 1.0); }
double timeScale() { return gTimeScale.load(); }

}  // namespace zintar
