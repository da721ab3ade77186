/*
 * State changes behind reading, trashing and erasing a message, with no widgets involved. The
 * functions keep no state of their own and work on the message, account and store they are given.
 * Nothing here calls a save, so status changes and a newly made Trash wait for the caller to do
 * it. deleteMessageForGood does not ask deleteRefusal itself, so a caller asks that first.
 */
#include "mailui/message_rules.h"

#include "platform/log.h"
#include "store/store.h"

namespace zintar {

bool markMessageRead(const Message_zintar& message) {
    if (!message) return false;
    const int status = message.status();
    if (status != MessageStatus::kNotQueued && status != MessageStatus::kUnread) return false;
    message.setStatus(MessageStatus::kRead);
    return true;
}

Mailbox trashMailbox(AppDelegate_Shared& hub, Mail account) {
    if (!account) account = hub.mailAccount();
    if (!account) return {};
    // The search goes by index, not by name: a mailbox that is merely called "Trash" at another
    // index is not taken.
    for (const Mailbox& box : account.mailboxesSortedByIndex()) {
        if (box.index() == MailboxIndex::kTrash) return box;
    }
    Store* context = hub.managedObjectContext();
    if (!context) return {};
    Mailbox trash = context->insertMailbox();
    // The name comes from the same index that is set next, so name and position agree.
    trash.setName(fixedMailboxNames()[MailboxIndex::kTrash]);
    trash.setIndex(MailboxIndex::kTrash);
    account.addMailboxesObject(trash);
    log::line("Trash was missing; made it again");
    return trash;
}

std::optional<std::string> deleteRefusal(const Message_zintar& message) {
    if (!message || message.status() != MessageStatus::kInBatch) return std::nullopt;
    return "This message is in a batch that waits for the server's acknowledgement: it will be "
           "sent whatever is done here. It can be deleted once the server has acknowledged the "
           "batch or the batch has gone back to the Outbox.";
}

std::string keptInBatchNotice(int count) {
    if (count == 1)
        return "1 message is in a batch that waits for the server's acknowledgement and was "
               "kept: it will be sent whatever is done here. It can be deleted once the server "
               "has acknowledged the batch or the batch has gone back to the Outbox.";
    return std::to_string(count) +
           " messages are in a batch that waits for the server's acknowledgement and were kept: "
           "they will be sent whatever is done here. They can be deleted once the server has "
           "acknowledged the batch or the batch has gone back to the Outbox.";
}

void deleteMessageForGood(Store& context, const Message_zintar& message) {
    if (!message) return;
    // The message goes last because both cleanup steps are called on it and need it to find what
    // it owns.
    message.deleteAttachmentFiles(context);
    message.deleteRfcMessages(context);
    context.deleteObject(message);
}

}  // namespace zintar
