#pragma once
#include <string_view>

namespace zintar {

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool isValidUTF8(std::string_view s);

}  // namespace zintar
