/*
 * Builds the requests for a router that takes XML behind a binary header, and takes its replies
 * apart. A table keyed by state supplies the class, code and fixed body that frameRequest turns
 * into bytes. On the way back, responseData strips the headers and ends the text with a 0 byte,
 * and the reply readers parse such text into plain fields. For the login, credentialsText turns a
 * salt and a password into the text that authBody wraps. No state is kept between calls, so the
 * order of the steps is up to the caller.
 */
#include "link/tidehub_protocol.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <tinyxml2.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

namespace zintar {

namespace {

// Step names by state; -1 and the gaps are handled by stateString.
struct StepRow {
    int state;
    const char* name;
    std::uint32_t requestClass;
    std::uint32_t code;
    const char* body;  // nullptr: built by the dialer
};

constexpr StepRow kSteps[] = {
    {kAuthStart, "authStart", 2, 3,
     "<Info><Router/><Interface name=\"all\" refresh=\"1\"/></Info>"},
    {kAuthCredentials, "authCredentials", 1, 0, nullptr},
    {kKillOtherConnections, "killOtherConnections", 3, 6, ""},
    {kGetConnectionState, "getConnectionState", 2, 2,
     "<Status><Router/><Interface name=\"USB1\"/></Status>"},
    {kGetDiagnostics, "getDiagnostics", 2, 7,
     "<Diag><Interface name=\"USB1\" refresh=\"1\"><var name=\"SS\"/><var name=\"CS\"/>"
     "</Interface></Diag>"},
    {kDoDialScript, "doDialScript", 3, 1, nullptr},
    {kGetFirewallRules, "getFirewallRules", 0, 0, nullptr},
    {kSetFirewallRules, "setFirewallRules", 3, 1, nullptr},
    {kInitFireWall, "initFireWall", 3, 8, ""},
    {kDoReboot, "doReboot", 3, 5, ""},
    {kConnectToNet, "connectToNet", 4, 4, "<Interface name=\"USB1\"/>"},
    {kStartDisconnecting, "startDisconnecting", 5, 4, "<Interface name=\"USB1\"/>"},
};

// The pointer leads into the constant table, so it stays valid; a state without a row gives
// nullptr, which callers must test.
const StepRow* findStep(int state) {
    for (const auto& row : kSteps)
        if (row.state == state) return &row;
    return nullptr;
}

// The body as a C string for the parser: up to the first 0 byte.
bool parseBody(tinyxml2::XMLDocument& doc, const Bytes& body) {
    const char* text = reinterpret_cast<const char*>(body.data());
    // The scan is bounded by the size, so a body without a 0 byte is read no further than its end.
    // A body with no text counts as a failed parse.
    std::size_t n = 0;
    while (n < body.size() && body[n] != 0) ++n;
    if (n == 0) return false;
    return doc.Parse(text, n) == tinyxml2::XML_SUCCESS;
}

// The text is copied because the parser owns it and each reader's document is gone when the reader
// returns. An element whose first child is not text gives nullopt, like a missing element.
std::optional<std::string> elementText(const tinyxml2::XMLElement* e) {
    if (!e) return std::nullopt;
    const char* t = e->GetText();
    if (!t) return std::nullopt;
    return std::string(t);
}

// The child node at `index` of `parent`, any kind.
const tinyxml2::XMLNode* childAt(const tinyxml2::XMLNode* parent, int index) {
    if (!parent) return nullptr;
    const tinyxml2::XMLNode* n = parent->FirstChild();
    // An index past the last child ends the loop with a null node, which is returned as "none".
    for (int i = 0; n && i < index; ++i) n = n->NextSibling();
    return n;
}

// Changes only A to Z, whatever the locale, and keeps one byte for one byte. replaceAllNoCase
// depends on that equal length.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

// Replaces every occurrence of `from` (compared without regard to ASCII case).
void replaceAllNoCase(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern would be found again at the same place without moving on, and the loop
    // would not end.
    if (from.empty()) return;
    std::string lowerFrom = lowerAscii(from);
    std::string lowerText = lowerAscii(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        // The search runs in the lowered copy, but the offsets are used on the original text, so
        // the parts between hits keep their case.
        std::size_t hit = lowerText.find(lowerFrom, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        // Goes on behind the hit in the source text, so a replacement is not searched again even
        // if it holds the pattern.
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is dropped here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up: "12x" is refused, not read as 12. A value outside 64 bits is
    // refused through the error code.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

ReqRespHeader ReqRespHeaderToNetOrder(const ReqRespHeader& header) {
    ReqRespHeader out;
    for (std::size_t i = 0; i < out.word.size(); ++i) out.word[i] = htonl(header.word[i]);
    return out;
}

ReqRespHeader ReqRespHeaderToHostOrder(const ReqRespHeader& header) {
    ReqRespHeader out;
    for (std::size_t i = 0; i < out.word.size(); ++i) out.word[i] = ntohl(header.word[i]);
    return out;
}

std::string stateString(int state) {
    if (state == -1) return "Unknown state";
    const StepRow* row = findStep(state);
    return row ? row->name : "Unknown";
}

std::optional<TidehubRequestKind> requestKind(int state) {
    const StepRow* row = findStep(state);
    // kGetFirewallRules has a row that gives its name, but the zeros in it are not a request kind,
    // so the state is answered like an unknown one.
    if (!row || state == kGetFirewallRules) return std::nullopt;
    return TidehubRequestKind{row->requestClass, row->code};
}

std::optional<std::string> fixedRequestBody(int state) {
    const StepRow* row = findStep(state);
    // A null body gives nullopt, which tells the caller that the body must be built from run-time
    // values.
    if (!row || !row->body) return std::nullopt;
    return std::string(row->body);
}

Bytes frameRequest(const TidehubRequestKind& kind, std::string_view body) {
    ReqRespHeader host;
    // The fifth word is the body length in bytes, without the header. For kConnectToNet the words
    // are 4, 4, 2, 0 and 24, followed by the 24 bytes of its body.
    host.word = {kind.requestClass, kind.code, 2, 0, static_cast<std::uint32_t>(body.size())};
    ReqRespHeader net = ReqRespHeaderToNetOrder(host);
    Bytes out(kReqRespHeaderLength + body.size());
    std::memcpy(out.data(), net.word.data(), kReqRespHeaderLength);
    std::memcpy(out.data() + kReqRespHeaderLength, body.data(), body.size());
    return out;
}

std::optional<ReqRespHeader> replyHeader(const Bytes& reply) {
    if (reply.size() < kReqRespHeaderLength) return std::nullopt;
    ReqRespHeader net;
    // Copied rather than cast, because the reply's bytes need not be aligned for 32-bit words.
    std::memcpy(net.word.data(), reply.data(), kReqRespHeaderLength);
    return ReqRespHeaderToHostOrder(net);
}

// Uses the reply's own first 16 bytes as the mark of a header and cuts a header's length wherever
// they occur. A reply gathered from several parts thus loses the repeated headers too: header, 30
// bytes, the same header and 10 bytes leave 40 bytes and the closing 0. A reply under 16 bytes is
// kept whole.
Bytes responseData(const Bytes& reply) {
    Bytes copy = reply;
    if (reply.size() >= 16) {
        const Bytes pattern(reply.begin(), reply.begin() + 16);
        while (true) {
            auto hit = std::search(copy.begin(), copy.end(), pattern.begin(), pattern.end());
            if (hit == copy.end()) break;
            // When no more than a header's length is left after the hit, the cut stops at the end
            // of the data instead of running past it.
            auto end = (copy.end() - hit) > static_cast<std::ptrdiff_t>(kReqRespHeaderLength)
                           ? hit + kReqRespHeaderLength
                           : copy.end();
            copy.erase(hit, end);
        }
    }
    // Ends the text for parseBody, which reads up to the first 0 byte.
    copy.push_back(0);
    return copy;
}

// Tells how a state's reply is to be read. Each delimiter is the closing tag of the root element
// that the matching reader looks for, so the text up to it is a complete document.
TidehubReplyRead replyReadFor(int state) {
    using K = TidehubReplyRead::Kind;
    switch (state) {
        case kAuthStart:
            return {K::Delimiter, "</Info>"};
        case kGetConnectionState:
            return {K::Delimiter, "</Status>"};
        case kGetDiagnostics:
            return {K::Delimiter, "</Diag>"};
        case kDoDialScript:
            return {K::Delimiter, "</Config>"};
        case kAuthCredentials:
        case kKillOtherConnections:
        case kInitFireWall:
        case kConnectToNet:
        case kStartDisconnecting:
            return {K::Available, {}};
        case kSetFirewallRules:
            return {K::Gathered, "</Config>"};
        // Among the states in the table, kGetFirewallRules and kDoReboot end up here.
        default:
            return {K::None, {}};
    }
}

TidehubInfoReply readInfoReply(const Bytes& body) {
    TidehubInfoReply out;
    tinyxml2::XMLDocument doc;
    if (!parseBody(doc, body)) return out;
    // The handle passes a missing element down the chain as null, so one absent element leaves its
    // field empty without disturbing the others. A body that does not parse leaves them all empty.
    tinyxml2::XMLHandle router =
        tinyxml2::XMLHandle(doc).FirstChildElement("Info").FirstChildElement("Router");
    out.salt = elementText(router.FirstChildElement("Salt").ToElement());
    out.hwAddr = elementText(router.FirstChildElement("HWAddr").ToElement());
    out.first = elementText(router.FirstChildElement("First").ToElement());
    return out;
}

// Takes three whole numbers separated by commas; blanks around them are allowed, so "3, 100,40"
// gives 3, 100 and 40. A third comma lands in the last number and makes it fail.
std::optional<TidehubFirst> parseFirst(std::string_view text) {
    std::size_t c1 = text.find(',');
    if (c1 == std::string_view::npos) return std::nullopt;
    std::size_t c2 = text.find(',', c1 + 1);
    if (c2 == std::string_view::npos) return std::nullopt;
    auto first = parseInt64(text.substr(0, c1));
    auto a = parseInt64(text.substr(c1 + 1, c2 - c1 - 1));
    auto b = parseInt64(text.substr(c2 + 1));
    if (!first || !a || !b) return std::nullopt;
    // a - b must not overflow 64 bits.
    constexpr std::int64_t kLimit = std::int64_t{1} << 62;
    if (*a > kLimit || *a < -kLimit || *b > kLimit || *b < -kLimit) return std::nullopt;
    // Keeps the first number within the range of int, although it is parsed as 64 bits.
    if (*first > INT_MAX || *first < INT_MIN) return std::nullopt;
    return TidehubFirst{*first, *a, *b};
}

TidehubStatusReply readStatusReply(const Bytes& body) {
    TidehubStatusReply out;
    tinyxml2::XMLDocument doc;
    if (!parseBody(doc, body)) return out;
    tinyxml2::XMLHandle status = tinyxml2::XMLHandle(doc).FirstChildElement("Status");
    out.rebootNeeded = elementText(
        status.FirstChildElement("Router").FirstChildElement("RebootNeeded").ToElement());
    // Only the first Interface element is looked at; the request in the table names a single one.
    tinyxml2::XMLHandle iface = status.FirstChildElement("Interface");
    out.connState = elementText(iface.FirstChildElement("ConnState").ToElement());
    out.devState = elementText(iface.FirstChildElement("DevState").ToElement());
    return out;
}

TidehubDiagReply readDiagReply(const Bytes& body) {
    TidehubDiagReply out;
    tinyxml2::XMLDocument doc;
    if (!parseBody(doc, body)) return out;
    const tinyxml2::XMLNode* iface =
        tinyxml2::XMLHandle(doc).FirstChildElement("Diag").FirstChildElement("Interface").ToNode();
    auto textOf = [](const tinyxml2::XMLNode* n) -> std::optional<std::string> {
        return n ? elementText(n->ToElement()) : std::nullopt;
    };
    // The values are taken by position, not by name: the request asks for SS first and CS second.
    // Changing the order there means changing the indexes here.
    out.ss = textOf(childAt(iface, 0));
    out.cs = textOf(childAt(iface, 1));
    return out;
}

std::vector<TidehubConfigVar> readConfigReply(const Bytes& body) {
    std::vector<TidehubConfigVar> out;
    tinyxml2::XMLDocument doc;
    if (!parseBody(doc, body)) return out;
    const tinyxml2::XMLElement* config = doc.FirstChildElement("Config");
    if (!config) return out;
    for (const tinyxml2::XMLNode* child = config->FirstChild(); child;
         child = child->NextSibling()) {
        const tinyxml2::XMLNode* content = child->FirstChild();
        // A child without content ends the list; the variables gathered before it are still
        // returned.
        if (!content) break;
        TidehubConfigVar var;
        const tinyxml2::XMLElement* e = child->ToElement();
        const tinyxml2::XMLAttribute* attr = e ? e->FirstAttribute() : nullptr;
        // The name is the value of the first attribute, whatever that attribute is called. It
        // keeps its case, while the value is lowered so that it can be compared with lower-case
        // text.
        var.name = (attr && attr->Value()) ? attr->Value() : "(null)";
        var.value = lowerAscii(content->Value() ? content->Value() : "");
        out.push_back(std::move(var));
    }
    return out;
}

// Reads a number at the start of the text and ignores what follows, so "-12 dBm" gives -12. Text
// without a leading number gives 0, which the caller cannot tell from a real 0.
int leadingInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long v = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any = true;
        // Once the value is past the int range, further digits are skipped, so the 64-bit value
        // cannot overflow however long the text is. "99999999999" stops growing at 9999999999 and
        // is clamped to INT_MAX.
        if (v < static_cast<long long>(INT_MAX) + 1) v = v * 10 + (text[i] - '0');
    }
    if (!any) return 0;
    if (negative) v = -v;
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Works in one pass over the input, so the ampersands it writes are not escaped a second time.
std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The result is the salt in clear followed by 32 hex digits: the MD5 of a fixed-size block that
// holds salt, password and filler bytes. Salt length, order and filler all change the digest, so
// they must agree with what the device computes.
std::optional<std::string> credentialsText(std::string_view salt, std::string_view password,
                                           std::uint8_t filler, CredentialsProblem* problem) {
    auto report = [&](CredentialsProblem p) {
        if (problem) *problem = p;
        return std::nullopt;
    };
    std::string source;
    source.append(salt).append(password);
    for (unsigned char c : source)
        if (c >= 0x80) return report(CredentialsProblem::NotAscii);
    // Must come before the copy into the block, which has no room for more. A source of exactly
    // the block's length is accepted and leaves no filler.
    if (source.size() > kCredentialsBlockLength) return report(CredentialsProblem::TooLong);
    std::array<unsigned char, kCredentialsBlockLength> block;
    block.fill(filler);
    std::memcpy(block.data(), source.data(), source.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(block.data(), block.size(), digest, &digestLength, EVP_md5(), nullptr) != 1 ||
        digestLength != 16)
        return report(CredentialsProblem::None);
    if (problem) *problem = CredentialsProblem::None;
    std::string text(salt);
    // Two digits per byte keep leading zeros: the byte 10 becomes "0a".
    for (unsigned int i = 0; i < digestLength; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
}

std::string authBody(std::string_view credentials) {
    // The salt comes from the device as decoded text, so characters special to XML have to be
    // escaped again. The digest is made before this, over the plain text.
    return "<Auth><Credentials>" + xmlEscape(credentials) + "</Credentials></Auth>";
}

// Drops characters instead of refusing the number: "(0) 12-3" becomes "0123". The result can be
// empty.
std::string dialCharacters(std::string_view number) {
    std::string out;
    for (char c : number) {
        if ((c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#' || c == ',' || c == 'P' ||
            c == 'p' || c == 'W' || c == 'w')
            out += c;
    }
    return out;
}

std::string dialConfigurationDocument(const DialConfiguration& config) {
    std::string doc = "<Config>";
    // Other editions get a document without the dialScript variable. With the edition but no
    // number override, the variable is written without content.
    if (config.zintarEdition) {
        if (config.dialNumberOverridden) {
            // The ampersand of the fixed command is already written in escaped form; only the
            // number goes through xmlEscape. Escaping the whole string would spoil the surrounding
            // tags.
            doc += "<var name=\"dialScript\">AT\r\nAT &amp;F +CBST=71,0,1\r\nATDT" +
                   xmlEscape(config.dialno) + "\r\n</var>";
        } else {
            doc += "<var name=\"dialScript\"></var>";
        }
    }
    doc += fmt::format("<var name=\"connectMode\">{}</var>", config.connectMode);
    doc += fmt::format("<var name=\"userLogin\">{}</var></Config>",
                       config.requireLogin ? "true" : "false");
    return doc;
}

std::string firewallRulesDocument(std::string text, bool blocking, int mailPort) {
    // Must run before the rules below are enabled. When blocking, rules 3, 11 and 22 may all go to
    // False here, and then 11 and 22 are set back to True; in the reverse order they would end up
    // disabled.
    if (blocking) replaceAllNoCase(text, ".enabled\">True", ".enabled\">False");
    replaceAllNoCase(text, "filterRule[11].enabled\">False", "filterRule[11].enabled\">True");
    // The port is filled in only where the text holds 9999. With mail port 995, both start and end
    // become 995; a rule with another port is left as it is.
    replaceAllNoCase(text, "filterRule[11].dest_port_start\">9999",
                     fmt::format("filterRule[11].dest_port_start\">{}", mailPort));
    replaceAllNoCase(text, "filterRule[11].dest_port_end\">9999",
                     fmt::format("filterRule[11].dest_port_end\">{}", mailPort));
    replaceAllNoCase(text, "filterRule[22].enabled\">False", "filterRule[22].enabled\">True");
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
}

}  // namespace zintar
