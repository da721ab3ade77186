// Sessions through the real Tidehub and AT dialers against the device peers,
// and how a session ends: a cancel at each stage (the phone still connecting,
// the link up while the client logs on, the upload under way) hangs the phone
// up and leaves a screen that "Done" closes; a session that failed says in its
// last line what failed and what to do, and its progress bar shows no finished
// transfer. The dialers' 1- and 4-second waits run on a shortened time scale.
#include <algorithm>

#include "peers/at_device_peer.h"
#include "peers/tidehub_peer.h"
#include "tests/support/tidehub_app_context.h"
#include "tests/transfer/mail_session_fixture.h"

namespace zintar::test {
namespace {

using peers::AtDevicePeer;
using peers::AtReply;
using peers::Fault;
using peers::Phase;
using peers::TidehubBox;
using peers::TidehubPeer;
using T = peers::TidehubRequestType;

enum class Device { Tidehub, At };

class LinkSessionTest : public MailSessionTest {
  public:
    // For the set-up of the cases.
    peers::MailService& mailService() { return *service; }
    OutboundHub& outboundHub() { return hub; }
    AtDevicePeer& atDevice() { return at; }
    TidehubBox& tidehubBox() { return tidehub; }

    // A link connection to the device peer of this kind; the dial chat of the AT device
    // is "ATZ OK ATDT5551234 CONNECT" and its hang-up chat "ATH OK". The socket time-outs
    // stay long on the short time scale.
    void useDevice(Device device) {
        Dict extra{{"ipconto", Value(600)}, {"ipxferto", Value(600)}};
        if (device == Device::Tidehub) {
            if (!box) box = std::make_unique<TidehubPeer>(tidehub);
            useConnection("ccp", 1, box->port(), extra);
        } else {
            extra["ipdialchat"] = Value("ATZ OK ATDT5551234 CONNECT");
            extra["ipdischat"] = Value("ATH OK");
            useConnection("at", 2, at.port(), extra);
        }
    }

  protected:
    void SetUp() override {
        MailSessionTest::SetUp();
        setTimeScale(0.05);
    }

    int disconnectsHeard(Device device) const {
        if (device == Device::Tidehub) {
            auto types = box->requestTypes();
            return static_cast<int>(std::count(types.begin(), types.end(), T::Disconnect));
        }
        auto commands = at.commands();
        return static_cast<int>(std::count(commands.begin(), commands.end(), "ATH"));
    }

