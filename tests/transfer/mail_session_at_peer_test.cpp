// A session through the real AT-command dialer and its device peer: dial,
// hand-over to the mail server, upload, hang-up, "Done"; and no call at all
// while the keyring cannot give the password.
#include "peers/at_device_peer.h"
#include "peers/tidehub_peer.h"
#include "platform/credential_store.h"
#include "tests/support/locked_credential_store.h"
#include "tests/transfer/mail_session_fixture.h"

namespace zintar::test {
namespace {

TEST_F(MailSessionTest, AtDeviceSessionDialsTransfersAndHangsUp) {
    peers::AtDevicePeer device;
    ASSERT_TRUE(device.listening());
    useAtDeviceConnection(device.port());
    Message_zintar m = addOutboxMessage("over the satellite");
    start();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(device.commands(), (std::vector<std::string>{"ATZ", "ATDT0088161234567", "ATH"}));
    EXPECT_TRUE(hasLine("network connection is pending"));
    EXPECT_TRUE(hasLine("looking for the mail server"));
    EXPECT_EQ(countLine("Finished with mail"), 1);
    EXPECT_EQ(service->receivedBatches().size(), 1u);
    EXPECT_EQ(m.status(), MessageStatus::kSent);
    EXPECT_EQ(session->dialer(), nullptr);
    EXPECT_TRUE(device.waitForIdle());
}

TEST_F(MailSessionTest, ALockedKeyringEndsTheSessionBeforeAnyCallAndSaysSo) {
    peers::AtDevicePeer at;
    ASSERT_TRUE(at.listening());
    peers::TidehubPeer tidehub;
    struct Case {
        const char* device;
        std::function<void()> choose;
        std::function<int()> deviceConnections;
    };
    const Case cases[] = {
        {"AT", [&] { useAtDeviceConnection(at.port()); }, [&] { return at.connections(); }},
        {"Tidehub", [&] { useConnection("ccp", 1, tidehub.port()); },
         [&] { return tidehub.connections(); }},
    };
    Message_zintar m = addOutboxMessage("waits for the keyring");
    CredentialStore::setShared(std::make_unique<LockedCredentialStore>());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        c.choose();
        start();
        ASSERT_TRUE(waitDone());
        ASSERT_FALSE(logLines().empty());
        EXPECT_EQ(logLines().back(), sessionFailureLine(kKeyringUnreadable, true));
        EXPECT_FALSE(hasLine("Finished with mail"));
        EXPECT_FALSE(hasLine("Checking for network connection"));
        EXPECT_EQ(view.title, "Done");
        // Nothing went on the air, and the mail waits in the Outbox as it was.
        EXPECT_EQ(c.deviceConnections(), 0);
        EXPECT_EQ(session->dialer(), nullptr);
        EXPECT_EQ(service->counters().connections, 0);
        EXPECT_EQ(m.status(), MessageStatus::kOutbox);
        EXPECT_TRUE(outboundFiles().empty());
        session->setView(nullptr);
        ASSERT_TRUE(waitFor([&] { return session->workerDone(); }));
        session.reset();
    }
}

}  // namespace
}  // namespace zintar::test
