#pragma once
// The mail data model. Every entity is a table of the store; an object here is
// a light handle (the store and a row id) whose getters and setters read and
// write its row at once, inside the store's open transaction. Handles are
// cheap to copy; a default-constructed handle is "none" (false in a test).
// Handles belong to the main thread, like the store, and must not outlive it.
//
// Every relationship is one foreign key, so both sides of an inverse pair
// always agree: setting `mailbox` of a message is the same as adding the
// message to the mailbox's `messages`.
//
// Optional getters return std::nullopt when the attribute holds no value (the
// code tests "holds a value" for those); the plain getters read an empty value
// as "", 0 or false.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.h"
#include "platform/value.h"

namespace zintar {

class Store;
using RowId = std::int64_t;

// Where a password is kept: its item of the credential store and, in a store whose move
// of the passwords to the credential store did not finish, the old column's value.
// Taken from the store on the main thread; read on any thread.
struct PasswordSource {
    std::optional<std::string> item;
    std::optional<std::string> legacy;
    // The credential store's answer; the old column's value counts when that holds none.
    // A password found is registered with the log's redactor.
    SecretRead read() const;
};

// Message status values.
namespace MessageStatus {
inline constexpr int kNotQueued = 0;  // composed and in no batch, or its batch was reset
inline constexpr int kUnread = 1;     // received and unread
inline constexpr int kRead = 2;
inline constexpr int kOutbox = 5;    // waiting in the Outbox
inline constexpr int kSent = 6;      // acknowledged and moved to "Sent Mail"
inline constexpr int kTooLarge = 7;  // big mail waiting for the user's decision
inline constexpr int kInBatch = 8;   // in an outbound batch not yet acknowledged
}  // namespace MessageStatus

// The fixed mailboxes; folders made by the user take the highest index plus 1.
namespace MailboxIndex {
inline constexpr int kInbox = 0;
inline constexpr int kDrafts = 1;
inline constexpr int kOutbox = 2;
inline constexpr int kSentMail = 3;
inline constexpr int kTrash = 4;
inline constexpr int kBigMail = 5;
inline constexpr int kFirstUserFolder = 6;
}  // namespace MailboxIndex
// "Inbox", "Drafts", "Outbox", "Sent Mail", "Trash", "Big Mail" (indexes 0 to 5).
const std::vector<std::string>& fixedMailboxNames();

// The mailbox list counts a message as unread when its status is 1 or less, 5, or 7 and above.
bool statusCountsAsUnread(int status);

class ManagedObject {
  public:
    ManagedObject() = default;
    explicit operator bool() const { return store_ != nullptr && id_ > 0; }
    Store* store() const { return store_; }
    RowId rowId() const { return id_; }
    bool operator==(const ManagedObject& o) const { return store_ == o.store_ && id_ == o.id_; }
    // A handle to an existing row (the store's fetches make these).
    ManagedObject(Store* s, RowId id) : store_(s), id_(id) {}

  protected:
    Store* store_ = nullptr;
    RowId id_ = 0;
};

class Mail;
class zintarServer;
class remoteServer;
class SMSSetting;
class header;
class Mailbox;
class Message_zintar;
class fromAddress;
class addressee;
class ccAddressee;
class attachmentFolder;
class attachment;

// The account: one per store; the program takes the first one a fetch returns.
class Mail : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "mail";

    std::string name() const;  // the user's display name
    void setName(const std::string& v) const;
    std::optional<bool> includeLocation() const;
    void setIncludeLocation(std::optional<bool> v) const;
    std::optional<double> SMSSendMessage() const;
    void setSMSSendMessage(std::optional<double> v) const;

    std::vector<Mailbox> mailboxes() const;               // in no particular order
    std::vector<Mailbox> mailboxesSortedByIndex() const;  // by index ascending
    void addMailboxesObject(const Mailbox& m) const;
    void removeMailboxesObject(const Mailbox& m) const;

    zintarServer zintarAccount() const;
    void setZintarAccount(const zintarServer& s) const;  // none clears it

    SMSSetting SMSSettings() const;
    void setSMSSettings(const SMSSetting& s) const;

