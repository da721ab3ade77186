/*
 * Checks on real files what the log and paths code leaves on disk: masked secrets, private modes,
 * files replaced as a whole, and which paths count as inside a folder. The tests work in temporary
 * folders, and those that need the application's own folders make a TempDataDir before asking
 * paths for them. Results are judged from outside, by reading files back, listing folders, calling
 * stat and, for staging, watching inotify events.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/log.h"
#include "platform/paths.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

TEST(Log, RegisteredSecretsNeverReachTheFile) {
    test::TempDataDir data;
    log::addSecret("s3cr3t-pass");
    log::line("logon alice s3cr3t-pass");
    // The secret is followed by a newline inside one argument, so the mask must also catch it
    // within formatted text.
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
    // rfind with position 0 can match only at index 0, so a result of 0 means the path starts with
    // the data directory.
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
    // Makes base/escape/passwd lie inside base by its text but resolve to /etc/passwd, so
    // comparing text alone would fail that case.
    std::filesystem::create_symlink("/etc", base + "/escape");
    struct Case {
        std::string path;
        bool inside;
    };
    // The accepted paths do not exist beyond parts, so a missing target is no reason to refuse.
    // parts/../../x goes down one folder and up two, ending beside base, and base with x appended
    // shares its characters without being below it.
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

// Application Support holds a folder per message with attachments: the start-up looks for
// what a stopped write left only in its staging folder, so nothing is ever written there
// under a temporary name.
TEST(Paths, WritesIntoApplicationSupportGoThroughItsStagingFolder) {
    test::TempDataDir data;
    const std::string support = paths::applicationSupportDirectory();
    const std::string staging = support + "/" + paths::kStagingFolderName;
    // The folder must exist before it can be watched, and making it now keeps its own creation out
    // of the recorded events.
    std::filesystem::create_directories(staging);
    // Non-blocking, so that read returns -1 once the queue is empty and the loop below ends
    // instead of waiting.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // A file renamed into the folder shows as IN_MOVED_TO and one made there as IN_CREATE, so a
    // temporary file here would add a second name.
    const int inSupport = ::inotify_add_watch(watch, support.c_str(), IN_CREATE | IN_MOVED_TO);
    const int inStaging = ::inotify_add_watch(watch, staging.c_str(), IN_CREATE);
    ASSERT_GE(inSupport, 0);
    ASSERT_GE(inStaging, 0);
    ASSERT_TRUE(paths::atomicWriteFile(support + "/Net.plist", "<plist/>"));
    std::map<int, std::vector<std::string>> made;  // by folder
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* at = buf; at < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(at);
            made[e->wd].push_back(e->len ? e->name : "");
            // len counts the name with its padding and is 0 without one, so the next record starts
            // after the header plus len bytes.
            at += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    ASSERT_EQ(made[inStaging].size(), 1u);
    EXPECT_NE(made[inStaging][0].find(".Net.plist.tmp-"), std::string::npos);
    EXPECT_EQ(made[inSupport], std::vector<std::string>{"Net.plist"});
    EXPECT_EQ(test::readFileOrDie(support + "/Net.plist"), "<plist/>");
    // Other folders keep their temporary files beside their targets.
    EXPECT_EQ(paths::temporaryFolderFor(support + "/outbound"), support + "/outbound");
    EXPECT_EQ(paths::temporaryFolderFor(paths::configDirectory()), paths::configDirectory());
}

TEST(Paths, AtomicCopyKeepsOrReplacesTheEntryNeverWritingThroughALink) {
    test::TempDir dir;
    test::writeFileOrDie(dir.file("source"), "new bytes");
    test::writeFileOrDie(dir.file("kept"), "old bytes");
    test::writeFileOrDie(dir.file("outside"), "not yours");
    std::filesystem::create_symlink(dir.file("outside"), dir.file("link"));

    std::string err;
    EXPECT_FALSE(paths::atomicCopyFile(dir.file("source"), dir.file("kept"), false, &err));
    EXPECT_EQ(test::readFileOrDie(dir.file("kept")), "old bytes");
    EXPECT_FALSE(paths::atomicCopyFile(dir.file("source"), dir.file("link"), false, &err));
    EXPECT_FALSE(err.empty());

    ASSERT_TRUE(paths::atomicCopyFile(dir.file("source"), dir.file("copy"), false));
    EXPECT_EQ(test::readFileOrDie(dir.file("copy")), "new bytes");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(paths::atomicCopyFile(dir.file("source"), dir.file("kept"), true));
    EXPECT_EQ(test::readFileOrDie(dir.file("kept")), "new bytes");
    // Replacing must swap the link itself for a regular file; writing through it would change
    // outside.
    ASSERT_TRUE(paths::atomicCopyFile(dir.file("source"), dir.file("link"), true));
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_EQ(test::readFileOrDie(dir.file("outside")), "not yours");

    // Only regular files are copied; nothing is left behind by a failure.
    EXPECT_FALSE(paths::atomicCopyFile(dir.path(), dir.file("folder-copy"), false));
    EXPECT_FALSE(paths::atomicCopyFile(dir.file("missing"), dir.file("x"), false));
    // Opening a FIFO for reading normally blocks until a writer comes, so a copy that opened it
    // plainly would hang the test here.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(paths::atomicCopyFile(dir.file("fifo"), dir.file("x"), false));  // no wait
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 6);  // source, kept, outside, link, copy, fifo
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv gave.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was unset must be unset again, since an empty one is not the same.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the uses below pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, DocumentsFolderUnderTheDataDirOrByTheUserDirsRules) {
    test::TempDataDir data;
    {
        const std::string docs = paths::documentsDirectory();
        EXPECT_EQ(docs, data.path() + "/Documents");
        struct stat st {};
        ASSERT_EQ(::stat(docs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    test::TempDir home;
    // Declared after home, so the variables are restored before home is destroyed.
    ScopedEnv homeEnv("HOME", home.path());
    ScopedEnv configEnv("XDG_CONFIG_HOME", home.file("config"));
    ScopedEnv zintarHome("ZINTAR_HOME", "");
    paths::setDataDir("");
    std::filesystem::create_directories(home.file("config"));
    struct Case {
        const char* userDirs;  // nullptr: no user-dirs.dirs file
        std::string expected;
    };
    // The third entry is indented, ends its path in a slash and its line in CRLF, and still gives
    // My Files.
    const Case cases[] = {
        {nullptr, home.file("Documents")},
        {"# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n",
         home.file("Papers")},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOCUMENTS_DIR=\"$HOME/My Files/\"\r\n",
         home.file("My Files")},
        {"XDG_DOCUMENTS_DIR=\"ABS\"\n", home.file("elsewhere/docs")},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home.file("Documents")},  // disabled
        {"XDG_DOCUMENTS_DIR=\"Papers\"\n", home.file("Documents")},   // not a valid form
        {"XDG_DOCUMENTS_DIR=$HOME/Papers\n", home.file("Documents")},   // unquoted
    };
    for (const auto& c : cases) {
        std::string text = c.userDirs ? c.userDirs : "";
        // ABS stands for an absolute path known only at run time.
        if (auto at = text.find("ABS"); at != std::string::npos)
            text.replace(at, 3, home.file("elsewhere/docs"));
        std::filesystem::remove(home.file("config/user-dirs.dirs"));
        if (c.userDirs) test::writeFileOrDie(home.file("config/user-dirs.dirs"), text);
        EXPECT_EQ(paths::documentsDirectory(), c.expected) << text;
        // The test makes only the config folder under home, so documentsDirectory itself must have
        // created this one, with its parent in the elsewhere/docs case.
        EXPECT_TRUE(std::filesystem::is_directory(c.expected));
    }
    paths::setDataDir(data.path());
}

}  // namespace
}  // namespace zintar
