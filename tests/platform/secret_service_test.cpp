// The real Secret Service: runs only where one is set up for it.
// scripts/run-keyring-test.sh sets ZINTAR_SECRET_SERVICE_TEST=1 beside a fresh,
// unlocked gnome-keyring (SecretService, and SecretServiceLocked, which locks
// that keyring and so runs in a keyring of its own), or, with --no-keyring,
// ZINTAR_SECRET_SERVICE_TEST=absent on a private bus where no Secret Service
// runs (SecretServiceAbsent).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "platform/credential_store.h"

namespace zintar {
namespace {

bool setUpFor(const char* mode) {
    const char* enabled = std::getenv("ZINTAR_SECRET_SERVICE_TEST");
    return enabled && std::string(enabled) == mode;
}

#define REQUIRE_SECRET_SERVICE(mode) \
    if (!setUpFor(mode))             \
    GTEST_SKIP() << "set ZINTAR_SECRET_SERVICE_TEST=" mode " (scripts/run-keyring-test.sh)"

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        ::pclose(p);
    }
    return out;
}

// Locks the default collection through the Secret Service's own interface, as the
// desktop does when the screen locks.
bool lockDefaultCollection() {
    const std::string service =
        "dbus-send --session --print-reply --dest=org.freedesktop.secrets "
        "/org/freedesktop/secrets org.freedesktop.Secret.Service.";
    const std::string alias = run(service + "ReadAlias string:default");
    const auto start = alias.find("object path \"");
    if (start == std::string::npos) return false;
    const auto from = start + 13;
    const std::string path = alias.substr(from, alias.find('"', from) - from);
    if (path.find("/collection/") == std::string::npos) return false;
    return run(service + "Lock array:objpath:" + path).find(path) != std::string::npos;
}

using Status = SecretRead::Status;

}  // namespace

void PrintTo(SecretRead::Status s, std::ostream* os) {
    static const char* const names[] = {"Found", "Missing", "Unavailable"};
    *os << names[static_cast<int>(s)];
}

namespace {

TEST(SecretService, StoresReadsAndRemovesAnItem) {
    REQUIRE_SECRET_SERVICE("1");
    auto store = makeSecretServiceCredentialStore();
    const std::string service = "zintar-test";
    const std::string account = "account-" + std::to_string(::getpid());
    std::string error;

    ASSERT_TRUE(store->setSecret(service, account, "first secret", &error)) << error;
    EXPECT_EQ(store->secret(service, account, &error), "first secret") << error;

    ASSERT_TRUE(store->setSecret(service, account, "second secret \xc3\xa9", &error)) << error;
    const SecretRead found = store->read(service, account);
    EXPECT_EQ(found.status, Status::Found) << found.error;
    EXPECT_EQ(found.value, "second secret \xc3\xa9");
    // Another account of the same service is another item.
    EXPECT_EQ(store->secret(service, account + "-other", &error), std::nullopt);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(store->read(service, account + "-other").status, Status::Missing);

    ASSERT_TRUE(store->removeSecret(service, account, &error)) << error;
    EXPECT_EQ(store->secret(service, account, &error), std::nullopt);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_TRUE(store->removeSecret(service, account, &error)) << error;
}

TEST(SecretServiceLocked, ALockedKeyringIsUnreadableNotEmptyAndKeepsItsItems) {
    REQUIRE_SECRET_SERVICE("1");
    auto store = makeSecretServiceCredentialStore();
    const std::string service = "zintar-test";
    std::string error;
    ASSERT_TRUE(store->setSecret(service, "kept", "kept secret", &error)) << error;
    ASSERT_TRUE(lockDefaultCollection());

    // The item is there but cannot be given: that is no "no password".
    const SecretRead locked = store->read(service, "kept");
    EXPECT_EQ(locked.status, Status::Unavailable);
    EXPECT_FALSE(locked.error.empty());
    EXPECT_EQ(locked.value, "");
    // Nothing was ever stored under this name: the keyring says so even while locked.
    EXPECT_EQ(store->read(service, "never-stored").status, Status::Missing);

    // A removal that cannot happen is no success, and the item stays.
    EXPECT_FALSE(store->removeSecret(service, "kept", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(store->read(service, "kept").status, Status::Unavailable);

    EXPECT_FALSE(store->setSecret(service, "new", "new secret", &error));
    EXPECT_FALSE(error.empty());
}

TEST(SecretServiceAbsent, NoSecretServiceOnTheBusIsUnreadable) {
    REQUIRE_SECRET_SERVICE("absent");
    auto store = makeSecretServiceCredentialStore();
    std::string error;
    const SecretRead read = store->read("zintar-test", "account");
    EXPECT_EQ(read.status, Status::Unavailable);
    EXPECT_NE(read.error.find("Secret Service not available"), std::string::npos) << read.error;
    EXPECT_FALSE(store->removeSecret("zintar-test", "account", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(store->setSecret("zintar-test", "account", "secret", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace zintar
