#include "transfer/mime_writer.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "transfer/gmime_support.h"

namespace zintar {

namespace {

// A header value can never start a new header or end the header block: each line break
// (CRLF, CR or LF) becomes one space, so words on two lines stay two words.
std::string headerValue(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\r' || c == '\n') {
            out.push_back(' ');
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (c != '\0') {
            out.push_back(c);
        }
    }
    return out;
}

// What a line of a mail file may hold besides its CRLF.
constexpr std::size_t kMaxLineLength = 998;

// The raw text (after the colon) of a header that is read as it stands, such as the
// service's "Forward-Path": never encoded, and on one line while "name: value" fits one.
// A longer value is folded after its commas only, each further line starting with one
// blank, so that unfolding gives the same list back (with white space between some of its
// items). Nothing when the value is not plain ASCII or a piece between commas cannot fit
// one line.
std::optional<std::string> rawHeaderText(const std::string& name, const std::string& value) {
    for (unsigned char c : value)
        if (c >= 0x80 || c < 0x20 || c == 0x7f) return std::nullopt;
    std::string out = " ";
    std::size_t line = name.size() + 2;  // "name: "
    std::size_t pos = 0;
    bool lineHasPiece = false;
    while (pos < value.size()) {
        std::size_t comma = value.find(',', pos);
        std::size_t end = comma == std::string::npos ? value.size() : comma + 1;
        std::string_view piece(value.data() + pos, end - pos);
        if (lineHasPiece && line + piece.size() > kMaxLineLength) {
            out += "\n ";
            line = 1;
        }
        out += piece;
        line += piece.size();
        lineHasPiece = true;
        if (line > kMaxLineLength) return std::nullopt;
        pos = end;
    }
    return out + "\n";
}

// Every line end (CRLF, CR or LF) as LF; the writer emits each as CRLF.
std::string unixLineEnds(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The length of the text's longest line, without its line end.
std::size_t longestLine(const std::string& s) {
    std::size_t longest = 0, line = 0;
    for (char c : s) {
        line = c == '\r' || c == '\n' ? 0 : line + 1;
        longest = std::max(longest, line);
    }
    return longest;
}

bool isAscii(const std::string& s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

InternetAddress* mailbox(const MailAddress& a) {
    std::string name = headerValue(a.name);
    InternetAddress* ia =
        internet_address_mailbox_new(name.c_str(), headerValue(a.address).c_str());
    if (!isAscii(name)) internet_address_set_charset(ia, "UTF-8");
    return ia;
}

void addMailboxes(InternetAddressList* list, const std::vector<MailAddress>& addresses) {
    for (const auto& a : addresses) {
        InternetAddress* ia = mailbox(a);
        internet_address_list_add(list, ia);
        g_object_unref(ia);
    }
}

bool writesQuotedName(const MailAddress& a) {
    const std::string name = headerValue(a.name);
    return a.quotedName && !name.empty() && isAscii(name);
}

// The header's value with the names that must be quoted written as quoted strings and
// the others as GMime writes them; one address per line, so no line grows too long.
void writeQuotedNames(GMimeObject* object, const char* header,
                      const std::vector<MailAddress>& addresses) {
    bool any = false;
    for (const auto& a : addresses) any = any || writesQuotedName(a);
    GMimeHeader* h =
        any ? g_mime_header_list_get_header(g_mime_object_get_header_list(object), header)
            : nullptr;
    if (!h) return;
    std::string value;
    for (const auto& a : addresses) {
        value += value.empty() ? " " : ",\n ";
        if (writesQuotedName(a)) {
            value += '"';
            for (char c : headerValue(a.name)) {
                if (c == '"' || c == '\\') value += '\\';
                value += c;
            }
            value += "\" <" + headerValue(a.address) + ">";
        } else {
            InternetAddress* ia = mailbox(a);
            char* text = internet_address_to_string(ia, nullptr, TRUE);
            value += text ? text : "";
            g_free(text);
            g_object_unref(ia);
        }
    }
    g_mime_header_set_raw_value(h, (value + "\n").c_str());
}

// The content type the shared MIME database gives the file name's extension; "" when it
// is not sure (the part is then application/octet-stream).
std::string typeFromFileName(const std::string& fileName) {
    gboolean uncertain = TRUE;
    char* guessed = g_content_type_guess(fileName.c_str(), nullptr, 0, &uncertain);
    char* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
    std::string out = mime && !uncertain ? mime : "";
    g_free(mime);
    g_free(guessed);
    return out;
}

GMimeObject* textPart(const std::string& body) {
    GMimePart* part = g_mime_part_new_with_type("text", "plain");
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset",
                                             isAscii(body) ? "us-ascii" : "utf-8");
    std::string text = unixLineEnds(body);
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GRef<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    g_mime_part_set_content_encoding(
        part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
    return GMIME_OBJECT(part);
}

// A file part read from disk while the message is written. nullptr (and errno's reason in
// `error`) when the file cannot be opened.
GMimeObject* filePart(const MailAttachment& a, std::string* error) {
    int fd = ::open(a.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = "cannot open attachment " + a.fileName + ": " + std::strerror(errno);
        return nullptr;
    }
    GMimeContentType* type = nullptr;
    // Without a type of its own, the file's name tells it (as it does on every desktop):
    // a photo goes out as image/jpeg, not as bytes of no kind.
    const std::string contentType =
        a.contentType.empty() ? typeFromFileName(a.fileName) : a.contentType;
    if (!contentType.empty()) {
        type = g_mime_content_type_parse(nullptr, headerValue(contentType).c_str());
        if (type && (!g_mime_content_type_get_media_type(type) ||
                     !g_mime_content_type_get_media_subtype(type) ||
                     std::strcmp(g_mime_content_type_get_media_type(type), "multipart") == 0 ||
                     std::strcmp(g_mime_content_type_get_media_type(type), "message") == 0)) {
            g_object_unref(type);
            type = nullptr;
        }
    }
    GMimePart* part = type ? g_mime_part_new_with_type(g_mime_content_type_get_media_type(type),
                                                       g_mime_content_type_get_media_subtype(type))
                           : g_mime_part_new_with_type("application", "octet-stream");
    if (type) g_object_unref(type);
    std::string name = headerValue(a.fileName);
    g_mime_part_set_filename(part, name.c_str());
    if (!isAscii(name)) {
        // RFC 2231 names in UTF-8 rather than the narrowest charset GMime would pick.
        GMimeParamList* params =
            g_mime_content_type_get_parameters(g_mime_object_get_content_type(GMIME_OBJECT(part)));
        if (GMimeParam* p = g_mime_param_list_get_parameter(params, "name"))
            g_mime_param_set_charset(p, "UTF-8");
        if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(GMIME_OBJECT(part)))
            if (GMimeParam* p = g_mime_param_list_get_parameter(
                    g_mime_content_disposition_get_parameters(d), "filename"))
                g_mime_param_set_charset(p, "UTF-8");
    }
    GRef<GMimeStream> stream(g_mime_stream_fs_new(fd));  // owns fd
    GRef<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return GMIME_OBJECT(part);
}

}  // namespace

bool writeMailFile(const OutgoingMail& mail, const std::string& path, std::string* error,
                   bool sync) {
    initGMime();
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };

