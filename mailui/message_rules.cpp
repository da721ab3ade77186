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
    for (const Mailbox& box : account.mailboxesSortedByIndex()) {
        if (box.index() == MailboxIndex::kTrash) return box;
    }
    Store* context = hub.managedObjectContext();
    if (!context) return {};
    Mailbox trash = context->insertMailbox();
    trash.setName(fixedMailboxNames()[MailboxIndex::kTrash]);
    trash.setIndex(MailboxIndex::kTrash);
    account.addMailboxesObject(trash);
    log::line("Trash was missing; made it again");
    return trash;
}

void deleteMessageForGood(Store& context, const Message_zintar& message) {
    if (!message) return;
    message.deleteAttachmentFiles(context);
    message.deleteRfcMessages(context);
    context.deleteObject(message);
}

}  // namespace zintar
