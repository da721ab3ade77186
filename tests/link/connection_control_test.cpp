// The "Connection control" logic over fake dialers: the state rows after a
// report, the first tap's checks, connect and disconnect, the hang-up from any
// sender, and what happens to reports once the screen has gone.
#include "link/connection_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "link/fake_dialer.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

// A view that keeps just the last values it was given, so a test reads what the screen shows now.
// The counter offMain differs: it adds up over the whole test, so a single call from another
// thread stays visible after later calls have overwritten the image, title and text.
class RecordingView : public ConnectionControlView {
  public:
    void controlChanged(const std::string& i, const std::string& t, bool e) override {
        // The bool adds as 0 or 1, so the counter grows when the call comes from a thread other
        // than the main one.
        offMain += !isMainThread();
        image = i;
        title = t;
        enabled = e;
    }
    void statusTextChanged(const std::string& t) override {
        offMain += !isMainThread();
        text = t;
    }
    std::string image, title, text;
    bool enabled = false;
    int offMain = 0;
};

class ConnectionControlTest : public ::testing::Test {
  protected:
    void SetUp() override { useConnection("ccp", "127.0.0.1", Value(2020)); }
    // The order matters. The control holds a plain pointer to view, so that goes first; then the
    // control leaves and is released. The main queue is drained last, so that blocks already
    // posted run while the fixture's members still exist, not during a later test.
    void TearDown() override {
        if (control) {
            control->setView(nullptr);
            control->leave();
        }
        control.reset();
        drainMainQueue();
    }

    // Stores the whole dictionary anew, so no key of an earlier call survives into the next case
    // of a loop. An empty address or a null port leaves its key out, which lets a test cover a
    // missing key as well as a bad value.
    static void useConnection(const std::string& ipproto, const std::string& address, Value port) {
        Dict settings{{"index", Value(1)}, {"ipproto", Value(ipproto)}};
        if (!address.empty()) settings["ipdialno"] = Value(address);
        if (!port.isNull()) settings["ipdialport"] = port;
        UserDefaults::standard().setObject(
            "connectionSettings", Value(Dict{{"name", Value("Device")}, {"settings", settings}}));
    }

    // Builds a control whose dialers are fakes playing the given script. A test that calls this
    // again must first let the old control leave, since the assignment merely drops the fixture's
    // reference to it. Attaching the view is what brings the first row to the screen, before any
    // tap.
    void create(FakeDialer::Script script = {}) {
        ConnectionControl::Dependencies deps;
        // The script is captured by value because the factory runs later, at a tap, when the
        // parameter of create() is gone. The fixture is captured by pointer, so the factory must
        // not be called after the fixture ends.
        deps.makeDialer = [this,
                           script](const std::string& ipproto) -> std::shared_ptr<ipDialBase> {
            // Null stands for a type that has no dialer. Nothing is added to made then, so an
            // empty list tells a test that no dialer was built. The comparison is exact, letter
            // case included.
            if (ipproto != "ccp" && ipproto != "at" && ipproto != "drex" && ipproto != "corvel")
                return nullptr;
            auto d = std::make_shared<FakeDialer>(script);
            made.push_back(d);
            return d;
        };
        control = ConnectionControl::create(std::move(deps));
        control->setView(&view);
    }

    // Keeps the main loop running while it waits. The tests themselves occupy the main thread, so
    // a plain sleep would hold back the very reports they wait for. A timeout gives false, which
    // the callers turn into a failed assertion.
    bool waitFor(const std::function<bool()>& pred, double seconds = 10) {
        return runMainLoopUntil(pred, seconds);
    }
    // The log's lines without their time stamps.
    std::vector<std::string> lines() const {
        return test::logLinesWithoutTimes(control->statusText());
    }
    // Compares whole lines, so a longer line that merely contains the text does not count.
    bool hasLine(const std::string& l) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), l) != all.end();
    }
    test::TempDataDir data_;
    RecordingView view;
    std::shared_ptr<ConnectionControl> control;
    // Holds a second reference to the dialers, so their recorded calls can still be read after the
    // control has let them go. A test that checks the release has to clear this list first.
    std::vector<std::shared_ptr<FakeDialer>> made;
};

