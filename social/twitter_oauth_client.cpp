/*
 * Runs the two signed token requests of a PIN sign-in, one at a time, and turns their outcomes
 * into signals. requestToken() and authorize() cancel what is in flight, check their input and
 * hand the reply to watch(); finished() then sorts the outcome and either stores the tokens or
 * goes through fail(). The request token pair left by the first step feeds authorizationURL() and
 * authorize(), so the steps must run in that order. reply_ marks the current request, and a reply
 * that is not it is ignored.
 */
#include "social/twitter_oauth_client.h"

#include <QAbstractOAuthReplyHandler>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QOAuth1>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>
#include <cmath>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "store/social_credentials.h"

namespace zintar {

// QOAuth1 keeps its two token requests to its subclasses; the client drives
// them one at a time and reads the replies itself, so that every failure
// (refusal, garbage, no answer) reaches the screen.
class TwitterOAuthClient::Signer : public QOAuth1 {
  public:
    using QOAuth1::QOAuth1;
    using QOAuth1::requestTemporaryCredentials;
    using QOAuth1::requestTokenCredentials;
};

namespace {

// The PIN flow's callback is "oob": the provider shows the verifier to the user
// instead of calling back. The replies are read by the client alone.
class PinReplyHandler : public QAbstractOAuthReplyHandler {
  public:
    using QAbstractOAuthReplyHandler::QAbstractOAuthReplyHandler;
    QString callback() const override { return QStringLiteral("oob"); }
    void networkReplyFinished(QNetworkReply*) override {}
};

// Strict parsing turns a malformed setting into an invalid URL, which checkEndpoint() refuses
// before a request is made.
QUrl urlSetting(const char* key) {
    return QUrl(QString::fromStdString(UserDefaults::standard().stringForKey(key)),
                QUrl::StrictMode);
}

// A token from a reply: printable ASCII without spaces, of a sane length.
bool isTokenText(const QString& s) {
    // Tokens, their secrets and the typed PIN pass through this test; 512 characters is the
    // longest accepted.
    if (s.isEmpty() || s.size() > 512) return false;
    return std::all_of(s.begin(), s.end(),
                       [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

}  // namespace

TwitterOAuthClient::ConsumerCredentials TwitterOAuthClient::consumerCredentialsForEdition(
    bool serviceEdition) {
    const auto& defaults = UserDefaults::standard();
    if (serviceEdition)
        return {defaults.stringForKey(kConsumerKeyZintarKey),
                defaults.stringForKey(kConsumerSecretZintarKey)};
    return {defaults.stringForKey(kConsumerKeyTidehubKey),
            defaults.stringForKey(kConsumerSecretTidehubKey)};
}

TwitterOAuthClient::TwitterOAuthClient(const std::string& consumerKey,
                                       const std::string& consumerSecret, QObject* parent)
    : QObject(parent),
      consumerKey_(consumerKey),
      consumerSecret_(consumerSecret),
      requestTokenURL_(urlSetting(kRequestTokenURLKey)),
      authorizeURL_(urlSetting(kAuthorizeURLKey)),
      accessTokenURL_(urlSetting(kAccessTokenURLKey)) {
    log::addSecret(consumerSecret_);
    manager_ = new QNetworkAccessManager(this);
    // The floor of 50 ms matters for small time scales: 30 s at a scale of 0.00001 would round to
    // 0 ms, and Qt takes a transfer timeout of 0 as no timeout.
    const double seconds = std::max(0.05, kRequestTimeoutSeconds * timeScale());
    manager_->setTransferTimeout(static_cast<int>(std::lround(seconds * 1000)));
    signer_ = new Signer(QString::fromStdString(consumerKey_),
                         QString::fromStdString(consumerSecret_), manager_, this);
    signer_->setSignatureMethod(QOAuth1::SignatureMethod::Hmac_Sha1);
    // The handler is a child of the signer, which is a child of the client, so they are deleted
    // together.
    signer_->setReplyHandler(new PinReplyHandler(signer_));
    signer_->setTemporaryCredentialsUrl(requestTokenURL_);
    signer_->setAuthorizationUrl(authorizeURL_);
    signer_->setTokenCredentialsUrl(accessTokenURL_);
}

TwitterOAuthClient::~TwitterOAuthClient() {
    // An open reply must not report into a client that is being destroyed.
    cancel();
}

void TwitterOAuthClient::restoreState() {
    // With nothing kept, the members and the signer stay as they are.
    if (auto kept = loadTwitterTokens()) {
        accessToken_ = kept->token;
        accessTokenSecret_ = kept->secret;
        signer_->setTokenCredentials(QString::fromStdString(kept->token),
                                     QString::fromStdString(kept->secret));
    }
}

bool TwitterOAuthClient::hasConsumerCredentials() const {
    return !consumerKey_.empty() && !consumerSecret_.empty();
}

QString TwitterOAuthClient::checkEndpoint(const QUrl& url, const char* what) const {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != "https" && scheme != "http"))
        return QString(
                   "The Twitter sign-in's %1 address is not a web address. Check the "
                   "settings.")
            .arg(what);
    // The token secrets come back in the reply: only this machine is reached unencrypted.
    const QString host = url.host().toLower();
    // QUrl gives an IPv6 host without its brackets, hence the plain "::1".
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if (scheme == "http" && !loopback)
        return QString(
                   "The Twitter sign-in's %1 address is not an https address. Check the "
                   "settings.")
            .arg(what);
    return {};
}

void TwitterOAuthClient::requestToken() {
    cancel();
    // The old pair goes before the checks, so after a failure authorize() finds no request token
    // and refuses. An access token from an earlier sign-in stays readable.
    requestToken_.clear();
    requestTokenSecret_.clear();
    emit tokenRequestStarted();
    QString reason;
    if (!hasConsumerCredentials()) {
        reason =
            "Twitter sign-in is not set up in this version of the program: it has no "
            "Twitter consumer key and secret. Nothing was sent to Twitter.";
    } else {
        reason = checkEndpoint(requestTokenURL_, "request token");
        // The page is opened after this step, but a bad address for it is found here, before a
        // token is asked for in vain.
        if (reason.isEmpty()) reason = checkEndpoint(authorizeURL_, "authorization page");
    }
    if (!reason.isEmpty()) {
        // Reported after the caller has returned, as a reply would be.
        QTimer::singleShot(0, this, [this, reason] { fail(Step::RequestToken, reason); });
        return;
    }
    // There is no token yet at this step, so the request is signed with the consumer pair alone.
    signer_->setTokenCredentials(QString(), QString());
    watch(signer_->requestTemporaryCredentials(QNetworkAccessManager::PostOperation,
                                               requestTokenURL_),
          Step::RequestToken);
}

void TwitterOAuthClient::authorize(const QString& pin) {
    cancel();
    // A pasted PIN may bring blanks along: " 1234567 " is sent as "1234567".
    const QString verifier = pin.trimmed();
    log::addSecret(verifier.toStdString());
    emit authorizationRequestStarted();
    QString reason;
    if (requestToken_.isEmpty())
        reason = "There is no request token to authorize.";
    else if (!isTokenText(verifier))
        reason = "The PIN is empty or holds characters a PIN does not have.";
    else
        reason = checkEndpoint(accessTokenURL_, "access token");
    if (!reason.isEmpty()) {
        QTimer::singleShot(0, this, [this, reason] { fail(Step::AccessToken, reason); });
        return;
    }
    // The exchange is signed with the request token pair; finished() puts the access token in its
    // place once the exchange succeeds.
    signer_->setTokenCredentials(requestToken_, requestTokenSecret_);
    QVariantMap parameters;
    parameters.insert(QStringLiteral("oauth_verifier"), verifier);
    watch(
        signer_->requestTokenCredentials(QNetworkAccessManager::PostOperation, accessTokenURL_,
                                         qMakePair(requestToken_, requestTokenSecret_), parameters),
        Step::AccessToken);
}

void TwitterOAuthClient::cancel() {
    if (QNetworkReply* reply = reply_) {
        // abort() emits finished at once, so the mark and the connections are removed first. Left
        // in place, they would take the cancellation to finished(), which would report it as a
        // timeout.
        reply_ = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
}

QUrl TwitterOAuthClient::authorizationURL() const {
    if (requestToken_.isEmpty()) return {};
    QUrl url = authorizeURL_;
    QUrlQuery query(url);
    // A token already in the configured address is replaced, not doubled; its other query items
    // stay.
    query.removeAllQueryItems(QStringLiteral("oauth_token"));
    // Encoded beforehand, because QUrlQuery leaves a "+" as it is and a server may read that as a
    // space: "a+b" goes out as "a%2Bb".
    query.addQueryItem(QStringLiteral("oauth_token"),
                       QString::fromLatin1(QUrl::toPercentEncoding(requestToken_)));
    url.setQuery(query);
    return url;
}

void TwitterOAuthClient::watch(QNetworkReply* reply, Step step) {
    if (!reply) {
        // Reported from the event loop, so the caller has returned before the failure signal
        // comes.
        QTimer::singleShot(
            0, this, [this, step] { fail(step, "The request to Twitter could not be made."); });
        return;
    }
    reply_ = reply;
    // Stops an oversized body while it is still arriving, instead of buffering it whole.
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > kMaximumReplyBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, step] { finished(reply, step); });
}

void TwitterOAuthClient::finished(QNetworkReply* reply, Step step) {
    if (reply != reply_) return;
    reply_ = nullptr;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // One byte more than allowed is read, so the size check below can tell a reply of exactly
    // 16384 bytes from a longer one. An aborted reply may be closed already and is not read.
    const QByteArray body = reply->isOpen() ? reply->read(kMaximumReplyBytes + 1) : QByteArray();
    const QNetworkReply::NetworkError error = reply->error();
    // Qt ends a request that exceeds the transfer timeout with this error.
    if (error == QNetworkReply::OperationCanceledError) {
        fail(step, "Twitter did not answer in time.");
        return;
    }
    // In the exchange a 401 is put down to the PIN; in the first step it falls through to the
    // general refusal below.
    if (status == 401 && step == Step::AccessToken) {
        fail(step, "Twitter did not accept the PIN.");
        return;
    }
    // Qt sets an error for HTTP statuses from 400 up as well, so the status is tested before the
    // error; otherwise a refusal would read as an unreachable service.
    if (status >= 400) {
        fail(step, QString("Twitter refused the request (HTTP %1).").arg(status));
        return;
    }
    if (error != QNetworkReply::NoError) {
        fail(step, "Twitter could not be reached: " + reply->errorString());
        return;
    }
    if (body.size() > kMaximumReplyBytes) {
        fail(step, "Twitter's answer was too long to be a token.");
        return;
    }
    // The body is form-encoded, as in
    // "oauth_token=a&oauth_token_secret=b&oauth_callback_confirmed=true".
    const QUrlQuery fields(QString::fromUtf8(body));
    const QString token = fields.queryItemValue("oauth_token", QUrl::FullyDecoded);
    const QString secret = fields.queryItemValue("oauth_token_secret", QUrl::FullyDecoded);
    // Registered before the reply is judged, so the secret of a rejected reply is known to the
    // redactor too.
    if (!secret.isEmpty()) log::addSecret(secret.toStdString());
    // The callback confirmation belongs to the first step's reply, so the exchange is not asked
    // for it.
    const bool confirmed =
        step == Step::AccessToken || fields.queryItemValue("oauth_callback_confirmed") == "true";
    if (!isTokenText(token) || !isTokenText(secret) || !confirmed) {
        fail(step, "Twitter's answer held no usable token.");
        return;
    }
    if (step == Step::RequestToken) {
        requestToken_ = token;
        requestTokenSecret_ = secret;
        emit tokenRequestSucceeded();
        return;
    }
    // A request token is exchanged once.
    requestToken_.clear();
    requestTokenSecret_.clear();
    accessToken_ = token.toStdString();
    accessTokenSecret_ = secret.toStdString();
    log::addSecret(accessToken_);
    signer_->setTokenCredentials(token, secret);
    emit authorizationRequestSucceeded();
}

void TwitterOAuthClient::fail(Step step, const QString& reason) {
    // Failures of both steps come through here, so they are logged once and the step picks the
    // signal.
    log::f("Twitter sign-in: {}", reason.toStdString());
    if (step == Step::RequestToken)
        emit tokenRequestFailed(reason);
    else
        emit authorizationRequestFailed(reason);
}

}  // namespace zintar
