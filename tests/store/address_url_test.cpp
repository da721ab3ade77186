// The address check and the "zintar:" URL parser.
#include <gtest/gtest.h>

#include "store/email_address.h"
#include "store/mail_url.h"

namespace zintar {
namespace {

// The check must match the whole text, not find an address somewhere in it, so two addresses
// joined by a comma fail although each would pass alone. Surrounding white space is ignored, and a
// "<...>" pair at the end narrows the check to what it encloses. In "a@..cd" the first dot counts
// as the domain's text before the final ".cd"; "a@.cd" has nothing there and fails.
TEST(EmailAddress, ValidityFollowsTheAddressPattern) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"bob@example.com", true},
        {"  Bob.Smith+tag@Mail.Example.COM \n", true},
        {"Bob <bob@example.com>", true},
        {"<bob@example.com>", true},
        {"bob@example.com and more", false},
        {"bob@example.c", false},  // the last label needs two letters
        {"bob@example.c0m", false},
        {"bob@@example.com", false},
        {"bob@example.com>", false},  // ">" without "<" before it: checked whole
        {"Bob <bob@example.com", false},
        {"a@b.cd", true},
        {"a@.cd", false},
        {"a@..cd", true},  // the pattern allows it; the check is the pattern
        {"@example.com", false},
        {"", false},
        {"two@example.com,three@example.com", false},
        {"bob@ex-ample.co.uk", true},
        {"b\u00F6b@example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(emailAddress::containsValidEmailAddress(c.text), c.valid) << c.text;
    }
}

TEST(EmailAddress, MatchesAreLeftmostAndGreedy) {
    // The prefix "to: " is four characters long, hence the start of 4. The comma and the "!"
    // cannot belong to an address, so each match ends before them.
    auto m = findEmailAddresses("to: x.y@a.b.example.org, z@q.io!");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].start, 4u);
    EXPECT_EQ(m[0].length, std::string("x.y@a.b.example.org").size());
    EXPECT_EQ(m[1].length, std::string("z@q.io").size());
    // The domain backs off to the last "." that leaves two letters.
    m = findEmailAddresses("a@b.cd.e");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].length, 6u);
    // Long hostile input is handled without deep recursion.
    std::string longText(200000, 'a');
    longText += "@";
    longText += std::string(200000, '.');
    // No letters follow the dots, so no match can be completed from any of the possible starting
    // points.
    EXPECT_TRUE(findEmailAddresses(longText).empty());
    EXPECT_FALSE(emailAddress::containsValidEmailAddress(longText));
}

// Decoding comes before splitting, and the first "&body=" in the decoded text ends the subject:
// "a&body=b&body=c" gives "a" and "b&body=c". The scheme and the body marker match in any case.
// Control characters are dropped from the subject, while the body keeps its line break.
TEST(MailURL, SplitsAddressSubjectAndBody) {
    struct Case {
        std::string url;
        std::vector<std::string> addresses;
        std::string subject;
        std::string body;
    } cases[] = {
        {"zintar:bob@example.com?subject=Hi&BODY=there", {"bob@example.com"}, "Hi", "there"},
        {"zintar:bob@example.com?subject=Hi%20there&body=Line%0D%0Atwo",
         {"bob@example.com"},
         "Hi there",
         "Line\r\ntwo"},
        // An encoded "&body=" inside the subject splits too (decoded first).
        {"zintar:bob@example.com?subject=a%26body%3Db&body=c",
         {"bob@example.com"},
         "a",
         "b&body=c"},
        {"zintar:a@example.com,%20b@example.org?subject=S&body=",
         {"a@example.com", "b@example.org"},
         "S",
         ""},
        {"zintar:bob@example.com?subject=Only%20subject", {"bob@example.com"}, "Only subject", ""},
        {"ZINTAR:bob@example.com?subject=Sub%0D%0Aject%07&body=x",
         {"bob@example.com"},
         "Subject",
         "x"},
        {"zintar:bob@example.com?subject=%C3%A9t%C3%A9&body=%E2%9C%93",
         {"bob@example.com"},
         "\xC3\xA9t\xC3\xA9",
         "\xE2\x9C\x93"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        auto r = parseMailURL(c.url, &error);
        // The result is dereferenced below, so a refused URL has to end the test here, with the
        // parser's reason as the message.
        ASSERT_TRUE(r) << error;
        EXPECT_EQ(r->addresses, c.addresses);
        EXPECT_EQ(r->subject, c.subject);
        EXPECT_EQ(r->body, c.body);
    }
}

TEST(MailURL, RefusesWhatItCannotUseSafely) {
    const char* refused[] = {
        "zintar:bob@example.com?SUBJECT=Hi&body=there",  // the subject marker is case-sensitive
        "zintar:bob@example.com",
        "zintar:",
        "mailto:bob@example.com?subject=Hi&body=x",
        "zintar:?subject=Hi&body=x",  // no address
        "zintar:not-an-address?subject=Hi&body=x",
        "zintar:bob@example.com,?subject=Hi&body=x",      // an empty item
        "zintar:Bob%20%3Cbob@example.com%3E?subject=Hi",  // a name is not an address
        "zintar:bob@example.com?subject=%ZZ&body=x",      // bad escape
        "zintar:bob@example.com?subject=%C3&body=x",      // not UTF-8
        "zintar:bob@example.com?subject=%ED%A0%80",       // a surrogate
        "zintar:bob@example.com?subject=x%",
    };
    for (const char* url : refused) {
        std::string error;
        EXPECT_FALSE(parseMailURL(url, &error)) << url;
        // A refusal must also give its reason through the error argument.
        EXPECT_FALSE(error.empty()) << url;
    }
    // The body alone uses up the permitted length, so the 38 characters before it put the URL over
    // the limit.
    std::string huge =
        "zintar:bob@example.com?subject=x&body=" + std::string(kMaxMailURLLength, 'a');
    EXPECT_FALSE(parseMailURL(huge));
}

}  // namespace
}  // namespace zintar
