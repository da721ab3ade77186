#pragma once
// The dialer of the Drex link device: AT commands over TCP like the devices of
// `ipDialHayes`, plus its own commands to log on with the device password,
// report a checksum of its configuration, set its firewall, take a dial number
// and report whether the phone is connected. Once the device is prepared it
// plays the connection's dial chat through the inherited chat.
#include <optional>
#include <string>

#include "link/ip_dial_hayes.h"

namespace zintar {

// The device password used when the credential store holds none: one setting
// for each edition (the service's edition, and the other one). Their values
// are the device maker's; empty when not set.
inline constexpr const char* kDrexDefaultPasswordServiceKey = "drexDefaultPasswordZintar";
inline constexpr const char* kDrexDefaultPasswordOtherKey = "drexDefaultPasswordTidehub";

// A device password can be sent only when it is printable ASCII.
bool isSendableDevicePassword(const std::string& password);

class ipDialDREX : public ipDialHayes {
  public:
    ipDialDREX();

  protected:
    const char* queueLabel() const override { return "com.brovik.controlQueueDREX"; }

    void logonOnQueue(const std::string& address, std::uint16_t port) override;
    void getStatusOnQueue(const std::string& address, std::uint16_t port) override;
    void socketDidConnect(AsyncSocket& s, const std::string& host, std::uint16_t port) override;
    void socketDidRead(AsyncSocket& s, const Bytes& data, long tag) override;

    // The steps of the device's preparation (state numbers 101 to 106).
    void authenticateWithDevice();
    void getChecksumAndSave(bool save);
    // True when the firewall must be written.
    bool verifyChecksum();
    void setFirewall();
    void saveChecksum();
    void checkDialNumber();
    // `getConnectionStatus` of the device ("at+status"); named apart from the
    // base's flag of the same name.
    void getConnectionStatusCommand();

    // The last reply line that held neither "OK" nor "ERROR" (the "at+sum" answer).
    std::optional<std::string> lastResponse;

  private:
    void handleDeviceReply(const Reply& reply);
};

}  // namespace zintar