// A new RecordingView has empty texts and a disabled button, so these values can only have come
// from the control. There is no wait, so the row must be shown by the time create() returns.
TEST_F(ConnectionControlTest, AFreshScreenOffersTheStateQuery) {
    create();
    EXPECT_EQ(control->controlState(), kControlStateFresh);
    EXPECT_EQ(view.image, "QuestionMark.png");
    EXPECT_EQ(view.title, "Press here for connection state");
    EXPECT_TRUE(view.enabled);
    EXPECT_EQ(view.text, "");
}

TEST_F(ConnectionControlTest, EachReportShowsItsRow) {
    struct Case {
        const char* name;
        // The first report is what the fake dialer answers to the status request; the others are
        // handed straight to setStatus().
        std::vector<Dict> reports;
        int state;
        const char* image;
        const char* title;
        bool enabled;
        const char* logLine;  // "" for none
    };
    // The first number of a report is the state, the second tells whether the device answered.
    // With (2, 0) the 2 is not taken and the state ends at -1. In the last case (8, 1) sets state
    // 8, and the following (0, 0) changes the row but leaves the 8, so its button is enabled where
    // the "no answer" row has it off.
    const Case cases[] = {
        {"idle",
         {makeStatusDictionary(0, 1)},
         0,
         "redDot.png",
         "Connection is DOWN\nClick to connect",
         true,
         ""},
        {"connecting",
         {makeStatusDictionary(1, 1)},
         1,
         "QuestionMark.png",
         "Connection is pending",
         false,
         ""},
        {"up",
         {makeStatusDictionary(2, 1)},
         2,
         "greenDot.png",
         "Connection is UP\nClick to disconnect",
         true,
         ""},
        {"hanging up",
         {makeStatusDictionary(100, 1)},
         100,
         "yellowDot.png",
         "Waiting for disconnection",
         false,
         ""},
        {"refused credentials",
         {makeStatusDictionary(-2, 1)},
         -2,
         "noControl.png",
         "Connection error",
         false,
         "The device is in an uncontrollable state"},
        // A device that did not answer leaves the state where the request put it.
        {"no answer",
         {makeStatusDictionary(2, 0)},
         -1,
         "noControl.png",
         "Connection error",
         false,
         "The device is not available"},
        {"phone not responding",
         {makeStatusDictionary(4, 1)},
         4,
         "QuestionMark.png",
         "Connection state is unavailable",
         false,
         "Connection state is unavailable"},
        {"device gone after an odd state",
         {makeStatusDictionary(8, 1), makeStatusDictionary(0, 0)},
         8,
         "noControl.png",
         "Device is not connected",
         true,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDialer::Script script;
        script.status = c.reports.front();
        create(script);
        control->buttonPressed();
        // "disconnect" is the last call the dialer records for a status request, after "getStatus"
        // and "sendStatusToCommander". By then the report may still be queued for the main thread,
        // so the queue is drained before the row is read.
        ASSERT_TRUE(waitFor([&] { return !made.empty() && made.back()->called("disconnect"); }));
        drainMainQueue();
        // Later reports come as the dialer's would, on the main thread.
        for (std::size_t i = 1; i < c.reports.size(); ++i) control->setStatus(c.reports[i]);
        EXPECT_EQ(control->controlState(), c.state);
        EXPECT_EQ(view.image, c.image);
        EXPECT_EQ(view.title, c.title);
        EXPECT_EQ(view.enabled, c.enabled);
        // A case with an empty line skips the check, because the log still ends with the lines of
        // the request itself.
        if (*c.logLine) {
            EXPECT_EQ(lines().back(), c.logLine);
        }
        // The old control leaves before the next one is made. Clearing made matters as well:
        // otherwise the next wait could find the previous dialer, which has already recorded
        // "disconnect", and end at once.
        control->leave();
        made.clear();
    }
}

// The addresses are missing, empty in their parts, one part short, or have a part above 255; the
// ports are 0, above 65535, missing, or not a number. The checks come before the factory is
// called, so made stays empty and the results can be read without waiting.
TEST_F(ConnectionControlTest, TheFirstTapWithoutAUsableAddressOrPortAsksNothing) {
    struct Case {
        const char* address;
        Value port;
    };
    const Case cases[] = {{"", Value(2020)},          {"...", Value(2020)},
                          {"192.168.2", Value(2020)}, {"192.168.2.300", Value(2020)},
                          {"127.0.0.1", Value(0)},    {"127.0.0.1", Value(70000)},
                          {"127.0.0.1", Value()},     {"127.0.0.1", Value("port")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + c.port.toString());
        useConnection("ccp", c.address, c.port);
        create();
        control->buttonPressed();
        // The refusal takes the place of "getting connection status", but the "Fetching" line
        // still follows and the state still becomes pending. With no dialer to answer, the button
        // then stays off.
        EXPECT_EQ(lines(), (std::vector<std::string>{
                               "unable to connect to device, invalid address or port number",
                               "Fetching network connection state"}));
        EXPECT_EQ(control->controlState(), kControlStatePending);
        EXPECT_EQ(view.title, "Getting connection status...");
        EXPECT_FALSE(view.enabled);
        EXPECT_TRUE(made.empty());
        // A second tap cannot come, and would only say the state is pending.
        control->buttonPressed();
        EXPECT_EQ(lines().back(), "Connection state is pending...");
        EXPECT_FALSE(view.enabled);
        control->leave();
    }
}

TEST_F(ConnectionControlTest, TheTidehubKeepsOneDialerWhileTheOthersGetANewOneEachTime) {
    for (const char* ipproto : {"ccp", "at", "drex", "corvel"}) {
        SCOPED_TRACE(ipproto);
        useConnection(ipproto, "127.0.0.1", Value(2020));
        create();
        control->buttonPressed();
        ASSERT_TRUE(waitFor([&] { return control->controlState() == kControlStateUp; }));
        // Called directly because a tap in the up state would disconnect instead of asking again.
        control->getConnectionState();
        ASSERT_TRUE(waitFor([&] { return made.back()->called("sendStatusToCommander"); }));
        const bool one = std::string(ipproto) == "ccp";
        // The second request finds the "ccp" dialer still in use, so one was made. For the other
        // three the factory ran twice, and made.back() is the newer dialer.
        EXPECT_EQ(made.size(), one ? 1u : 2u);
        // Without a commander the replaced dialer has nobody to report to, so a late answer of its
        // own cannot change what the newer one has shown.
        if (!one) {
            EXPECT_EQ(made.front()->commander(), nullptr) << "the replaced dialer is let go";
        }
        EXPECT_EQ(control->dialer(), made.back());
        EXPECT_EQ(made.back()->calls().front(), "getStatus 127.0.0.1:2020");
        control->leave();
        made.clear();
    }
}

TEST_F(ConnectionControlTest, ConnectThenDisconnectClearTheLogAndDriveTheSameDialer) {
    FakeDialer::Script script;
    script.status = makeStatusDictionary(0, 1);
    script.logonLines = {"dialling"};
    create(script);
    control->buttonPressed();
    ASSERT_TRUE(waitFor([&] { return control->controlState() == kControlStateDown; }));
    EXPECT_EQ(lines(), (std::vector<std::string>{"getting connection status",
                                                 "Fetching network connection state"}));

    control->buttonPressed();
    // Read straight after the tap, with no wait: the title and the disabled button must be set by
    // buttonPressed() itself, so that a second tap cannot start another attempt before the dialer
    // answers.
    EXPECT_EQ(view.title, "Connecting...");
    EXPECT_FALSE(view.enabled);
    EXPECT_EQ(control->statusText(), "") << "connecting starts a fresh log";
    ASSERT_TRUE(waitFor([&] { return control->controlState() == kControlStateUp; }));
    EXPECT_EQ(view.image, "greenDot.png");
    EXPECT_EQ(view.title, "Connection is UP\nClick to disconnect");
    EXPECT_TRUE(view.enabled);
    // The exact list shows two things: the two lines of the status request are gone, and reaching
    // the up state adds no line of its own.
    EXPECT_EQ(lines(), (std::vector<std::string>{"dialling"}));

    control->buttonPressed();
    EXPECT_EQ(view.title, "Disconnecting...");
    EXPECT_EQ(control->statusText(), "");
    // The wait is on the closing line of the log, which the hang-up adds; the state and the row
    // are read after it.
    ASSERT_TRUE(waitFor([&] { return hasLine("Finished talking with the device"); }));
    EXPECT_EQ(control->controlState(), kControlStateDown);
    EXPECT_EQ(view.image, "redDot.png");
    EXPECT_TRUE(view.enabled);
    // One dialer carries out the query, the log-on and the hang-up, so its list of calls shows the
    // order across the three taps.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(
        made[0]->calls(),
        (std::vector<std::string>{"getStatus 127.0.0.1:2020", "sendStatusToCommander", "disconnect",
                                  "logon 127.0.0.1:2020", "logon 127.0.0.1:2020", "HangUp"}));
    EXPECT_EQ(view.offMain, 0);
}

