// Storing the composer's draft as a message: the smallest form, which puts the
// message in its mailbox in one save. Storing an edited message in place of
// the original and filling from stored messages come with the full storing.
#include <QString>

#include "mailui/compose_model.h"
#include "platform/log.h"
#include "store/app_delegate_shared.h"
#include "store/store.h"

namespace zintar {

namespace {
std::string quotedName(const std::string& name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') return name;
    return "\"" + name + "\"";
}
}  // namespace

ComposeModel::StoreResult ComposeModel::storeDraft(const Mailbox& mailbox,
                                                   std::optional<int> status) {
    StoreResult result;
    Store* moc = hub_.managedObjectContext();
    if (!moc || !mailbox) {
        result.error = "The mailbox for the message is missing.";
        log::line("can't save after editing, error is no store or no mailbox");
        return result;
    }
    Message_zintar message = moc->insertMessage();
    fromAddress from = moc->insertFromAddress();
    from.setName(hub_.accountName().value_or(""));
    from.setEmailAddress(hub_.accountEmail().value_or(""));
    message.setFromAddressee(from);
    message.setMailbox(mailbox);
    const Date now = Date::now();
    message.setDateSent(now);
    message.setDateReceived(now);
    for (const emailAddress& a : recipients(ComposeField::kTo)) {
        addressee to = moc->insertAddressee();
        to.setEmailAddress(a.address());
        if (auto name = a.name(); name && !name->empty()) to.setName(*name);
        message.addAddressesObject(to);
    }
    for (int tag : {ComposeField::kCc, ComposeField::kBcc}) {
        for (const emailAddress& a : recipients(tag)) {
            ccAddressee cc = moc->insertCcAddressee();
            cc.setEmailAddress(a.address());
            if (auto name = a.name(); name && !name->empty()) cc.setName(quotedName(*name));
            if (tag == ComposeField::kBcc) cc.setIsBCCAddress(true);
            message.addCcAddressesObject(cc);
        }
    }
    message.setSubjectLine((overrideSubject_ ? *overrideSubject_ : subject()).toStdString());
    message.setMessageBody(body_.toStdString());
    attachmentFolder newFolder;
    const std::vector<std::string> files = attachmentPaths();
    if (!files.empty()) {
        attachmentFolder folder = theFolder_ ? theFolder_->stored : attachmentFolder();
        if (!folder) {
            folder = newFolder = moc->insertAttachmentFolder();
            if (theFolder_) folder.setFilePath(theFolder_->filePath);
        }
        for (const std::string& path : files) {
            const QString name = QString::fromStdString(path.substr(path.rfind('/') + 1));
            bool known = false;
            for (const attachment& a : folder.attachments())
                known = known ||
                        QString::fromStdString(a.name()).compare(name, Qt::CaseInsensitive) == 0;
            if (known) continue;
            attachment entry = moc->insertAttachment();
            entry.setName(name.toStdString());
            folder.addAttachmentsObject(entry);
        }
        message.setTheAttachmentFolder(folder);
    }
    if (status) message.setStatus(*status);
    std::string error;
    if (!moc->save(&error)) {
        log::f("can't save after editing, error is {}", error);
        // Nothing of the draft stays behind in the store to be saved by someone else.
        moc->deleteObject(message);
        if (newFolder) moc->deleteObject(newFolder);
        result.error = "The message could not be stored: " + error;
        return result;
    }
    theMessage_ = message;
    // The files now belong to the stored message.
    newAttachments_.clear();
    createdDirectory_.clear();
    result.stored = true;
    if (composeDelegate_) composeDelegate_->updateTable();
    if (observer_) observer_->composeDidStore();
    return result;
}

}  // namespace zintar
