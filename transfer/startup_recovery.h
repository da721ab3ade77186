#pragma once
// What a program that stopped without warning (killed, out of power) left in
// its data folder is settled at the next start, before anything else uses it:
// temporary files nobody writes any more, the recorded folders of messages that
// were never saved, the leftovers of an interrupted batch build or upload, and
// received mail that waits in "inbound" for its import.
#include <cstddef>
#include <string>
#include <vector>

#include "store/app_delegate_shared.h"

namespace zintar {

// Removes the temporary files the program writes under hidden names before renaming them
// into place (".zpart-<pid>-<n>", ".zsplit-<pid>-<n>", ".<name>.tmp-<pid>-<n>") from these
// folders, unless a running process of this program writes them. They may hold mail and
// the remote accounts' passwords, and up to a whole batch. Only the names are read, except
// for a temporary name's. Returns how many went.
std::size_t removeStaleTemporaryFiles(const std::vector<std::string>& folders);

// Removes the folders that the store's records name as made for a message that was never
// saved (a kill between unpacking or attaching and the save), and those records. Nothing
// else is ever removed, and nothing at all while a set-aside store lies in the data folder
// or when the store was made new. Main thread. Returns how many went.
std::size_t removeUnfinishedFolders(AppDelegate_Shared& hub);

// The start-up's part, on the main thread once the store is open: the two above, the
// recovery of the outbound folder, then the import of what waits in "inbound".
void recoverAtStartup(AppDelegate_Shared& hub);

}  // namespace zintar
