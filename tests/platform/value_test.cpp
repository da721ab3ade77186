#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/value.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

TEST(Value, CoercionsFollowThePlatformRules) {
    struct Case {
        Value v;
        bool b;
        std::int64_t i;
        std::string s;
    };
    const Case cases[] = {
        {Value(), false, 0, ""},
        {Value(true), true, 1, "1"},
        {Value(0), false, 0, "0"},
        {Value(42), true, 42, "42"},
        {Value(2.9), true, 2, "2.9"},
        {Value("YES"), true, 0, "YES"},
        {Value("yes"), true, 0, "yes"},
        {Value("true"), true, 0, "true"},
        {Value("NO"), false, 0, "NO"},
        {Value("  17abc"), true, 17, "  17abc"},
        {Value("-3"), true, -3, "-3"},
        {Value("0"), false, 0, "0"},
        {Value("000"), false, 0, "000"},
        {Value("x"), false, 0, "x"},
        {Value(Dict{{"a", 1}}), false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(c.v.toBool(), c.b);
        EXPECT_EQ(c.v.toInt(), c.i);
        EXPECT_EQ(c.v.toString(), c.s);
    }
}

TEST(Value, DictionarySetIsCopyOnWrite) {
    Value a(Dict{{"k", 1}});
    Value b = a;
    b.set("k", 2);
    EXPECT_EQ(a["k"].toInt(), 1);
    EXPECT_EQ(b["k"].toInt(), 2);
    EXPECT_TRUE(a["missing"].isNull());
    EXPECT_TRUE(Value(3)["k"].isNull());
}

TEST(Plist, RoundTripsEveryType) {
    Value v(Dict{
        {"bool", true},
        {"int", -1234567890123LL},
        {"real", 1.5},
        {"string", "a < b & \"c\" é"},
        {"data", Data{0, 1, 2, 255, 254}},
        {"date", Date{1700000000}},
        {"array", Array{1, "two", Array{}}},
        {"dict", Dict{{"nested", Dict{}}}},
    });
    std::string xml = toPlistXml(v);
    auto back = fromPlistXml(xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
}

// Texts that an XML reader would change unless they are written as references.
TEST(Plist, StringsAndKeysKeepWhiteSpaceAndCarriageReturns) {
    const char* texts[] = {
        " ",    "  \t",   "\n",      "\r",           "\r\n", " \r\n\t ", "line\r\nbreak",
        "a\rb", " lead", "trail ", "&amp; <x> \"'", "]]>",  "&#32;", "\f", "\v \t",
    };
    for (const char* t : texts) {
        Value v(Dict{{"value", Value(t)}, {t, Value("key")}});
        auto back = fromPlistXml(toPlistXml(v));
        ASSERT_TRUE(back) << t;
        EXPECT_EQ(*back, v) << "[" << t << "]";
    }
}

TEST(Plist, RejectsMalformedInput) {
    const char* bad[] = {
        "",
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><integer>12x</integer></plist>",
        "<plist><dict><string>no key</string></dict></plist>",
        "<plist><unknown/></plist>",
        "<notaplist/>",
        "<plist><data>@@@</data></plist>",
    };
    for (const char* x : bad) {
        std::string err;
        EXPECT_FALSE(fromPlistXml(x, &err)) << x;
        EXPECT_FALSE(err.empty()) << x;
    }
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "<array>";
    for (int i = 0; i < 200; ++i) deep += "</array>";
    EXPECT_FALSE(fromPlistXml("<plist>" + deep + "</plist>"));
}

TEST(Plist, FileIsWrittenAtomicallyWithPrivateMode) {
    test::TempDir dir;
    std::string path = dir.file("x.plist");
    ASSERT_TRUE(writePlistFile(path, Value(Dict{{"a", "b"}})));
    auto v = readPlistFile(path);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"].toString(), "b");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zintar
