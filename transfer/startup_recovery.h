#pragma once
// What a program that stopped without warning (killed, out of power) left in
// its data folder is settled at the next start, before anything else uses it:
// temporary files nobody writes any more, attachment folders of messages that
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
// the remote accounts' passwords, and up to a whole batch. Returns how many went.
std::size_t removeStaleTemporaryFiles(const std::vector<std::string>& folders);

// Removes the folders of Application Support that no stored attachment folder refers to
// (made for a message whose save a kill cut short; the next import would otherwise make a
// second one beside it). Nothing is removed unless the store opened as it was. Main
// thread. Returns how many went.
std::size_t removeOrphanAttachmentFolders(AppDelegate_Shared& hub);

// The start-up's part, on the main thread once the store is open: the two above, the
// recovery of the outbound folder, then the import of what waits in "inbound".
void recoverAtStartup(AppDelegate_Shared& hub);

}  // namespace zintar
