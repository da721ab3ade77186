// The received-message body builder: the page the reader shows, the plain
// body, the attachment folder with its files and records, and the attached
// messages as messages of their own.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/log.h"
#include "platform/paths.h"
#include "store/store.h"
#include "store/utf8.h"
#include "transfer/eml_converter.h"
#include "transfer/html_text.h"

namespace fs = std::filesystem;

namespace zintar {

namespace {

// Leaves the head element open, because resultString puts the collected head_ elements after it
// and then closes it.
constexpr const char* kPageStart =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n"
    "<html>\r\n"
    "<head>\r\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">\r\n";

// Uses lstat, so a symbolic link to a directory does not count as one.
bool isRealDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each Latin-1 byte value is also its Unicode code point, so no table is needed: 0xE9 becomes
// U+00E9, two bytes in UTF-8.
std::string latin1ToUTF8(const std::string& s) {
    std::string out;
    for (unsigned char c : s) appendUTF8(out, c);
    return out;
}

// Ignores case. A name that is just ".eml" does not match, so cutting the suffix never leaves an
// empty stem.
bool endsWithEml(const std::string& name) {
    if (name.size() <= 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".eml";
}

}  // namespace

std::string emlConverter::resultString() const {
    return kPageStart + head_ + "</head>\r\n<body>" + body_ + "</body></html>";
}

std::string emlConverter::folderName() const {
    return fs::path(attachmentDir_).filename().string();
}

// The first attempt keeps the bare stem and later ones add their number: "ABC.eml" gives "ABC",
// then "ABC-2", "ABC-3".
std::string receivedFileFolderName(const std::string& fileName, int attempt) {
    std::string stem = endsWithEml(fileName) ? fileName.substr(0, fileName.size() - 4) : fileName;
    return attempt > 1 ? stem + "-" + std::to_string(attempt) : stem;
}

// Makes the folder once and stores it in attachmentDir_; a later call only checks that it is still
// a directory. With folderNames_ set, the name comes from there and gets a single try. Otherwise
// the hub proposes a path and taken names are tried again. Each folder made is added to
// createdFolders_, which attached messages share with their parent.
bool emlConverter::createUUIDDirectory() {
    if (!attachmentDir_.empty()) return isRealDirectory(attachmentDir_);
    const std::string support = hub_.applicationSupportDirectory();
    if (folderNames_) {
        // Only under a name recorded for it: a kill before the save leaves nothing that the
        // next start cannot tell from the folders of others.
        auto name = isAttachedMessage_ ? folderNames_->folderForAttachedMessage()
                                       : folderNames_->folderForFile();
        const std::string path = name ? support + "/" + *name : std::string();
        // The path must lie strictly below the support directory before anything is created, so a
        // name that leads elsewhere makes no folder.
        if (name && paths::isStrictlyInside(path, support)) {
            if (::mkdir(path.c_str(), 0700) == 0) {
                attachmentDir_ = path;
                createdFolders_->push_back(path);
                return true;
            }
            noteWriteError(errno);  // made by someone else since, or no room
        } else if (int failure = folderNames_->failure()) {
            noteWriteError(failure);
        }
        log::line("can't create folder for attachments");
        return false;
    }
    // A received message's folder bears its file's name (the message's identifier); an
    // attached message's a new UUID. A name that is not one safe component becomes a UUID
    // (createUUIDDirectory of the hub), a folder that exists already gets a suffix.
    const bool named = !isAttachedMessage_ && !filePath_.empty();
    const std::string fileName = named ? fs::path(filePath_).filename().string() : std::string();
    for (int attempt = 1; attempt <= kReceivedFolderAttempts; ++attempt) {
        std::optional<std::string> name;
        if (named) name = receivedFileFolderName(fileName, attempt);
        std::string path = hub_.createUUIDDirectory(name);
        if (!paths::isStrictlyInside(path, support)) break;
        if (::mkdir(path.c_str(), 0700) == 0) {
            attachmentDir_ = path;
            createdFolders_->push_back(path);
            return true;
        }
        // Only a taken name is worth another attempt; with another error, such as a full disk, a
        // new suffix would not help.
        if (errno != EEXIST) break;
    }
    log::line("can't create folder for attachments");
    return false;
}

// Escapes first and adds the break tags afterwards, otherwise the tags would be escaped as well.
// Only a full "\r\n" becomes a break; a lone "\r" or "\n" is copied as it is.
void emlConverter::addPlainTextToResultString(const std::string& text) {
    std::string escaped = escapeHTML(text);
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\r' && i + 1 < escaped.size() && escaped[i + 1] == '\n') {
            out += "<br>";
            ++i;
        } else {
            out.push_back(escaped[i]);
        }
    }
    body_ += out;
}