    GRef<GMimeMessage> message(g_mime_message_new(FALSE));
    GMimeObject* object = GMIME_OBJECT(message.get());
    addMailboxes(g_mime_message_get_from(message.get()), {mail.from});
    addMailboxes(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO), mail.to);
    addMailboxes(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_CC), mail.cc);
    writeQuotedNames(object, "Cc", mail.cc);
    bool hasMimeVersion = false;
    for (const auto& [name, value] : mail.headers) {
        std::string n = headerValue(name);
        if (n.empty() || n.find(':') != std::string::npos) continue;
        if (g_ascii_strcasecmp(n.c_str(), "Mime-Version") == 0) {
            if (hasMimeVersion) continue;
            hasMimeVersion = true;
        }
        // These headers are read by the service as they stand: GMime would encode and fold
        // a long value as text, so the value goes in raw.
        auto raw = rawHeaderText(n, headerValue(value));
        if (!raw) return fail("the header " + n + " cannot be written as plain text");
        g_mime_object_append_header(object, n.c_str(), "", nullptr);
        GMimeHeaderList* list = g_mime_object_get_header_list(object);
        for (int i = g_mime_header_list_get_count(list) - 1; i >= 0; --i) {
            GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
            if (g_ascii_strcasecmp(g_mime_header_get_name(h), n.c_str()) == 0) {
                g_mime_header_set_raw_value(h, raw->c_str());
                break;
            }
        }
    }
    const bool bareText = !mail.mimeHeaders && mail.attachments.empty() && isAscii(mail.body) &&
                          longestLine(mail.body) <= kMaxLineLength;
    if (!hasMimeVersion && !bareText)
        g_mime_object_append_header(object, "Mime-Version", "1.0", nullptr);
    g_mime_message_set_subject(message.get(), headerValue(mail.subject).c_str(), "UTF-8");
    if (mail.date) {
        auto seconds = static_cast<gint64>(std::floor(mail.date->secondsSince1970));
        if (GDateTime* dt = g_date_time_new_from_unix_local(seconds)) {
            g_mime_message_set_date(message.get(), dt);
            g_date_time_unref(dt);
        }
    }

    // Written whole, a message ends its text with a line end; written as headers and text,
    // the text brings its own.
    const bool endsLine =
        !mail.body.empty() && (mail.body.back() == '\n' || mail.body.back() == '\r');
    GRef<GMimeObject> text(textPart(bareText && !endsLine ? mail.body + "\n" : mail.body));
    if (bareText) {
        // Plain ASCII is what a mail without these headers means. The part is written on
        // its own, after the message's headers (below).
        g_mime_object_remove_header(text.get(), "Content-Type");
        g_mime_object_remove_header(text.get(), "Content-Transfer-Encoding");
    } else if (mail.attachments.empty()) {
        g_mime_message_set_mime_part(message.get(), text.get());
    } else {
        GRef<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), text.get());
        for (const auto& a : mail.attachments) {
            std::string why;
            GRef<GMimeObject> part(filePart(a, &why));
            if (!part.get()) return fail(why);
            g_mime_multipart_add(mixed.get(), part.get());
        }
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
    }

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("cannot create " + path + ": " + std::strerror(errno));
    bool ok = false;
    std::string why;
    {
        // A pipe stream writes to the file as it stands: a file stream would also flush it to
        // the disk on every flush, which is ours to decide (below).
        GRef<GMimeStream> file(g_mime_stream_pipe_new(fd));
        g_mime_stream_pipe_set_owner(GMIME_STREAM_PIPE(file.get()), FALSE);
        GRef<GMimeStream> buffered(
            g_mime_stream_buffer_new(file.get(), GMIME_STREAM_BUFFER_BLOCK_WRITE));
        GMimeFormatOptions* options = g_mime_format_options_new();
        g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
        errno = 0;
        ssize_t written = 0;
        if (bareText) {
            // GMime adds a MIME-Version to any message it writes whole: the headers, then
            // the part, which has none left and so writes the empty line and the text.
            written = g_mime_header_list_write_to_stream(g_mime_object_get_header_list(object),
                                                         options, buffered.get());
            if (written >= 0) {
                ssize_t part = g_mime_object_write_to_stream(text.get(), options, buffered.get());
                written = part < 0 ? part : written + part;
            }
        } else {
            written = g_mime_object_write_to_stream(object, options, buffered.get());
        }
        g_mime_format_options_free(options);
        if (written < 0 || g_mime_stream_flush(buffered.get()) != 0) {
            why = "cannot write " + path + (errno ? std::string(": ") + std::strerror(errno) : "");
        } else {
            ok = true;
        }
    }
    if (ok && sync && ::fsync(fd) != 0) {
        ok = false;
        why = "cannot sync " + path + ": " + std::strerror(errno);
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = "cannot close " + path + ": " + std::strerror(errno);
    }
    if (!ok) {
        ::unlink(path.c_str());
        return fail(why);
    }
    return true;
}

}  // namespace zintar
