// Arbitrary bytes as a received batch ("inbound.Mail"): the message list is
// checked and the batch split into mail files in a temporary folder. A split
// gives one file per list entry holding exactly that entry's bytes, under a
// safe name; a refused batch leaves nothing behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/paths.h"
#include "transfer/batch_split.h"

namespace fs = std::filesystem;
using namespace zintar;

namespace {

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& root = fuzz::dataRoot();
    if (root.empty()) return 0;
    static const std::string batch = root + "/inbound.Mail";
    static const std::string out = root + "/inbound";
    static const bool made = paths::ensureDirectory(out);
    if (!made) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (!paths::atomicWriteFile(batch, bytes)) return 0;

    auto list = inbound::findMessageList(batch);
    std::vector<std::string> written;
    std::string why;
    bool ok = inbound::divideFile(batch, out, &written, &why);
    std::set<std::string> present = namesIn(out);
    if (!ok) {
        if (!present.empty()) abort();  // a refused batch wrote files
        return 0;
    }
    if (!list || written.size() != list->size()) abort();
    if (present != std::set<std::string>(written.begin(), written.end())) abort();
    for (std::size_t i = 0; i < written.size(); ++i) {
        const std::string& name = written[i];
        if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) abort();
        const auto& e = (*list)[i];
        std::string content;
        if (!paths::readFile(out + "/" + name, content)) abort();
        if (e.offset + e.length > bytes.size() ||
            content != bytes.substr(static_cast<std::size_t>(e.offset),
                                    static_cast<std::size_t>(e.length)))
            abort();
    }
    std::error_code ec;
    for (const auto& name : present) fs::remove(out + "/" + name, ec);
    return 0;
}
