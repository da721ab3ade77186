/*
 * Checks the wire format of the Tidehub protocol without a connection: framing of requests,
 * cutting and reading of replies, the credentials digest, and the dial and firewall documents.
 * Expected values are written out as literal bytes and text, so the functions are not tested
 * against themselves. Replies are built by replyFrame, turned into bytes by bytesOf and, for the
 * field readers, passed through responseData by body, the same order in which a received reply has
 * to be treated. The firewall tests also read the rules file from the bundle.
 */
#include "link/tidehub_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/bundle.h"
#include "tests/support/test_env.h"

namespace zintar {
namespace {

// Groups the output by four bytes, so the 20 header bytes read as five words. It stops at the end
// of the data if count is larger, and a short frame then shows up as a shorter string.
std::string hex(const Bytes& bytes, std::size_t count) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
        if (i && i % 4 == 0) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Needs from to be no larger than the size. The callers pass 20, the length of the header that a
// framed request starts with.
std::string tail(const Bytes& bytes, std::size_t from) {
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

// Takes the length from the view, so 0 bytes inside the text are kept; the hand-built headers
// consist mostly of them.
Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A reply frame built by hand, independently of frameRequest.
std::string replyFrame(std::uint8_t cls, std::uint8_t code, std::uint8_t result,
                       std::string_view body) {
    // The header is five words of four bytes, high byte first. A small value therefore sits in the
    // last byte of its word: class at 3, code at 7, the constant 2 at 11 and the result at 15.
    std::string h(20, '\0');
    h[3] = static_cast<char>(cls);
    h[7] = static_cast<char>(code);
    h[11] = 2;
    h[15] = static_cast<char>(result);
    // The length is spread over the whole last word: a body of 300 bytes gives 00 00 01 2c, as 300
    // = 1 * 256 + 44.
    h[16] = static_cast<char>((body.size() >> 24) & 0xff);
    h[17] = static_cast<char>((body.size() >> 16) & 0xff);
    h[18] = static_cast<char>((body.size() >> 8) & 0xff);
    h[19] = static_cast<char>(body.size() & 0xff);
    return h + std::string(body);
}

TEST(TidehubFraming, TheDiagnosticsExampleIsTwentyHeaderBytesThenTheBody) {
    auto kind = requestKind(kGetDiagnostics);
    ASSERT_TRUE(kind);
    std::string body = *fixedRequestBody(kGetDiagnostics);
    // The length word in the header below depends on it: 92 is 5c in hexadecimal.
    ASSERT_EQ(body.size(), 92u);
    Bytes msg = frameRequest(*kind, body);
    EXPECT_EQ(hex(msg, 20), "00000002 00000007 00000002 00000000 0000005c");
    EXPECT_EQ(tail(msg, 20), body);
}

// One request whose body is fixed: state selects it, name is its stateString(), and header is the
// output of hex() for the first 20 bytes.
struct GoldenRequest {
    int state;
    const char* name;
    const char* header;
    const char* body;
};

TEST(TidehubFraming, EveryFixedRequestIsFramedByteForByte) {
    // Connecting and disconnecting have the same body and the same code 4; the class, 4 or 5, is
    // the sole difference on the wire. Requests without a body still carry a full header with
    // length 0. States missing from the table have built bodies or no request and are covered by
    // the next test.
    const GoldenRequest cases[] = {
        {0, "authStart", "00000002 00000003 00000002 00000000 00000039",
         "<Info><Router/><Interface name=\"all\" refresh=\"1\"/></Info>"},
        {2, "killOtherConnections", "00000003 00000006 00000002 00000000 00000000", ""},
        {3, "getConnectionState", "00000002 00000002 00000002 00000000 00000032",
         "<Status><Router/><Interface name=\"USB1\"/></Status>"},
        {4, "getDiagnostics", "00000002 00000007 00000002 00000000 0000005c",
         "<Diag><Interface name=\"USB1\" refresh=\"1\"><var name=\"SS\"/><var name=\"CS\"/>"
         "</Interface></Diag>"},
        {8, "initFireWall", "00000003 00000008 00000002 00000000 00000000", ""},
        {9, "doReboot", "00000003 00000005 00000002 00000000 00000000", ""},
        {11, "connectToNet", "00000004 00000004 00000002 00000000 00000018",
         "<Interface name=\"USB1\"/>"},
        {12, "startDisconnecting", "00000005 00000004 00000002 00000000 00000018",
         "<Interface name=\"USB1\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stateString(c.state), c.name);
        auto kind = requestKind(c.state);
        auto body = fixedRequestBody(c.state);
        // Both are optional and are dereferenced below, so the test must stop here if one is
        // empty.
        ASSERT_TRUE(kind && body);
        EXPECT_EQ(*body, c.body);
        Bytes msg = frameRequest(*kind, *body);
        ASSERT_EQ(msg.size(), 20 + std::string(c.body).size());
        EXPECT_EQ(hex(msg, 20), c.header);
        EXPECT_EQ(tail(msg, 20), c.body);
    }
}

TEST(TidehubFraming, BuiltRequestsAndStepNames) {
    // The credentials, dial configuration and firewall requests carry built bodies.
    EXPECT_EQ(hex(frameRequest(*requestKind(kAuthCredentials), std::string(78, 'x')), 20),
              "00000001 00000000 00000002 00000000 0000004e");
    // The dial script and the firewall rules share class 3 and code 1, so the box has to tell them
    // apart by their bodies.
    EXPECT_EQ(hex(frameRequest(*requestKind(kDoDialScript), ""), 20),
              "00000003 00000001 00000002 00000000 00000000");
    EXPECT_EQ(hex(frameRequest(*requestKind(kSetFirewallRules), std::string(300, 'x')), 20),
              "00000003 00000001 00000002 00000000 0000012c");
    // State 6 has a name but no request of its own; 10 is a gap in the numbering and has neither.
    EXPECT_FALSE(requestKind(kGetFirewallRules));
    EXPECT_FALSE(requestKind(10));
    EXPECT_EQ(stateString(6), "getFirewallRules");
    EXPECT_EQ(stateString(7), "setFirewallRules");
    EXPECT_EQ(stateString(1), "authCredentials");
    EXPECT_EQ(stateString(5), "doDialScript");
    // Negative states and unused numbers get different texts.
    EXPECT_EQ(stateString(-1), "Unknown state");
    EXPECT_EQ(stateString(10), "Unknown");
    EXPECT_EQ(stateString(13), "Unknown");
}

TEST(TidehubFraming, ByteOrderSwapsEveryWord) {
    ReqRespHeader h;
    h.word = {0x01020304u, 2, 0xA0B0C0D0u, 0, 92};
    ReqRespHeader net = ReqRespHeaderToNetOrder(h);
    // Looks at the bytes in memory, so the check holds whatever the byte order of the machine.
    // Byte 8 is the first of the third word and byte 19 the last of the fifth.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(net.word.data());
    EXPECT_EQ(raw[0], 0x01);
    EXPECT_EQ(raw[3], 0x04);
    EXPECT_EQ(raw[8], 0xA0);
    EXPECT_EQ(raw[19], 92);
    EXPECT_EQ(ReqRespHeaderToHostOrder(net).word, h.word);
}

TEST(TidehubReplies, HeaderIsReadInHostOrderAndAShortReplyHasNone) {
    auto h = replyHeader(bytesOf(replyFrame(2, 2, 3, "<Status/>")));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->requestClass(), 2u);
    EXPECT_EQ(h->resultCode(), 3u);
    EXPECT_EQ(h->length(), 9u);
    // With 19 bytes the header is one short, and the result is empty instead of a partly filled
    // header.
    EXPECT_FALSE(replyHeader(bytesOf(std::string(19, '\0'))));
}

TEST(TidehubReplies, ResponseDataCutsEveryFrameOfTheSameHeader) {
    std::string first = replyFrame(2, 2, 0, "<Status><Router>");
    // Same class, code and result: only the length word differs.
    std::string second = replyFrame(2, 2, 0, "<RebootNeeded>0</RebootNeeded></Router></Status>");
    // Two frames back to back, as one read may deliver them. Both headers have to go, or their
    // bytes would end up in the middle of the XML.
    Bytes cut = responseData(bytesOf(first + second));
    ASSERT_FALSE(cut.empty());
    // The body is closed by a 0 byte, which is why the comparisons leave out the last element.
    EXPECT_EQ(cut.back(), 0);
    EXPECT_EQ(std::string(cut.begin(), cut.end() - 1),
              "<Status><Router><RebootNeeded>0</RebootNeeded></Router></Status>");

    // A frame of another header stays as it is.
    std::string other = replyFrame(2, 7, 0, "x");
    // The code differs, 7 against 2, so the second frame is not taken for a continuation and its
    // header remains in the text.
    Bytes kept = responseData(bytesOf(first + other));
    EXPECT_EQ(std::string(kept.begin(), kept.end() - 1), "<Status><Router>" + other);

    // An empty body still ends in one 0 byte.
    Bytes empty = responseData(bytesOf(replyFrame(3, 8, 0, "")));
    EXPECT_EQ(empty, Bytes{0});
}

TEST(TidehubReplies, ReadsOfEachReply) {
    using K = TidehubReplyRead::Kind;
    // These replies end in a known closing tag, which serves as the end mark of the read. The
    // replies below have no such tag to wait for, and after the reboot request of state 9 nothing
    // is read.
    EXPECT_EQ(replyReadFor(0).delimiter, "</Info>");
    EXPECT_EQ(replyReadFor(3).delimiter, "</Status>");
    EXPECT_EQ(replyReadFor(4).delimiter, "</Diag>");
    EXPECT_EQ(replyReadFor(5).delimiter, "</Config>");
    for (int s : {1, 2, 8, 11, 12}) EXPECT_EQ(replyReadFor(s).kind, K::Available) << s;
    EXPECT_EQ(replyReadFor(7).kind, K::Gathered);
    EXPECT_EQ(replyReadFor(9).kind, K::None);
}

// The class and code are the same for all replies built here. That does no harm, because the
// readers get the body after the header has been cut off.
Bytes body(std::string_view xml) {
    return responseData(bytesOf(replyFrame(2, 3, 0, xml)));
}

TEST(TidehubReplies, InfoReply) {
    auto info =
        readInfoReply(body("<Info><Router><Salt>5a1t</Salt><HWAddr>00:11:22:AA:BB:CC</HWAddr>"
                           "<First>0,1000,100</First></Router></Info>"));
    EXPECT_EQ(info.salt, "5a1t");
    EXPECT_EQ(info.hwAddr, "00:11:22:AA:BB:CC");
    EXPECT_EQ(info.first, "0,1000,100");

    // A missing field leaves the others readable, so the caller can name the one that is absent.
    auto noHw =
        readInfoReply(body("<Info><Router><Salt>s</Salt><HWAddr/><First>1,0,0</First>"
                           "</Router></Info>"));
    EXPECT_TRUE(noHw.salt);
    EXPECT_FALSE(noHw.hwAddr);  // no text counts as missing
    // Names compare with their letter case.
    EXPECT_FALSE(readInfoReply(body("<info><Router><Salt>s</Salt></Router></info>")).salt);
    EXPECT_FALSE(readInfoReply(body("<Info><Router><Salt>s</Salt")).salt);  // garbage
}

// Spaces around a number are accepted, but a missing, empty or non-numeric part refuses the whole
// text. In the row with the two huge values each number fits 64 bits and their difference does
// not, so it is refused as well. 99999999999 would also fit 64 bits; its refusal shows that the
// first number has a narrower range.
TEST(TidehubReplies, FirstIsThreeIntegers) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t first, a, b;
    } cases[] = {
        {"0,1000,200", true, 0, 1000, 200},
        {"1,1000,999", true, 1, 1000, 999},
        {" 0, 5 ,-3", true, 0, 5, -3},
        {"0,9223372036854775807,-9223372036854775807", false, 0, 0, 0},
        {"0,1000", false, 0, 0, 0},
        {"0,1000,x", false, 0, 0, 0},
        {"0,,1", false, 0, 0, 0},
        {"a,b,c", false, 0, 0, 0},
        {"99999999999,1,1", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto f = parseFirst(c.text);
        // Stops before the dereferences below if a valid text was refused.
        ASSERT_EQ(f.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(f->first, c.first);
        EXPECT_EQ(f->a, c.a);
        EXPECT_EQ(f->b, c.b);
    }
}

TEST(TidehubReplies, StatusDiagAndConfigReplies) {
    auto st =
        readStatusReply(body("<Status><Router><RebootNeeded>0</RebootNeeded></Router>"
                             "<Interface name=\"USB1\"><ConnState>2</ConnState>"
                             "<DevState>1</DevState></Interface></Status>"));
    EXPECT_EQ(st.rebootNeeded, "0");
    EXPECT_EQ(st.connState, "2");
    EXPECT_EQ(st.devState, "1");
    // The element is absent, which must stay distinct from a value of "0".
    EXPECT_FALSE(readStatusReply(body("<Status><Router/></Status>")).rebootNeeded);

    auto diag =
        readDiagReply(body("<Diag><Interface name=\"USB1\"><var name=\"SS\">75</var>"
                           "<var name=\"CS\">DOWN</var></Interface></Diag>"));
    EXPECT_EQ(diag.ss, "75");
    EXPECT_EQ(diag.cs, "DOWN");
    // SS is still read when CS is missing, and the interface needs no name attribute.
    auto noCs =
        readDiagReply(body("<Diag><Interface><var name=\"SS\">75</var></Interface></Diag>"));
    EXPECT_EQ(noCs.ss, "75");
    EXPECT_FALSE(noCs.cs);

    auto vars =
        readConfigReply(body("<Config><var name=\"dialScript\">OK</var>"
                             "<var name=\"connectMode\">error</var><var name=\"x\"/>"
                             "<var name=\"y\">ok</var></Config>"));
    ASSERT_EQ(vars.size(), 2u);  // the empty third variable ends the list
    EXPECT_EQ(vars[0].name, "dialScript");
    EXPECT_EQ(vars[0].value, "ok");
    EXPECT_EQ(vars[1].name, "connectMode");
    EXPECT_EQ(vars[1].value, "error");
    EXPECT_TRUE(readConfigReply(body("<Config/>")).empty());
    // A reply that is not XML gives the same empty list as one without variables.
    EXPECT_TRUE(readConfigReply(body("not xml")).empty());
}

// Skips leading spaces and stops at the first character that is not a digit. Text without a number
// gives 0, so a caller cannot tell it from a real 0, and a number that is too large ends at the
// highest 32-bit value instead of wrapping.
TEST(TidehubReplies, LeadingInteger) {
    EXPECT_EQ(leadingInt("2"), 2);
    EXPECT_EQ(leadingInt(" 12abc"), 12);
    EXPECT_EQ(leadingInt("-2"), -2);
    EXPECT_EQ(leadingInt("abc"), 0);
    EXPECT_EQ(leadingInt(""), 0);
    EXPECT_EQ(leadingInt("99999999999999999999"), 2147483647);
}

// The result is the salt followed by 32 hexadecimal digits. "A1B2C3" and "secret" make 12 bytes,
// so 52 bytes of filler complete the 64-byte block, and another filler value gives another digest.
TEST(TidehubCredentials, DigestOfTheBlockWithFiller) {
    // Digests computed with an independent MD5 tool.
    struct Case {
        std::string salt, password;
        std::uint8_t filler;
        std::string expected;
    } cases[] = {
        {"A1B2C3", "secret", 0x00, "A1H3I6347b878j8179q3p914x14v5k1085ox4n"},
        {"A1B2C3", "secret", 0x36, "A1Q3T9728i499v2qz36fc5764wt100i24a22q5"},
        {"5a1t", "EEFF01", 0x00, "5a1tddc22bdea6d5376d43da119911cdfa05"},
        // A 64-byte source fills the block: the filler plays no part.
        {std::string(30, 'S'), std::string(34, 'p'), 0x36,
         std::string(30, 'S') + "fdd57d0d8a6efe54f3ad433edbc2ff47"},
        {std::string(30, 'S'), std::string(34, 'p'), 0x00,
         std::string(30, 'S') + "fdd57d0d8a6efe54f3ad433edbc2ff47"},
    };
    for (const auto& c : cases) {
        // Starts with the wrong value, so the check for None proves that a success resets it.
        CredentialsProblem problem = CredentialsProblem::TooLong;
        auto text = credentialsText(c.salt, c.password, c.filler, &problem);
        ASSERT_TRUE(text) << c.salt;
        EXPECT_EQ(*text, c.expected);
        EXPECT_EQ(problem, CredentialsProblem::None);
    }
    EXPECT_EQ(authBody("A1H3I6347b878j8179q3p914x14v5k1085ox4n"),
              "<Auth><Credentials>A1H3I6347b878j8179q3p914x14v5k1085ox4n</Credentials></Auth>");
    // Markup characters are escaped, or a salt containing them would break the document.
    EXPECT_EQ(authBody("a<b&"), "<Auth><Credentials>a&lt;b&amp;</Credentials></Auth>");
}

TEST(TidehubCredentials, TooLongOrNotAsciiIsRefused) {
    CredentialsProblem problem = CredentialsProblem::None;
    // 30 + 35 = 65 bytes, one more than the block holds; the 64-byte case above still passes.
    EXPECT_FALSE(credentialsText(std::string(30, 'S'), std::string(35, 'p'), 0, &problem));
    EXPECT_EQ(problem, CredentialsProblem::TooLong);
    // The second letter is two bytes in UTF-8, both outside ASCII.
    EXPECT_FALSE(credentialsText("salt", "p\xc3\xa4ss", 0, &problem));
    EXPECT_EQ(problem, CredentialsProblem::NotAscii);
}

TEST(TidehubDocuments, DialConfiguration) {
    // With the first two fields set, the number goes into a modem script, where the & of the modem
    // command has to be escaped for XML. The last two fields become connectMode and userLogin.
    DialConfiguration zintarOverridden{true, true, "+881612345678", 1, true};
    EXPECT_EQ(dialConfigurationDocument(zintarOverridden),
              "<Config><var name=\"dialScript\">AT\r\nAT &amp;F +CBST=71,0,1\r\nATDT+881612345678"
              "\r\n</var><var name=\"connectMode\">1</var><var name=\"userLogin\">true</var>"
              "</Config>");
    // Without the override the variable is still sent, but empty, and the number is ignored.
    DialConfiguration zintarOwn{true, false, "+8816", 0, false};
    EXPECT_EQ(dialConfigurationDocument(zintarOwn),
              "<Config><var name=\"dialScript\"></var><var name=\"connectMode\">0</var>"
              "<var name=\"userLogin\">false</var></Config>");
    // With the first field off there is no dialScript variable at all, even though the override is
    // set.
    DialConfiguration tidehub{false, true, "+8816", 2, false};
    EXPECT_EQ(dialConfigurationDocument(tidehub),
              "<Config><var name=\"connectMode\">2</var><var name=\"userLogin\">false</var>"
              "</Config>");
    EXPECT_EQ(*requestKind(kDoDialScript), (TidehubRequestKind{3, 1}));
}

TEST(TidehubDocuments, DialNumberKeepsOnlyDialCharacters) {
    EXPECT_EQ(dialCharacters("+881 6-123,W45P*#"), "+8816123,W45P*#");
    // Line breaks and markup characters are dropped, so a number can neither start another modem
    // command nor close the XML element it is put into.
    EXPECT_EQ(dialCharacters("123\r\nATH</var><x>&"), "123");
    // Lower-case p and w are accepted and keep their case.
    EXPECT_EQ(dialCharacters("pw"), "pw");
}

class TidehubFirewallTest : public ::testing::Test {
  protected:
    std::string rules() {
        return test::readFileOrDie(Bundle::main().pathForResource("firewallDefaultConfig", "txt"));
    }
};

// Pins the starting values that the next test relies on. They are the opposite of what the edit
// has to write, so that test cannot pass on an unedited file.
TEST_F(TidehubFirewallTest, TheRulesFileCarriesRules5_11And22) {
    std::string text = rules();
    EXPECT_NE(text.find("filterRule[5].enabled\">True"), std::string::npos);
    EXPECT_NE(text.find("filterRule[11].enabled\">False"), std::string::npos);
    EXPECT_NE(text.find("filterRule[11].dest_port_start\">9999"), std::string::npos);
    EXPECT_NE(text.find("filterRule[11].dest_port_end\">9999"), std::string::npos);
    EXPECT_NE(text.find("filterRule[22].enabled\">False"), std::string::npos);
}

// The mail and web rules, 11 and 22, are switched on in both modes; blocking decides whether rule
// 5 is turned off or keeps its True.
TEST_F(TidehubFirewallTest, BlockingSwitchesOffAllButMailAndWeb) {
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(blocking);
        std::string doc = firewallRulesDocument(rules(), blocking, 3333);
        // Line breaks are removed from the file's text before it is sent.
        EXPECT_EQ(doc.find('\n'), std::string::npos);
        EXPECT_EQ(doc.find('\r'), std::string::npos);
        EXPECT_NE(
            doc.find(blocking ? "filterRule[5].enabled\">False" : "filterRule[5].enabled\">True"),
            std::string::npos);
        EXPECT_NE(doc.find("filterRule[11].enabled\">True"), std::string::npos);
        // The < behind the number makes sure that the whole old value was replaced, not just its
        // beginning.
        EXPECT_NE(doc.find("filterRule[11].dest_port_start\">3333<"), std::string::npos);
        EXPECT_NE(doc.find("filterRule[11].dest_port_end\">3333<"), std::string::npos);
        EXPECT_NE(doc.find("filterRule[22].enabled\">True"), std::string::npos);
        EXPECT_EQ(doc.find("9999"), std::string::npos);
    }
}

TEST_F(TidehubFirewallTest, SearchesIgnoreLetterCase) {
    std::string text =
        "<Config>\r\n<var name=\"FILTERRULE[7].ENABLED\">true</var>\n"
        "<var name=\"filterrule[11].Dest_Port_Start\">9999</var></Config>";
    // The replacement brings its own spelling: ".ENABLED" becomes ".enabled" and the value
    // "False", while "FILTERRULE[7]" in front is not part of the match and stays. For the port the
    // whole name is matched, so it comes out in the normal spelling.
    EXPECT_EQ(firewallRulesDocument(text, true, 25),
              "<Config><var name=\"FILTERRULE[7].enabled\">False</var>"
              "<var name=\"filterRule[11].dest_port_start\">25</var></Config>");
}

}  // namespace
}  // namespace zintar
