// The real Secret Service: runs only where one is set up for it
// (scripts/run-keyring-test.sh sets ZINTAR_SECRET_SERVICE_TEST=1).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/credential_store.h"

namespace zintar {
namespace {

TEST(SecretService, StoresReadsAndRemovesAnItem) {
    const char* enabled = std::getenv("ZINTAR_SECRET_SERVICE_TEST");
    if (!enabled || std::string(enabled) != "1")
        GTEST_SKIP() << "set ZINTAR_SECRET_SERVICE_TEST=1 (scripts/run-keyring-test.sh)";

    auto store = makeSecretServiceCredentialStore();
    const std::string service = "zintar-test";
    const std::string account = "account-" + std::to_string(::getpid());
    std::string error;

    ASSERT_TRUE(store->setSecret(service, account, "first secret", &error)) << error;
    EXPECT_EQ(store->secret(service, account, &error), "first secret") << error;

    ASSERT_TRUE(store->setSecret(service, account, "second secret \xc3\xa9", &error)) << error;
    EXPECT_EQ(store->secret(service, account, &error), "second secret \xc3\xa9") << error;
    // Another account of the same service is another item.
    EXPECT_EQ(store->secret(service, account + "-other", &error), std::nullopt);
    EXPECT_TRUE(error.empty()) << error;

    ASSERT_TRUE(store->removeSecret(service, account, &error)) << error;
    EXPECT_EQ(store->secret(service, account, &error), std::nullopt);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_TRUE(store->removeSecret(service, account, &error)) << error;
}

}  // namespace
}  // namespace zintar
