#pragma once
// A commander for dialer tests: records every call in order, with whether it
// arrived on the main thread. Header only, so test folders that link the
// dialers can use it. Run the main loop (waitFor) to receive reports.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "link/commander.h"
#include "platform/dispatch.h"

namespace zintar::test {

struct CommanderCall {
    std::string op;    // "addStringToStatus", "setStatus", "setProgress", "setProgressLabel",
                       // or a hand-over's name
    std::string text;  // the status line or the progress label
    Dict status;       // for setStatus
    float progress = 0;
    bool onMainThread = false;
};

class RecordingCommander : public socketCommandDelegate {
  public:
    void setProgress(float fraction) override {
        CommanderCall c;
        c.op = "setProgress";
        c.progress = fraction;
        record(std::move(c));
    }
    void setProgressLabel(const std::string& label) override { record("setProgressLabel", label); }
    void addStringToStatus(const std::string& line) override { record("addStringToStatus", line); }
    bool isCancelled() override { return cancelled.load(); }
    void setStatus(const Dict& status) override {
        CommanderCall c;
        c.op = "setStatus";
        c.status = status;
        record(std::move(c));
    }

    std::vector<CommanderCall> calls() const {
        std::lock_guard lk(mutex_);
        return calls_;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& c : calls())
            if (c.op == "addStringToStatus") out.push_back(c.text);
        return out;
    }
    std::vector<Dict> statuses() const {
        std::vector<Dict> out;
        for (const auto& c : calls())
            if (c.op == "setStatus") out.push_back(c.status);
        return out;
    }
    bool has(const std::string& op) const {
        for (const auto& c : calls())
            if (c.op == op) return true;
        return false;
    }
    bool hasLine(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    // Runs the main loop until pred holds (or the time runs out).
    bool waitFor(const std::function<bool()>& pred, double seconds = 10) {
        return runMainLoopUntil(pred, seconds);
    }

    std::atomic<bool> cancelled{false};

  protected:
    void record(std::string op, std::string text = {}) {
        CommanderCall c;
        c.op = std::move(op);
        c.text = std::move(text);
        record(std::move(c));
    }
    void record(CommanderCall c) {
        c.onMainThread = isMainThread();
        std::lock_guard lk(mutex_);
        calls_.push_back(std::move(c));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<CommanderCall> calls_;
};

// The mail session's shape: hands over with connectToMailServer.
class MailSessionCommander : public RecordingCommander, public ConnectToMailServerHandover {
  public:
    void connectToMailServer() override { record("connectToMailServer"); }
};

// Web mode's shape.
class WebModeCommander : public RecordingCommander, public BeginWebProcessHandover {
  public:
    void beginWebProcess() override { record("beginWebProcess"); }
};

// The "Connection control" screen's shape.
class ConnectionControlCommander : public RecordingCommander,
                                   public BeginConnectionProcessHandover {
  public:
    void beginConnectionProcess() override { record("beginConnectionProcess"); }
};

}  // namespace zintar::test
