/*
 * Checks the layering of UserDefaults: a value set by the program hides the registered one, only
 * set values are saved, and a missing key reads as zero, false or empty. The tests share the one
 * standard object, each after making a fresh TempDataDir, and the last follows a change
 * notification from a worker to the main thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

TEST(UserDefaults, PersistentValuesSurviveARestartAndRegisteredOnesAreNeverWritten) {
    test::TempDataDir data;
    auto& d = UserDefaults::standard();
    d.registerDefaults({{"domain", "example.com"}, {"fetchNumber", 5}});
    d.setString("USERDOMAIN", "sea.example");
    d.setInteger("outboundSizeLimit", 100);

    // A "restart": forget everything, load the file again.
    d.resetForTesting();
    // The reset dropped the registered values as well; setting the path loads the file, so only
    // what was saved comes back.
    d.setStorePath(paths::defaultsFile());
    EXPECT_EQ(d.stringForKey("USERDOMAIN"), "sea.example");
    EXPECT_EQ(d.integerForKey("outboundSizeLimit"), 100);
    EXPECT_TRUE(d.objectForKey("domain").isNull()) << "registered values must not reach the file";
    EXPECT_EQ(test::readFileOrDie(paths::defaultsFile()).find("example.com"), std::string::npos);
}

TEST(UserDefaults, RemovingAKeyShowsTheRegisteredValueAgain) {
    test::TempDataDir data;
    auto& d = UserDefaults::standard();
    d.registerDefaults({{"domain", "example.com"}});
    d.setString("domain", "mine.example");
    EXPECT_EQ(d.stringForKey("domain"), "mine.example");
    d.removeObjectForKey("domain");
    EXPECT_EQ(d.stringForKey("domain"), "example.com");
}

TEST(UserDefaults, AbsentValuesCoerceToZeroFalseAndEmpty) {
    test::TempDataDir data;
    auto& d = UserDefaults::standard();
    EXPECT_EQ(d.integerForKey("nope"), 0);
    EXPECT_FALSE(d.boolForKey("nope"));
    EXPECT_EQ(d.stringForKey("nope"), "");
    EXPECT_TRUE(d.dictionaryForKey("nope").empty());
    d.setString("flag", "YES");
    EXPECT_TRUE(d.boolForKey("flag"));
}

TEST(UserDefaults, AChangeOnAWorkerThreadReachesAnObserverOnTheMainThread) {
    test::TempDataDir data;
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{false};
    auto obs = NotificationCenter::defaultCenter().addObserver(
        kUserDefaultsDidChangeNotification, nullptr, [&](const Notification&) {
            // Set before calls is raised, so that the wait below, which watches calls, cannot end
            // with this still unset.
            onMain = isMainThread();
            ++calls;
        });
    std::thread worker([] { UserDefaults::standard().setBool("showDiagnosticMessages", true); });
    worker.join();
    // The main thread was blocked in join, so the callback can run there only once its loop is
    // turned.
    EXPECT_TRUE(runMainLoopUntil([&] { return calls.load() > 0; }, 5));
    EXPECT_TRUE(onMain.load());
}

}  // namespace
}  // namespace zintar