    std::vector<remoteServer> fetchServerAccounts() const;  // by row order
    void addFetchServerAccountsObject(const remoteServer& r) const;
    void removeFetchServerAccountsObject(const remoteServer& r) const;
};

// The service log-on. The password lives in the credential store, never in the store.
class zintarServer : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "zintar_server";

    std::string accountName() const;
    void setAccountName(
        const std::string& v) const;  // stored as given; the account form lower-cases it
    // From the credential store; nullopt when none is kept (or the store does not answer).
    std::optional<std::string> password() const;
    // The same, told apart from none kept and from a keyring that could not be read.
    SecretRead readPassword() const;
    PasswordSource passwordSource() const;
    // Kept in the credential store; false when it could not be stored.
    bool setPassword(const std::string& v) const;
    Mail mail() const;
    void setMail(const Mail& m) const;
};

// A remote POP3 or IMAP account that the service polls for the user.
class remoteServer : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "remote_server";

    std::string serverName() const;
    void setServerName(const std::string& v) const;
    std::string accountName() const;
    void setAccountName(const std::string& v) const;
    std::optional<std::string> password() const;  // credential store
    SecretRead readPassword() const;
    PasswordSource passwordSource() const;
    bool setPassword(const std::string& v) const;
    std::int64_t port() const;
    void setPort(std::optional<std::int64_t> v) const;
    std::int64_t type() const;  // 0 to 8
    void setType(std::optional<std::int64_t> v) const;
    bool usingSSL() const;
    void setUsingSSL(std::optional<bool> v) const;
    bool isEnabled() const;
    void setIsEnabled(std::optional<bool> v) const;
    Mail mail() const;
    void setMail(const Mail& m) const;
};

// Declared in the model; the SMS values in use live in the user defaults.
class SMSSetting : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "sms_setting";

    std::string SMSPhoneType() const;
    void setSMSPhoneType(const std::string& v) const;
    std::string SMSPhoneNumber() const;
    void setSMSPhoneNumber(const std::string& v) const;
    Mail mail() const;
    void setMail(const Mail& m) const;
};

// Declared in the model; never filled.
class header : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "header";

    std::string headerField() const;
    void setHeaderField(const std::string& v) const;
    Message_zintar message() const;
    void setMessage(const Message_zintar& m) const;
};

class Mailbox : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "mailbox";

    std::string name() const;
    void setName(const std::string& v) const;
    std::int64_t index() const;
    void setIndex(std::int64_t v) const;
    std::optional<double> isDeleteable() const;
    void setIsDeleteable(std::optional<double> v) const;
    Mail mail() const;  // the account whose `mailboxes` hold it

    std::vector<Message_zintar> messages() const;                  // by row order
    std::vector<Message_zintar> messagesSortedByDateSent() const;  // ascending, no date first
    std::vector<Message_zintar> messagesWithStatus(int status) const;
    std::int64_t messageCount() const;
    std::int64_t unreadCount() const;  // statusCountsAsUnread
    void addMessagesObject(const Message_zintar& m) const;
    void removeMessagesObject(const Message_zintar& m) const;
};

