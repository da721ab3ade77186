#pragma once
// Our small adapter over GMime for writing mail files (Internet Message Format
// with MIME). Everything that writes a mail file goes through here, so the
// rules hold in one place: CRLF line ends, exactly one "Mime-Version", only
// the headers given here, display names quoted and non-ASCII text encoded by
// the standards (RFC 2047 words, RFC 2231 file names, quoted-printable bodies),
// attachments in base64 and streamed from their files.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value.h"

namespace zintar {

struct MailAddress {
    std::string name;  // display name, may be empty
    std::string address;
    // The name goes out as a quoted string even where the standards would leave it bare
    // (the store keeps cc names in quotes, and the mail says so). Only for names in ASCII;
    // others are encoded by the standards.
    bool quotedName = false;
};

struct MailAttachment {
    std::string path;         // file to attach, read while the mail file is written
    std::string fileName;     // name shown to the reader
    // "type/subtype"; when empty, the type the file name's extension has in the shared MIME
    // database; when that is not known, or the type cannot be parsed,
    // application/octet-stream.
    std::string contentType;
};

struct OutgoingMail {
    MailAddress from;
    std::vector<MailAddress> to;
    std::vector<MailAddress> cc;
    // Further headers in order (for example "Forward-Path"), written as they stand: plain
    // ASCII, never encoded, folded only after a comma when a line cannot hold them.
    // "Mime-Version: 1.0" is added after them unless one of them is already a Mime-Version.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string subject;
    std::optional<Date> date;  // no Date header without one
    std::string body;          // plain text, UTF-8; any line ends
    std::vector<MailAttachment> attachments;
    // false: only the headers given here (a control message to the service's robot, which
    // are read as they stand); no Mime-Version and, while the body is plain ASCII in short
    // lines without attachments, no Content-Type or Content-Transfer-Encoding either.
    bool mimeHeaders = true;
};

// Writes the mail to `path` (created or truncated, mode 0600) and, with `sync`, flushes it
// to the disk. In every header value a line break (CRLF, CR or LF) becomes one space and NUL
// is removed. On failure the partial file is removed and `error` says why.
bool writeMailFile(const OutgoingMail& mail, const std::string& path, std::string* error = nullptr,
                   bool sync = true);

}  // namespace zintar
