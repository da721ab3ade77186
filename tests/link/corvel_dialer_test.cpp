/*
 * Runs a Corvel dialer's status check, log-on and hang-up and checks what reaches its commander
 * and the on-hook observer. The fixture gives every test a new dialer wired to a recording
 * commander. Calls on the dialer only start the work, so each test waits for a recorded result
 * before it asserts. Reports come through the main queue and the hand-over through the global
 * queue, so seeing one says nothing about the other.
 */
#include "link/corvel_dialer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "tests/support/recording_commander.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

class CorvelDialerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before the dialer is made: the flag is read at construction, and a later
        // change would not reach this dialer.
        UserDefaults::standard().setBool("showDiagnosticMessages", true);
        dialer_ = std::make_shared<ipDialCorvel>();
        dialer_->setCommander(commander_);
        onHook_ = NotificationCenter::defaultCenter().addObserver(
            kPhoneIsOnTheHookNotification, nullptr, [this](const Notification& n) {
                // The observer accepts any sender, so this fails if a notification carries another
                // object than this dialer's.
                EXPECT_EQ(n.object, dialer_->notificationObject());
                ++onHook_count_;
            });
    }

    test::TempDataDir data_;
    std::shared_ptr<test::MailSessionCommander> commander_ =
        std::make_shared<test::MailSessionCommander>();
    std::shared_ptr<ipDialCorvel> dialer_;
    std::atomic<int> onHook_count_{0};
    // Declared last and so destroyed first, before the counter and the dialer that its callback
    // uses.
    ObserverHandle onHook_;
};

TEST_F(CorvelDialerTest, StatusCheckReportsConnectedOnTheMainThreadAndReleasesItsQueue) {
    dialer_->getStatus("192.168.1.1", 2101);
    // setStatus is the second of the two calls, so once it is in, the list is complete.
    ASSERT_TRUE(commander_->waitFor([&] { return commander_->has("setStatus"); }));
    auto calls = commander_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, "getting status for Corvel type device at 192.168.1.1");
    EXPECT_EQ(calls[1].op, "setStatus");
    EXPECT_EQ(calls[1].status, makeStatusDictionary(2, 1));
    EXPECT_TRUE(calls[0].onMainThread);
    EXPECT_TRUE(calls[1].onMainThread);
    EXPECT_FALSE(dialer_->hasQueue());
    EXPECT_EQ(onHook_count_.load(), 0);
    EXPECT_FALSE(commander_->has("connectToMailServer"));
}

TEST_F(CorvelDialerTest, LogonHandsOverToTheCommander) {
    dialer_->logon("192.168.1.1", 2101);
    ASSERT_TRUE(commander_->waitFor(
        [&] { return commander_->has("connectToMailServer") && commander_->lines().size() == 2; }));
    std::vector<std::string> expected = {"logging into 192.168.1.1, port 2101",
                                         "connectToMailServer command issued"};
    EXPECT_EQ(commander_->lines(), expected);
    EXPECT_TRUE(dialer_->hasQueue());  // the link stays up with its dialer
    EXPECT_FALSE(commander_->has("setStatus"));
    EXPECT_EQ(onHook_count_.load(), 0);

    // The hang-up at the end of the session.
    dialer_->HangUp();
    ASSERT_TRUE(commander_->waitFor([&] { return onHook_count_.load() == 1; }));
    ASSERT_TRUE(commander_->waitFor([&] { return commander_->hasLine("hanging up now"); }));
}

TEST_F(CorvelDialerTest, LogonWithShutdownHangsUpWithoutHandOver) {
    dialer_->setShutdownConnection(true);
    dialer_->logon("192.168.1.1", 2101);
    ASSERT_TRUE(commander_->waitFor([&] { return onHook_count_.load() == 1; }));
    // The notification and the line arrive separately, so a count of 1 does not yet show that the
    // second line is in.
    ASSERT_TRUE(commander_->waitFor([&] { return commander_->lines().size() == 2; }));
    std::vector<std::string> expected = {"logging into 192.168.1.1, port 2101", "hanging up now"};
    EXPECT_EQ(commander_->lines(), expected);
    // Any hand-over would have been issued before the hang-up line reached the main queue.
    drainMainQueue();
    EXPECT_FALSE(commander_->has("connectToMailServer"));
}

TEST_F(CorvelDialerTest, OneDialerServesAStatusCheckAndThenALogon) {
    // The "Connection control" screen's use: status, then a log-on on the same dialer.
    auto screen = std::make_shared<test::ConnectionControlCommander>();
    dialer_->setCommander(screen);
    dialer_->getStatus("10.0.0.1", 23);
    // With shutdown on, the log-on would hang up instead of handing over, and the wait below would
    // run out.
    dialer_->setShutdownConnection(false);
    dialer_->logon("10.0.0.1", 23);
    // The hand-over runs on the global queue, the report on the main queue: wait for both.
    ASSERT_TRUE(screen->waitFor(
        [&] { return screen->has("beginConnectionProcess") && screen->has("setStatus"); }));
    ASSERT_EQ(screen->statuses().size(), 1u);
    EXPECT_EQ(screen->statuses()[0], makeStatusDictionary(2, 1));
    EXPECT_TRUE(dialer_->hasQueue());  // created again by the log-on
}

TEST_F(CorvelDialerTest, WithoutDiagnosticsOnlyTheReportsArrive) {
    UserDefaults::standard().setBool("showDiagnosticMessages", false);
    // The fixture's dialer was created with the flag on and keeps that value, so this test needs a
    // second one.
    auto quiet = std::make_shared<ipDialCorvel>();
    quiet->setCommander(commander_);
    quiet->getStatus("10.0.0.1", 23);
    quiet->logon("10.0.0.1", 23);
    ASSERT_TRUE(commander_->waitFor([&] { return commander_->has("connectToMailServer"); }));
    // Lets lines still queued arrive; without it the empty check could pass too early.
    drainMainQueue();
    EXPECT_TRUE(commander_->lines().empty());
    EXPECT_EQ(commander_->statuses().size(), 1u);
}

}  // namespace
}  // namespace zintar
