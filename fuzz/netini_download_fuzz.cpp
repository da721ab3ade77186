// Arbitrary bytes as the compressed "Net.Ini" the mail server sends: saved,
// decompressed within its bound and installed by the transfer client in a
// temporary folder, with no connection and no commander.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/dispatch.h"
#include "transfer/socket_commander.h"

using namespace zintar;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (fuzz::dataRoot().empty()) return 0;
    static auto& client = *new std::shared_ptr<socketCommander>(  // kept to the end
        std::make_shared<socketCommander>(std::weak_ptr<socketCommandDelegate>()));
    static const std::string dir = paths::applicationSupportDirectory();
    client->processNetINI(Bytes(data, data + size));
    drainMainQueue();  // the progress label posts that no one receives
    struct stat st;
    if (::lstat((dir + "/Net.Ini").c_str(), &st) == 0 && st.st_size > kMaxNetIniBytes) abort();
    // Whatever the outcome, no working file is left behind.
    for (const char* name : {"/Net.Ini.bz2", "/Net_temp.Ini", "/Net.backup"})
        if (exists(dir + name)) abort();
    return 0;
}
