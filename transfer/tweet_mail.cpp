/*
 * Builds and recognises the fixed head lines that stand before a tweet's text in a mail body. A
 * single function writes them for the stored form, the filled form and the prefix that both checks
 * compare with, so the three agree byte for byte, and after a change of layout bodies stored
 * earlier no longer match.
 */
#include "transfer/tweet_mail.h"

#include <algorithm>
#include <cctype>

namespace zintar {

namespace {

std::string lowered(std::string text) {
    // std::tolower is undefined for negative values, hence the unsigned char for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The lines before the text.
std::string leadingLines(const std::string& token, const std::string& secret) {
    return "token: " + token + "\nsecret: " + secret + "\npost:\n";
}

std::string storedPrefix() {
    return leadingLines(kTweetTokenPlaceholder, kTweetSecretPlaceholder);
}

bool usableValue(const std::string& value) {
    return !value.empty() && value.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

std::string tweetRobotAddress(const std::string& domain) {
    return "mailbot@" + domain;
}

std::string tweetBody(const std::string& token, const std::string& secret,
                      const std::string& text) {
    return leadingLines(token, secret) + text + "\n";
}

std::string tweetStoredBody(const std::string& text) {
    return tweetBody(kTweetTokenPlaceholder, kTweetSecretPlaceholder, text);
}

bool isStoredTweet(const std::vector<std::string>& to, std::size_t ccCount,
                   const std::string& subject, const std::string& body, const std::string& domain) {
    if (domain.empty() || to.size() != 1 || ccCount != 0 || subject != kTweetSubject) return false;
    if (lowered(to.front()) != lowered(tweetRobotAddress(domain))) return false;
    return body.rfind(storedPrefix(), 0) == 0;
}

std::optional<std::string> fillTweetBody(const std::string& storedBody,
                                         const TwitterTokens& credentials) {
    const std::string prefix = storedPrefix();
    if (storedBody.rfind(prefix, 0) != 0) return std::nullopt;
    if (!usableValue(credentials.token) || !usableValue(credentials.secret)) return std::nullopt;
    // The head is cut off by its length, not searched for, so placeholder text further down stays.
    // Token T, secret S and the text "hi" give "token: T\nsecret: S\npost:\nhi\n".
    return leadingLines(credentials.token, credentials.secret) + storedBody.substr(prefix.size());
}

}  // namespace zintar
