// Arbitrary bytes as a received mail file, through the whole import (the run,
// the converter, the body builder) into a store in a temporary folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "store/app_delegate_shared.h"

namespace fs = std::filesystem;
using namespace zintar;

namespace {

struct Setup {
    std::string root;
    std::string support;
    AppDelegate_Shared* hub = nullptr;
    int posted = 0;
    ObserverHandle observer;

    Setup() {
        std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
        std::string pattern = base + "/zintar-fuzz-XXXXXX";
        root = mkdtemp(pattern.data()) ? pattern : std::string();
        paths::setDataDir(root);
        log::setStderr(false);
        log::setFile("");
        CredentialStore::setShared(makeMemoryCredentialStore());
        hub = new AppDelegate_Shared();  // lives for the whole process
        support = hub->applicationSupportDirectory();
        Store* s = hub->managedObjectContext();
        Mail account = s->insertMail();
        for (int i = 0; i < 6; ++i) {
            Mailbox box = s->insertMailbox();
            box.setIndex(i);
            box.setName(fixedMailboxNames()[i]);
            account.addMailboxesObject(box);
        }
        hub->mocSave();
        observer = NotificationCenter::defaultCenter().addObserver(
            kIncomingMailNotification, hub, [this](const Notification&) { ++posted; });
        atexit([] {
            std::error_code ec;
            fs::remove_all(instance().root, ec);
        });
    }

    // Never destroyed: the folder goes at exit, after every other use.
    static Setup& instance() {
        static Setup* s = new Setup();
        return *s;
    }

    // Keeps the folder small: attachment folders and failed files go after each input.
    void clean() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(support, ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind("zintar.", 0) == 0 || name == "outbound") continue;
            if (name == "inbound") {
                for (const auto& f : fs::directory_iterator(e.path(), ec)) fs::remove_all(f, ec);
                continue;
            }
            fs::remove_all(e.path(), ec);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Setup& s = Setup::instance();
    if (s.root.empty()) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (!paths::atomicWriteFile(s.support + "/inbound/fuzz.eml", bytes)) return 0;
    int before = s.posted;
    s.hub->processEMLFiles();
    if (!runMainLoopUntil([&] { return s.posted > before; }, 60)) abort();  // a hang is a fault
    s.clean();
    return 0;
}
