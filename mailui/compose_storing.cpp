// Storing the composer's draft as a new message of a mailbox. The new message
// and the removal of the message it replaces (an edited one) are one
// transaction: either both are in the store or neither is, and on failure the
// draft stays as it was so that the user can try again.
#include <QString>
#include <filesystem>

#include "mailui/compose_model.h"
#include "platform/log.h"
#include "store/app_delegate_shared.h"
#include "store/store.h"

namespace zintar {

namespace {

// Cc and bcc names are stored in double quotes, once: a name that already has them
// (from data written before) is stored as it is.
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
    // The message being replaced, while it is still there.
    const Message_zintar original = moc->exists(theMessage_) ? theMessage_ : Message_zintar();
    if (auto refusal = editRefusal(original)) {
        result.error = *refusal;
        log::line("can't save after editing, error is the message is in an unacknowledged batch");
        return result;
    }

    moc->markChangeStart();
    // The new row first: made after the replaced one is gone, it could take that one's id,
    // and anything still holding the old message would find the new one under it.
    Message_zintar message = moc->insertMessage();
    const attachmentFolder originalFolder =
        original ? original.theAttachmentFolder() : attachmentFolder();
    if (original) {
        // Its folder is taken over below, or goes once no message uses it.
        original.setTheAttachmentFolder(attachmentFolder());
        moc->deleteObject(original);
    }

    fromAddress from = moc->insertFromAddress();
    from.setName(hub_.accountName().value_or(""));
    from.setEmailAddress(hub_.accountEmail().value_or(""));
    message.setFromAddressee(from);
    message.setMailbox(mailbox);
    const Date now = Date::now();
    message.setDateSent(now);
    message.setDateReceived(now);

    // The fields in order, each by its tag.
    for (const auto& field : fields_) {
        const int tag = field->fieldTag();
        if (tag == ComposeField::kTo) {
            for (const auto& object : field->model().cells()) {
                auto* token = dynamic_cast<const RecipientToken*>(object.get());
                if (!token) continue;
                addressee to = moc->insertAddressee();
                to.setEmailAddress(token->address().address());
                if (auto name = token->address().name(); name && !name->empty()) to.setName(*name);
                message.addAddressesObject(to);
            }
        } else if (tag == ComposeField::kCc || tag == ComposeField::kBcc) {
            for (const auto& object : field->model().cells()) {
                auto* token = dynamic_cast<const RecipientToken*>(object.get());
                if (!token) continue;
                ccAddressee cc = moc->insertCcAddressee();
                cc.setEmailAddress(token->address().address());
                if (auto name = token->address().name(); name && !name->empty())
                    cc.setName(quotedName(*name));
                if (tag == ComposeField::kBcc) cc.setIsBCCAddress(true);
                message.addCcAddressesObject(cc);
            }
        }
    }
    message.setSubjectLine((overrideSubject_ ? *overrideSubject_ : subject()).toStdString());
    message.setMessageBody(body_.toStdString());

    // The attachment folder: the stored one the draft works on, or the one this composer
    // made (its entity is made now).
    attachmentFolder folder;
    const std::vector<std::string> files = attachmentPaths();
    if (theFolder_ && theFolder_->stored && moc->exists(theFolder_->stored)) {
        folder = theFolder_->stored;
    } else if (theFolder_ || !files.empty()) {
        folder = moc->insertAttachmentFolder();
        if (theFolder_) folder.setFilePath(theFolder_->filePath);
    }
    if (folder) {
        // The entries set aside when the message was loaded are still in the folder; those
        // whose files were deleted here go.
        for (const attachment& entry : deletedAttachments_) {
            if (entry.folder() == folder) moc->deleteObject(entry);
        }
        for (const std::string& path : files) {
            const std::string name = std::filesystem::path(path).filename().string();
            // Exactly: "Report.pdf" and "report.pdf" are two files, and two attachments.
            bool known = false;
            for (const attachment& a : folder.attachments()) known = known || a.name() == name;
            if (known) continue;
            attachment entry = moc->insertAttachment();
            entry.setName(name);
            for (const auto& [takenName, type] : takenOverTypes_) {
                if (takenName == name) entry.setType(type);
            }
            folder.addAttachmentsObject(entry);
        }
        message.setTheAttachmentFolder(folder);
    }
    if (status) message.setStatus(*status);

    // The folder this composer made belongs to the stored message from this save on.
    if (!createdDirectory_.empty())
        moc->forgetUnfinishedFolder(std::filesystem::path(createdDirectory_).filename().string());

    // A write that failed, or the commit: the SQLite code and its text.
    std::optional<std::string> failure = moc->failureSinceMark();
    if (!failure && !moc->save())
        failure = moc->failureSinceMark().value_or("the store was not saved");
    if (failure) {
        const std::string& error = *failure;
        // Only the error: the rows hold the user's mail.
        log::f("can't save after editing, error is {}", error);
        // The message is not stored and the one it replaces is still there; the draft, which
        // lives here, is unchanged.
        moc->rollback();
        result.error = "The message could not be stored (" + error +
                       "). It is still open: you can try again, or copy what you wrote.";
        return result;
    }

    // A replaced message's folder that no message uses any more goes with its files.
    if (originalFolder && originalFolder != folder && moc->exists(originalFolder) &&
        originalFolder.messageCount() == 0) {
        originalFolder.removeWhenUnused(*moc);
        std::string cleanupError;
        if (!moc->save(&cleanupError)) {
            log::f("can't remove the replaced message's folder: {}", cleanupError);
            moc->rollback();
        }
    }

    theMessage_ = message;
    // The files belong to the stored message now.
    newAttachments_.clear();
    createdDirectory_.clear();
    savedAttachments_.clear();
    deletedAttachments_.clear();
    takenOverTypes_.clear();
    if (folder) theFolder_ = DraftFolder{folder.filePath(), folder};
    isModified_ = false;
    result.stored = true;
    if (composeDelegate_) composeDelegate_->updateTable();
    if (observer_) observer_->composeDidStore();
    return result;
}

}  // namespace zintar
