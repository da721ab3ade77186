// The split of a received batch into mail files: the list format, the checks
// made before anything is written, and safe, never-replacing file names.
#include "transfer/batch_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/small_disk.h"
#include "tests/support/test_env.h"

namespace zintar::test {
namespace {

namespace fs = std::filesystem;

class BatchSplitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        out = dir.file("inbound");
        fs::create_directories(out);
        mailPath = dir.file("inbound.Mail");
    }

    bool split(const std::string& bytes, std::string* why = nullptr) {
        writeFileOrDie(mailPath, bytes);
        return inbound::divideFile(mailPath, out, nullptr, why);
    }

    // Every file in the output folder, with its bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all;
        for (const auto& e : fs::directory_iterator(out))
            all[e.path().filename().string()] = readFileOrDie(e.path().string());
        return all;
    }

    TempDir dir;
    std::string out, mailPath;
};

TEST_F(BatchSplitTest, WritesEachMessageOfTheListToItsFile) {
    ASSERT_TRUE(split("m1 5\r\nm2 3\r\n\r\nHELLOABC"));
    EXPECT_EQ(files(),
              (std::map<std::string, std::string>{{"m1.eml", "HELLO"}, {"m2.eml", "ABC"}}));
}

TEST_F(BatchSplitTest, ListEntriesCarryOffsetsFromTheFileStart) {
    writeFileOrDie(mailPath, "a-1 2\r\nb-22 4\r\n\r\nxxyyyy");
    auto list = inbound::findMessageList(mailPath);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].identifier, "a-1");
    EXPECT_EQ((*list)[0].offset, 17u);
    EXPECT_EQ((*list)[1].identifier, "b-22");
    EXPECT_EQ((*list)[1].length, 4u);
    EXPECT_EQ((*list)[1].offset, 19u);
}

TEST_F(BatchSplitTest, ShortLineEndsTheListAndEarlierMessagesStand) {
    ASSERT_TRUE(split("m1 5\r\nxy\r\nm2 3\r\n\r\nHELLOABC"));
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"m1.eml", "HELLO"}}));
}

// A list that is not sound makes the whole batch corrupt: nothing is written.
TEST_F(BatchSplitTest, UnsoundListsWriteNothing) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"three fields", "m1 5\r\nm2 3 x\r\n\r\nHELLOABC"},
        {"no length", "m1 5\r\nm2xyz\r\n\r\nHELLOABC"},
        {"two spaces", "m1  5\r\n\r\nHELLO"},
        {"length not decimal", "m1 5\r\nm2 3x\r\n\r\nHELLOABC"},
        {"negative length", "m1 -5\r\n\r\nHELLO"},
        {"hex length", "m1 0x5\r\n\r\nHELLO"},
        {"lengths beyond the file", "m1 5\r\nm2 4\r\n\r\nHELLOABC"},
        {"huge length", "m1 999999999999999\r\n\r\nHELLO"},
        {"empty identifier", " 5\r\n\r\nHELLO"},
        {"no delimiter", "m1 5\r\nHELLO"},
        {"empty list", "\r\n\r\nHELLO"},
        {"not ASCII", "m\xc3\xa9 5\r\n\r\nHELLO"},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::create_directories(out);
        std::string why;
        EXPECT_FALSE(split(c.bytes, &why));
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(BatchSplitTest, MissingDelimiterIsNamed) {
    std::string why;
    EXPECT_FALSE(split(std::string(20000, 'x'), &why));
    EXPECT_EQ(why, "failed to find the message list in the incoming file");
}

