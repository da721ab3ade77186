// The strict batch decoder: what it accepts, and that every deviation from the
// batch format is refused with a reason instead of being read loosely.
#include "peers/batch_decoder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "peers/bz2.h"
#include "tests/support/test_env.h"

namespace zintar::peers {
namespace {

// A failed compression is recorded as a non-fatal failure and yields an empty string, so the
// calling test still runs on and reports its own checks too.
std::string bz(std::string_view plain) {
    auto c = bz2Compress(plain);
    EXPECT_TRUE(c.has_value());
    return c.value_or("");
}

// The size is taken from the bytes, so the line is right by construction: entry("a.eml", "12")
// gives "a.eml 2", a line feed, then "12". Nothing follows the bytes, so the next entry line
// starts directly after them.
std::string entry(std::string_view name, std::string_view bytes) {
    return std::string(name) + " " + std::to_string(bytes.size()) + "\n" + std::string(bytes);
}

// Both lines end in a line feed and name the same address that pollBlock() puts in its header; the
// malformed cases break one of these rules at a time. The first line has a blank inside its quoted
// password and a closing "ssl", the second has neither.
const std::string kPollText =
    "poll imap.example.org protocol IMAP port 993 username \"ann\" password \"p w\" to "
    "bob@sat.example ssl\n"
    "poll pop.example.org protocol POP3 port 110 username \"ann2\" password \"x\" to "
    "bob@sat.example\n";

// The length is computed from the text, so a case that passes other text or flags breaks only what
// it means to break. The three flags are read back in order as asyncMode, debugMode and
// fetchNumber: "1 0 7" gives 1, 0 and 7.
std::string pollBlock(std::string_view text = kPollText, std::string_view flags = "1 0 7") {
    return "bob@sat.example " + std::to_string(text.size()) + " fetch " + std::string(flags) +
           "\n" + std::string(text);
}

TEST(BatchDecoder, ReadsEntriesAndPollBlock) {
    // The body mixes CRLF with a bare line feed and holds text resembling an entry line. It must
    // come back byte for byte, because only the declared size ends an entry.
    std::string mail = "From: a@b\r\nSubject: x\r\n\r\nbody\nwith a line \"name 3\\n\"\r\n";
    // The empty entry is followed at once by the next entry line, and the 70000-byte one has a
    // size that would not fit in 16 bits.
    std::string plain = entry("temp-1.eml", mail) + entry("inboundControlMessage.eml", "") +
                        entry("temp3.xeml", std::string(70000, 'x')) + pollBlock();
    auto r = decodeBatch(bz(plain));
    ASSERT_TRUE(r) << r.error;
    ASSERT_EQ(r.batch.entries.size(), 3u);
    EXPECT_EQ(r.batch.entries[0].name, "temp-1.eml");
    EXPECT_EQ(r.batch.entries[0].bytes, mail);
    EXPECT_EQ(r.batch.entries[1].bytes, "");
    EXPECT_EQ(r.batch.entries[2].bytes.size(), 70000u);
    ASSERT_TRUE(r.batch.poll);
    const PollBlock& p = *r.batch.poll;
    EXPECT_EQ(p.address, "bob@sat.example");
    EXPECT_EQ(p.asyncMode, 1);
    EXPECT_EQ(p.debugMode, 0);
    EXPECT_EQ(p.fetchNumber, 7);
    // This is the position of the poll block among the entries: all three were written before it.
    EXPECT_EQ(p.entriesBeforePoll, 3u);
    EXPECT_EQ(p.commandText, kPollText);
    ASSERT_EQ(p.requests.size(), 2u);
    EXPECT_EQ(p.requests[0].server, "imap.example.org");
    EXPECT_EQ(p.requests[0].protocol, "IMAP");
    EXPECT_EQ(p.requests[0].port, 993);
    EXPECT_EQ(p.requests[0].username, "ann");
    EXPECT_EQ(p.requests[0].password, "p w");
    EXPECT_TRUE(p.requests[0].ssl);
    EXPECT_EQ(p.requests[1].protocol, "POP3");
    EXPECT_FALSE(p.requests[1].ssl);
}

// After the C++ literal is resolved, the batch holds a\\b and x\"y\z between the quotes. A
// backslash makes the next character literal and is dropped itself, even before an ordinary
// letter, so they read as a\b and x"yz.
TEST(BatchDecoder, QuotedStringsReadBackslashEscapes) {
    auto r = decodeBatch(
        bz(pollBlock("poll h protocol IMAP port 1 username \"a\\\\b\" password \"x\\\"y\\z\" to "
                     "bob@sat.example\n")));
    ASSERT_TRUE(r) << r.error;
    ASSERT_EQ(r.batch.poll->requests.size(), 1u);
    EXPECT_EQ(r.batch.poll->requests[0].username, "a\\b");
    EXPECT_EQ(r.batch.poll->requests[0].password, "x\"yz");
}

TEST(BatchDecoder, AcceptsPollOnlyEmptyAndConcatenatedStreams) {
    auto pollOnly = decodeBatch(bz(pollBlock()));
    ASSERT_TRUE(pollOnly) << pollOnly.error;
    EXPECT_TRUE(pollOnly.batch.entries.empty());
    EXPECT_EQ(pollOnly.batch.poll->entriesBeforePoll, 0u);

    // Compressing nothing still gives a bzip2 stream, and that decodes to a valid batch without
    // entries or poll block. A file of zero bytes is a different case and is refused in
    // RefusesBadCompression.
    auto empty = decodeBatch(bz(""));
    ASSERT_TRUE(empty) << empty.error;
    EXPECT_TRUE(empty.batch.entries.empty());
    EXPECT_FALSE(empty.batch.poll);

    // bzip2(1) reads concatenated streams as one file; so does the service.
    auto streams = decodeBatch(bz(entry("a.eml", "12")) + bz(entry("b.eml", "345")));
    ASSERT_TRUE(streams) << streams.error;
    ASSERT_EQ(streams.batch.entries.size(), 2u);
    EXPECT_EQ(streams.batch.entries[1].bytes, "345");

    // Entries of a later session after the poll block stay readable.
    auto after = decodeBatch(bz(entry("a.eml", "1") + pollBlock() + entry("b.eml", "2")));
    ASSERT_TRUE(after) << after.error;
    // One of the two entries precedes the block; the entry after it is still listed but does not
    // raise this count.
    EXPECT_EQ(after.batch.poll->entriesBeforePoll, 1u);
    EXPECT_EQ(after.batch.entries.size(), 2u);

    // ... and so does the poll block the later session appends after them.
    const std::string secondText =
        "poll mail.example.net protocol POP3 port 995 username \"b\" password \"q\" to "
        "bob@sat.example ssl\n";
    auto two = decodeBatch(
        bz(entry("a.eml", "1") + pollBlock() + entry("b.eml", "2") + pollBlock(secondText)));
    ASSERT_TRUE(two) << two.error;
    // The first block stays in `poll` with its own two requests; the second goes to `laterPolls`
    // instead of replacing it or being merged into it.
    EXPECT_EQ(two.batch.poll->requests.size(), 2u);
    ASSERT_EQ(two.batch.laterPolls.size(), 1u);
    // The count runs from the start of the batch, not from the previous poll block, so it is 2
    // here and not 1.
    EXPECT_EQ(two.batch.laterPolls[0].entriesBeforePoll, 2u);
    ASSERT_EQ(two.batch.laterPolls[0].requests.size(), 1u);
    EXPECT_EQ(two.batch.laterPolls[0].requests[0].server, "mail.example.net");
}

TEST(BatchDecoder, FileAndUncompressedFormsAgree) {
    test::TempDir dir;
    std::string plain = entry("temp0.eml", "hello") + pollBlock();
    test::writeFileOrDie(dir.file("outbound3.bz2"), bz(plain));
    auto fromFile = decodeBatchFile(dir.file("outbound3.bz2"));
    ASSERT_TRUE(fromFile) << fromFile.error;
    EXPECT_EQ(fromFile.batch.entries[0].bytes, "hello");
    auto plainResult = decodeUncompressedBatch(plain);
    ASSERT_TRUE(plainResult) << plainResult.error;
    EXPECT_EQ(plainResult.batch.poll->commandText, kPollText);
    // A file that does not exist gives a false result like any refused batch.
    EXPECT_FALSE(decodeBatchFile(dir.file("missing.bz2")));
}

// `plain` is the batch before compression, and `errorPart` is a fragment the reason must contain,
// so a case cannot pass by being refused for some other fault.
struct Bad {
    const char* what;
    std::string plain;
    const char* errorPart;
};

TEST(BatchDecoder, RefusesMalformedBatches) {
    // Apart from its one deviation each batch is kept well formed. "bob 5 fetch 0 0 1", for
    // example, is followed by exactly five bytes, "xxxx" and a line feed, so the address is the
    // only thing left to refuse.
    const Bad cases[] = {
        {"short entry", "a.eml 10\n12345", "short of entry"},
        {"bytes after the last entry", entry("a.eml", "12") + "x", "unterminated line"},
        {"CRLF entry line", "a.eml 2\r\n12", "not a decimal"},
        {"leading zero size", "a.eml 02\n12", "not a decimal"},
        {"signed size", "a.eml +2\n12", "not a decimal"},
        {"size above the limit", "a.eml 999999999999\n", "above the limit"},
        {"name with a slash", entry("../x.eml", "1"), "invalid file name"},
        {"name dot dot", entry("..", "1"), "invalid file name"},
        {"double blank", "a.eml  1\n1", "neither an entry"},
        {"three fields", "a.eml 1 2\n1", "neither an entry"},
        {"empty line", "\n", "neither an entry"},
        {"65 poll blocks",
         [] {
             std::string many;
             // 65 blocks are one more than the 64 allowed, and each is valid by itself.
             for (int i = 0; i < 65; ++i) many += pollBlock();
             return many;
         }(),
         "more than 64 poll blocks"},
        {"poll block short", pollBlock().substr(0, pollBlock().size() - 3), "short of the poll"},
        {"poll flag 2", pollBlock(kPollText, "2 0 7"), "0 or 1"},
        {"fetch number 256", pollBlock(kPollText, "0 0 256"), "0 to 255"},
        {"poll length 0", "bob@sat.example 0 fetch 0 0 1\n", "bad length"},
        {"poll address without @", "bob 5 fetch 0 0 1\nxxxx\n", "bad address"},
        {"poll text without final line feed",
         pollBlock("poll h protocol IMAP port 1 username \"u\" password \"p\" to bob@sat.example"),
         "line feed"},
        {"poll line for another address",
         pollBlock("poll h protocol IMAP port 1 username \"u\" password \"p\" to eve@x.example\n"),
         "differs"},
        {"poll line with unknown protocol",
         pollBlock(
             "poll h protocol SMTP port 1 username \"u\" password \"p\" to bob@sat.example\n"),
         "IMAP nor POP3"},
        {"poll line with port above 65535",
         pollBlock(
             "poll h protocol IMAP port 70000 username \"u\" password \"p\" to bob@sat.example\n"),
         "bad port"},
        {"poll text that is not a poll line", pollBlock("hello\n"), "poll "},
        {"poll line whose password ends in a backslash",
         pollBlock("poll h protocol IMAP port 1 username \"u\" password \"p\\\" to "
                   "bob@sat.example\n"),
         "bad password"},
    };
    for (const Bad& c : cases) {
        auto r = decodeBatch(bz(c.plain));
        // The checks are non-fatal, so one failing case does not hide those after it; `what` names
        // the case in the output.
        EXPECT_FALSE(r) << c.what;
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << c.what << ": " << r.error;
        // The uncompressed form applies the same rules.
        EXPECT_FALSE(decodeUncompressedBatch(c.plain)) << c.what;
    }
}

TEST(BatchDecoder, RefusesBadCompression) {
    // The entry inside is valid, so each refusal that starts from this stream comes from the
    // damage done to its compressed form.
    std::string good = bz(entry("a.eml", std::string(5000, 'q')));
    struct {
        const char* what;
        std::string bytes;
        const char* errorPart;
    } cases[] = {
        {"empty file", "", "empty"},
        {"not bzip2", "a.eml 1\nx", "not bzip2"},
        {"truncated", good.substr(0, good.size() / 2), "ends before"},
        {"trailing garbage", good + "garbage", "after the bzip2 data"},
        {"corrupt middle",
         [&] {
             // The lambda captures `good` by reference, so it alters a copy and leaves the
             // original as it was.
             std::string b = good;
             // Index 5 lies behind the four bytes that open a bzip2 stream. Those stay intact, so
             // the data is still recognised as bzip2 and the reason is "corrupt", not "not bzip2".
             b[5] ^= 0x55;  // the block header
             return b;
         }(),
         "corrupt"},
    };
    for (auto& c : cases) {
        auto r = decodeBatch(c.bytes);
        EXPECT_FALSE(r) << c.what;
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << c.what << ": " << r.error;
    }
}

TEST(BatchDecoder, EnforcesLimits) {
    BatchLimits limits;
    limits.maxDecompressed = 1000;
    // The entry line and 2000 bytes exceed the limit of 1000 only once decompressed; a run of one
    // repeated byte compresses to far less. The limit therefore applies to the output, not the
    // input.
    auto big = decodeBatch(bz(entry("a.eml", std::string(2000, 'z'))), limits);
    EXPECT_FALSE(big);
    EXPECT_NE(big.error.find("larger than 1000"), std::string::npos) << big.error;

    // Back to the defaults, so that each check below exercises one lowered limit alone.
    limits = {};
    limits.maxLine = 16;
    // The entry line is 102 characters long, 100 for the name and 2 for " 1", against a limit of
    // 16.
    auto longLine = decodeBatch(bz(std::string(100, 'n') + " 1\nx"), limits);
    EXPECT_FALSE(longLine);
    EXPECT_NE(longLine.error.find("longer than 16"), std::string::npos) << longLine.error;

    limits = {};
    limits.maxEntries = 2;
    // Three valid entries are one more than the limit of two. Only the refusal is checked here,
    // not its reason.
    EXPECT_FALSE(decodeBatch(bz(entry("a", "1") + entry("b", "2") + entry("c", "3")), limits));
}

}  // namespace
}  // namespace zintar::peers
