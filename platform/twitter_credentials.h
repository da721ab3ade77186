#pragma once
// The Twitter account's OAuth access token and token secret: two items of the
// credential store, never kept anywhere else. Whoever reads or stores them
// goes through here, so that both values are masked in the log from then on.
#include <optional>
#include <string>

namespace zintar {

// The credential store's item names (accounts of our service).
inline constexpr const char* kTwitterOAuthTokenItem = "twitter_oauth_token";
inline constexpr const char* kTwitterOAuthTokenSecretItem = "twitter_oauth_token_secret";

struct TwitterCredentials {
    std::string token;
    std::string secret;
};

// Both items, registered with the log's redactor. None when either is missing or
// empty, or when the store fails (`error` then says why; it stays empty for a
// missing item).
std::optional<TwitterCredentials> loadTwitterCredentials(std::string* error = nullptr);

}  // namespace zintar
