/*
 * Answers the Tidehub dialer's questions from the hub, holding no copy, so a flag the dialer sets
 * is the one the rest of the program reads.
 */
#include "app/tidehub_context.h"

#include <memory>

#include "link/ip_dial_ccp.h"
#include "store/app_delegate_shared.h"

namespace zintar::app {

namespace {

class HubTidehubContext : public TidehubAppContext {
  public:
    explicit HubTidehubContext(AppDelegate_Shared& hub) : hub_(hub) {}
    std::optional<std::string> appName() const override { return hub_.appName(); }
    bool firewallIsSet() const override { return hub_.firewallIsSet(); }
    void setFirewallIsSet(bool on) override { hub_.setFirewallIsSet(on); }

  private:
    AppDelegate_Shared& hub_;
};

}  // namespace

void installTidehubAppContext(AppDelegate_Shared& hub) {
    // The shared pointer keeps the adapter alive, not the hub it refers to.
    setTidehubAppContext(std::make_shared<HubTidehubContext>(hub));
}

}  // namespace zintar::app
