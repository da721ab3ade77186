// The download body's time-out grows with the number of messages.
#include <gtest/gtest.h>

#include "transfer/socket_commander.h"

namespace zintar::test {
namespace {

TEST(DownloadBodyTimeout, OnePercentPerMessageNeverBelowTheTransferTimeout) {
    const struct {
        std::int64_t emails;
        int timeout;
        double expected;
    } cases[] = {
        {0, 60, 60},
        {1, 60, 60},
        {100, 60, 60},
        {150, 60, 90},
        {250, 120, 300},
        {201, 1, 2.01},
        // The product is a 32-bit integer: past its range it wraps, and the
        // transfer time-out stands.
        {40000000, 60, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.emails);
        EXPECT_DOUBLE_EQ(socketCommander::bodyTimeout(c.emails, c.timeout), c.expected);
    }
}

}  // namespace
}  // namespace zintar::test