TEST_F(ConnectionControlTest, TheHangUpOfAnySenderEndsTheShownState) {
    FakeDialer::Script script;
    script.statusFails = true;
    create(script);
    // The status request ends on the hook while the state is not known: an error, and the
    // button stays off.
    control->buttonPressed();
    // The wait is on the title because the state alone would not do: it ends as down here too, yet
    // the row shows an error and a disabled button instead of the offer to connect.
    ASSERT_TRUE(waitFor([&] { return view.title == "Connection error"; }));
    EXPECT_TRUE(hasLine("fake dialer: attempt failed"));
    EXPECT_EQ(view.image, "noControl.png");
    EXPECT_FALSE(view.enabled);
    EXPECT_EQ(control->controlState(), kControlStateDown);

    // A log-on that failed after the dialer reported state 6, posted from another thread
    // with no object and the phone seen down, as the AT dialer does when its dial is refused.
    control->setStatus(makeStatusDictionary(6, 1));
    EXPECT_EQ(view.title, "Connection state is unavailable");
    // This key is what lets the control show the link as down. A notification without it makes the
    // control ask the device again, as the next test shows.
    const Value down(Dict{{kPhoneIsDownKey, Value(true)}});
    // The join makes sure the post is over before the wait starts. What the control does with it
    // still needs the main loop, which is why a wait follows.
    std::thread([&] {
        NotificationCenter::defaultCenter().post(kPhoneIsOnTheHookNotification, nullptr, down);
    }).join();
    // The state was 6 before the post, so this cannot succeed on a value left over from the failed
    // status request.
    ASSERT_TRUE(waitFor([&] { return control->controlState() == kControlStateDown; }));
    EXPECT_EQ(view.title, "Connection is DOWN\nClick to connect");
    EXPECT_TRUE(view.enabled);
    EXPECT_EQ(lines().back(), "Finished talking with the device");
    EXPECT_EQ(view.offMain, 0);
}

