#pragma once
// Wall-clock time; tests may shift it.
#include "platform/value.h"

namespace zintar::clock {

Date now();
void setOffsetForTesting(double seconds);

}  // namespace zintar::clock
