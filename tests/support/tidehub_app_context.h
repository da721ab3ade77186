#pragma once
// The application's side of the Tidehub dialer in tests (header only, for the
// test folders that link the dialers): the service's edition and a firewall flag
// of the test's own, so that the test runs as a fresh start of the program whose
// access point rules are not written yet. Installed while the object lives.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "link/ip_dial_ccp.h"

namespace zintar::test {

class FreshTidehubRun {
  public:
    struct Context : TidehubAppContext {
        std::optional<std::string> appName() const override { return "Zintar"; }
        bool firewallIsSet() const override { return flag.load(); }
        void setFirewallIsSet(bool on) override { flag = on; }
        std::atomic<bool> flag{false};
    };

    FreshTidehubRun() { setTidehubAppContext(context); }
    ~FreshTidehubRun() { setTidehubAppContext(nullptr); }
    FreshTidehubRun(const FreshTidehubRun&) = delete;
    FreshTidehubRun& operator=(const FreshTidehubRun&) = delete;

    std::shared_ptr<Context> context = std::make_shared<Context>();
};

}  // namespace zintar::test
