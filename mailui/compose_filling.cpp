// Filling the composer from a stored message: a message of Drafts, Outbox or
// Sent Mail to edit (storing replaces it), and a reply to or a forward of a
// message being read. The fields are filled through the same operations the
// user's typing uses, so this works whether or not the screen exists yet.
#include <cctype>
#include <set>

#include "mailui/compose_model.h"
#include "store/email_address.h"

namespace zintar {

namespace {

// A stored recipient as a token's address: the name trimmed, none when empty. Cc and bcc
// names are stored in double quotes; the token shows the name without one pair of them,
// so that storing it again does not add a further pair.
emailAddress storedRecipient(const std::string& address, const std::string& name,
                             bool storedQuoted) {
    emailAddress a;
    a.setAddress(address);
    std::string n(trimWhitespace(name));
    if (storedQuoted && n.size() >= 2 && n.front() == '"' && n.back() == '"')
        n = n.substr(1, n.size() - 2);
    a.setName(n);
    return a;
}

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

std::string lowercased(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<std::string> ComposeModel::editRefusal(const Message_zintar& message) {
    if (message && message.status() == MessageStatus::kInBatch)
        return "This message is in a batch that waits for the server's acknowledgement. It can "
               "be edited once the server has acknowledged the batch or the batch has gone back "
               "to the Outbox.";
    return std::nullopt;
}

bool ComposeModel::edit(const Message_zintar& message) {
    if (!message || editRefusal(message)) return false;
    theMessage_ = message;
    for (const addressee& a : message.addresses())
        addRecipient(storedRecipient(a.emailAddress(), a.name(), false), ComposeField::kTo);
    for (const ccAddressee& a : message.ccAddresses())
        addRecipient(storedRecipient(a.emailAddress(), a.name(), true),
                     a.isBCCAddress().has_value() ? ComposeField::kBcc : ComposeField::kCc);
    // The entries stay in the store while the message is edited: the draft keeps them aside
    // and storing puts back those whose files were not deleted here.
    setTheFolder(message.theAttachmentFolder());
    if (theFolder_) {
        savedAttachments_ = theFolder_->stored.attachments();
        for (const attachment& entry : savedAttachments_)
            addStoredAttachment(theFolder_->filePath + "/" + entry.name(), true);
    }
    setSubject(text(message.subjectLine()));
    setTitle(text(message.subjectLine()));
    setBody(text(message.messageBody()));
    isModified_ = false;
    return true;
}

void ComposeModel::reply(const Message_zintar& message, bool replyAll) {
    if (!message) return;
    // Each address once, where it comes first: the user's own address is kept, but a message
    // the user sent to themselves (or that names someone twice) gives one token.
    std::set<std::string> added;
    const auto add = [&](const emailAddress& recipient, int field) {
        if (added.insert(lowercased(recipient.address())).second) addRecipient(recipient, field);
    };
    if (const fromAddress from = message.fromAddressee(); from && !from.emailAddress().empty())
        add(storedRecipient(from.emailAddress(), from.name(), false), ComposeField::kTo);
    if (replyAll) {
        for (const addressee& a : message.addresses())
            add(storedRecipient(a.emailAddress(), a.name(), false), ComposeField::kTo);
        for (const ccAddressee& a : message.ccAddresses()) {
            if (!a.isBCCAddress().has_value())
                add(storedRecipient(a.emailAddress(), a.name(), true), ComposeField::kCc);
        }
    }
    const QString subject = "Re: " + text(message.subjectLine());
    setSubject(subject);
    setTitle(subject);
    if (!message.messageBody().empty()) setBody("\n\n\n" + text(message.messageBody()));
    // The recipients came as tokens: leaving the reply asks what to do with it.
}

void ComposeModel::forward(const Message_zintar& message) {
    if (!message) return;
    // The forward shares the message's folder; its files are not the forward's to delete.
    setTheFolder(message.theAttachmentFolder());
    if (theFolder_) {
        for (const attachment& entry : theFolder_->stored.attachments())
            addStoredAttachment(theFolder_->filePath + "/" + entry.name(), false);
    }
    setSubject("Fwd: " + text(message.subjectLine()));
    setTitle(text(message.subjectLine()));
    if (!message.messageBody().empty()) setBody("\n\n\n" + text(message.messageBody()));
    isModified_ = false;
}

}  // namespace zintar
