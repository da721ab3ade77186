#pragma once
// A change to every message of a mailbox at once (a list's "mark all as read" and "delete
// all", and so emptying the Trash), made on the main queue in groups of messages by id: each
// group is a few statements over the whole group (not a write per message) and is saved on its
// own, so that the store's log stays bounded and the window keeps answering between groups, and
// the caller is told how far it has come.
// Deleting for good costs far more per message than moving one (its bodies, recipients and
// index entries go too), so it is done in two parts: the messages leave their mailbox at once
// and are noted as deleted (searches leave them out), and their records are then removed in
// short steps in the background (removeDeleted, run by the hub), which go on after a restart.
// Folders of messages deleted for good are removed once the save that deleted their records
// has committed, off the main thread.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "store/app_delegate_shared.h"

namespace zintar {

class BulkChange {
  public:
    struct Progress {
        std::size_t done = 0;
        std::size_t total = 0;
    };
    enum class Kind {
        // Messages not queued (0) or unread (1) become read (2); the others keep their status.
        MarkRead,
        // To the Trash, read.
        MoveToTrash,
        // For good, as deleteMessageForGood does one: attached messages, senders, recipients
        // and bodies go too, and an attachment folder once no other message uses it. The
        // messages leave the mailbox here; their records go in the background (removeDeleted).
        DeleteForGood,
    };
    struct Outcome {
        bool saved = false;
        // Messages in a batch that waits for the server's acknowledgement (status 8): they go
        // out whatever is done here, so moving and deleting leave them where they are.
        std::size_t kept = 0;
    };

    // Changes the messages of `mailbox` with ids up to `newest` (those that came later are not
    // in the caller's list), the first group at once and the others on the main queue;
    // `progress` after each saved group; `finished` once. A group whose save fails ends the
    // change, its changes staying unsaved for the next save; a group whose statements fail is
    // undone and ends it. Messages that left the mailbox meanwhile are left alone. Work that is
    // left when the hub goes is dropped.
    static void start(AppDelegate_Shared& hub, Kind kind, const Mailbox& mailbox, RowId newest,
                      const Mailbox& trash, std::function<void(const Progress&)> progress,
                      std::function<void(const Outcome&)> finished);

    // The first group is kFirstGroup messages; each next one as many as take about
    // kSecondsPerGroup at the pace of the one before, at most half as many again, and between
    // kLeastPerGroup and kMostPerGroup (which bounds what one commit writes to the log).
    static constexpr std::size_t kLeastPerGroup = 50;
    static constexpr std::size_t kMostPerGroup = 20000;
    static constexpr std::size_t kFirstGroup = 500;
    static constexpr double kSecondsPerGroup = 0.03;

    // Removes the records of messages deleted for good, as one committed step: up to `perStep`
    // of them with the messages attached to them; `perStep` then becomes as many as take about
    // `seconds` at this step's pace. Returns how many are still to remove, or -1 when the step
    // failed (nothing of it done).
    static std::int64_t removeDeleted(Store& store, std::size_t& perStep, double seconds);
    static std::int64_t deletedAwaitingRemoval(Store& store);
    static constexpr std::size_t kLeastPerRemoval = 10;
    static constexpr std::size_t kMostPerRemoval = 2000;
    static constexpr std::size_t kFirstRemoval = 50;
};

}  // namespace zintar