// The notification is posted without the key for a phone seen down. The control must not take it
// as a hang-up, since the screen would then offer to connect while the link is still up.
TEST_F(ConnectionControlTest, AHangUpNotSeenByTheDialerAsksTheStateAgainInsteadOfShowingDown) {
    FakeDialer::Script script;
    script.status = makeStatusDictionary(2, 1);
    create(script);
    control->buttonPressed();
    ASSERT_TRUE(waitFor([&] { return control->controlState() == kControlStateUp; }));
    ASSERT_EQ(made.size(), 1u);
    // The dialer could not tell whether the phone went down (the device stopped answering).
    NotificationCenter::defaultCenter().post(kPhoneIsOnTheHookNotification, made[0].get());
    // Counts the requests made to the one "ccp" dialer. The first tap accounts for one, so a count
    // of 2 means that the notification led to another.
    auto statusRequests = [&] {
        auto calls = made[0]->calls();
        return std::count(calls.begin(), calls.end(), "getStatus 127.0.0.1:2020");
    };
    ASSERT_TRUE(waitFor([&] { return statusRequests() == 2; }));
    EXPECT_TRUE(hasLine("--> The phone was not seen to go down; asking the device for its state"));
    // The device's fresh answer is what the screen shows: the link is still up.
    ASSERT_TRUE(waitFor([&] { return view.enabled; }));
    EXPECT_EQ(control->controlState(), kControlStateUp);
    EXPECT_EQ(view.title, "Connection is UP\nClick to disconnect");
    // The closing line belongs to a hang-up that was seen, so its absence shows that the down path
    // was not taken on the way.
    EXPECT_FALSE(hasLine("Finished talking with the device"));
}

