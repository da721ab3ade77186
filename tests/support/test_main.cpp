// Test entry: every test runs with its own data folder and the in-memory
// credential store, so no test touches the user's files or keyring.
#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "tests/support/test_env.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new zintar::test::Environment);
    return RUN_ALL_TESTS();
}
