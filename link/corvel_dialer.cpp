/*
 * Answers for a terminal with no link to set up. A log-on marks the state fields as up and hands
 * over to the commander, or hangs up when a shutdown was asked for; a status check fills the same
 * fields and reports them. The base calls these hooks on its serial queue, so operations called
 * from inside them run inline.
 */
#include "link/corvel_dialer.h"

#include <fmt/format.h>

#include "platform/log.h"

namespace zintar {

namespace {
const char* const kCorvelQueueLabel = "com.brovik.controlQueueCorvel";
}

void ipDialCorvel::logonOnQueue(const std::string& address, std::uint16_t port) {
    log::line("logon via corvel device");
    diagnosticLine(fmt::format("logging into {}, port {}", address, port));
    getConnectionStatus = false;
    createQueue(kCorvelQueueLabel);
    if (!shutdownConnection()) {
        deviceState = 1;
        connectionState = 2;
        spawnProcess();
    } else {
        HangUp();
    }
}

void ipDialCorvel::getStatusOnQueue(const std::string& address, std::uint16_t port) {
    log::line("getting status for Corvel device");
    diagnosticLine(fmt::format("getting status for Corvel type device at {}", address));
    getConnectionStatus = true;
    log::line(createQueue(kCorvelQueueLabel) ? "created queue" : "queue is not nil?");
    deviceState = 1;
    connectionState = 2;
    // Both fields are set beforehand because this call builds the dictionary before it returns.
    sendStatusToCommander();
}

void ipDialCorvel::sendStatusToCommanderOnQueue() {
    deliverStatus(makeStatusDictionary(connectionState, deviceState));
    disconnect();
}

void ipDialCorvel::disconnectOnQueue() {
    releaseQueue();
}

void ipDialCorvel::HangUpOnQueue() {
    diagnosticLine("hanging up now");
    // The terminal is taken to be on line or off as it is told.
    postOnTheHook(true, true);
}

}  // namespace zintar
