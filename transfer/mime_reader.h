#pragma once
// Our small adapter over GMime for reading received mail files. A file is
// parsed once into plain values (headers, addresses, the part tree with every
// body already decoded) and GMime is released at once; the import and the body
// builder only see this. A mail file is outside input: it is bounded in size
// and nesting, every text comes out as valid UTF-8, and file names taken from
// it are made safe before anything is written.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace zintar {

class MailMessage;

struct MailHeader {
    std::string name;
    std::string value;  // unfolded, encoded words decoded, UTF-8
};

struct MailboxAddress {
    std::string name;  // display name; empty when the header gives none
    std::string address;
};

// One MIME part. Leaves hold their decoded body; multiparts hold their parts; a
// message/rfc822 part holds the attached message.
class MimePart {
  public:
    // "type/subtype" in lower case; "" when the part has no usable type.
    const std::string& contentType() const { return contentType_; }
    const std::string& mediaType() const { return mediaType_; }
    const std::string& mediaSubtype() const { return mediaSubtype_; }

    std::size_t numParts() const { return parts_.size(); }
    const MimePart* part(std::size_t index) const;

    // Transfer encoding removed; a text part is converted to UTF-8 with its line ends kept.
    const std::string& bodyDecoded() const { return body_; }

    bool isText() const { return mediaType_ == "text"; }
    bool isPlainText() const { return contentType_ == "text/plain"; }
    bool isHtml() const { return contentType_ == "text/html"; }
    bool isMultipart() const { return mediaType_ == "multipart"; }
    bool isMultipartMixed() const { return contentType_ == "multipart/mixed"; }
    bool isMultipartAlternative() const { return contentType_ == "multipart/alternative"; }
    bool isMultipartRelated() const { return contentType_ == "multipart/related"; }
    bool isImage() const { return mediaType_ == "image"; }
    // Content-Disposition "attachment", or a text part after the body that carries a file
    // name and no disposition.
    bool isAttachment() const { return disposition_ == "attachment" || namedFile_; }

    const std::string& disposition() const { return disposition_; }  // lower case, "" for none
    const std::string& filename() const { return filename_; }        // as the mail gives it
    const std::string& name() const { return name_; }  // the Content-Type "name" parameter
    const std::string& contentId() const { return contentId_; }
    const std::string& contentLocation() const { return contentLocation_; }
    const std::string& parameter(const std::string& lowerName) const;

    // The message of a message/rfc822 part, or nullptr.
    const MailMessage* attachedMessage() const { return message_.get(); }

  private:
    friend class MimeTreeBuilder;
    std::string contentType_, mediaType_, mediaSubtype_;
    std::string disposition_, filename_, name_, contentId_, contentLocation_;
    std::map<std::string, std::string> params_;
    std::string body_;
    std::vector<MimePart> parts_;
    std::shared_ptr<MailMessage> message_;
    bool namedFile_ = false;
};

class MailMessage {
  public:
    MailMessage() = default;
    // The part roles point into the tree: a message stays where it was built.
    MailMessage(const MailMessage&) = delete;
    MailMessage& operator=(const MailMessage&) = delete;

    // Limits for outside input.
    static constexpr std::size_t kMaxFileBytes = 128u * 1024 * 1024;
    static constexpr int kMaxDepth = 48;                   // nested parts and messages
    static constexpr std::size_t kMaxHeaderBlocks = 4000;  // "Content-Type:" lines in a file
    static constexpr std::size_t kMaxParts = 10000;

    // Loads a mail file; nullptr with the reason in `error` when it cannot be read or
    // parsed, or is larger than kMaxFileBytes.
    static std::shared_ptr<MailMessage> loadEml(const std::string& path, std::string* error);
    static std::shared_ptr<MailMessage> parse(std::string_view bytes, std::string* error);

    // The top header block, in order.
    const std::vector<MailHeader>& headers() const { return headers_; }
    std::size_t numHeaderFields() const { return headers_.size(); }
    // The first header of that name (without regard to case).
    std::optional<std::string> header(std::string_view name) const;