// The list is searched in 8192-byte steps; a delimiter across a step's end is found and every
// entry before it is split out. Long identifiers fill the first step with a few entries, so
// that the case writes (and flushes) a few files, not a thousand.
TEST_F(BatchSplitTest, FindsDelimiterAcrossReadSteps) {
    for (std::size_t shift : {0u, 1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(shift);
        fs::remove_all(out);
        fs::create_directories(out);
        std::string list, bodies;
        std::map<std::string, std::string> expected;
        auto entry = [&](const std::string& id, const std::string& body) {
            expected[inbound::safeFileStem(id) + ".eml"] = body;
            bodies += body;
            return id + " " + std::to_string(body.size());
        };
        for (int n = 0; list.size() < 8192 - 1000; ++n)
            list += entry("id" + std::to_string(n) + "-" + std::string(400, 'x'),
                          "body " + std::to_string(n)) +
                    "\r\n";
        // Pad the last line so that "\r\n\r\n" starts `shift` bytes before 8192.
        const std::size_t target = 8192 - shift;  // offset of the delimiter
        list += entry(std::string(target - list.size() - 6, 'z') + "last", "L");  // "...last 1"
        ASSERT_EQ(list.size(), target);
        ASSERT_TRUE(split(list + "\r\n\r\n" + bodies));
        EXPECT_EQ(files(), expected);
    }
}

TEST_F(BatchSplitTest, MessageCutShortByTheFileEndKeepsWhatIsThere) {
    // The lengths fit the bytes, so a message is never read past the end.
    ASSERT_TRUE(split("m1 3\r\n\r\nABC"));
    EXPECT_EQ(files()["m1.eml"], "ABC");
}

// Identifiers from the server become file names only as safe single components.
TEST_F(BatchSplitTest, IdentifiersBecomeSafeNamesInsideTheFolder) {
    const struct {
        std::string id, stem;
    } cases[] = {
        {"../evil", "_._evil"},
        {"a/b", "a_b"},
        {".hidden", "_hidden"},
        {"..", "_."},
        {"x\\y", "x_y"},
        {"a*b?c", "a_b_c"},
        {"user@ex.com", "user@ex.com"},
        {"id-1_2+3=4", "id-1_2+3=4"},
        {std::string(300, 'k'), std::string(120, 'k')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(inbound::safeFileStem(c.id), c.stem);
    }
    EXPECT_EQ(inbound::safeFileStem(""), "message");

    ASSERT_TRUE(split("../../escape 3\r\n/etc/x 2\r\n\r\nABCDE"));
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"_._.._escape.eml", "ABC"},
                                                           {"_etc_x.eml", "DE"}}));
    EXPECT_FALSE(fs::exists(dir.path() + "/escape.eml"));
}

TEST_F(BatchSplitTest, TakenNameGetsAFreeOneAndTheFirstStays) {
    writeFileOrDie(out + "/m1.eml", "OLD");
    ASSERT_TRUE(split("m1 5\r\nm1 3\r\n\r\nHELLOABC"));
    auto all = files();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all["m1.eml"], "OLD");
    std::vector<std::string> contents;
    for (const auto& [name, bytes] : all) {
        if (name == "m1.eml") continue;
        EXPECT_EQ(name.rfind("m1-", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".eml");
        contents.push_back(bytes);
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"ABC", "HELLO"}));
}

// A dangling link at the name must not be followed to write elsewhere.
TEST_F(BatchSplitTest, LinkAtTheNameIsNotFollowed) {
    const std::string target = dir.file("outside");
    fs::create_symlink(target, out + "/m1.eml");
    ASSERT_TRUE(split("m1 5\r\n\r\nHELLO"));
    EXPECT_FALSE(fs::exists(target));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 2u);  // the link and the new file
    for (const auto& name : names)
        if (name != "m1.eml") {
            EXPECT_EQ(readFileOrDie(out + "/" + name), "HELLO");
        }
}

TEST_F(BatchSplitTest, FailedWriteTakesBackTheFilesWritten) {
    // A folder with room for the first message only: it is written, the second is not,
    // and the first goes again (a half split would be imported now and again after the
    // next download).
    SmallDisk disk(out, 64u << 10);
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    const std::string first(16u << 10, 'a'), second(128u << 10, 'b');
    std::string why;
    EXPECT_FALSE(split("m1 " + std::to_string(first.size()) + "\r\nm2 " +
                           std::to_string(second.size()) + "\r\n\r\n" + first + second,
                       &why));
    EXPECT_NE(why.find(std::strerror(ENOSPC)), std::string::npos) << why;
    EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace zintar::test
