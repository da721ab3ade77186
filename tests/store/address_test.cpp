// Mail addresses: the validity check, the split into name and address, and
// input that must neither crash nor take long.
#include <gtest/gtest.h>

#include <string>

#include "store/email_address.h"

namespace zintar {
namespace {

// Checks how mail addresses are recognised, split and limited to a single one. Two tables feed
// parameterised tests, one for the yes-or-no check and one for the split into name and address; a
// new case is a new row. Separate tests cover a parse that finds nothing, very long input, and the
// stricter check for text that must be one bare address. The texts are plain data, and no test
// depends on another.
struct ValidityCase {
    const char* text;
    bool valid;
};

class ContainsValidEmailAddress : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(ContainsValidEmailAddress, MatchesTheTable) {
    EXPECT_EQ(emailAddress::containsValidEmailAddress(GetParam().text), GetParam().valid)
        << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContainsValidEmailAddress,
    ::testing::Values(ValidityCase{"", false}, ValidityCase{"john@example.com", true},
                      ValidityCase{"  john@example.com \r\n", true},
                      ValidityCase{"John Doe <john@example.com>", true},
                      ValidityCase{"<john@example.com>", true},
                      ValidityCase{"John.Doe+tag%x@Sub.Example.COM", true},
                      ValidityCase{"john@example.com and more", false},
                      ValidityCase{"john@example.c", false},    // last label of one letter
                      ValidityCase{"john@example.123", false},  // last label not letters
                      ValidityCase{"john@@example.com", false},
                      ValidityCase{"<john@example.com", false},  // no ">": checked whole
                      ValidityCase{"x <john@example.com", false},
                      ValidityCase{"<>john@example.com", false},      // nothing between: whole
                      ValidityCase{"a> b <john@example.com>", true},  // ">" before "<"
                      ValidityCase{"a>b<john@example.com", false},    // and none after it
                      ValidityCase{">", false},
                      ValidityCase{"john@example.com, jane@example.org", false},
                      ValidityCase{"<a@b.cc> <c@d.ee>", true}),  // the first pair counts
    [](const ::testing::TestParamInfo<ValidityCase>& info) {
        // Test names may hold only letters, digits and underscores and must differ, so the row's
        // index is used and not its text: the first row is "Invalid0", the second "Valid1". A row
        // put in between renumbers those after it.
        return std::string(info.param.valid ? "Valid" : "Invalid") + std::to_string(info.index);
    });

// One text and the two parts expected from it; an empty address means that none was found.
struct ParseCase {
    const char* text;
    const char* name;  // nullptr: no name at all
    const char* address;
};

class ParseString : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseString, SplitsNameAndAddress) {
    const ParseCase& c = GetParam();
    emailAddress a(c.text);
    EXPECT_EQ(a.address(), c.address) << c.text;
    // A missing name and an empty one are different results, so nullptr in the table asks for an
    // optional without a value.
    if (c.name) {
        EXPECT_EQ(a.name(), std::optional<std::string>(c.name)) << c.text;
    } else {
        EXPECT_FALSE(a.name().has_value()) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseString,
    ::testing::Values(ParseCase{"John Doe <john@example.com>", "John Doe", "john@example.com"},
                      ParseCase{"\"Doe, John\" <john@example.com>", "Doe, John",
                                "john@example.com"},
                      ParseCase{"  Jane \t<JANE@EXAMPLE.ORG>\r\n", "Jane", "JANE@EXAMPLE.ORG"},
                      // A bare address: reading the name gives the address.
                      ParseCase{"john@example.com", "john@example.com", "john@example.com"},
                      ParseCase{"<john@example.com>", "john@example.com", "john@example.com"},
                      ParseCase{"no address here", nullptr, ""}, ParseCase{"", nullptr, ""},
                      // The first address wins; the rest becomes the name.
                      ParseCase{"a@b.cc c@d.ee", "c@d.ee", "a@b.cc"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
        return "Case" + std::to_string(info.index);
    });

// parseString on an object in use either finds an address or leaves both old parts alone; it
// doesn't clear them first. A caller can't tell from the object alone that a parse found nothing.
TEST(EmailAddress, SetNameTrimsAndAParseWithoutAddressChangesNothing) {
    emailAddress a("Ann <ann@example.com>");
    a.parseString("nothing to see");
    EXPECT_EQ(a.address(), "ann@example.com");
    EXPECT_EQ(a.name(), std::optional<std::string>("Ann"));
    a.setName("\n  Ann Smith \r\n");
    EXPECT_EQ(a.name(), std::optional<std::string>("Ann Smith"));
}

TEST(EmailAddress, LongHostileInputIsHandled) {
    // Long runs that a backtracking matcher would struggle with.
    std::string many(200000, 'a');
    // 400,003 characters that look right until the last label, which has one letter and so fails
    // at the very end. A matcher that tries again from other split points would repeat nearly the
    // whole scan each time.
    std::string almost = many + "@" + std::string(200000, 'b') + ".c";
    EXPECT_FALSE(emailAddress::containsValidEmailAddress(many));
    EXPECT_FALSE(emailAddress::containsValidEmailAddress(almost));
    std::string dots = "x@" + std::string(100000, '.') + "com";  // the pattern allows it
    EXPECT_TRUE(emailAddress::containsValidEmailAddress(dots));
    // One more dot turns a match into a failure, because the last label is then empty; the long
    // run before it has to be given up without trying every way to divide it.
    EXPECT_FALSE(emailAddress::containsValidEmailAddress(dots + "."));
    std::string brackets(100000, '>');
    brackets += "<a@b.cc";
    // The many ">" stand before the only "<" and none follows it, so no pair is found and the
    // whole text is checked.
    EXPECT_FALSE(emailAddress::containsValidEmailAddress(brackets));
    // Length alone is no reason to refuse: 200,000 letters before the @ still pass.
    EXPECT_TRUE(emailAddress::containsValidEmailAddress(many + "@example.com"));
    emailAddress parsed(almost);
    EXPECT_EQ(parsed.address(), "");
}

TEST(EmailAddress, SingleAddressIsTheWholeText) {
    EXPECT_TRUE(isSingleEmailAddress(" a@b.cc "));
    EXPECT_FALSE(isSingleEmailAddress("<a@b.cc>"));
    EXPECT_FALSE(isSingleEmailAddress("A <a@b.cc>"));
    EXPECT_FALSE(isSingleEmailAddress("a@b.cc,c@d.ee"));
    EXPECT_FALSE(isSingleEmailAddress("a@b.cc\r\nBcc: x@y.zz"));
    EXPECT_FALSE(isSingleEmailAddress(""));
}

}  // namespace
}  // namespace zintar
