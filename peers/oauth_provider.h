#pragma once
// The OAuth 1.0a provider of the tests (oauth_provider.py, run by Debian's
// Python with its oauthlib): started on a free loopback port, scripted over
// its standard input. It checks every signature on its own, issues request
// tokens, accepts one PIN per request token and issues the access token; each
// of its two token endpoints can also refuse, stall or answer garbage.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zintar::peers {

class OAuthProviderPeer {
  public:
    struct Options {
        std::string consumerKey;
        std::string consumerSecret;
        std::string pin;
        std::string accessToken;
        std::string accessSecret;
    };
    enum class Endpoint { RequestToken, AccessToken };
    enum class Mode { Ok, Refuse, Stall, Garbage };

    explicit OAuthProviderPeer(Options options);
    ~OAuthProviderPeer();  // tells the provider to quit and waits for it
    OAuthProviderPeer(const OAuthProviderPeer&) = delete;
    OAuthProviderPeer& operator=(const OAuthProviderPeer&) = delete;

    // Starts the provider; false (with the reason in error()) when it did not come up.
    bool start();
    std::uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }
    // "http://127.0.0.1:<port>" and the provider's three addresses.
    std::string baseURL() const;
    std::string requestTokenURL() const { return baseURL() + "/oauth/request_token"; }
    std::string authorizeURL() const { return baseURL() + "/oauth/authorize"; }
    std::string accessTokenURL() const { return baseURL() + "/oauth/access_token"; }

    bool setMode(Endpoint endpoint, Mode mode);
    // The provider's record as one JSON object: request_token_calls,
    // access_token_calls, signatures_ok, signatures_bad, rejections (texts),
    // issued_request_tokens, access_tokens_issued, last_callback, last_verifier_ok.
    std::optional<std::string> state();

  private:
    std::optional<std::string> command(const std::string& line);
    std::optional<std::string> readLine();

    Options options_;
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string buffered_;
    std::uint16_t port_ = 0;
    std::string error_;
};

}  // namespace zintar::peers
