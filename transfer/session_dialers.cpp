/*
 * Obtains a session's dialer by passing the protocol name on to makeDialer.
 */
#include "transfer/session_dialers.h"

#include "link/dialer_factory.h"

namespace zintar {

std::shared_ptr<ipDialBase> makeSessionDialer(const std::string& ipproto) {
    return makeDialer(ipproto);
}

}  // namespace zintar
