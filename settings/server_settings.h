#pragma once
// The choice of the service's mail server and port from the lists of
// "Net.plist" ("HOSTS": name to address; "PORTS": port numbers as text).
// Every choice is stored at once in the user default "serverSettings"
// ({"name", "ipaddress", "port"}), which the next session reads. Main thread.
#include <string>
#include <vector>

#include "platform/value.h"

namespace zintar {

class AppDelegate_Shared;

class ServerSettings {
  public:
    // The hub must outlive the object.
    explicit ServerSettings(AppDelegate_Shared& hub);

    // Reads the lists and the current choice. A missing list is empty.
    void load();

    // Keys in plain string order (letter case counts: "A", "a", "b"; ports as text).
    const std::vector<std::string>& hostKeys() const { return hostKeys_; }
    const std::vector<std::string>& portKeys() const { return portKeys_; }
    std::string addressOf(const std::string& host) const;
    const std::string& currentServer() const { return currentServer_; }
    const std::string& currentPort() const { return currentPort_; }

    // A server keeps the stored port; a port keeps the stored server and
    // clears the firewall flag, so that the Tidehub rules are written again
    // with the new port. Both store "serverSettings" at once.
    void chooseServer(std::size_t row);
    void choosePort(std::size_t row);

  private:
    void store();

    AppDelegate_Shared& hub_;
    Value hosts_;
    Value ports_;
    std::vector<std::string> hostKeys_;
    std::vector<std::string> portKeys_;
    std::string currentServer_;
    std::string currentPort_;
    Value settings_;
};

}  // namespace zintar
