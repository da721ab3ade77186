#pragma once
// A temporary data folder made once per fuzz process (in memory when
// /dev/shm is there) and removed at exit; the program's files, defaults and
// log go under it.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace zintar::fuzz {

// The folder, or an empty text when it could not be made.
inline const std::string& dataRoot() {
    static const std::string* root = [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        std::string base =
            fs::is_directory("/dev/shm", ec) ? "/dev/shm" : fs::temp_directory_path(ec).string();
        std::string pattern = base + "/zintar-fuzz-XXXXXX";
        auto* made = new std::string(mkdtemp(pattern.data()) ? pattern : std::string());
        if (!made->empty()) {
            paths::setDataDir(*made);
            log::setStderr(false);
            log::setFile("");
            CredentialStore::setShared(makeMemoryCredentialStore());
            atexit([] {
                std::error_code e;
                std::filesystem::remove_all(dataRoot(), e);
            });
        }
        return made;
    }();
    return *root;
}

}  // namespace zintar::fuzz
