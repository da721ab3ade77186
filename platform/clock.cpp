/*
 * Reads the system clock as seconds since 1970, shifted by one process-wide offset, so log stamps
 * move with it too.
 */
#include "platform/clock.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>

namespace zintar {

namespace {
std::atomic<double> gOffset{0};
}

Date Date::now() {
    return clock::now();
}

namespace clock {

Date now() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration<double>(t).count() + gOffset.load()};
}

void setOffsetForTesting(double seconds) {
    gOffset.store(seconds);
}

std::string timeStampedLine(const std::string& text) {
    std::time_t t = static_cast<std::time_t>(now().secondsSince1970);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Hours 0 and 12 both leave remainder 0 and show as 12: 00:05:09 prints 12:05:09 AM, 13:05:09
    // prints 1:05:09 PM.
    int hour = tm.tm_hour % 12;
    if (hour == 0) hour = 12;
    return fmt::format("[{}:{:02}:{:02} {}] {}\n", hour, tm.tm_min, tm.tm_sec,
                       tm.tm_hour < 12 ? "AM" : "PM", text);
}

}  // namespace clock
}  // namespace zintar