void emlConverter::addHTMLToResultString(const std::string& html) {
    addHTML(html, {});
}

// Message HTML reaches the page through sanitizeHTML, which splits it into head elements and body.
// They are collected apart because resultString places them in different sections. A parse failure
// sets the error flag, but whatever was returned is still added.
void emlConverter::addHTML(const std::string& html, const std::string& partsPrefix) {
    SanitizedHTML s = sanitizeHTML(html, partsPrefix);
    if (!s.parsed) errorOccurred_ = true;
    head_ += s.headElements;
    body_ += s.body;
}

// The saved name is looked up by the part's address, so this works only once names_ has been
// filled for the same part objects. The name appears twice with different encodings:
// percent-encoded in the path and HTML-escaped as text.
void emlConverter::addImageFragment(const MimePart& part) {
    const std::string* name = names_.nameOf(&part);
    if (!name) return;  // nothing was saved for it
    addFragment(
        fmt::format("<div><img src='../Library/Application Support/{}/{}'>{}</img></div>\r\n",
                    percentEncode(folderName()), percentEncode(*name), escapeHTML(*name)));
}

// The link target carries folder, file name and content type as three fields joined by colons,
// each percent-encoded. Code that takes these links apart depends on this order.
void emlConverter::addAttachmentLink(const MimePart& part) {
    const std::string* name = names_.nameOf(&part);
    if (!name) return;
    addFragment(fmt::format(
        "<div class='attachment' onclick='window.location = \"fake://../Library/Application "
        "Support/{}:{}:{}\"'><div class='fileLink'>{}</div></div><br><br>\r\n",
        percentEncode(folderName()), percentEncode(*name), percentEncode(part.contentType()),
        escapeHTML(*name)));
}

void emlConverter::addMessageLink(const std::string& subject) {
    addFragment(
        fmt::format("<div class='attachment' onclick='window.location = \"message://{}\"'><div "
                    "class='fileLink'>{}</div></div><br>",
                    percentEncode(subject), escapeHTML(subject)));
}

void emlConverter::processMixedPart(const MimePart& part) {
    for (std::size_t i = 0; i < part.numParts(); ++i) stringForMimeObject(*part.part(i));
}

// Receives the last part of a top-level multipart/alternative, the form MIME ranks as the richest.
// A type with no branch here leaves a visible note in the page instead of an empty body.
void emlConverter::processAlternativePart(const MimePart& part) {
    if (part.isHtml()) {
        addHTMLToResultString(part.bodyDecoded());
    } else if (part.isPlainText()) {
        addPlainTextToResultString(part.bodyDecoded());
    } else if (part.isMultipartMixed()) {
        processMixedPart(part);
    } else if (part.isMultipartRelated()) {
        // Its body came with the unpacked HTML.
    } else {
        addPlainTextToResultString(fmt::format("Unknown mime type {}", part.contentType()));
    }
}

// Walks the part tree in order and appends to body_. The attachment test comes first, so an
// attached text file becomes a link and is not shown inline. Parts of a message type add nothing
// here, because buildBody links attached messages itself. Nesting beyond kMaxDepth is dropped,
// which bounds the recursion.
void emlConverter::stringForMimeObject(const MimePart& part, int depth) {
    if (depth > MailMessage::kMaxDepth) return;
    const std::string& type = part.contentType();
    const bool messageType = type.find("message") != std::string::npos;
    if (part.isAttachment()) {
        if (part.isImage()) {
            addImageFragment(part);
        } else if (!type.empty() && !messageType) {
            addAttachmentLink(part);
        }
    } else if (part.isMultipartAlternative()) {
        if (part.numParts() == 0) return;
        // The last alternative is the preferred one; the others are not shown. The check for zero
        // parts above keeps this index from wrapping around.
        const MimePart& last = *part.part(part.numParts() - 1);
        if (!last.isMultipart()) {
            addHTMLToResultString(last.bodyDecoded());
        } else {
            stringForMimeObject(last, depth + 1);
        }
    } else if (part.isMultipartMixed()) {
        for (std::size_t i = 0; i < part.numParts(); ++i)
            stringForMimeObject(*part.part(i), depth + 1);
    } else if (part.isMultipartRelated()) {
        // Its body came with the unpacked HTML.
    } else if (!part.isText()) {
        if (type.empty() || messageType) return;
        if (part.disposition() == "inline" && part.isImage()) {
            addImageFragment(part);
        } else {
            addAttachmentLink(part);
        }
    } else if (part.isPlainText()) {
        addPlainTextToResultString(part.bodyDecoded());
    } else {
        addHTMLToResultString(part.bodyDecoded());
    }
}

