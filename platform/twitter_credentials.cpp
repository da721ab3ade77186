/*
 * Reads the two items in turn and registers each with the log as soon as it arrives, so a token is
 * masked even when its secret is missing.
 */
#include "platform/twitter_credentials.h"

#include "platform/credential_store.h"
#include "platform/log.h"

namespace zintar {

std::optional<TwitterCredentials> loadTwitterCredentials(std::string* error) {
    if (error) error->clear();
    CredentialStore& store = CredentialStore::shared();
    std::string why;
    std::optional<std::string> token =
        store.secret(kCredentialService, kTwitterOAuthTokenItem, &why);
    if (token) log::addSecret(*token);
    std::optional<std::string> secret;
    // Skipped after a failed first read, so that why keeps the first error.
    if (why.empty()) secret = store.secret(kCredentialService, kTwitterOAuthTokenSecretItem, &why);
    if (secret) log::addSecret(*secret);
    if (error) *error = why;
    if (!token || !secret || token->empty() || secret->empty()) return std::nullopt;
    return TwitterCredentials{std::move(*token), std::move(*secret)};
}

}  // namespace zintar
