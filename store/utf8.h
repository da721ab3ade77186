#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zintar {

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool isValidUTF8(std::string_view s);

// Length (1 to 4) of the strict UTF-8 sequence that starts at s[i] (i < s.size()), or 0
// when none does there; its code point goes to `cp` when given.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i, char32_t* cp = nullptr);

// Appends the UTF-8 form of `cp`, a Unicode scalar value (a Latin-1 byte is one).
void appendUTF8(std::string& out, char32_t cp);

}  // namespace zintar
