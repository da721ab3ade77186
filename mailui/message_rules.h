#pragma once
// Rules the message list and the reader share: marking a message read, the
// Trash (made again when it is missing) and deleting a message for good.
#include <optional>
#include <string>

#include "store/app_delegate_shared.h"
#include "store/model.h"

namespace zintar {

// Only a message that is not queued (0) or unread (1) becomes read (2): one waiting
// in the Outbox or in a batch keeps its status, or it would be sent again or lost.
// True when the status changed (the caller saves).
bool markMessageRead(const Message_zintar& message);

// The account's Trash (index 4). When the account has none, a mailbox "Trash" with
// index 4 is made and added to it (saved with the caller's next save). None only
// without an account.
Mailbox trashMailbox(AppDelegate_Shared& hub, Mail account);

// Why the message cannot be moved to the Trash or deleted now, or none. A message in a
// batch that waits for the server's acknowledgement (status 8) goes out whatever is done
// to it here: taking it out of the Outbox would only make it look withdrawn.
std::optional<std::string> deleteRefusal(const Message_zintar& message);
// What "delete all" says of the messages it kept for that reason (count above 0).
std::string keptInBatchNotice(int count);

// Removes a message for good: its attached messages with their files, its attachment
// folder when no other message uses it, then the message itself.
void deleteMessageForGood(Store& context, const Message_zintar& message);

}  // namespace zintar