std::string emlConverter::makePlainTextBody() const {
    return htmlToPlainText(resultString());
}

// Fills folder_, bodies_ and attached_ without touching the store; addBodyTo writes them there
// later. The order matters: names are assigned and files unpacked before the part walk, since
// links need the saved names, and the plain text is taken while head_ and body_ still hold the
// page.
void emlConverter::buildBody() {
    head_.clear();
    body_.clear();
    const MimePart& top = email_->mimeObject();
    const std::string type = top.contentType();
    numAttachments_ = email_->numAttachments();
    const std::size_t numRelated = email_->numRelatedItems();
    const std::size_t numParts = top.numParts();

    if (type.empty()) addPlainTextToResultString(top.bodyDecoded());

    if (top.isText()) {
        if (top.isPlainText()) {
            addPlainTextToResultString(email_->plainTextBody().value_or(top.bodyDecoded()));
        } else if (top.isHtml()) {
            addHTMLToResultString(email_->htmlBody().value_or(top.bodyDecoded()));
        } else {
            addPlainTextToResultString(fmt::format("Unknown format type {}", type));
            errorOccurred_ = true;
        }
    } else {
        // A folder is made only when there is something to put in it. If that fails, the walk
        // further down still produces the text, but parts without a saved name get no link.
        if ((numAttachments_ >= 1 || numRelated >= 1) && createUUIDDirectory()) {
            folder_ = UnpackedFolder{attachmentDir_, {}};
            if (numAttachments_ >= 1) assignAttachmentNames(*email_, attachmentDir_, names_);

            if (numRelated >= 1 &&
                unpackHtml(*email_, attachmentDir_, "file.html", "parts", names_, &writeError_)) {
                const std::string partsDir = attachmentDir_ + "/parts";
                folder_->filePath = partsDir;
                std::vector<std::string> files;
                std::error_code ec;
                for (fs::directory_iterator it(partsDir, ec), end; !ec && it != end;
                     it.increment(ec))
                    files.push_back(it->path().filename().string());
                // Directory iteration has no defined order, so sorting keeps the records the same
                // from run to run. These entries carry no content type, and addBodyTo then leaves
                // the type unset.
                std::sort(files.begin(), files.end());
                for (const auto& f : files) folder_->attachments.emplace_back(f, std::nullopt);
                std::string html;
                // Returning here leaves folder_ set and bodies_ empty. addBodyTo then stores the
                // folder record and stops before the attached messages and bodies.
                if (!paths::readFile(attachmentDir_ + "/file.html", html,
                                     MailMessage::kMaxFileBytes)) {
                    errorOccurred_ = true;
                    return;  // the message keeps its folder, and no bodies
                }
                if (!isValidUTF8(html)) html = latin1ToUTF8(html);
                // The unpacked parts resolve from the reader through this prefix.
                const std::string prefix =
                    "../Library/Application Support/" + percentEncode(folderName()) + "/";
                SanitizedHTML s = sanitizeHTML(html, prefix);
                if (!s.parsed) errorOccurred_ = true;
                // When the page refers to none of its unpacked parts, nothing in it leads to the
                // attachments, so links to them are added.
                if (!s.referencesParts && numAttachments_ >= 1) {
                    for (const MimePart* p : email_->attachments()) addAttachmentLink(*p);
                }
                head_ += s.headElements;
                body_ += s.body;
            }

            if (numAttachments_ >= 1) {
                // With attachments present the record points at the folder itself, replacing the
                // "parts" path set above when there were related items too.
                folder_->filePath = attachmentDir_;
                int error = 0;
                bool saved = saveAllAttachments(*email_, attachmentDir_, names_, &error);
                if (!saved) {
                    errorOccurred_ = true;
                    noteWriteError(error);
                }
                // A failed save does not end the work. Only attachments that have a name and exist
                // on disk are recorded, so after a partial save the records still match the
                // folder.
                for (const MimePart* p : email_->attachments()) {
                    const std::string* name = names_.nameOf(p);
                    struct stat st {};
                    if (!name || ::lstat((attachmentDir_ + "/" + *name).c_str(), &st) != 0)
                        continue;
                    folder_->attachments.emplace_back(*name, p->contentType());
                }
                // The part walk below runs only for multipart messages, so a message that is
                // itself a single attachment gets its image or link here.
                if (!top.isMultipart()) {
                    log::line(
                        "not multipart but has attachments, so add them to the result string");
                    if (top.isImage()) {
                        addImageFragment(top);
                    } else if (!type.empty() && type.find("message") == std::string::npos) {
                        addAttachmentLink(top);
                    }
                }
            }
        }

        if (top.isMultipart()) {
            // Digests and reports are shown like mixed content, each part in order.
            if (top.isMultipartMixed() || type == "multipart/digest" ||
                email_->isMultipartReport()) {
                processMixedPart(top);
            } else if (top.isMultipartAlternative()) {
                // The count is checked first because numParts is unsigned and 0 - 1 would wrap to
                // a huge index.
                if (numParts > 0) processAlternativePart(*top.part(numParts - 1));
            } else if (top.isMultipartRelated()) {
                // Its body came with the unpacked HTML.
            } else {
                addPlainTextToResultString(fmt::format("Unknown mime type {}", type));
                errorOccurred_ = true;
            }
        }
    }

    // Attached messages become messages of their own, linked from this one.
    for (const MailMessage* inner : email_->attachedMessages()) {
        auto child = emlConverter::initWithEMail(hub_, inner);
        if (!child) {
            errorOccurred_ = true;
            continue;
        }
        // Both shared objects must be set before unpack, which may create the child's folder: its
        // name then comes from the same source and the folder joins the same list. Errors of the
        // child are passed up, yet the child is still linked and kept.
        child->createdFolders_ = createdFolders_;
        child->folderNames_ = folderNames_;
        child->unpack();
        if (child->errorOccurred()) errorOccurred_ = true;
        if (child->writeError()) noteWriteError(child->writeError());
        addMessageLink(inner->subject());
        attached_.push_back(std::move(child));
    }

    // The plain text comes from the page before its web links are made inert.
    const bool plainFromPage = top.isHtml() || !email_->plainTextBody();
    // An HTML message takes its plain text from the finished page even if it has a plain body of
    // its own. Other messages use their own plain body and fall back to the page only when there
    // is none.
    std::string plain = plainFromPage ? makePlainTextBody() : *email_->plainTextBody();
    bodies_.emplace(repairDivisionEnds(disableHttpLinks(resultString())), std::move(plain));
    // The page is in the bodies now.
    head_.clear();
    body_.clear();
}

// Copies the results of buildBody into the store through moc_. Without bodies only the folder
// record is written.
void emlConverter::addBodyTo(const Message_zintar& message) {
    if (folder_) {
        attachmentFolder folder = moc_->insertAttachmentFolder();
        folder.setFilePath(folder_->filePath);
        message.setTheAttachmentFolder(folder);
        for (const auto& [name, type] : folder_->attachments) {
            attachment a = moc_->insertAttachment();
            a.setName(name);
            if (type) a.setType(*type);
            folder.addAttachmentsObject(a);
        }
    }
    if (!bodies_) return;
    for (const auto& child : attached_) {
        // The child borrows the store context just for this call and loses it right after, so it
        // keeps no pointer to a context that may go away. Only a child that yields a message is
        // attached.
        child->setMoc(moc_);
        child->processEML();
        if (Message_zintar attached = child->message()) message.addRfcmessagesObject(attached);
        child->setMoc(nullptr);
    }
    message.setMessageBodyHTML(bodies_->first);
    message.setMessageBody(bodies_->second);
}

}  // namespace zintar
