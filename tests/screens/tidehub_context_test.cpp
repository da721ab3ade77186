// The program's context for the Tidehub dialer is its hub: one firewall flag,
// one edition name.
#include "app/tidehub_context.h"

#include "link/ip_dial_ccp.h"
#include "store/app_delegate_shared.h"
#include "tests/support/test_env.h"

namespace zintar::test {
namespace {

TEST(TidehubContextTest, TheDialerSharesTheHubsFirewallFlagAndEdition) {
    TempDataDir data;
    AppDelegate_Shared hub;
    hub.setAppName(std::string("Tidehub Mail"));
    app::installTidehubAppContext(hub);
    auto context = tidehubAppContext();
    EXPECT_EQ(context->appName(), std::optional<std::string>("Tidehub Mail"));
    context->setFirewallIsSet(true);
    EXPECT_TRUE(hub.firewallIsSet());
    hub.setFirewallIsSet(false);
    EXPECT_FALSE(context->firewallIsSet());
    setTidehubAppContext(nullptr);  // the hub goes with this test
}

}  // namespace
}  // namespace zintar::test
