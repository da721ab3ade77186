#pragma once
// The address book: contacts read from vCard files (RFC 6350; vCard 3.0 files
// have the same syntax). Only what choosing a recipient needs is read: the
// formatted name, the family and given names and every e-mail address. Lines
// folded across several physical lines are joined, escapes in values are
// undone, and any other property is skipped. Input is outside data: it is
// read in one linear pass, and what cannot be read is left out, never fatal.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zintar {

struct VCardContact {
    std::string formattedName;        // FN
    std::string firstName;            // N, given names
    std::string lastName;             // N, family names
    std::vector<std::string> emails;  // EMAIL values that are one valid address each, in order

    // First and last name joined by one space (a missing part left out); the
    // formatted name when neither is there.
    std::string displayName() const;
};

// At most this many contacts are kept from one text and from one folder.
inline constexpr std::size_t kMaxContacts = 10000;
// A vCard file larger than this is skipped.
inline constexpr std::size_t kMaxVCardFileBytes = 8 * 1024 * 1024;

// The cards of a vCard text, in order.
std::vector<VCardContact> parseVCards(std::string_view text);

// Undoes the escapes of a text value: "\\", "\,", "\;", "\:" and "\n" or "\N".
std::string unescapeVCardText(std::string_view value);

// The contacts of the vCard files (".vcf", ".vcard") directly in the folder, files in
// name order; a missing folder gives none.
std::vector<VCardContact> readContactsFolder(const std::string& dir);

// The address book's folder: "Contacts" in Application Support.
std::string contactsDirectory();

}  // namespace zintar
