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

// Whether the whole text, trimmed of white space and line ends, is one mail address (a
// recipient's stored address, with no name or brackets around it).
bool isSingleEmailAddress(std::string_view text);

// White space and line ends removed from both ends.
std::string_view trimWhitespace(std::string_view text);

// A recipient written as a display name and an address, split into its two parts.
class emailAddress {
  public:
    emailAddress() = default;
    // initWithString: parses the text at once.
    explicit emailAddress(std::string_view text) { parseString(text); }

    // Whether the text is, or holds between "<" and ">", exactly one mail address.
    static bool containsValidEmailAddress(std::string_view text);

    // Fills address and name from the text: the first address found becomes the address,
    // the rest without "<", ">" and double quotes the name. A text without an address
    // changes nothing.
    void parseString(std::string_view text);

    // The display name, or the address when no name is set; none when neither is.
    std::optional<std::string> name() const;
    // Trims white space and line ends.
    void setName(std::string_view name);
    const std::string& address() const { return address_; }
    void setAddress(std::string address) { address_ = std::move(address); }

  private:
    std::string name_;
    std::string address_;
};

}  // namespace zintar
