// Which stored messages get the Twitter token and secret in their mail file,
// and how exactly the values replace the placeholders.
#include "transfer/tweet_mail.h"

#include <gtest/gtest.h>

namespace zintar {
namespace {

// Shared by both tests and built through the real tweetStoredBody, so the accepting row follows
// whatever layout that function writes; the second test pins that layout as literal text.
const std::string kStored = tweetStoredBody("Hello");

TEST(TweetMail, OnlyAStoredTweetToTheRobotAloneGetsTheValues) {
    struct Case {
        const char* what;
        std::vector<std::string> to;
        std::size_t cc;
        std::string subject;
        std::string body;
        std::string domain;
        bool tweet;
    };
    // The refused rows, up to the last, change one argument of the accepted first row, so a
    // failure points at one condition. The last row changes two: with an empty domain, "mailbot@"
    // is just what joining the name and the domain would give, so a plain comparison of addresses
    // would let it through.
    const Case cases[] = {
        {"the editor's tweet", {"mailbot@example.net"}, 0, "Twitter", kStored, "example.net", true},
        {"address in other case",
         {"MailBot@Example.NET"},
         0,
         "Twitter",
         kStored,
         "example.net",
         true},
        {"to someone else", {"friend@example.org"}, 0, "Twitter", kStored, "example.net", false},
        {"robot of another domain",
         {"mailbot@evil.example"},
         0,
         "Twitter",
         kStored,
         "example.net",
         false},
        {"a second recipient",
         {"mailbot@example.net", "friend@example.org"},
         0,
         "Twitter",
         kStored,
         "example.net",
         false},
        {"a cc or bcc", {"mailbot@example.net"}, 1, "Twitter", kStored, "example.net", false},
        {"another subject",
         {"mailbot@example.net"},
         0,
         "Re: Twitter",
         kStored,
         "example.net",
         false},
        {"placeholders not at the start",
         {"mailbot@example.net"},
         0,
         "Twitter",
         "hi\n" + kStored,
         "example.net",
         false},
        {"no domain set", {"mailbot@"}, 0, "Twitter", kStored, "", false},
    };
    // The row's description is printed on failure, since the loop gives all rows the same source
    // line.
    for (const auto& c : cases)
        EXPECT_EQ(isStoredTweet(c.to, c.cc, c.subject, c.body, c.domain), c.tweet) << c.what;
}

TEST(TweetMail, FillingReplacesTheTwoPlaceholdersOnly) {
    EXPECT_EQ(kStored,
              "token: [twitter_oauth_token]\nsecret: [twitter_oauth_token_secret]\npost:\nHello\n");
    // Short values of a different length from the placeholders show that the text is spliced, not
    // overwritten in place.
    const TwitterTokens c{"T0k", "S3c"};
    EXPECT_EQ(fillTweetBody(kStored, c), "token: T0k\nsecret: S3c\npost:\nHello\n");
    // The same text inside the post stays as typed.
    const std::string echo = tweetStoredBody("see [twitter_oauth_token]");
    EXPECT_EQ(fillTweetBody(echo, c),
              "token: T0k\nsecret: S3c\npost:\nsee [twitter_oauth_token]\n");
    // Values that would change the robot's lines, or none, fill nothing.
    for (const TwitterTokens& bad : {TwitterTokens{"", "S"}, TwitterTokens{"T", ""},
                                     TwitterTokens{"T\npost:", "S"}, TwitterTokens{"T", "S\r"}})
        EXPECT_EQ(fillTweetBody(kStored, bad), std::nullopt) << bad.token << "/" << bad.secret;
    // Here the values are good but the body has no placeholders, so the result is nullopt and not
    // the body unchanged.
    EXPECT_EQ(fillTweetBody("token: x\nsecret: y\npost:\nHello\n", c), std::nullopt);
}

}  // namespace
}  // namespace zintar
