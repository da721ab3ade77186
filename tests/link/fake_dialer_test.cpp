/*
 * Runs a FakeDialer from a script and checks what its commander, the notification center and its
 * own call list then show. A test fills in a script and passes it to use(), which has to come
 * first because it makes the dialer, attaches the commander and registers the observers. Results
 * may arrive after a call has returned, so the tests wait for them before they compare.
 */
#include "link/fake_dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/notification_center.h"
#include "tests/support/recording_commander.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

class FakeDialerTest : public ::testing::Test {
  protected:
    void use(FakeDialer::Script script) {
        dialer_ = std::make_shared<FakeDialer>(std::move(script));
        dialer_->setCommander(commander_);
        // Bound to this dialer's notification object, so the dialer has to exist before the
        // observer is added.
        onHook_ = NotificationCenter::defaultCenter().addObserver(
            kPhoneIsOnTheHookNotification, dialer_->notificationObject(),
            [this](const Notification&) { ++onHook_count_; });
        // Null accepts any sender. That is needed because transferCompleteNow() posts with a null
        // object, while a scripted hang-up posts with the dialer's.
        complete_ = NotificationCenter::defaultCenter().addObserver(
            kTransferCompleteNotification, nullptr, [this](const Notification& n) {
                std::lock_guard lk(mutex_);
                completeObjects_.push_back(n.object);
            });
    }

    test::TempDataDir data_;
    std::shared_ptr<test::MailSessionCommander> commander_ =
        std::make_shared<test::MailSessionCommander>();
    std::shared_ptr<FakeDialer> dialer_;
    std::atomic<int> onHook_count_{0};
    // Returns a copy made under the lock, so a test can compare it while the queue adds more.
    std::vector<const void*> completeObjects() {
        std::lock_guard lk(mutex_);
        return completeObjects_;
    }

    std::mutex mutex_;
    std::vector<const void*> completeObjects_;  // written on the dialer's queue
    // Declared last and so destroyed first, before the mutex, list and counter that the callbacks
    // use.
    ObserverHandle onHook_, complete_;
};

TEST_F(FakeDialerTest, LogonEndsAsScripted) {
    FakeDialer::Script handOver;
    handOver.logonLines = {"dialling"};
    use(handOver);
    dialer_->logon("10.0.0.1", 23);
    ASSERT_TRUE(commander_->waitFor(
        [&] { return commander_->has("connectToMailServer") && commander_->hasLine("dialling"); }));
    // Handing over leaves the phone off the hook; only HangUp() below brings the notice.
    EXPECT_EQ(onHook_count_.load(), 0);
    dialer_->HangUp();
    ASSERT_TRUE(commander_->waitFor([&] { return onHook_count_.load() == 1; }));
    EXPECT_EQ(dialer_->calls(), (std::vector<std::string>{"logon 10.0.0.1:23", "HangUp"}));
}

TEST_F(FakeDialerTest, LogonFailsOnOrder) {
    FakeDialer::Script s;
    s.logon = FakeDialer::Outcome::Fail;
    s.failureLines = {"no phone"};
    use(s);
    dialer_->logon("10.0.0.1", 23);
    ASSERT_TRUE(commander_->waitFor([&] { return onHook_count_.load() == 1; }));
    ASSERT_TRUE(commander_->waitFor([&] { return commander_->hasLine("no phone"); }));
    EXPECT_FALSE(commander_->has("connectToMailServer"));
}

TEST_F(FakeDialerTest, AWaitingLogonEndsWhenTheTestSays) {
    FakeDialer::Script s;
    s.logon = FakeDialer::Outcome::Wait;
    use(s);
    dialer_->logon("10.0.0.1", 23);
    // With Wait, logon() reaches no outcome by itself. The same attempt can then be handed over
    // and failed in turn.
    dialer_->handOverNow();
    ASSERT_TRUE(commander_->waitFor([&] { return commander_->has("connectToMailServer"); }));
    dialer_->failNow();
    ASSERT_TRUE(commander_->waitFor([&] { return onHook_count_.load() == 1; }));
    dialer_->transferCompleteNow();
    ASSERT_TRUE(commander_->waitFor([&] { return !completeObjects().empty(); }));
    EXPECT_EQ(completeObjects(), std::vector<const void*>{nullptr});
}

TEST_F(FakeDialerTest, StatusCheckAndHangUpOutcomes) {
    FakeDialer::Script s;
    s.status = makeStatusDictionary(0, 1);
    // The hang-up then posts transfer-complete with the dialer's object and no on-the-hook notice.
    s.hangUpCompletes = false;
    use(s);
    dialer_->getStatus("10.0.0.1", 23);
    dialer_->setShutdownConnection(true);
    dialer_->logon("10.0.0.1", 23);
    ASSERT_TRUE(commander_->waitFor([&] { return dialer_->called("HangUp"); }));
    ASSERT_TRUE(commander_->waitFor([&] { return commander_->has("setStatus"); }));
    EXPECT_EQ(commander_->statuses(), std::vector<Dict>{makeStatusDictionary(0, 1)});
    // The test calls neither sendStatusToCommander, disconnect nor HangUp: the first two come from
    // getStatus(), the last from logon() with the shut-down flag set. Setting the flag is not
    // recorded.
    EXPECT_EQ(dialer_->calls(),
              (std::vector<std::string>{"getStatus 10.0.0.1:23", "sendStatusToCommander",
                                        "disconnect", "logon 10.0.0.1:23", "HangUp"}));
    ASSERT_TRUE(commander_->waitFor([&] { return !completeObjects().empty(); }));
    EXPECT_EQ(completeObjects(), std::vector<const void*>{dialer_->notificationObject()});
    EXPECT_EQ(onHook_count_.load(), 0);
    EXPECT_FALSE(commander_->has("connectToMailServer"));
}

TEST_F(FakeDialerTest, AFailingStatusCheckPostsOnTheHook) {
    FakeDialer::Script s;
    s.statusFails = true;
    use(s);
    dialer_->getStatus("10.0.0.1", 23);
    ASSERT_TRUE(commander_->waitFor([&] { return onHook_count_.load() == 1; }));
    // Lets queued work run first, so a status still on its way would be seen.
    drainMainQueue();
    EXPECT_FALSE(commander_->has("setStatus"));
}

}  // namespace
}  // namespace zintar