    std::optional<Date> emailDate() const { return date_; }
    const std::string& subject() const { return subject_; }
    // none when the message has no From header.
    const std::optional<MailboxAddress>& from() const { return from_; }
    const std::vector<MailboxAddress>& to() const { return to_; }
    const std::vector<MailboxAddress>& cc() const { return cc_; }
    const std::vector<MailboxAddress>& bcc() const { return bcc_; }

    // The message's own part (never null: an empty message is an empty text/plain part).
    const MimePart& mimeObject() const { return root_; }

    // Parts in the roles the import gives them, in tree order, not looking into attached
    // messages. Attachments: the leaves that are neither body text, nor items of a
    // multipart/related, nor message parts. Related items: the parts of a multipart/related
    // other than its root. Attached messages: the message/rfc822 parts.
    const std::vector<const MimePart*>& attachments() const { return attachments_; }
    const std::vector<const MimePart*>& relatedItems() const { return related_; }
    const std::vector<const MailMessage*>& attachedMessages() const { return attachedMessages_; }
    std::size_t numAttachments() const { return attachments_.size(); }
    std::size_t numRelatedItems() const { return related_.size(); }
    std::size_t numAttachedMessages() const { return attachedMessages_.size(); }
    bool isMultipartReport() const { return root_.contentType() == "multipart/report"; }

    // The first text/plain (text/html) part that is not an attachment, outside attached
    // messages; none when there is no such part.
    const MimePart* plainTextPart() const;
    const MimePart* htmlPart() const;
    std::optional<std::string> plainTextBody() const;
    std::optional<std::string> htmlBody() const;

  private:
    friend class MimeTreeBuilder;
    std::vector<MailHeader> headers_;
    std::optional<Date> date_;
    std::string subject_;
    std::optional<MailboxAddress> from_;
    std::vector<MailboxAddress> to_, cc_, bcc_;
    MimePart root_;
    std::vector<const MimePart*> attachments_, related_;
    std::vector<const MailMessage*> attachedMessages_;
};

// Names of files taken from mail: one single safe path component. The base name is kept
// (after the last "/" or "\"), control characters are removed, invalid UTF-8 is replaced,
// the length is bounded; "", "." and ".." give the fallback.
std::string safeFileName(std::string_view raw, const std::string& fallback);

// The saved name of every part written into a message folder: one map serves the files,
// the attachment records and the links. Names are unique per folder (also against files
// already there) and never one of the reserved names.
class SavedPartNames {
  public:
    const std::string* nameOf(const MimePart* part) const;
    bool has(const MimePart* part) const { return nameOf(part) != nullptr; }
    // Gives `part` a unique safe name in `dir` (does not write it).
    const std::string& assign(const MimePart* part, const std::string& dir, std::string_view wanted,
                              const std::string& fallback);
    void reserve(const std::string& dir, const std::string& lowerName);

  private:
    std::map<const MimePart*, std::string> names_;
    std::map<std::string, std::set<std::string>> taken_;  // dir -> names (lower case)
};

// Gives every attachment of the message its name in `folder` (the file name the mail gives,
// made safe and unique, or "attachment-N"), keeping "file.html" and "parts" free.
void assignAttachmentNames(const MailMessage& mail, const std::string& folder,
                           SavedPartNames& names);

// Writes the message's attachments into `folder` (which must exist), each under the name
// `names` gives it. "file.html" and "parts" stay free. False when a file could not be
// written (the others are still written); `writeError` then gets the first failure's errno.
bool saveAllAttachments(const MailMessage& mail, const std::string& folder, SavedPartNames& names,
                        int* writeError = nullptr);

// Writes the HTML body into folder/htmlFile and its related parts into folder/partsDir,
// pointing the HTML's "cid:" references (and exact Content-Location references) at
// "partsDir/<name>". False when the message has no HTML body or nothing could be written.
// `writeError` gets the errno of the first file (a related part too) that could not be
// written.
bool unpackHtml(const MailMessage& mail, const std::string& folder, const std::string& htmlFile,
                const std::string& partsDir, SavedPartNames& names, int* writeError = nullptr);

// Writes bytes to a new file (never following a link, never replacing a file), mode 0600.
// On failure errno says why.
bool writeNewFile(const std::string& path, std::string_view bytes);

// Percent-encodes everything but unreserved characters and "/".
std::string percentEncode(std::string_view s);

}  // namespace zintar
