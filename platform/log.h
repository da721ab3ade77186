#pragma once
// The program's log: one line per event, to stderr and to a file in
// Application Support. Every line passes a redactor that masks the passwords
// and tokens registered with it. Never write socket payloads or batch
// contents here.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zintar::log {

void line(std::string_view text);

template <typename... Args>
void f(fmt::format_string<Args...> format, Args&&... args) {
    line(fmt::format(format, std::forward<Args>(args)...));
}

// Secrets are masked in every line from now on ("********"). Empty strings and
// strings shorter than 3 characters are ignored (they would mask ordinary text).
void addSecret(const std::string& secret);
void removeSecret(const std::string& secret);
std::string redact(std::string_view text);

// Test helpers.
void setFile(const std::string& path);  // "" writes no file
void setStderr(bool on);

}  // namespace zintar::log
