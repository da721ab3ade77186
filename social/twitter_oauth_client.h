#pragma once
// The Twitter sign-in's OAuth 1.0a client (PIN flow, HMAC-SHA1), on
// QtNetworkAuth's QOAuth1: the request token (with the "oob" callback), the
// address of the authorization page for it, and the exchange of the PIN the
// user types for the access token and token secret. Each step reports its
// start and its end through signals on the main thread.
//
// The endpoints, the authorization page and the consumer key pair are
// settings; a client without a consumer key pair says so and calls nobody.
// The consumer secret, the PIN and every token secret it learns are
// registered with the log's redactor.
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>
#include <string>

class QNetworkAccessManager;

namespace zintar {

class TwitterOAuthClient : public QObject {
    Q_OBJECT
  public:
    // Settings of the sign-in (registered defaults).
    static constexpr const char* kRequestTokenURLKey = "twitterRequestTokenURL";
    static constexpr const char* kAuthorizeURLKey = "twitterAuthorizeURL";
    static constexpr const char* kAccessTokenURLKey = "twitterAccessTokenURL";
    static constexpr const char* kConsumerKeyZintarKey = "twitterConsumerKeyZintar";
    static constexpr const char* kConsumerSecretZintarKey = "twitterConsumerSecretZintar";
    static constexpr const char* kConsumerKeyTidehubKey = "twitterConsumerKeyTidehub";
    static constexpr const char* kConsumerSecretTidehubKey = "twitterConsumerSecretTidehub";
    // A request that gets no answer for this long fails (scaled by the test time scale).
    static constexpr double kRequestTimeoutSeconds = 30.0;
    // Replies larger than this are no token reply.
    static constexpr qint64 kMaximumReplyBytes = 16 * 1024;

    struct ConsumerCredentials {
        std::string key;
        std::string secret;
    };
    // The consumer key pair of the edition, from the settings.
    static ConsumerCredentials consumerCredentialsForEdition(bool serviceEdition);

    // The endpoints are read from the settings here.
    TwitterOAuthClient(const std::string& consumerKey, const std::string& consumerSecret,
                       QObject* parent = nullptr);
    ~TwitterOAuthClient() override;

    // Takes up the access token kept from an earlier sign-in, when there is one.
    void restoreState();

    // Step 1: emits tokenRequestStarted, then tokenRequestSucceeded (the
    // authorization page is then authorizationURL()) or tokenRequestFailed.
    void requestToken();
    // Step 2, after step 1 succeeded: emits authorizationRequestStarted, then
    // authorizationRequestSucceeded (the access token is then accessToken()) or
    // authorizationRequestFailed.
    void authorize(const QString& pin);
    // Abandons a request in flight; no signal follows for it.
    void cancel();

    bool hasConsumerCredentials() const;
    bool hasRequestToken() const { return !requestToken_.isEmpty(); }
    bool isBusy() const { return reply_ != nullptr; }
    // Twitter's authorization page for the request token ("oauth_token" in its query).
    QUrl authorizationURL() const;
    // The access token ("oauth_token") and its secret ("oauth_token_secret").
    const std::string& accessToken() const { return accessToken_; }
    const std::string& accessTokenSecret() const { return accessTokenSecret_; }

  signals:
    void tokenRequestStarted();
    void tokenRequestSucceeded();
    void tokenRequestFailed(const QString& reason);
    void authorizationRequestStarted();
    void authorizationRequestSucceeded();
    void authorizationRequestFailed(const QString& reason);

  private:
    class Signer;
    enum class Step { RequestToken, AccessToken };
    void watch(QNetworkReply* reply, Step step);
    void finished(QNetworkReply* reply, Step step);
    void fail(Step step, const QString& reason);
    // A reason, or "" when the endpoint is usable.
    QString checkEndpoint(const QUrl& url, const char* what) const;

    std::string consumerKey_;
    std::string consumerSecret_;
    QUrl requestTokenURL_;
    QUrl authorizeURL_;
    QUrl accessTokenURL_;
    QNetworkAccessManager* manager_ = nullptr;
    Signer* signer_ = nullptr;
    QPointer<QNetworkReply> reply_;
    QString requestToken_;
    QString requestTokenSecret_;
    std::string accessToken_;
    std::string accessTokenSecret_;
};

}  // namespace zintar
