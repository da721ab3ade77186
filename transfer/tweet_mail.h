#pragma once
// A tweet travels as an ordinary mail to the service's mail robot
// ("mailbot@<domain>", subject "Twitter"), whose body carries the account's
// OAuth access token and token secret before the text. Those two values never
// enter the message store, where the Outbox, Sent Mail, the reader, search and
// printing would show them: the stored body holds placeholders, and the batch
// builder puts the values from the credential store in their place only in
// the mail file it writes for the batch.
//
// Which stored messages get the values: exactly one recipient, in To, that is
// "mailbot@<the current domain>", no cc or bcc, the subject "Twitter", and a
// body that begins with the two placeholders in their lines. Only those two
// places are filled; the same text anywhere else stays as it is. Whatever a
// user writes, the values can reach only the service's robot, which is the
// one party meant to have them.
#include <optional>
#include <string>
#include <vector>

#include "store/social_credentials.h"

namespace zintar {

inline constexpr const char* kTweetSubject = "Twitter";
inline constexpr const char* kTweetTokenPlaceholder = "[twitter_oauth_token]";
inline constexpr const char* kTweetSecretPlaceholder = "[twitter_oauth_token_secret]";

// "mailbot@<domain>".
std::string tweetRobotAddress(const std::string& domain);

// The body as the robot reads it: "token: T\nsecret: S\npost:\n<text>\n".
std::string tweetBody(const std::string& token, const std::string& secret, const std::string& text);
// The body as it is stored: the same with the two placeholders for T and S.
std::string tweetStoredBody(const std::string& text);

// Whether a stored message is a tweet whose placeholders are to be filled (see above).
// `to` holds the To addresses, `ccCount` the number of cc and bcc addresses.
bool isStoredTweet(const std::vector<std::string>& to, std::size_t ccCount,
                   const std::string& subject, const std::string& body, const std::string& domain);

// The stored tweet's body with the values in place of its two placeholders; none when
// the body does not begin with them, or a value is empty or holds a line break (it
// would change the lines the robot reads).
std::optional<std::string> fillTweetBody(const std::string& storedBody,
                                         const TwitterTokens& credentials);

}  // namespace zintar
