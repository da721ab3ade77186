// The Twitter sign-in's token and secret: kept only in the credential store,
// and moved there (out of the defaults file) from where earlier versions kept them.
#include "store/social_credentials.h"

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "tests/support/locked_credential_store.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

// Checks that the Twitter token and secret live in the credential store alone: the launch sequence
// moves legacy values out of the user defaults, a value that cannot be moved stays where it was,
// and the two halves are stored, loaded and removed as a pair. Each test begins with a TempDataDir
// and then works on shared, process-wide objects, so the order of steps within a test matters.
// Tests that swap in a locked store put a memory store back afterwards. The helper here reads one
// item straight from the shared store, so assertions on single items do not depend on
// loadTwitterTokens.
std::optional<std::string> item(const char* name) {
    return CredentialStore::shared().secret(kCredentialService, name);
}

TEST(TwitterTokens, LegacyValuesInTheDefaultsMoveToTheCredentialStoreAtLaunch) {
    test::TempDataDir data;
    auto& defaults = UserDefaults::standard();
    defaults.setString(kTwitterTokenItem, "legacy-token-CANARY1");
    defaults.setString(kTwitterTokenSecretItem, "legacy-secret-CANARY2");
    defaults.setBool(kTwitterConnectKey, true);
    ASSERT_TRUE(defaults.synchronize());

    AppDelegate_Shared hub;
    hub.runLaunchSequence();

    EXPECT_EQ(item(kTwitterTokenItem), "legacy-token-CANARY1");
    EXPECT_EQ(item(kTwitterTokenSecretItem), "legacy-secret-CANARY2");
    EXPECT_TRUE(defaults.objectForKey(kTwitterTokenItem).isNull());
    EXPECT_TRUE(defaults.objectForKey(kTwitterTokenSecretItem).isNull());
    EXPECT_TRUE(defaults.boolForKey(kTwitterConnectKey));
    // Both values contain CANARY, so one search covers the token and the secret. A null key in
    // memory would not show that the bytes have left the disk, hence the look at the file itself.
    const std::string file = test::readFileOrDie(defaults.storePath());
    EXPECT_EQ(file.find("CANARY"), std::string::npos);
    // Both values are logged on purpose: the log has to leave them out even when a caller passes
    // them in plain text.
    log::line("a line with legacy-token-CANARY1 and legacy-secret-CANARY2");
    EXPECT_EQ(test::readFileOrDie(paths::logFile()).find("CANARY"), std::string::npos);
}

TEST(TwitterTokens, AValueAlreadyInTheStoreWinsAndALockedStoreKeepsTheLegacyValue) {
    test::TempDataDir data;
    auto& defaults = UserDefaults::standard();
    ASSERT_TRUE(
        CredentialStore::shared().setSecret(kCredentialService, kTwitterTokenItem, "newer"));
    defaults.setString(kTwitterTokenItem, "older");
    // The move succeeds although "older" is copied nowhere: the item already holds "newer", so the
    // legacy value is just dropped.
    EXPECT_TRUE(moveLegacyTwitterTokens());
    EXPECT_EQ(item(kTwitterTokenItem), "newer");
    EXPECT_TRUE(defaults.objectForKey(kTwitterTokenItem).isNull());

    // Nothing is lost when the store cannot take the value: it stays for the next launch.
    CredentialStore::setShared(std::make_unique<test::LockedCredentialStore>());
    defaults.setString(kTwitterTokenSecretItem, "kept-secret");
    EXPECT_FALSE(moveLegacyTwitterTokens());
    EXPECT_EQ(defaults.stringForKey(kTwitterTokenSecretItem), "kept-secret");
    CredentialStore::setShared(makeMemoryCredentialStore());
    EXPECT_TRUE(moveLegacyTwitterTokens());
    EXPECT_EQ(item(kTwitterTokenSecretItem), "kept-secret");
    EXPECT_TRUE(defaults.objectForKey(kTwitterTokenSecretItem).isNull());
}

TEST(TwitterTokens, StoreLoadAndRemoveGoTogether) {
    test::TempDataDir data;
    EXPECT_EQ(loadTwitterTokens(), std::nullopt);
    ASSERT_TRUE(storeTwitterTokens({"tok-abc", "sec-def"}));
    const auto kept = loadTwitterTokens();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->token, "tok-abc");
    EXPECT_EQ(kept->secret, "sec-def");
    // Half a pair is no sign-in.
    CredentialStore::shared().removeSecret(kCredentialService, kTwitterTokenSecretItem);
    EXPECT_EQ(loadTwitterTokens(), std::nullopt);
    EXPECT_TRUE(removeTwitterTokens());
    EXPECT_FALSE(item(kTwitterTokenItem));

    CredentialStore::setShared(std::make_unique<test::LockedCredentialStore>());
    std::string error;
    EXPECT_FALSE(storeTwitterTokens({"tok-abc", "sec-def"}, &error));
    EXPECT_EQ(error, "locked");
    // Removal must report a locked store too, or a caller would believe the sign-in gone while it
    // is still kept.
    EXPECT_FALSE(removeTwitterTokens());
    CredentialStore::setShared(makeMemoryCredentialStore());
}

}  // namespace
}  // namespace zintar
