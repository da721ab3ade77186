#pragma once
// Wall-clock time; tests may shift it.
#include <string>

#include "platform/value.h"

namespace zintar::clock {

Date now();
void setOffsetForTesting(double seconds);

// One line of a commander's log: "[<time>] <text>\n", the local time in the
// medium style without a date ("3:04:05 PM").
std::string timeStampedLine(const std::string& text);

}  // namespace zintar::clock