    FreshTidehubRun tidehubRun_;
    TidehubBox tidehub;
    std::unique_ptr<TidehubPeer> box;
    AtDevicePeer at;
};

// --- Cancel ---------------------------------------------------------------------------------

enum class Stage { Connecting, Connected, Uploading };

struct CancelCase {
    const char* name;
    Device device;
    Stage stage;
};

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelThroughDeviceTest : public LinkSessionTest,
                                public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelThroughDeviceTest, HangsThePhoneUpAndDoneClosesTheScreen) {
    const CancelCase& c = GetParam();
    Message_zintar m = addOutboxMessage("cancelled on the way");
    tidehub.disconnectStates = {2, 0};
    if (c.stage == Stage::Connecting) {
        // The phone stays connecting, and the box is asked every 4 s (scaled): the cancel
        // lands long before the dialer would give up by itself.
        tidehub.connectStates = {1};
        setTimeScale(0.2);
        at.on("ATDT", AtReply::silence());
    }
    if (c.stage == Stage::Connected)
        service->addFault({Phase::LogonReply, 0, 0, Fault::Action::Stall});
    if (c.stage == Stage::Uploading)
        service->addFault({Phase::UploadReply, 0, 0, Fault::Action::Stall});
    useDevice(c.device);
    start();

    auto clientStatus = [&] {
        auto client = session->sockCommand();
        return client ? client->status() : -1;
    };
    switch (c.stage) {
        case Stage::Connecting:
            ASSERT_TRUE(waitFor([&] {
                if (c.device == Device::At) {
                    auto commands = at.commands();
                    return !commands.empty() && commands.back() == "ATDT5551234";
                }
                auto types = box->requestTypes();
                return std::find(types.begin(), types.end(), T::Connect) != types.end();
            }));
            break;
        case Stage::Connected:
            ASSERT_TRUE(waitFor([&] { return clientStatus() == kStatusConnected; }));
            break;
        case Stage::Uploading:
            ASSERT_TRUE(waitFor([&] { return clientStatus() == kStatusSending; }));
            break;
    }
    session->cancel();
    if (c.stage == Stage::Uploading) {
        ASSERT_EQ(view.alertTags, std::vector<int>{kOutboundAlertTag});
        session->alertViewClickedButtonAtIndex(1);  // "Continue later"
    }
    ASSERT_TRUE(waitDone()) << ::testing::PrintToString(logLines());
    EXPECT_EQ(disconnectsHeard(c.device), 1);
    if (c.device == Device::Tidehub) {
        EXPECT_TRUE(hasLine("satellite phone is disconnected"));
        EXPECT_FALSE(hasLine("Unable to connect to the network, hanging up now!"))
            << "the cancel, not the dialer's own give-up, hung up";
    }
    EXPECT_EQ(session->dialer(), nullptr);
    EXPECT_EQ(view.title, "Done");
    session->cancel();  // "Done"
    EXPECT_EQ(view.closes, 1);
    EXPECT_EQ(m.mailbox(), hub.mailbox(MailboxIndex::kOutbox)) << "the mail waits for a session";
}

const CancelCase kCancelCases[] = {
    {"TidehubConnecting", Device::Tidehub, Stage::Connecting},
    {"TidehubConnected", Device::Tidehub, Stage::Connected},
    {"TidehubUploading", Device::Tidehub, Stage::Uploading},
    {"AtConnecting", Device::At, Stage::Connecting},
    {"AtConnected", Device::At, Stage::Connected},
    {"AtUploading", Device::At, Stage::Uploading},
};

INSTANTIATE_TEST_SUITE_P(Stages, CancelThroughDeviceTest, ::testing::ValuesIn(kCancelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Failed sessions ------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::function<void(LinkSessionTest&)> arrange;  // the failure, and the connection
    const char* lastLine;
    bool mailSent;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedSessionTest : public LinkSessionTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedSessionTest, EndsWithDoneAndALastLineThatSaysWhatFailed) {
    const FailureCase& c = GetParam();
    Message_zintar m = addOutboxMessage("still to go");
    c.arrange(*this);
    start();
    ASSERT_TRUE(waitDone()) << ::testing::PrintToString(logLines());
    ASSERT_TRUE(waitFor([&] { return hasLine(c.lastLine); }))
        << ::testing::PrintToString(logLines());
    EXPECT_EQ(logLines().back(), c.lastLine);
    EXPECT_FALSE(hasLine("Finished with mail"));
    EXPECT_EQ(view.tag, kDoneButtonTag);
    EXPECT_EQ(view.title, "Done");
    ASSERT_FALSE(view.progress.empty());
    EXPECT_EQ(view.progress.back(), 0.0f) << "the bar shows no finished transfer";
    EXPECT_EQ(m.mailbox(),
              hub.mailbox(c.mailSent ? MailboxIndex::kSentMail : MailboxIndex::kOutbox));
    EXPECT_EQ(session->dialer(), nullptr);
}

const FailureCase kFailureCases[] = {
    {"ServerDown", [](LinkSessionTest& t) { t.mailService().stop(); },
     "--> The mail server could not be reached: check the connection and the mail server under "
     "Settings, then try again. Unsent mail stays in the Outbox.",
     false},
    {"RefusedPassword",
     [](LinkSessionTest& t) {
         EXPECT_TRUE(t.outboundHub().server.setPassword("not-the-password"));
         EXPECT_TRUE(t.outboundHub().app.mocSave());
     },
     "--> The mail server refused the log-on: check the account's user name and password under "
     "Settings. Unsent mail stays in the Outbox.",
     false},
    {"DeviceRefusesTheDial",
     [](LinkSessionTest& t) {
         t.atDevice().on("ATDT", AtReply::error());
         t.useDevice(Device::At);
     },
     "--> The satellite link could not be brought up: see the lines above, then try again. "
     "Unsent mail stays in the Outbox.",
     false},
    {"HangUpNeverConfirmed",
     [](LinkSessionTest& t) {
         t.tidehubBox().connectStates = {2};
         t.tidehubBox().disconnectStates = {2};
         t.useDevice(Device::Tidehub);
     },
     "--> The satellite phone did not confirm the hang-up: turn it off by hand to end the call.",
     true},
    // A phone that may be on line matters more than the log-on that failed before.
    {"RefusedPasswordThenHangUpNeverConfirmed",
     [](LinkSessionTest& t) {
         EXPECT_TRUE(t.outboundHub().server.setPassword("not-the-password"));
         EXPECT_TRUE(t.outboundHub().app.mocSave());
         t.tidehubBox().connectStates = {2};
         t.tidehubBox().disconnectStates = {2};
         t.useDevice(Device::Tidehub);
     },
     "--> The satellite phone did not confirm the hang-up: turn it off by hand to end the call. "
     "Unsent mail stays in the Outbox.",
     false},
};

INSTANTIATE_TEST_SUITE_P(Failures, FailedSessionTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zintar::test
