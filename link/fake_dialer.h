#pragma once
// A dialer for tests of the commanders: it talks to no device, records every
// operation it runs, and ends each use the way the test orders (hand over,
// fail with "phoneIsOnTheHook", report a given status, or wait for the test).
#include <mutex>
#include <string>
#include <vector>

#include "link/dial_base.h"

namespace zintar {

class FakeDialer : public ipDialBase {
  public:
    enum class Outcome {
        HandOver,  // spawnProcess
        Fail,      // the failure lines, then "phoneIsOnTheHook"
        Wait,      // nothing until the test calls handOverNow() or failNow()
    };
    struct Script {
        Outcome logon = Outcome::HandOver;
        std::vector<std::string> logonLines;  // status lines before the outcome
        std::vector<std::string> failureLines = {"fake dialer: attempt failed"};
        // getStatus: report this dictionary, or fail with "phoneIsOnTheHook".
        Dict status = makeStatusDictionary(2, 1);
        bool statusFails = false;
        // HangUp: "phoneIsOnTheHook", or "transferComplete" (the dialer as object)
        // when the hang-up cannot complete.
        bool hangUpCompletes = true;
    };

    FakeDialer() = default;
    explicit FakeDialer(Script script) : script_(std::move(script)) {}

    void setScript(Script script);
    // What ran, in order: "logon ADDRESS:PORT", "getStatus ADDRESS:PORT",
    // "HangUp", "disconnect", "sendStatusToCommander", "handOverNow", "failNow",
    // "transferCompleteNow".
    std::vector<std::string> calls() const;
    bool called(const std::string& call) const;

    // Orders for a use that waits (or at any time), run on the dialer's queue.
    void handOverNow();
    void failNow();
    // A socket event after the commander went away: "transferComplete", no object.
    void transferCompleteNow();

  protected:
    void logonOnQueue(const std::string& address, std::uint16_t port) override;
    void getStatusOnQueue(const std::string& address, std::uint16_t port) override;
    void HangUpOnQueue() override;
    void disconnectOnQueue() override;
    void sendStatusToCommanderOnQueue() override;

  private:
    void record(std::string call);
    Script script() const;
    void fail();

    mutable std::mutex fakeMutex_;
    Script script_;
    std::vector<std::string> calls_;
};

}  // namespace zintar
