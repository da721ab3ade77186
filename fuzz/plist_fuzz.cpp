// Arbitrary bytes as an XML property list (the defaults file, "Net.plist").
// What the reader accepts must be written back in a form it reads again, and
// writing that second value must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/value.h"

using namespace zintar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view xml(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto value = fromPlistXml(xml, &error);
    if (!value) return 0;
    std::string written = toPlistXml(*value);
    auto again = fromPlistXml(written, &error);
    if (!again) abort();  // our own output refused
    if (toPlistXml(*again) != written) abort();
    return 0;
}
