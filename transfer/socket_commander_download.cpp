// The download half of the transfer client. Until it is built, a session that
// finds mail waiting on the server says goodbye without fetching it, so the
// mail stays on the server for a later session.
#include "platform/log.h"
#include "transfer/socket_commander.h"

namespace zintar {

void socketCommander::receiveMail() {
    log::line("socketCommander: mail waits on the server; this build does not download it");
    goodBye();
}

void socketCommander::downloadDidWrite(long tag) {}

void socketCommander::downloadDidRead(const Bytes& data, long tag) {}

void socketCommander::downloadDidReadPartial(std::size_t partialLength, long tag) {}

double socketCommander::downloadShouldTimeoutRead(long tag, double elapsed, std::size_t bytesDone) {
    return 0;
}

}  // namespace zintar
