// The program's engine without its screens, for the kill test. It starts as
// the program starts (settling what a killed run left, importing the mail that
// waits), does one piece of work to its end and exits with 0:
//   kill_child build <data dir>               the outbound batch, as a session builds it
//   kill_child import <data dir>              only the start (the import of what waits)
//   kill_child session <data dir> <password>  one send-and-receive with "serverSettings"
// The test kills it anywhere on the way and starts it again.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "link/commander.h"
#include "platform/bundle.h"
#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "transfer/eml_converter.h"
#include "transfer/mail_session.h"
#include "transfer/outbound_batch.h"
#include "transfer/startup_recovery.h"

using namespace zintar;

namespace {

// The builder's commander: nobody cancels, nobody looks.
class SilentCommander : public socketCommandDelegate {
  public:
    void setProgress(float) override {}
    void setProgressLabel(const std::string&) override {}
    void addStringToStatus(const std::string&) override {}
    bool isCancelled() override { return false; }
    void setStatus(const Dict&) override {}
};

[[noreturn]] void finish(int status) {
    drainMainQueue();
    UserDefaults::standard().synchronize();
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string mode = argv[1];
    paths::setDataDir(argv[2]);
    UserDefaults::standard().setStorePath(paths::defaultsFile());
    log::setStderr(false);
    log::setFile(paths::logFile());
    CredentialStore::setShared(makeMemoryCredentialStore());
    Bundle::main().setResourcesDirectory(std::string(ZINTAR_SOURCE_DIR) + "/resources");

    // Groups of three files: a kill falls between the saves of two groups as well.
    setImportGroupLimits({3, 8u << 20, 0.5});
    static AppDelegate_Shared hub;
    AppDelegate_Shared::setShared(&hub);
    if (!hub.managedObjectContext()) return 2;
    hub.setTheDomain(UserDefaults::standard().stringForKey("domain"));
    if (mode == "session" && argc > 3) {
        // The credential store lives in memory here: the password comes with the start.
        hub.mailAccount().zintarAccount().setPassword(argv[3]);
        hub.refreshAccountSnapshot();
    }

    std::atomic<int> imports{0};
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kIncomingMailNotification, &hub, [&](const Notification&) { imports.fetch_add(1); });
    recoverAtStartup(hub);
    if (!runMainLoopUntil([&] { return imports.load() > 0; }, 300)) return 3;
    if (mode == "import") finish(0);

    if (mode == "build") {
        auto commander = std::make_shared<SilentCommander>();
        OutboundBatchBuilder builder(hub, commander, false);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            OutboundBatchBuilder::recoverInterruptedWork(hub);
            builder.convertOutboxMessages();
            builder.processMail();
            done.store(true);
        });
        bool ended = runMainLoopUntil([&] { return done.load(); }, 300);
        worker.join();
        finish(ended ? 0 : 4);
    }

    if (mode == "session") {
        auto session = MailSession::create(hub);
        session->setMode(0);
        session->sendAndReceiveMail();
        bool ended = runMainLoopUntil(
            [&] { return session->buttonTag() == kDoneButtonTag && session->workerDone(); }, 300);
        // The import the download handed over may still run: one more run ends after it.
        std::atomic<bool> imported{false};
        importReceivedMail(hub, [&](const ImportReport&) { imported.store(true); });
        ended = runMainLoopUntil([&] { return imported.load(); }, 300) && ended;
        finish(ended ? 0 : 5);
    }
    return 64;
}
