/*
 * Keeps a pair of secret strings in the credential store and moves older copies there from the
 * user defaults. The two are only useful together: loading gives both or nothing, and storing
 * reports success only once both are written. Moving and removing instead treat each item by
 * itself, so that trouble with one does not stop the other.
 */
#include "store/social_credentials.h"

#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

namespace zintar {

namespace {
const char* const kItems[] = {kTwitterTokenItem, kTwitterTokenSecretItem};
}  // namespace

// Can be run again at any time: an item no longer in the defaults is skipped, and one that could
// not be moved is tried afresh.
bool moveLegacyTwitterTokens() {
    auto& defaults = UserDefaults::standard();
    auto& store = CredentialStore::shared();
    bool allMoved = true;
    bool changed = false;
    for (const char* item : kItems) {
        const Value legacy = defaults.objectForKey(item);
        if (legacy.isNull()) continue;
        // A value that is not a string counts as empty, so it is dropped from the defaults without
        // being stored.
        const std::string value = legacy.isString() ? *legacy.string() : std::string();
        log::addSecret(value);
        std::string error;
        // A value already in the store is the newer one; the old copy only goes.
        if (!value.empty() && !store.secret(kCredentialService, item, &error)) {
            // An error here means the store could not be read, not that it has no value; writing
            // then might replace a newer value.
            if (!error.empty() || !store.setSecret(kCredentialService, item, value, &error)) {
                log::f("cannot move {} to the credential store: {}", item, error);
                allMoved = false;
                continue;
            }
        }
        // Reached only once the store holds a value or there was none worth moving, so a failed
        // move loses nothing.
        defaults.removeObjectForKey(item);
        changed = true;
    }
    if (changed) defaults.synchronize();
    return allMoved;
}

std::optional<TwitterTokens> loadTwitterTokens() {
    auto& store = CredentialStore::shared();
    std::string error;
    auto token = store.secret(kCredentialService, kTwitterTokenItem, &error);
    // Without a token the second read is skipped, which keeps the first read's error for the log
    // line.
    auto secret =
        token ? store.secret(kCredentialService, kTwitterTokenSecretItem, &error) : std::nullopt;
    if (!error.empty()) log::f("cannot read the Twitter sign-in: {}", error);
    if (!token || !secret) return std::nullopt;
    log::addSecret(*token);
    log::addSecret(*secret);
    return TwitterTokens{*token, *secret};
}

bool storeTwitterTokens(const TwitterTokens& tokens, std::string* error) {
    log::addSecret(tokens.token);
    log::addSecret(tokens.secret);
    auto& store = CredentialStore::shared();
    std::string why;
    if (store.setSecret(kCredentialService, kTwitterTokenItem, tokens.token, &why) &&
        store.setSecret(kCredentialService, kTwitterTokenSecretItem, tokens.secret, &why))
        return true;
    // Half a pair is of no use: nothing is kept.
    store.removeSecret(kCredentialService, kTwitterTokenItem);
    log::f("cannot keep the Twitter sign-in in the credential store: {}", why);
    if (error) *error = why;
    return false;
}

bool removeTwitterTokens() {
    auto& store = CredentialStore::shared();
    bool ok = true;
    // A failure does not end the loop; the other item is still removed.
    for (const char* item : kItems) {
        std::string error;
        if (!store.removeSecret(kCredentialService, item, &error)) {
            log::f("cannot remove {} from the credential store: {}", item, error);
            ok = false;
        }
    }
    return ok;
}

}  // namespace zintar
