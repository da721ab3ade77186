#pragma once
// What the social media settings keep: whether a Twitter account is signed in
// and the Facebook upload address (user defaults), and the Twitter access
// token and token secret (the credential store only, never a file of ours).
#include <optional>
#include <string>

namespace zintar {

inline constexpr const char* kTwitterConnectKey = "twitter_connect";
inline constexpr const char* kFacebookEmailKey = "fb_email";
// Credential-store items (service kCredentialService).
inline constexpr const char* kTwitterTokenItem = "twitter_oauth_token";
inline constexpr const char* kTwitterTokenSecretItem = "twitter_oauth_token_secret";

struct TwitterTokens {
    std::string token;
    std::string secret;
};

// Earlier versions kept the token and secret in the user defaults under the
// item names: each such value is moved to the credential store and removed from
// the defaults. A value the store does not take stays where it is (and is
// logged as such); returns false then.
bool moveLegacyTwitterTokens();

// Both items, or nullopt when either is missing. Both are registered with the
// log's redactor.
std::optional<TwitterTokens> loadTwitterTokens();
// Stores both (registering them with the redactor); false with the reason otherwise.
bool storeTwitterTokens(const TwitterTokens& tokens, std::string* error = nullptr);
// Removes both items; true when neither is left.
bool removeTwitterTokens();

}  // namespace zintar
