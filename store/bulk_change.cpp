#include "store/bulk_change.h"

#include <chrono>
#include <memory>

#include "platform/dispatch.h"
#include "platform/log.h"

namespace zintar {

namespace {

struct Run {
    AppDelegate_Shared* hub;
    std::weak_ptr<const void> alive;
    std::vector<RowId> ids;
    BulkChange::Each each;
    std::function<void(const BulkChange::Progress&)> progress;
    std::function<void(bool)> finished;
    std::size_t next = 0;
};

void runGroup(const std::shared_ptr<Run>& run) {
    if (run->alive.expired()) return;
    Store* store = run->hub->managedObjectContext();
    if (!store) {
        if (run->finished) run->finished(false);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    store->setRemoveFoldersAfterSave(true);
    for (std::size_t inGroup = 0; run->next < run->ids.size(); ++inGroup) {
        if (inGroup >= BulkChange::kMostPerGroup ||
            (inGroup >= BulkChange::kLeastPerGroup &&
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                 BulkChange::kSecondsPerGroup))
            break;
        const Message_zintar m(store, run->ids[run->next++]);
        if (store->exists(m)) run->each(*store, m);
    }
    const bool saved = run->hub->mocSave();
    store->setRemoveFoldersAfterSave(false);
    if (run->progress) run->progress({run->next, run->ids.size()});
    if (!saved || run->next >= run->ids.size()) {
        store->setManyChangesUnderWay(false);
        if (run->finished) run->finished(saved);
        return;
    }
    mainQueue().async([run] { runGroup(run); });
}

}  // namespace

void BulkChange::start(AppDelegate_Shared& hub, std::vector<RowId> ids, Each each,
                       std::function<void(const Progress&)> progress,
                       std::function<void(bool saved)> finished) {
    auto run = std::make_shared<Run>(Run{&hub, hub.lifetime(), std::move(ids), std::move(each),
                                         std::move(progress), std::move(finished)});
    if (Store* store = hub.managedObjectContext()) store->setManyChangesUnderWay(true);
    runGroup(run);
}

}  // namespace zintar
