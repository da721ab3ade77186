#pragma once
// The user's browser in tests: records every address, opens nothing. It can be
// told to fail, as a browser that cannot be started does.
#include <mutex>
#include <string>
#include <vector>

#include "platform/url_opener.h"

namespace zintar::test {

class BrowserRecorder {
  public:
    BrowserRecorder() {
        setURLOpener([this](const std::string& url) {
            std::lock_guard lk(mutex_);
            urls_.push_back(url);
            return starts_;
        });
    }
    void setStarts(bool starts) {
        std::lock_guard lk(mutex_);
        starts_ = starts;
    }
    ~BrowserRecorder() { setURLOpener({}); }
    std::vector<std::string> urls() const {
        std::lock_guard lk(mutex_);
        return urls_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    bool starts_ = true;
};

}  // namespace zintar::test
