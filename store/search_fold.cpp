#include "store/search_fold.h"

#include <utf8proc.h>

#include <cstdlib>

#include "store/utf8.h"

namespace zintar {

namespace {

bool isASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Valid UTF-8, with each byte that starts no sequence (and U+0000) as U+FFFD.
std::string sanitised(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8SequenceLength(s, i);
        if (n == 0 || s[i] == '\0') {
            appendUTF8(out, 0xFFFD);
            i += n == 0 ? 1 : n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace

std::string foldForSearch(std::string_view text) {
    // Plain ASCII (most mail) folds to its lower case: no marks, nothing to compose.
    if (isASCII(text) && text.find('\0') == std::string_view::npos) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    const std::string clean = sanitised(text);
    utf8proc_uint8_t* mapped = nullptr;
    const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                        UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK);
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                     static_cast<utf8proc_ssize_t>(clean.size()), &mapped, options);
    if (n < 0 || !mapped) {
        // Only an allocation failure gets here (the input is valid UTF-8).
        std::free(mapped);
        return clean;
    }
    std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
    std::free(mapped);
    return out;
}

std::size_t foldedLength(std::string_view folded) {
    std::size_t count = 0;
    for (unsigned char c : folded)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string searchFoldVersion() {
    return std::string("casefold+stripmark+nfc/unicode-") + utf8proc_unicode_version();
}

}  // namespace zintar
