#pragma once
// The text that the reader shows of a message page: what search looks in for a
// message with an HTML body, instead of the page's source (its markup, the
// head's meta and style elements and the link targets are no text of the mail).
#include <string>
#include <string_view>

namespace zintar {

// The visible text of an HTML page: the head, scripts, styles and comments left out;
// tags dropped; character references decoded (a no-break space as a space); white space
// collapsed as a browser collapses it (kept inside "pre"); line breaks and block
// elements as line breaks; table cells apart by a space. Bytes that are not UTF-8 stay
// as they are (the folding makes them U+FFFD).
std::string readerText(std::string_view html);

}  // namespace zintar
