// The client's file checksum against the numbers the server computes: the
// folding must agree for every sum, including those that read as negative.
#include "transfer/csum.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace zintar {
namespace {

// Bytes whose unsigned sum is exactly `sum`: 0xFF bytes and one remainder byte.
std::string bytesSummingTo(std::uint64_t sum) {
    std::string s(static_cast<std::size_t>(sum / 255), '\xff');
    if (sum % 255) s.push_back(static_cast<char>(sum % 255));
    return s;
}

TEST(Csum, FoldsTheByteSumOfAFile) {
    struct Case {
        const char* what;
        std::uint64_t sum;
        int expected;
    } cases[] = {
        {"empty", 0, 0},
        {"small", 294, 294},
        {"largest single fold", 65535, 65535},
        {"65536", 65536, 1},
        {"folds twice", 0x1FFFF, 1},
        {"largest positive sum", 0x7FFFFFFF, 32767},
        {"2^31 reads as negative", 0x80000000ull, -32768},
        {"2^32 - 1 reads as -1", 0xFFFFFFFFull, -1},
        {"the accumulator wraps", 0x100000000ull + 294, 294},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("sum");
        test::writeFileOrDie(path, bytesSummingTo(c.sum));
        EXPECT_EQ(fileChecksum(path), c.expected) << c.what;
    }
}

TEST(Csum, AbcAndEdgeFiles) {
    test::TempDir dir;
    test::writeFileOrDie(dir.file("abc"), "abc");
    EXPECT_EQ(fileChecksum(dir.file("abc")), 294);
    // Bytes are unsigned: one 0xFF byte is 255, not -1.
    test::writeFileOrDie(dir.file("ff"), "\xff");
    EXPECT_EQ(fileChecksum(dir.file("ff")), 255);
    // A file longer than one 8192-byte chunk is summed whole.
    test::writeFileOrDie(dir.file("long"), std::string(8193, '\x01'));
    EXPECT_EQ(fileChecksum(dir.file("long")), 8193);
    EXPECT_EQ(fileChecksum(dir.file("missing")), 0);
    EXPECT_EQ(fileChecksum(dir.path()), 0);  // a folder is no file
}

TEST(Csum, FoldingOfSumsNearTheEdges) {
    EXPECT_EQ(foldChecksum(0x80000001u), -32767);  // -2147483647: -32767 - 0.99998
    EXPECT_EQ(foldChecksum(0xFFFF0000u), -1);      // -65536: 0 + -1
    EXPECT_EQ(foldChecksum(0x00010001u), 2);       // 1 + 1
}

}  // namespace
}  // namespace zintar