// Entity "Message".
class Message_zintar : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "message";

    std::string subjectLine() const;
    void setSubjectLine(const std::string& v) const;
    std::string messageBody() const;
    void setMessageBody(const std::string& v) const;
    std::string messageBodyHTML() const;
    void setMessageBodyHTML(const std::string& v) const;
    std::optional<bool> useHTML() const;  // "holds a value" matters to the outbound conversion
    void setUseHTML(std::optional<bool> v) const;
    std::optional<Date> dateSent() const;
    void setDateSent(std::optional<Date> v) const;
    std::optional<Date> dateReceived() const;
    void setDateReceived(std::optional<Date> v) const;
    std::optional<double> messageSize() const;
    void setMessageSize(std::optional<double> v) const;
    int status() const;  // a new message has status 0
    void setStatus(int v) const;
    int priority() const;  // 0 to 2; empty counts as 0
    void setPriority(std::optional<int> v) const;
    std::int64_t fileNum() const;  // -1 when in no batch (also for a new message)
    void setFileNum(std::int64_t v) const;
    std::string XID() const;
    void setXID(const std::string& v) const;
    // The received mail file this message was imported from ("<SHA-256>:<name>"), saved
    // with the message and kept while that file may still be on disk: a file that a crash
    // left behind after its message was saved is recognised, not imported twice.
    std::optional<std::string> sourceFile() const;
    void setSourceFile(std::optional<std::string> v) const;

    fromAddress fromAddressee() const;
    void setFromAddressee(
        const fromAddress& a) const;           // none clears it (the old sender row stays detached)
    std::vector<addressee> addresses() const;  // To recipients, in insertion order
    void addAddressesObject(const addressee& a) const;
    void removeAddressesObject(const addressee& a) const;
    std::vector<ccAddressee> ccAddresses() const;  // Cc and Bcc recipients, in insertion order
    void addCcAddressesObject(const ccAddressee& a) const;
    void removeCcAddressesObject(const ccAddressee& a) const;
    std::vector<header> headers() const;
    void addHeadersObject(const header& h) const;

    attachmentFolder theAttachmentFolder() const;
    void setTheAttachmentFolder(const attachmentFolder& f) const;  // none detaches
    Mailbox mailbox() const;
    void setMailbox(const Mailbox& m) const;  // none takes it out of every mailbox

    // Messages attached to this one (each a message of its own, without mailbox).
    std::vector<Message_zintar> rfcmessages() const;
    void addRfcmessagesObject(const Message_zintar& m) const;
    void removeRfcmessagesObject(const Message_zintar& m) const;

    // Detaches the message from its attachment folder; when no other message uses the
    // folder, removes the folder's files (only inside Application Support) and the folder
    // object. The caller deletes the message and saves.
    void deleteAttachmentFiles(Store& context) const;
    // Deletes every attached message (and theirs in turn) together with its attachment files.
    void deleteRfcMessages(Store& context) const;
};

// Sender of a message.
class fromAddress : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "from_address";

    std::string name() const;
    void setName(const std::string& v) const;
    std::string emailAddress() const;
    void setEmailAddress(const std::string& v) const;
    Message_zintar message() const;
    void setMessage(const Message_zintar& m) const;
};

// A To recipient.
class addressee : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "addressee";

    std::string name() const;
    void setName(const std::string& v) const;
    std::string emailAddress() const;
    void setEmailAddress(const std::string& v) const;
    Message_zintar message() const;
    void setMessage(const Message_zintar& m) const;
};

// A Cc or Bcc recipient: isBCCAddress true for Bcc; false or empty for Cc.
class ccAddressee : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "cc_addressee";

    std::string name() const;
    void setName(const std::string& v) const;
    std::string emailAddress() const;
    void setEmailAddress(const std::string& v) const;
    std::optional<bool> isBCCAddress() const;
    void setIsBCCAddress(std::optional<bool> v) const;
    Message_zintar message() const;
    void setMessage(const Message_zintar& m) const;
};

// The folder of a message's files; several messages may share one.
class attachmentFolder : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "attachment_folder";

    std::string filePath() const;  // absolute path under Application Support
    void setFilePath(const std::string& v) const;
    std::vector<attachment> attachments() const;  // in insertion order
    void addAttachmentsObject(const attachment& a) const;
    void removeAttachmentsObject(const attachment& a) const;
    std::vector<Message_zintar> messages() const;
    std::int64_t messageCount() const;
    // When no message uses the folder any more: removes its files (only inside Application
    // Support) and the folder object. The caller saves.
    void removeWhenUnused(Store& context) const;
};

// What goes on disk with a folder whose record names `filePath`: the folder, and for unpacked
// HTML (a "parts" folder beside "file.html") its parent too.
std::vector<std::string> messageFolderPathsOnDisk(const std::string& filePath);

class attachment : public ManagedObject {
  public:
    using ManagedObject::ManagedObject;
    static constexpr const char* kTable = "attachment";

    std::string name() const;  // file name inside the folder
    void setName(const std::string& v) const;
    std::string type() const;  // MIME content type; may be empty
    void setType(const std::string& v) const;
    attachmentFolder folder() const;
    void setFolder(const attachmentFolder& f) const;
};

}  // namespace zintar
