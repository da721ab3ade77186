/*
 * Turns vCard text into contacts, either from a string or from the files of a folder. The parser
 * first joins folded physical lines into logical ones and feeds each to a reader, which splits it
 * into name and value, follows the nesting of cards and fills the current contact. A contact is
 * kept only when its outermost END arrives, so a card cut off at the end of the text is dropped.
 * Values are split at their separators before their escapes are undone; the other order would turn
 * an escaped comma or semicolon into a separator.
 */
#include "store/vcard.h"

#include <algorithm>
#include <filesystem>

#include "platform/log.h"
#include "platform/paths.h"
#include "store/email_address.h"

namespace zintar {

namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through and the
// locale plays no part.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// One content line, already unfolded: its name (without a group) and its raw value.
struct ContentLine {
    // Both views point into the line that was split, so they are valid only as long as that text
    // is unchanged.
    std::string_view name;
    std::string_view value;
};

// Splits "group.NAME;param=x;param="a:b":value". False when there is no ":" outside
// the quoted parameter values.
bool splitContentLine(std::string_view line, ContentLine& out) {
    std::size_t nameEnd = 0;
    while (nameEnd < line.size() && line[nameEnd] != ';' && line[nameEnd] != ':') ++nameEnd;
    std::string_view name = line.substr(0, nameEnd);
    // Drops a group prefix: "item1.EMAIL" becomes "EMAIL". The search covers the name alone, so
    // dots in parameters or in the value do not matter.
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    std::size_t i = nameEnd;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ':' && !quoted) {
            break;
        }
    }
    // Also reached when a quote is never closed, since every later ":" then counts as quoted.
    if (i >= line.size()) return false;
    out.name = name;
    out.value = line.substr(i + 1);
    return true;
}

// The components of a structured value (N), split at ";" that is not escaped.
std::vector<std::string_view> splitComponents(std::string_view value) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Skips the escaped character, so that "a\;b;c" gives "a\;b" and "c". The pieces keep
        // their escapes.
        if (value[i] == '\\') {
            ++i;
        } else if (value[i] == ';') {
            parts.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    // The tail is added even when empty, so the result has at least one element and callers may
    // use the first unchecked.
    parts.push_back(value.substr(start));
    return parts;
}

// A component's list values ("a,b") joined by spaces, unescaped.
std::string componentText(std::string_view component) {
    std::string out;
    std::size_t start = 0;
    auto add = [&](std::string_view piece) {
        // Pieces that are blank after trimming add nothing, so "Ann,,Mary" gives "Ann Mary" with a
        // single space.
        std::string text(trimWhitespace(unescapeVCardText(piece)));
        if (text.empty()) return;
        if (!out.empty()) out.push_back(' ');
        out += text;
    };
    for (std::size_t i = 0; i < component.size(); ++i) {
        if (component[i] == '\\') {
            ++i;
        } else if (component[i] == ',') {
            add(component.substr(start, i - start));
            start = i + 1;
        }
    }
    add(component.substr(std::min(start, component.size())));
    return out;
}

// Keeps its state between lines: the nesting depth, the contact being filled and the finished
// ones. Lines must come unfolded and in order.
class CardReader {
  public:
    void line(std::string_view text) {
        ContentLine cl;
        if (!splitContentLine(text, cl)) return;
        if (equalsNoCase(cl.name, "BEGIN") && equalsNoCase(trimWhitespace(cl.value), "VCARD")) {
            // A card inside a card (an old AGENT value) is skipped with its parent's fields kept.
            if (depth_++ == 0) current_ = VCardContact{};
            return;
        }
        if (equalsNoCase(cl.name, "END") && equalsNoCase(trimWhitespace(cl.value), "VCARD")) {
            // An END without a BEGIN is ignored; counting it would make the depth negative and
            // upset the cards after it.
            if (depth_ == 0) return;
            if (--depth_ == 0 && contacts_.size() < kMaxContacts) contacts_.push_back(current_);
            return;
        }
        // Drops lines outside a card (depth 0) and those of a nested card (depth 2 or more).
        if (depth_ != 1) return;
        if (equalsNoCase(cl.name, "FN")) {
            current_.formattedName = std::string(trimWhitespace(unescapeVCardText(cl.value)));
        } else if (equalsNoCase(cl.name, "N")) {
            // "Doe;Ann,Mary;;;" gives the last name "Doe" and the first name "Ann Mary"; the later
            // components are not used.
            const auto parts = splitComponents(cl.value);
            current_.lastName = componentText(parts[0]);
            current_.firstName = parts.size() > 1 ? componentText(parts[1]) : std::string();
        } else if (equalsNoCase(cl.name, "EMAIL")) {
            std::string email(trimWhitespace(unescapeVCardText(cl.value)));
            if (isSingleEmailAddress(email)) current_.emails.push_back(std::move(email));
        }
    }
    std::vector<VCardContact> take() { return std::move(contacts_); }
    bool full() const { return contacts_.size() >= kMaxContacts; }

