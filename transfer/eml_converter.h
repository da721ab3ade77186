#pragma once
// Import of received mail: one converter per mail file (and one per message
// attached inside it) turns the file into a `Message_zintar` with its
// recipients, bodies, attachment folder and attached messages, or, for
// notices of mail held on the server, into summaries in "Big Mail".
//
// The reading and unpacking run on the import's own queue without the store; the
// filing runs on the main thread with the hub's store.
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_delegate_shared.h"
#include "store/model.h"
#include "transfer/mime_reader.h"

namespace zintar {

// One "X-BigMail" notice: six fields separated by ";".
struct BigMailNotice {
    std::string xid;
    std::string recipient;
    std::string senderName;
    std::string senderAddress;
    double size = 0;
    std::optional<Date> dateSent;  // none when the date does not parse
    std::string subject;           // the sixth field and everything after it
};
// None for a notice with fewer than six fields.
std::optional<BigMailNotice> parseBigMailNotice(const std::string& text);
// "dd MMM yyyy HH:mm:ss Z", as in "05 Mar 2024 10:20:30 +0000".
std::optional<Date> parseBigMailDate(const std::string& text);

// What one import run did.
struct ImportReport {
    int imported = 0;  // files whose message (or notices) are now in the store
    int failed = 0;    // files that could not be read, moved to "inbound/failed"
    // Files left in "inbound" for the next import: their message's files or the store could
    // not be written.
    int notFiled = 0;
    bool diskFull = false;  // ... because the disk is full
};

// The session log's line about received files left for the next import; none when every
// file was filed.
std::optional<std::string> notFiledMailLine(const ImportReport& report);
// Whether a write failed for lack of space.
bool isDiskFullError(int error);

// Where a converter makes its folders. The import hands out names that it has recorded in
// the store before anything is unpacked into them (Store::recordUnfinishedFolder).
class FolderNameSource {
  public:
    virtual ~FolderNameSource() = default;
    // The recorded name of the received file's own folder; none when there is none.
    virtual std::optional<std::string> folderForFile() = 0;
    // A fresh recorded name for an attached message's folder; none when none could be had.
    virtual std::optional<std::string> folderForAttachedMessage() = 0;
    // Why no name could be recorded (an errno value), or 0.
    virtual int failure() const = 0;
};

// Posts "incomingMail" with the hub as the object.
void incomingMailProcessed(AppDelegate_Shared& hub);
// Where a file that cannot be loaded is kept ("inbound/failed").
std::string failedInboundDirectory(AppDelegate_Shared& hub);

// One import run of what waits in "inbound" (processEMLFiles): the files are read, parsed
// and unpacked on the run's own queue, and filed in the store on the main queue in groups,
// one save per group; a file is removed only once the save that holds its message is done.
// `done` is called on the main queue once "incomingMail" has been posted.
void importReceivedMail(AppDelegate_Shared& hub,
                        std::function<void(const ImportReport&)> done = nullptr);
// The bounds of one group of files filed with one save.
struct ImportGroupLimits {
    std::size_t files = 200;
    std::size_t bytes = 8u << 20;  // of the mail files
    double seconds = 0.5;          // from the group's first file to its hand-over
};
void setImportGroupLimits(const ImportGroupLimits& limits);  // for tests
// The files kept in "inbound/failed".
std::size_t failedInboundFileCount(AppDelegate_Shared& hub);
// The session log's line about received files that could not be read.
std::string unreadableMailLine(std::size_t count, const std::string& failedDirectory);
// The name of the attachment folder of a received file's message, at the attempt-th try:
// the file's name without ".eml", then with "-2", "-3" and so on while one exists.
std::string receivedFileFolderName(const std::string& fileName, int attempt);
inline constexpr int kReceivedFolderAttempts = 50;
// "<SHA-256 of the bytes>:<file name>": how a message records the received file it came from.
std::string receivedFileKey(const std::string& fileName, std::string_view bytes);

// One converter per received file and one per message attached inside it, in two steps:
// unpack() builds everything that needs no store (on the import's queue), processEML()
// files the result in the store (on the main thread).
class emlConverter {
  public:
    // Loads the file; none (the reason logged) when it cannot be loaded.
    static std::unique_ptr<emlConverter> initWithPath(AppDelegate_Shared& hub,
                                                      const std::string& path);
    // A file already read and parsed.
    static std::unique_ptr<emlConverter> initWithMail(AppDelegate_Shared& hub,
                                                      const std::string& path,
                                                      std::shared_ptr<MailMessage> mail);
    // A message attached to another; `mail` must outlive the converter.
    static std::unique_ptr<emlConverter> initWithEMail(AppDelegate_Shared& hub,
                                                       const MailMessage* mail);

