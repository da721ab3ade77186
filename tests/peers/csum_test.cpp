// The file checksum the service reports in its log-on reply must match the
// client's arithmetic for every sum, including those that read as negative.
#include <gtest/gtest.h>

#include "peers/mail_service.h"

namespace zintar::peers {
namespace {

// Bytes whose unsigned sum is exactly `sum` (0xFF bytes and one remainder byte).
std::string bytesSummingTo(std::uint64_t sum) {
    std::string s(static_cast<std::size_t>(sum / 255), '\xff');
    if (sum % 255) s.push_back(static_cast<char>(sum % 255));
    return s;
}

TEST(Csum, MatchesTheClientsFolding) {
    struct {
        std::uint64_t sum;
        int expected;
    } cases[] = {
        {0, 0},
        {294, 294},
        {65535, 65535},
        {65536, 1},
        {0x1FFFF, 1},                // 65535 + 1 = 65536 folds again
        {0x7FFFFFFF, 32767},         // largest positive sum: 65535 + 32767 = 98302 -> 32766 + 1
        {0x80000000ull, -32768},     // 2^31 reads as a negative number
        {0xFFFFFFFFull, -1},         // 2^32 - 1 reads as -1
        {0x100000000ull + 294, 294}  // the accumulator wraps at 2^32
    };
    for (const auto& c : cases)
        EXPECT_EQ(csum(bytesSummingTo(c.sum)), c.expected) << "sum " << c.sum;
    EXPECT_EQ(csum("abc"), 294);
}

}  // namespace
}  // namespace zintar::peers
