#pragma once
// The one form in which search compares texts: both the text looked for and
// the text looked in are folded this way, and a hit is a folded text holding
// the folded query as a plain substring.
//
// The rule: full Unicode case folding ("Straße" and "STRASSE" both become
// "strasse", "İ" becomes "i"), then every combining mark is removed (accents:
// "José" becomes "jose"), the rest in composed form (NFC). Bytes that are not
// UTF-8 count as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace zintar {

std::string foldForSearch(std::string_view text);

// The number of Unicode characters (code points) of a folded text.
std::size_t foldedLength(std::string_view folded);

// Names the rule and the Unicode tables behind it: when it changes, what was folded
// before must be folded again.
std::string searchFoldVersion();

}  // namespace zintar