    // --- Any thread, never the store -------------------------------------------------
    // Reads the identifier and the notices and builds what the message will hold: the page,
    // the plain text, the attachment folder with its files, the attached messages.
    void unpack();
    // Removes the folders unpack() made (for a message that is not filed after all).
    void removeCreatedFolders();
    // The folders of the file and of its attached messages take their names from here;
    // without it, any free name is taken.
    void setFolderNames(std::shared_ptr<FolderNameSource> source) {
        folderNames_ = std::move(source);
    }
    // A file of the message (its folder, an attachment, an unpacked part) could not be
    // written: the message must not be filed without it. The errno of the first failure.
    int writeError() const { return writeError_; }

    // --- Main thread -------------------------------------------------------------------
    void setMoc(Store* moc) { moc_ = moc; }
    Store* moc() const { return moc_; }
    // Files the unpacked message, and for a file the summaries of its notices, in the
    // store without saving: the import saves its group of files at once, so the message,
    // its summaries and the record of the file it came from are saved together.
    void processEML();
    // One notice: a summary in "Big Mail" unless its identifier is already in the store.
    void processBigMailHeader(const std::string& notice);
    // The record of the received file (receivedFileKey) that the message will carry.
    void setSourceFile(const std::string& key) { sourceFile_ = key; }
    // The new message, or none for a duplicate (whose folders are removed).
    Message_zintar createMessage();
    bool messageDoesExist(const std::string& xid);
    // The unpacked bodies, folder and attached messages become the message's.
    void addBodyTo(const Message_zintar& message);

    // --- The body builder (body_builder.cpp), any thread -----------------------------
    // Builds the page and the plain text, saves the attachments and unpacks related parts.
    void buildBody();
    // Makes sure the attachment folder exists; true when it does afterwards.
    bool createUUIDDirectory();
    void addPlainTextToResultString(const std::string& text);
    // Sanitised mail HTML: its link and style elements go into the head, its body content
    // into the body.
    void addHTMLToResultString(const std::string& html);
    void processMixedPart(const MimePart& part);
    void processAlternativePart(const MimePart& part);
    void stringForMimeObject(const MimePart& part, int depth = 0);
    std::string makePlainTextBody() const;
    // The page as it stands.
    std::string resultString() const;

    Message_zintar message() const { return message_; }
    bool errorOccurred() const { return errorOccurred_; }
    bool isAttachedMessage() const { return isAttachedMessage_; }
    void setIsAttachedMessage(bool v) { isAttachedMessage_ = v; }
    std::size_t numAttachments() const { return numAttachments_; }
    const std::string& attachmentDir() const { return attachmentDir_; }
    const std::string& filePath() const { return filePath_; }

  private:
    explicit emlConverter(AppDelegate_Shared& hub) : hub_(hub) {}
    void addHTML(const std::string& html, const std::string& partsPrefix);
    void addFragment(const std::string& html) { body_ += html; }
    void addImageFragment(const MimePart& part);
    void addAttachmentLink(const MimePart& part);
    void addMessageLink(const std::string& subject);
    std::string folderName() const;
    void noteWriteError(int error) {
        if (writeError_ == 0) writeError_ = error ? error : EIO;
    }

    AppDelegate_Shared& hub_;
    Store* moc_ = nullptr;
    std::shared_ptr<MailMessage> owned_;
    const MailMessage* email_ = nullptr;
    Message_zintar message_;
    std::string filePath_;
    std::string sourceFile_;
    bool isAttachedMessage_ = false;
    bool errorOccurred_ = false;
    int writeError_ = 0;
    std::shared_ptr<FolderNameSource> folderNames_;
    std::size_t numAttachments_ = 0;

    // What unpack() kept of the message's headers for the store: the parsed message itself
    // (with every part's decoded body) is let go once it is unpacked.
    struct Envelope {
        std::optional<Date> date;
        std::string subject;
        std::optional<MailboxAddress> from;
        std::vector<MailboxAddress> to, cc, bcc;
    };
    std::optional<Envelope> envelope_;
    void releaseMail();
    // What unpack() found in the headers of a file.
    std::optional<std::string> xid_;
    std::vector<std::string> notices_;
    bool onlyCarriesNotices_ = false;  // it names itself in a notice: not filed

    // The page: what goes before "</head>" and what goes into the body.
    std::string head_;
    std::string body_;
    std::string attachmentDir_;
    SavedPartNames names_;
    // What buildBody() made for the store: the folder's path and records (name, type), the
    // finished bodies (none when the unpacked HTML could not be read back), the attached
    // messages (none for one that could not be read).
    struct UnpackedFolder {
        std::string filePath;
        std::vector<std::pair<std::string, std::optional<std::string>>> attachments;
    };
    std::optional<UnpackedFolder> folder_;
    std::optional<std::pair<std::string, std::string>> bodies_;  // HTML, plain
    std::vector<std::unique_ptr<emlConverter>> attached_;
    // Folders made for this file and its attached messages (removed when it is not filed).
    std::shared_ptr<std::vector<std::string>> createdFolders_ =
        std::make_shared<std::vector<std::string>>();
};

}  // namespace zintar
