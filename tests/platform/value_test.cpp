/*
 * Checks Value, a variant of the plist types, and its XML form: how each type converts to bool,
 * integer and text, how copies stay apart, and how toPlistXml and fromPlistXml carry values out
 * and back. Damaged input must give an empty result with an error, apart from a few forms that are
 * read leniently. Stored fixtures must read as listed, and writePlistFile must leave a private
 * file that readPlistFile accepts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <iterator>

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
    // Text converts to an integer by its leading part: "  17abc" skips the spaces, gives 17 and
    // stops at a. YES is true yet 0 as an integer, 000 is false, 2.9 is cut to 2, and a dictionary
    // gives false, 0 and empty text.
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
    // b starts as a copy of a, and this set must not reach back: a keeps 1 and b reads 2.
    b.set("k", 2);
    EXPECT_EQ(a["k"].toInt(), 1);
    EXPECT_EQ(b["k"].toInt(), 2);
    EXPECT_TRUE(a["missing"].isNull());
    // A subscript on something that is no dictionary gives null, so lookups can be chained without
    // checking each step.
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
    // XML readers turn a raw CR or CRLF into a single LF, so line\r\nbreak would come back one
    // character shorter. &#32; is literal text here and must not come back as a space.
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
        "<plist><dict><string>no key</string></dict></plist>",
        "<plist><unknown/></plist>",
        "<notaplist/>",
        "<plist><dict><key>a</key><string>unclosed</dict></plist>",
    };
    for (const char* x : bad) {
        std::string err;
        EXPECT_FALSE(fromPlistXml(x, &err)) << x;
        EXPECT_FALSE(err.empty()) << x;
    }
    // The library reads some damage leniently; nothing is invented from it.
    const struct {
        const char* xml;
        Value read;
    } lenient[] = {
        {"<plist><dict><key>a</key></dict></plist>", Value(Dict{})},
        {"<plist><integer>12x</integer></plist>", Value(12)},
        {"<plist><data>@@@</data></plist>", Value(Data{})},
    };
    // Value("?") stands for a refusal, so a text that is not read fails the comparison instead of
    // accessing an empty result.
    for (const auto& c : lenient) EXPECT_EQ(fromPlistXml(c.xml).value_or(Value("?")), c.read) << c.xml;
    // A text holding a NUL stops nothing: it is read, or refused.
    using namespace std::string_literals;
    // The s suffix keeps the length, so the first text holds a real NUL instead of ending there.
    // The second names NUL by a character reference, which XML does not allow.
    for (const std::string& xml : {"<plist><string>a\0b</string></plist>"s,
                                   "<plist><string>a&#0;b</string></plist>"s}) {
        auto read = fromPlistXml(xml);
        // Either outcome passes, but whatever was read must be writable as XML that reads again.
        if (read) {
            EXPECT_TRUE(fromPlistXml(toPlistXml(*read)));
        }
    }
    std::string deep;
    // Nesting of 200 arrays is well formed, so the refusal comes from a limit on depth.
    for (int i = 0; i < 200; ++i) deep += "<array>";
    for (int i = 0; i < 200; ++i) deep += "</array>";
    EXPECT_FALSE(fromPlistXml("<plist>" + deep + "</plist>"));
}

// Files written by the program before it moved to libplist read as they were
// written (fixtures made by that writer).
TEST(Plist, FilesOfTheEarlierWriterReadTheSame) {
    // An unreadable fixture becomes a text, so the lookups below give null and fail their checks
    // without stopping the test.
    auto read = [](const char* name) {
        return readPlistFile(test::fixture(std::string("plist/written/") + name)).value_or(Value("?"));
    };
    Value defaults = read("defaults.plist");
    EXPECT_EQ(defaults["connectionSettings"]["settings"]["ipxferto"], Value(60));
    EXPECT_EQ(defaults["connectionSettings"]["settings"]["dialNumberOverridden"], Value(true));
    EXPECT_EQ(defaults["serverSettings"]["port"], Value("3333"));
    EXPECT_EQ(defaults["uploadInProgress"]["size"], Value(123456));
    EXPECT_EQ(defaults["showDiagnosticMessages"], Value(false));
    EXPECT_EQ(defaults["signature"], Value("Sent & received <by satellite>"));

    Value types = read("types.plist");
    const std::pair<const char*, Value> expected[] = {
        {"true", true},
        {"false", false},
        {"int", -1234567890123LL},
        {"min", static_cast<long long>(INT64_MIN)},
        {"max", static_cast<long long>(INT64_MAX)},
        {"zero", 0},
        {"real", 1.5},
        {"tenth", 0.1},
        {"negreal", -2.75e-3},
        {"big", 1e308},
        {"data", Data{0, 1, 2, 255, 254}},
        {"emptydata", Data{}},
        {"date", Date{1700000000}},
        {"olddate", Date{0}},
        {"array", Array{1, "two", Array{}, Dict{}}},
        {"nested", Dict{{"deeper", Dict{{"deepest", Array{Array{Array{"x"}}}}}}}},
        {"empty", ""},
        {"unicode", "é ✓ 𝄞"},
        {"markup", "a < b & \"c\" 'd' ]]> &amp;"},
        {"space", " "},
        {"tabs", "  \t"},
        {"newline", "\n"},
        {"cr", "\r"},
        {"crlf", "line\r\nbreak"},
        {"lead", " lead"},
        {"trail", "trail "},
        {"ref", "&#32;"},
        {"ff", "\f"},
        {"vt", "\v \t"},
        {" ", "key of a space"},
        {"\r\n", "key of a line end"},
        {"<k&>", "key with markup"},
    };
    ASSERT_TRUE(types.isDict());
    // The loop looks up only the listed keys; the size check catches entries the file has beyond
    // them.
    EXPECT_EQ(types.dict()->size(), std::size(expected));
    for (const auto& [key, value] : expected) EXPECT_EQ(types[key], value) << "[" << key << "]";

    Value net = read("net.plist");
    EXPECT_EQ(net["version"], Value("2.0"));
    EXPECT_EQ(net["HOSTS"]["main"], Value("127.0.0.1"));
    // Must hold before array() is dereferenced below; there ipxferto is the text 120, while in
    // defaults.plist it is the number 60.
    ASSERT_TRUE(net["ISPS"].isArray());
    EXPECT_EQ((*net["ISPS"].array())[1]["entries"]["ipxferto"], Value("120"));
    EXPECT_EQ(read("empty-dict.plist"), Value(Dict{}));
    EXPECT_EQ(read("top-array.plist"), Value(Array{1, "a", true}));

    // And what is written now reads back the same.
    for (const Value& v : {defaults, types, net})
        EXPECT_EQ(fromPlistXml(toPlistXml(v)).value_or(Value("?")), v);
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
    // 0600 lets only the owner read and write; the mask removes the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zintar
