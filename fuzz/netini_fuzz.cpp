// Arbitrary bytes as the server's "Net.Ini": parsed, written as "Net.plist"
// and merged into the stored connection settings, in a temporary folder. The
// written "Net.plist" must read back as the parsed value (XML cannot carry a
// 0 byte, so that check is left out for input holding one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/value.h"
#include "store/net_ini.h"

using namespace zintar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& root = fuzz::dataRoot();
    if (root.empty()) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Value parsed = parseNetIni(text);
    const std::string plist = root + "/Net.plist";
    processINIText(text, plist);
    if (text.find('\0') != std::string_view::npos) return 0;
    auto back = readPlistFile(plist);
    if (!back || toPlistXml(*back) != toPlistXml(parsed)) abort();
    return 0;
}
