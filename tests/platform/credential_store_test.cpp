// The credential store: the in-memory backend, the shared store, and the
// Secret Service backend when no Secret Service can be reached.
#include "platform/credential_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace zintar {
namespace {

TEST(MemoryCredentialStore, KeepsOneSecretPerServiceAndAccount) {
    auto store = makeMemoryCredentialStore();
    // Starts non-empty so the check after the failed lookup proves that a missing secret clears
    // the error instead of leaving it untouched.
    std::string error = "stale";

    EXPECT_EQ(store->secret("mail", "ann", &error), std::nullopt);
    EXPECT_TRUE(error.empty());

    ASSERT_TRUE(store->setSecret("mail", "ann", "s3cret", &error));
    ASSERT_TRUE(store->setSecret("mail", "bob", "other", &error));
    // Shares its account with the first entry, while bob shares its service. If either half of the
    // key were ignored, one of these writes would replace s3cret.
    ASSERT_TRUE(store->setSecret("device", "ann", "pin", &error));
    EXPECT_EQ(store->secret("mail", "ann", &error), "s3cret");
    EXPECT_EQ(store->secret("device", "ann", &error), "pin");

    ASSERT_TRUE(store->setSecret("mail", "ann", "changed", &error));
    EXPECT_EQ(store->secret("mail", "ann", &error), "changed");

    // An empty string is a stored value, so it must read back as "" and not as nullopt, which
    // means no entry.
    ASSERT_TRUE(store->setSecret("mail", "empty", "", &error));
    EXPECT_EQ(store->secret("mail", "empty", &error), "");

    EXPECT_TRUE(store->removeSecret("mail", "ann", &error));
    EXPECT_EQ(store->secret("mail", "ann", &error), std::nullopt);
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(store->removeSecret("mail", "ann", &error));  // already gone: nothing to do
    EXPECT_EQ(store->secret("mail", "bob", &error), "other");
}

TEST(MemoryCredentialStore, IsSafeToUseFromManyThreads) {
    auto store = makeMemoryCredentialStore();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            // Each thread keeps to its own account, so it must read back exactly what it just
            // wrote even though all four share one store.
            const std::string account = "user" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                const std::string value = std::to_string(i);
                store->setSecret(kCredentialService, account, value);
                EXPECT_EQ(store->secret(kCredentialService, account), value);
                // Removes after passes 0, 3, 6 and so on. The next pass writes again before it
                // reads, so the expected value still holds.
                if (i % 3 == 0) store->removeSecret(kCredentialService, account);
            }
        });
    }
    for (auto& t : threads) t.join();
}

TEST(SharedCredentialStore, ForwardsToTheStoreLastSet) {
    CredentialStore& shared = CredentialStore::shared();
    CredentialStore::setShared(makeMemoryCredentialStore());
    ASSERT_TRUE(shared.setSecret(kCredentialService, "DevicePassword", "one"));
    EXPECT_EQ(CredentialStore::shared().secret(kCredentialService, "DevicePassword"), "one");

    // A reference taken before the replacement now reaches the new store.
    CredentialStore::setShared(makeMemoryCredentialStore());
    // The value "one" went into the replaced store, so finding nothing here shows that the old
    // reference forwards and does not stay bound to that store.
    EXPECT_EQ(shared.secret(kCredentialService, "DevicePassword"), std::nullopt);
}

// Run in a fresh process: the session bus connection is cached per process.
// Exits 0 when every call failed with an error and nothing was written.
[[noreturn]] void checkWithoutSecretService() {
    test::TempDir home;
    // The environment has to be set before the backend is created and used, because the connection
    // is then cached. The socket path does not exist, so connecting fails.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zintar-no-bus", 1);
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    unsetenv("SECRET_BACKEND");
    auto store = makeSecretServiceCredentialStore();
    bool ok = true;
    std::string error;
    // Passing takes both a false result and a message; success or a silent failure clears ok.
    if (store->setSecret(kCredentialService, "test-account", "secret-value", &error) ||
        error.empty()) {
        std::fprintf(stderr, "store did not fail\n");
        ok = false;
    } else {
        std::fprintf(stderr, "store error: %s\n", error.c_str());
    }
    // Without this, text left by the previous call would satisfy the non-empty check below.
    error.clear();
    if (store->secret(kCredentialService, "test-account", &error) || error.empty()) {
        std::fprintf(stderr, "lookup did not fail\n");
        ok = false;
    }
    error.clear();
    if (store->removeSecret(kCredentialService, "test-account", &error) || error.empty()) {
        std::fprintf(stderr, "remove did not fail\n");
        ok = false;
    }
    if (!std::filesystem::is_empty(home.path())) {
        std::fprintf(stderr, "something was written under HOME\n");
        ok = false;
    }
    // _Exit need not flush stdio buffers, and it skips destructors and atexit handlers, so the
    // output is pushed out first.
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

TEST(SecretServiceCredentialStoreDeathTest, FailsWithAnErrorWhenNoSecretServiceAnswers) {
    // The threadsafe style re-executes the test binary for the child, which gives the fresh
    // process that the cached bus connection calls for.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 and the message on stderr must both match.
    EXPECT_EXIT(checkWithoutSecretService(), ::testing::ExitedWithCode(0),
                "store error: Secret Service not available");
}

}  // namespace
}  // namespace zintar
