// Arbitrary bytes as a "zintar:" URL handed to the program. An accepted URL
// must hold only checked addresses and a subject without control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/email_address.h"
#include "store/mail_url.h"

using namespace zintar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    percentDecodeUTF8(text);
    std::string error;
    auto url = parseMailURL(text, &error);
    if (!url) return 0;
    if (url->addresses.empty()) abort();
    for (const auto& a : url->addresses)
        if (!isSingleEmailAddress(a)) abort();
    for (unsigned char c : url->subject)
        if (c < 0x20 || c == 0x7F) abort();
    return 0;
}