  private:
    std::vector<VCardContact> contacts_;
    VCardContact current_;
    int depth_ = 0;
};

}  // namespace

std::string VCardContact::displayName() const {
    std::string name = firstName;
    if (!lastName.empty()) {
        if (!name.empty()) name.push_back(' ');
        name += lastName;
    }
    return name.empty() ? formattedName : name;
}

std::string unescapeVCardText(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 == value.size()) {
            out.push_back(c);
            continue;
        }
        const char next = value[++i];
        // For any character but n and N only the backslash goes. Since both characters are
        // consumed together, an escaped backslash followed by "n" stays a backslash and an "n".
        out.push_back(next == 'n' || next == 'N' ? '\n' : next);
    }
    return out;
}

std::vector<VCardContact> parseVCards(std::string_view text) {
    // Without this a leading byte order mark would become part of the first name, and the first
    // BEGIN would not be recognised.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    CardReader reader;
    // Unfolding: a physical line that starts with a space or a tab continues the one
    // before it, without that first character. Lines end in CRLF, LF or a lone CR.
    std::string logical;
    bool haveLine = false;
    std::size_t pos = 0;
    while (pos <= text.size() && !reader.full()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view physical = text.substr(pos, end - pos);
        if (!physical.empty() && (physical[0] == ' ' || physical[0] == '\t') && haveLine) {
            logical.append(physical.substr(1));
        } else {
            // A logical line is complete only once the next physical line proves not to continue
            // it, so each is handed on one step late.
            if (haveLine) reader.line(logical);
            logical.assign(physical);
            haveLine = true;
        }
        if (end >= text.size()) break;
        // CRLF is stepped over as one line end; taken as two, it would put an empty line before a
        // continuation, which would then be joined to the wrong line.
        pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    // The last logical line has no successor to push it out.
    if (haveLine && !reader.full()) reader.line(logical);
    return reader.take();
}

std::vector<VCardContact> readContactsFolder(const std::string& dir) {
    std::vector<VCardContact> contacts;
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Regular files only (never a FIFO or a device that would block the read).
        std::error_code statusError;
        // symlink_status does not follow links, so a symbolic link is skipped too, even one to a
        // regular file.
        if (it->symlink_status(statusError).type() != fs::file_type::regular || statusError)
            continue;
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), lower);
        if (ext == ".vcf" || ext == ".vcard") files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the result, and which contacts fit under the
    // limit, repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::string text;
        if (!paths::readFile(file.string(), text, kMaxVCardFileBytes)) {
            log::f("contacts: {} is not read (unreadable or over {} bytes)",
                   file.filename().string(), kMaxVCardFileBytes);
            continue;
        }
        for (auto& contact : parseVCards(text)) {
            // The limit holds across files, while the parser applies it to each text by itself.
            if (contacts.size() >= kMaxContacts) return contacts;
            contacts.push_back(std::move(contact));
        }
    }
    return contacts;
}

std::string contactsDirectory() {
    return paths::applicationSupportDirectory() + "/Contacts";
}

}  // namespace zintar
