/*
 * Checks task order, inline execution, thread choice and cancellation for serial queues and the
 * main queue. Worker threads or the test body post closures that write to locals captured by
 * reference, so each test waits for them before reading the results. Work posted to the main queue
 * from another thread runs only while the test drives the main loop, which is why the loop calls
 * come before the final checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch.h"

namespace zintar {
namespace {

TEST(Dispatch, SerialQueueRunsTasksOneAtATimeInOrder) {
    auto q = makeSerialQueue("com.brovik.MyQueue");
    EXPECT_EQ(q->label(), "com.brovik.MyQueue");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false};
    for (int i = 0; i < 200; ++i) {
        q->async([&, i] {
            if (running.fetch_add(1) != 0) overlap = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    // Queued behind the 200 tasks, this empty one returns only after they finish, so order can be
    // read without a lock.
    q->sync([] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlap.load());
}

TEST(Dispatch, SyncRunsInlineWhenAlreadyOnTheQueue) {
    auto q = makeSerialQueue("q");
    bool inner = false;
    q->sync([&] {
        EXPECT_TRUE(q->isCurrent());
        q->sync([&] { inner = true; });  // would deadlock if not inline
    });
    EXPECT_TRUE(inner);
    bool ran = false;
    mainQueue().sync([&] { ran = true; });  // on the main thread: inline
    EXPECT_TRUE(ran);
}

TEST(Dispatch, MainQueueWorkFromWorkersRunsOnTheMainThread) {
    std::atomic<int> done{0};
    std::atomic<bool> allMain{true};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            mainQueue().async([&] {
                if (!isMainThread()) allMain = false;
                ++done;
            });
        });
    // Joining before the loop runs works because async does not wait for its task.
    for (auto& t : ts) t.join();
    EXPECT_TRUE(runMainLoopUntil([&] { return done.load() == 4; }, 5));
    EXPECT_TRUE(allMain.load());
}

TEST(Dispatch, MainSyncFromAWorkerWaitsForTheMainLoop) {
    std::atomic<bool> finished{false};
    int value = 0;
    std::thread t([&] {
        mainQueue().sync([&] { value = 42; });
        finished = true;
    });
    // The loop must run before the join: the worker is blocked in sync until the main thread
    // executes its task.
    EXPECT_TRUE(runMainLoopUntil([&] { return finished.load(); }, 5));
    t.join();
    EXPECT_EQ(value, 42);
}

TEST(Dispatch, CancelledDelayedWorkNeverRuns) {
    // Shrinks the 1.0 delays to 0.01 so the test stays quick; the last line restores the scale for
    // later tests.
    setTimeScale(0.01);
    auto q = makeSerialQueue("timers");
    std::atomic<int> fired{0}, cancelledFired{0};
    auto keep = q->after(1.0, [&] { ++fired; });
    auto drop = q->after(1.0, [&] { ++cancelledFired; });
    drop.cancel();
    auto mainKeep = mainQueue().after(1.0, [&] { ++fired; });
    auto mainDrop = mainQueue().after(1.0, [&] { ++cancelledFired; });
    mainDrop.cancel();
    EXPECT_TRUE(runMainLoopUntil([&] { return fired.load() == 2; }, 5));
    // The cancelled work was due at about the same time, so the loop runs a little longer to let a
    // wrongly kept timer show up.
    runMainLoopFor(0.05);
    EXPECT_EQ(cancelledFired.load(), 0);
    setTimeScale(1.0);
}

}  // namespace
}  // namespace zintar
