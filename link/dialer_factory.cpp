/*
 * Maps the ipproto setting to a newly made dialer by exact, case-sensitive comparison, so "CCP"
 * yields nullptr; a caller must test the result before using it.
 */
#include "link/dialer_factory.h"

#include "link/corvel_dialer.h"
#include "link/ip_dial_ccp.h"
#include "link/ip_dial_drex.h"
#include "link/ip_dial_hayes.h"

namespace zintar {

std::shared_ptr<ipDialBase> makeDialer(const std::string& ipproto) {
    if (ipproto == "ccp") return std::make_shared<ipDialCCP>();
    if (ipproto == "at") return std::make_shared<ipDialHayes>();
    if (ipproto == "drex") return std::make_shared<ipDialDREX>();
    if (ipproto == "corvel") return std::make_shared<ipDialCorvel>();
    return nullptr;
}

}  // namespace zintar
