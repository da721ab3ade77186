#pragma once
// The dialer of the Corvel terminal, which is always on line: it opens no
// connection and sends nothing; the address and port only fill status lines.
#include <atomic>

#include "link/dial_base.h"

namespace zintar {

class ipDialCorvel : public ipDialBase {
  public:
    ipDialCorvel() = default;

  protected:
    void logonOnQueue(const std::string& address, std::uint16_t port) override;
    void getStatusOnQueue(const std::string& address, std::uint16_t port) override;
    void HangUpOnQueue() override;
    void disconnectOnQueue() override;
    void sendStatusToCommanderOnQueue() override;

    // "connectionState" of the status dictionary: always 2 once used.
    std::atomic<int> connectionState{0};
};

}  // namespace zintar
