// Decompressing a bzip2 file as bzip2 -d does: every stream of a file made of
// several (as parallel compressors write them), within one bound on the total.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "peers/bz2.h"
#include "tests/support/test_env.h"
#include "transfer/outbound_bz2.h"

namespace zintar::test {
namespace {

// Seeded random letters give two texts that are the same on every run. They are compressed apart,
// then joined, cut or followed by other bytes in a table of cases, and each resulting file goes
// through bzip2DecompressFile. A case either holds the exact output or nullopt, which demands a
// failure, an error text and no output file.
std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s.push_back(static_cast<char>('a' + rng() % 26));
    return s;
}

TEST(Bz2File, ReadsEveryConcatenatedStreamWithinOneBound) {
    TempDir dir;
    const std::string a = noise(300000, 1), b = noise(200000, 2);
    const std::string sa = *peers::bz2Compress(a), sb = *peers::bz2Compress(b);
    struct Case {
        const char* what;
        std::string file;
        // Counts decompressed bytes: 499999 has room for the 300000 or the 200000 letters alone,
        // but not for the 500000 of both.
        unsigned long long bound;
        std::optional<std::string> expected;
    } cases[] = {
        {"one stream", sa, 1 << 20, a},
        {"two streams", sa + sb, 1 << 20, a + b},
        {"three, the last empty", sa + sb + *peers::bz2Compress(""), 1 << 20, a + b},
        {"the bound counts all streams", sa + sb, a.size() + b.size() - 1, std::nullopt},
        {"the second stream cut short", sa + sb.substr(0, sb.size() / 2), 1 << 20, std::nullopt},
        {"bytes after a stream that are no stream", sa + "trailing", 1 << 20, std::nullopt},
        {"empty file", "", 1 << 20, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = dir.file("in.bz2"), out = dir.file("out");
        writeFileOrDie(in, c.file);
        // The cases share one output path, so an earlier result must go first, or the check after
        // a failure could find that old file.
        std::filesystem::remove(out);
        std::string error;
        const bool ok = bzip2DecompressFile(in, out, c.bound, &error);
        EXPECT_EQ(ok, c.expected.has_value()) << error;
        if (c.expected) {
            EXPECT_EQ(readFileOrDie(out), *c.expected);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_FALSE(std::filesystem::exists(out)) << "a partial output stays";
        }
    }
}

}  // namespace
}  // namespace zintar::test
