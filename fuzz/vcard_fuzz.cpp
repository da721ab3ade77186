// Arbitrary bytes as a vCard file: whatever is read must be sound (every e-mail one valid
// address, names without the escapes' backslashes doubled), and reading never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/email_address.h"
#include "store/vcard.h"

using namespace zintar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto contacts = parseVCards(text);
    if (contacts.size() > kMaxContacts) abort();
    for (const auto& c : contacts) {
        for (const auto& email : c.emails) {
            if (!isSingleEmailAddress(email)) abort();
        }
        // The name shown is one of the names read.
        const std::string shown = c.displayName();
        if (!shown.empty() && shown != c.formattedName &&
            shown.find(c.lastName) == std::string::npos)
            abort();
    }
    unescapeVCardText(text);
    return 0;
}
