#pragma once
// HTML helpers of the received-message body builder: the escaper, the
// sanitiser for HTML copied from mail (libxml2's HTML parser), HTML to plain
// text, and the two text repairs of the finished page.
#include <string>
#include <string_view>

namespace zintar {

// Escapes UTF-8 text for HTML by code point: & < > " ' and every character outside ASCII
// become character references, named where HTML 4 names them, otherwise "&#N;". Bytes that
// are not UTF-8 become "&#65533;". The result is ASCII.
std::string escapeHTML(std::string_view text);

// Every character outside ASCII as "&#N;" (markup and ASCII text unchanged).
std::string asciiOnly(std::string_view html);

struct SanitizedHTML {
    std::string headElements;      // the document's link and style elements, in order
    std::string body;              // the content of the body (or of the whole fragment)
    bool referencesParts = false;  // some src, href or background value started "parts/"
    bool parsed = true;            // false when the parser gave up on non-empty input
};

// Parses mail HTML and drops script, iframe, object, embed, base and form elements, every
// "on..." attribute and every attribute whose value is a "javascript:" URL. When
// `partsPrefix` is given, it is put before src, href and background values that start with
// "parts/". The output is ASCII.
SanitizedHTML sanitizeHTML(std::string_view html, const std::string& partsPrefix = {});

// The visible text of an HTML document (head, script and style left out; blocks and <br>
// as line breaks), trimmed of white space at both ends.
std::string htmlToPlainText(std::string_view html);

// Every "http://" (without regard to case) as "xxxx://".
std::string disableHttpLinks(std::string_view html);

// Completes division end tags written without their ">": every "</div" (without regard to
// case) not followed by ">" gets one, except an occurrence with fewer than six characters
// from its start to the end of the text, which ends the walk.
std::string repairDivisionEnds(std::string_view html);

}  // namespace zintar