// Address and port are valid here, so the log begins with "getting connection status" and not with
// the refusal. The factory then returns null and nothing asynchronous starts, so the test needs no
// wait.
TEST_F(ConnectionControlTest, AnUnknownConnectionTypeLeavesTheRequestPending) {
    useConnection("network", "127.0.0.1", Value(2020));
    create();
    control->buttonPressed();
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(control->controlState(), kControlStatePending);
    EXPECT_FALSE(view.enabled);
    EXPECT_EQ(lines(), (std::vector<std::string>{"getting connection status",
                                                 "Fetching network connection state"}));
}

TEST_F(ConnectionControlTest, ReportsFromAnyThreadReachTheViewOnTheMainThreadUntilTheScreenGoes) {
    FakeDialer::Script script;
    script.logon = FakeDialer::Outcome::Wait;
    script.status = makeStatusDictionary(0, 1);
    create(script);
    control->buttonPressed();
    ASSERT_TRUE(waitFor([&] { return control->controlState() == kControlStateDown; }));
    // Atomic because the pool thread writes it while the main thread reads it. Waiting for it also
    // makes sure that the block has finished with the test's local variables before they go away.
    std::atomic<bool> sent{false};
    globalQueue().async([&] {
        control->addStringToStatus("from the pool");
        control->setStatus(makeStatusDictionary(2, 1));
        sent = true;
    });
    ASSERT_TRUE(waitFor([&] { return sent.load() && hasLine("from the pool"); }));
    ASSERT_TRUE(waitFor([&] { return control->controlState() == kControlStateUp; }));
    EXPECT_EQ(view.offMain, 0);

    // Leaving: the dialer loses its commander and is let go; the link is not hung up.
    std::weak_ptr<FakeDialer> dialer = made[0];
    control->leave();
    made.clear();
    EXPECT_TRUE(control->isCancelled());
    // A step of the dialer's own queue may still hold it for a moment; nothing else does.
    EXPECT_TRUE(waitFor([&] { return dialer.expired(); }));
    // Taken after leave(), so the comparisons below show that late lines, reports, connection
    // attempts and notifications from another thread leave no trace.
    const std::string textBefore = control->statusText();
    std::thread([&] {
        control->addStringToStatus("late line");
        control->setStatus(makeStatusDictionary(0, 1));
        control->beginConnectionProcess();
        NotificationCenter::defaultCenter().post(kPhoneIsOnTheHookNotification);
    }).join();
    // Runs whatever those calls may have queued for the main thread. Without it an unchanged text
    // could just mean that the work had not yet had its turn.
    drainMainQueue();
    EXPECT_EQ(control->statusText(), textBefore);
    // The last accepted report said 2, and the late one said 0; the state must still be the
    // former.
    EXPECT_EQ(control->controlState(), kControlStateUp);
    control->buttonPressed();
    EXPECT_EQ(control->statusText(), textBefore) << "a gone screen ignores its button";
}

}  // namespace
}  // namespace zintar
