/*
 * Turns the text of a mail URL into checked message parts, or refuses it with a reason. The length
 * and scheme are checked first, then the rest is decoded in one pass, and only the decoded text is
 * split, so an escaped comma or marker separates just as a plain one does. One bad address refuses
 * the whole URL.
 */
#include "store/mail_url.h"

#include <algorithm>
#include <cctype>

#include "store/email_address.h"
#include "store/utf8.h"

namespace zintar {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Removes C0 controls, DEL and the C1 controls (U+0080 to U+009F) from UTF-8 text.
std::string withoutControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Tabs and line breaks fall under 0x20 too, so the subject that parseMailURL passes here
        // ends up on one line.
        if (c < 0x20 || c == 0x7F) continue;
        // The text must be valid UTF-8: C2 is then a lead byte, and the pair C2 85 (U+0085) is
        // dropped whole, while C2 A9 is kept, its second byte copied by the next pass.
        if (c == 0xC2 && i + 1 < s.size()) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::size_t findIgnoringCase(std::string_view hay, std::string_view needle, std::size_t from) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < needle.size(); ++k) {
            if (std::tolower(static_cast<unsigned char>(hay[i + k])) !=
                std::tolower(static_cast<unsigned char>(needle[k]))) {
                same = false;
                break;
            }
        }
        if (same) return i;
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string> percentDecodeUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: "%4" at the end is refused, while "%41" gives 4 * 16 + 1 =
        // 65, "A".
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Checked on the whole result, since one character may come from several escapes, as "%C3%A9"
    // does.
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

std::optional<MailURL> parseMailURL(std::string_view url, std::string* error) {
    auto refuse = [&](std::string why) -> std::optional<MailURL> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    if (url.size() > kMaxMailURLLength) return refuse("the URL is too long");
    std::size_t colon = url.find(':');
    // A match at 0 and a colon right at the scheme's length together mean equality in any case:
    // "ZINTAR:" passes, "zintarx:" does not.
    if (colon == std::string_view::npos ||
        findIgnoringCase(url.substr(0, colon), kMailURLScheme, 0) != 0 ||
        colon != std::string_view(kMailURLScheme).size()) {
        return refuse("not a zintar: URL");
    }
    std::string_view raw = url.substr(colon + 1);
    if (raw.empty()) return refuse("no email address");
    auto decoded = percentDecodeUTF8(raw);
    if (!decoded) return refuse("invalid percent escape or text that is not UTF-8");

    MailURL result;
    result.resourceSpecifier = *decoded;
    const std::string& spec = result.resourceSpecifier;
    const std::string_view subjectMarker = "?subject=";
    std::size_t q = spec.find(subjectMarker);
    if (q == std::string::npos) return refuse("no question mark separator found");
    std::size_t b = findIgnoringCase(spec, "&body=", q);

    std::string_view addressPart = std::string_view(spec).substr(0, q);
    std::size_t subjectStart = q + subjectMarker.size();
    if (b == std::string::npos) {
        result.subject = withoutControls(std::string_view(spec).substr(subjectStart));
    } else {
        // "&body=" cannot start inside "?subject=", so b >= subjectStart.
        result.subject =
            withoutControls(std::string_view(spec).substr(subjectStart, b - subjectStart));
        // The body keeps its control characters, line breaks among them; 6 is the length of
        // "&body=".
        result.body = spec.substr(b + 6);
    }

    std::size_t start = 0;
    // With <= an empty address part, or the empty item after a trailing comma, still gets a pass
    // and is refused.
    while (start <= addressPart.size()) {
        std::size_t comma = addressPart.find(',', start);
        std::string_view item = trim(addressPart.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (item.find('<') != std::string_view::npos || item.find('>') != std::string_view::npos ||
            !emailAddress::containsValidEmailAddress(item)) {
            return refuse("not a valid mail address in the URL");
        }
        result.addresses.emplace_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return result;
}

}  // namespace zintar
