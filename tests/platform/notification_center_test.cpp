/*
 * Exercises the shared notification center: an observer is added for a name and optionally a
 * sender, post calls those that match, and the returned handle keeps the registration until it is
 * reset or destroyed. The tests use the same center, so each takes its own notification names and
 * leaves no handle behind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/notification_center.h"

namespace zintar {
namespace {

TEST(NotificationCenter, DeliversByNameAndObjectFilter) {
    auto& nc = NotificationCenter::defaultCenter();
    int a = 0, b = 0;
    int poster1 = 0, poster2 = 0;
    auto any = nc.addObserver("transferComplete", nullptr, [&](const Notification&) { ++a; });
    auto only1 = nc.addObserver("transferComplete", &poster1, [&](const Notification& n) {
        EXPECT_EQ(n.userInfo["k"].toInt(), 7);
        ++b;
    });
    // The unfiltered observer takes both transferComplete posts, the filtered one only poster1's,
    // and other reaches neither: 2 and 1.
    nc.post("transferComplete", &poster1, Value(Dict{{"k", 7}}));
    nc.post("transferComplete", &poster2, Value(Dict{{"k", 7}}));
    nc.post("other", &poster1);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
}

TEST(NotificationCenter, AnObserverMayRemoveItselfAndOthersDuringDelivery) {
    auto& nc = NotificationCenter::defaultCenter();
    int first = 0, second = 0;
    // Declared before the callbacks, which capture them by reference.
    ObserverHandle h1, h2;
    h1 = nc.addObserver("n", nullptr, [&](const Notification&) {
        ++first;
        h1.reset();
        h2.reset();
    });
    h2 = nc.addObserver("n", nullptr, [&](const Notification&) { ++second; });
    nc.post("n");
    nc.post("n");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0) << "an observer removed during delivery is not called";
}

TEST(NotificationCenter, HandleDestructionStopsDeliveryAcrossThreads) {
    auto& nc = NotificationCenter::defaultCenter();
    auto count = std::make_shared<std::atomic<int>>(0);
    {
        auto h = nc.addObserver("threaded", nullptr, [count](const Notification&) { ++*count; });
        std::thread t([&] {
            for (int i = 0; i < 1000; ++i) nc.post("threaded");
        });
        // After the join all 1000 posts are done, so the count read below cannot still grow.
        t.join();
    }
    int seen = count->load();
    nc.post("threaded");
    EXPECT_EQ(count->load(), seen);
    EXPECT_EQ(seen, 1000);
}

}  // namespace
}  // namespace zintar
