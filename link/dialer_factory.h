#pragma once
// The dialer for a connection's "ipproto": "ccp" the Tidehub access point,
// "at" an AT-command device, "drex" the Drex device, "corvel" the Corvel
// terminal; none for any other value ("network" needs no dialer).
#include <memory>
#include <string>

namespace zintar {

class ipDialBase;

std::shared_ptr<ipDialBase> makeDialer(const std::string& ipproto);

}  // namespace zintar
