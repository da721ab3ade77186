// Test entry: every test runs with its own data folder and the in-memory
// credential store, so no test touches the user's files or keyring.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/credential_store.h"
#include "tests/support/test_env.h"

// CTest's ENVIRONMENT reaches discovered tests only with its first variable
// (the list is split on the way through gtest_discover_tests), so the
// settings every test binary relies on are made here as well.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("LC_ALL", "C.UTF-8", 0);
    // Every temporary folder of this process, and of the processes its death tests start
    // (which end without cleaning up), is made inside one that this process removes at its end.
    std::string run = (std::filesystem::temp_directory_path() / "zintar-run-XXXXXX").string();
    const bool ownTemp = mkdtemp(run.data()) != nullptr;
    if (ownTemp) setenv("TMPDIR", run.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new zintar::test::Environment);
    int result = RUN_ALL_TESTS();
    if (ownTemp) {
        std::error_code ec;
        std::filesystem::remove_all(run, ec);
    }
    // The shared queue pool and socket threads run until the process ends; leaving
    // without static destructors keeps a late handler off torn-down library statics.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
}
