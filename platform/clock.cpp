#include "platform/clock.h"

#include <atomic>
#include <chrono>

namespace zintar {

namespace {
std::atomic<double> gOffset{0};
}

Date Date::now() { return clock::now(); }

namespace clock {

Date now() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration<double>(t).count() + gOffset.load()};
}

void setOffsetForTesting(double seconds) { gOffset.store(seconds); }

}  // namespace clock
}  // namespace zintar
