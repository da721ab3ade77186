// Arbitrary bytes as a recipient ("Name <address>") and as text searched for
// addresses. Every match must lie inside the text, in order, without overlap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/email_address.h"

using namespace zintar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t end = 0;
    for (const auto& m : findEmailAddresses(text)) {
        if (m.start < end || m.length == 0 || m.start + m.length > text.size()) abort();
        end = m.start + m.length;
    }
    isSingleEmailAddress(text);
    trimWhitespace(text);
    bool valid = emailAddress::containsValidEmailAddress(text);
    emailAddress parsed(text);
    if (valid && parsed.address().empty()) abort();  // a valid recipient gives its address
    parsed.name();
    return 0;
}
