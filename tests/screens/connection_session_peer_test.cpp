// The choices of the connection and server pages reach the next session: the
// user picks the plain network and the service's server and port from
// "Net.plist", and the session from the mailbox list connects there.
#include <QListWidget>

#include "linkui/connection_type_vc.h"
#include "platform/paths.h"
#include "settings/server_settings_vc.h"
#include "tests/screens/session_screen_fixture.h"

namespace zintar::test {
namespace {

class ConnectionSessionTest : public SessionScreenTest {
  protected:
    // A configuration in which the session's server is one choice of several, and the
    // chosen connection is a device until the user picks the network.
    void configure() {
        const std::string port = std::to_string(service->port());
        const std::string ini =
            "[HOSTS]\nBackup=192.0.2.10\nService=127.0.0.1\n\n"
            "[PORTS]\n9=discard\n" +
            port +
            "=service\n\n"
            "[ISPS]\n0=Network\n1=Tidehub\n\n"
            "[Network]\nipproto=network\nipconto=20\nipxferto=20\n\n"
            "[Tidehub]\nipproto=ccp\nipdialno=192.0.2.1\nipdialport=2020\n";
        ASSERT_TRUE(
            paths::atomicWriteFile(hub.app.applicationSupportDirectory() + "/Net.Ini", ini));
        auto& d = UserDefaults::standard();
        d.removeObjectForKey("serverSettings");
        d.setObject(
            "connectionSettings",
            Value(Dict{{"name", Value("Tidehub")},
                       {"settings", Value(Dict{{"index", Value(1)}, {"ipproto", Value("ccp")}})}}));
        hub.app.processIncomingIniFile();
    }
};

TEST_F(ConnectionSessionTest, ASessionUsesTheChosenConnectionServerAndPort) {
    configure();
    show();

    // The server page: "Service", then the service's port.
    auto* servers = new serverSettingsVC(hub.app);
    nav->pushViewController(servers, false);
    ASSERT_EQ(ui::testing::rowTexts(servers->tableView(), 0), QStringList({"Backup", "Service"}));
    ASSERT_TRUE(ui::testing::tapRow(servers->tableView(), {0, 1}));
    const QStringList ports = ui::testing::rowTexts(servers->tableView(), 1);
    const int portRow = static_cast<int>(ports.indexOf(QString::number(service->port())));
    ASSERT_GE(portRow, 0);
    ASSERT_TRUE(ui::testing::tapRow(servers->tableView(), {1, portRow}));
    ASSERT_TRUE(ui::testing::pressBackButton(nav));

    // The connection page: the plain network.
    auto* type = new connectionTypeVC(hub.app);
    nav->pushViewController(type, false);
    QListWidget* picker = type->thePicker();
    ASSERT_EQ(picker->item(0)->text(), "Network");
    ui::testing::click(picker->viewport(), picker->visualItemRect(picker->item(0)).center());
    ui::testing::processEvents();
    ASSERT_EQ(nav->topViewController(), list) << "picking a type closes the page";

    addOutboxMessage("through the chosen server");
    mailCommanderiPhoneVC* vc = pressSendReceive();
    ASSERT_NE(vc, nullptr);
    ASSERT_TRUE(waitForDone(vc));
    const QString log = vc->statusTextView()->toPlainText();
    EXPECT_TRUE(log.contains("connection type is Network")) << log;
    ASSERT_EQ(service->receivedBatches().size(), 1u);
    EXPECT_EQ(service->receivedBatches()[0].user, "jroe");
    EXPECT_GE(service->counters().logons, 1);
}

}  // namespace
}  // namespace zintar::test
