// A session through the real AT-command dialer and its device peer: dial,
// hand-over to the mail server, upload, hang-up, "Done".
#include "peers/at_device_peer.h"
#include "tests/transfer/mail_session_fixture.h"

namespace zintar::test {
namespace {

TEST_F(MailSessionTest, AtDeviceSessionDialsTransfersAndHangsUp) {
    peers::AtDevicePeer device;
    ASSERT_TRUE(device.listening());
    useConnection("at", 2, device.port(),
                  {{"ipdialchat", Value("ATZ OK ATDT$dialno CONNECT")},
                   {"ipdischat", Value("ATH OK")},
                   {"dialno", Value("0088161234567")}});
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

}  // namespace
}  // namespace zintar::test
