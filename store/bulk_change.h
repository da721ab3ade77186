#pragma once
// A change to many messages at once (a list's "mark all as read" and "delete all"), made
// in groups on the main queue: each group is saved on its own, so that the store's log
// stays bounded and the window keeps answering between groups, and the caller is told how
// far it has come. Folders of messages deleted for good are removed once the save that
// deleted their records has committed, off the main thread.
#include <cstddef>
#include <functional>
#include <vector>

#include "store/app_delegate_shared.h"

namespace zintar {

class BulkChange {
  public:
    struct Progress {
        std::size_t done = 0;
        std::size_t total = 0;
    };
    using Each = std::function<void(Store&, const Message_zintar&)>;

    // Changes each message of `ids` with `each`, the first group at once and the others on
    // the main queue; `progress` after each saved group; `finished` once, true when every
    // group was saved (a group whose save fails ends the change; its changes stay unsaved,
    // for the next save). A message deleted meanwhile is left out. Work that is left when
    // the hub goes is dropped.
    static void start(AppDelegate_Shared& hub, std::vector<RowId> ids, Each each,
                      std::function<void(const Progress&)> progress,
                      std::function<void(bool saved)> finished);

    // A group is at least this many messages, then as many as fit in the time, and at most
    // kMostPerGroup (which bounds what one commit writes to the log).
    static constexpr std::size_t kLeastPerGroup = 50;
    static constexpr std::size_t kMostPerGroup = 2000;
    static constexpr double kSecondsPerGroup = 0.03;
};

}  // namespace zintar
