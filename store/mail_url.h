#pragma once
// The "zintar:" URLs handed to the program, which create an Outbox message:
// zintar:ADDRESS[,ADDRESS...]?subject=SUBJECT&body=BODY
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintar {

inline constexpr const char* kMailURLScheme = "zintar";
inline constexpr std::size_t kMaxMailURLLength = 64 * 1024;

struct MailURL {
    std::string resourceSpecifier;       // decoded text after "zintar:"
    std::vector<std::string> addresses;  // each passed the address check
    std::string subject;                 // control characters removed
    std::string body;
};

// Parses and checks a URL; nullopt with the reason (for the log) when refused.
std::optional<MailURL> parseMailURL(std::string_view url, std::string* error = nullptr);

// Replaces percent escapes; nullopt for an invalid escape or when the result is not UTF-8.
std::optional<std::string> percentDecodeUTF8(std::string_view text);

}  // namespace zintar
