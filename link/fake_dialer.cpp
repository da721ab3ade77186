/*
 * Runs the dialer operations from a Script instead of a device and logs them in the order they
 * ran. Each operation records itself first, then follows the script, so a test can compare calls()
 * with what it ordered. Script and call log share fakeMutex_; script() and calls() return copies,
 * and no method keeps the lock while it posts or sends lines.
 */
#include "link/fake_dialer.h"

#include <fmt/format.h>

#include <algorithm>

namespace zintar {

void FakeDialer::setScript(Script script) {
    std::lock_guard lk(fakeMutex_);
    script_ = std::move(script);
}

FakeDialer::Script FakeDialer::script() const {
    std::lock_guard lk(fakeMutex_);
    return script_;
}

std::vector<std::string> FakeDialer::calls() const {
    std::lock_guard lk(fakeMutex_);
    return calls_;
}

// Matches the whole entry, address and port included: "logon" alone does not find "logon host:23".
bool FakeDialer::called(const std::string& call) const {
    auto c = calls();
    return std::find(c.begin(), c.end(), call) != c.end();
}

// Takes the non-recursive fakeMutex_, so no caller may already hold it.
void FakeDialer::record(std::string call) {
    std::lock_guard lk(fakeMutex_);
    calls_.push_back(std::move(call));
}

void FakeDialer::handOverNow() {
    runOnQueue([this] {
        record("handOverNow");
        deviceState = 1;
        spawnProcess();
    });
}

void FakeDialer::failNow() {
    runOnQueue([this] {
        record("failNow");
        fail();
    });
}

void FakeDialer::transferCompleteNow() {
    runOnQueue([this] {
        record("transferCompleteNow");
        statusLine("cancelling mail transfer.");
        postNotification(kTransferCompleteNotification, false);
    });
}

void FakeDialer::fail() {
    // The copy from script() lives until the loop ends, and the lock is already released while the
    // lines go out.
    for (const auto& line : script().failureLines) statusLine(line);
    postNotification(kPhoneIsOnTheHookNotification);
}

void FakeDialer::logonOnQueue(const std::string& address, std::uint16_t port) {
    record(fmt::format("logon {}:{}", address, port));
    getConnectionStatus = false;
    createQueue("com.brovik.controlQueueFake");
    // A shutdown use skips the scripted lines and outcome; HangUpOnQueue decides how it ends.
    if (shutdownConnection()) {
        HangUp();
        return;
    }
    Script s = script();
    for (const auto& line : s.logonLines) statusLine(line);
    switch (s.logon) {
        case Outcome::HandOver:
            deviceState = 1;
            spawnProcess();
            break;
        case Outcome::Fail:
            fail();
            break;
        case Outcome::Wait:
            break;
    }
}

void FakeDialer::getStatusOnQueue(const std::string& address, std::uint16_t port) {
    record(fmt::format("getStatus {}:{}", address, port));
    getConnectionStatus = true;
    createQueue("com.brovik.controlQueueFake");
    if (script().statusFails) {
        fail();
        return;
    }
    sendStatusToCommander();
}

void FakeDialer::HangUpOnQueue() {
    record("HangUp");
    if (script().hangUpCompletes)
        postOnTheHook(true, true);
    else
        postNotification(kTransferCompleteNotification);
}

void FakeDialer::disconnectOnQueue() {
    record("disconnect");
    releaseQueue();
}

void FakeDialer::sendStatusToCommanderOnQueue() {
    record("sendStatusToCommander");
    // Delivery comes before the disconnect, which releases the queue.
    deliverStatus(script().status);
    disconnect();
}

}  // namespace zintar
