#pragma once
// Mail addresses: the pattern [A-Z0-9._%+-]+@[A-Z0-9.-]+\.(?:[A-Z]{2,}), any case,
// matched by hand (linear in the text, no recursion).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintar {

struct AddressMatch {
    std::size_t start = 0;
    std::size_t length = 0;
};

// Every leftmost-longest, non-overlapping match of the address pattern in the text.
std::vector<AddressMatch> findEmailAddresses(std::string_view text);

class emailAddress {
  public:
    // Whether the text is, or holds between "<" and ">", exactly one mail address.
    static bool containsValidEmailAddress(std::string_view text);
};

}  // namespace zintar
