#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/log.h"
#include "platform/paths.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

TEST(Log, RegisteredSecretsNeverReachTheFile) {
    test::TempDataDir data;
    log::addSecret("s3cr3t-pass");
    log::line("logon alice s3cr3t-pass");
    log::f("csum {} for {}", 294, "s3cr3t-pass\nsecond line");
    log::removeSecret("s3cr3t-pass");
    std::string text = test::readFileOrDie(paths::logFile());
    EXPECT_EQ(text.find("s3cr3t-pass"), std::string::npos);
    EXPECT_NE(text.find("logon alice ********"), std::string::npos);
    // One event, one line: the embedded newline does not start a new line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(Paths, DataDirHoldsEverythingWithPrivateFolders) {
    test::TempDataDir data;
    std::string support = paths::applicationSupportDirectory();
    EXPECT_EQ(support.rfind(data.path(), 0), 0u);
    EXPECT_EQ(paths::defaultsFile().rfind(data.path(), 0), 0u);
    struct stat st {};
    ASSERT_EQ(stat(support.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Paths, StrictlyInside) {
    test::TempDataDir data;
    std::string base = paths::applicationSupportDirectory();
    std::filesystem::create_directories(base + "/parts");
    std::filesystem::create_symlink("/etc", base + "/escape");
    struct Case {
        std::string path;
        bool inside;
    };
    const Case cases[] = {
        {base + "/abc", true},
        {base + "/parts/x/y", true},
        {base, false},
        {base + "/", false},
        {base + "/.", false},
        {base + "/../x", false},
        {base + "/parts/../../x", false},
        {base + "/escape/passwd", false},
        {"/etc/passwd", false},
        {base + "x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::isStrictlyInside(c.path, base), c.inside) << c.path;
}

TEST(Paths, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    std::string p = dir.file("outbound.Mail");
    ASSERT_TRUE(paths::atomicWriteFile(p, "first"));
    ASSERT_TRUE(paths::atomicWriteFile(p, "second"));
    EXPECT_EQ(test::readFileOrDie(p), "second");
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
    std::string err;
    EXPECT_FALSE(paths::atomicWriteFile(dir.file("missing/x"), "y", &err));
    EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace zintar
