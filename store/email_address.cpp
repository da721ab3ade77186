#include "store/email_address.h"

namespace zintar {

namespace {
bool isAlpha(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool isLocalChar(unsigned char c) {
    return isAlpha(c) || isDigit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool isDomainChar(unsigned char c) {
    return isAlpha(c) || isDigit(c) || c == '.' || c == '-';
}

bool isSpaceOrNewline(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string_view trimWhitespace(std::string_view s) {
    while (!s.empty() && isSpaceOrNewline(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && isSpaceOrNewline(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The pattern [A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,} (any case), matched the way a
// backtracking engine would: leftmost start, greedy parts. The local part can only end
// at the "@" that follows its run, and the domain's last "." is the rightmost one that
// leaves a domain of at least one character and two letters after it; so each run is
// looked at once.
std::vector<AddressMatch> findEmailAddresses(std::string_view text) {
    std::vector<AddressMatch> out;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (!isLocalChar(at(i))) {
            ++i;
            continue;
        }
        std::size_t start = i;
        std::size_t p = i;
        while (p < n && isLocalChar(at(p))) ++p;
        if (p >= n || text[p] != '@') {
            i = p;
            continue;
        }
        std::size_t q = p + 1;
        while (q < n && isDomainChar(at(q))) ++q;
        // letters[k] = length of the run of letters starting at k (within the domain run).
        std::size_t matchEnd = 0;
        std::size_t letters = 0;
        for (std::size_t k = q; k-- > p + 2;) {
            // k walks down; `letters` counts the letters that start at k + 1.
            if (text[k] == '.' && letters >= 2) {
                matchEnd = k + 1 + letters;
                break;
            }
            letters = isAlpha(at(k)) ? letters + 1 : 0;
        }
        if (matchEnd == 0) {
            // No address starts anywhere in this local run; the domain run has no "@".
            i = p + 1;
            continue;
        }
        out.push_back({start, matchEnd - start});
        i = matchEnd;
    }
    return out;
}

bool emailAddress::containsValidEmailAddress(std::string_view text) {
    if (text.empty()) return false;
    std::string_view candidate;
    std::size_t lt = text.find('<');
    std::size_t gt = lt == std::string_view::npos ? lt : text.find('>', lt + 1);
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt + 1) {
        candidate = text.substr(lt + 1, gt - lt - 1);
    } else {
        candidate = trimWhitespace(text);
    }
    auto matches = findEmailAddresses(candidate);
    return matches.size() == 1 && matches[0].start == 0 && matches[0].length == candidate.size();
}

bool isSingleEmailAddress(std::string_view text) {
    std::string_view t = trimWhitespace(text);
    if (t.empty()) return false;
    auto matches = findEmailAddresses(t);
    return matches.size() == 1 && matches[0].start == 0 && matches[0].length == t.size();
}

void emailAddress::parseString(std::string_view text) {
    std::string_view t = trimWhitespace(text);
    auto matches = findEmailAddresses(t);
    if (matches.empty() || matches[0].length == 0) return;
    const AddressMatch& m = matches[0];
    address_.assign(t.substr(m.start, m.length));
    std::string rest;
    rest.reserve(t.size() - m.length);
    auto keep = [&rest](std::string_view part) {
        for (char c : part) {
            if (c != '<' && c != '>' && c != '"') rest.push_back(c);
        }
    };
    keep(t.substr(0, m.start));
    keep(t.substr(m.start + m.length));
    if (!rest.empty()) setName(rest);
}

std::optional<std::string> emailAddress::name() const {
    if (!name_.empty()) return name_;
    if (!address_.empty()) return address_;
    return std::nullopt;
}

void emailAddress::setName(std::string_view name) {
    name_.assign(trimWhitespace(name));
}

}  // namespace zintar
