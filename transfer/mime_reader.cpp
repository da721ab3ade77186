/*
 * Turns the bytes of a mail file into a tree of plain values and writes the mail's parts out as
 * files. loadEml reads the file and hands it to parse, which checks the limits, mends the header
 * block, runs GMime and lets MimeTreeBuilder copy the result, so that nothing returned still
 * points at a GMime object. Once a message's tree is complete, classify sorts its leaves into
 * attachments, related items and attached messages; the first two lists are pointers into that
 * tree. saveAllAttachments and unpackHtml work from these lists, and both take each file name from
 * a SavedPartNames before they write. Files are only ever created, never overwritten.
 */
#include "transfer/mime_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/paths.h"
#include "store/utf8.h"
#include "transfer/gmime_support.h"

namespace zintar {

namespace {

// Changes ASCII letters only, whatever the locale. Bytes above 0x7F stay as they are, so the
// result has the same length as the input and offsets found in one hold in the other; replaceCid
// depends on that.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Valid UTF-8 kept as it is; every byte that is not part of a valid sequence is read as
// ISO Latin 1 (the usual meaning of unlabelled 8-bit mail text).
std::string toValidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            // The byte's value is its code point in Latin 1, so a lone 0xE9 comes out as the two
            // bytes C3 A9.
            appendUTF8(out, static_cast<unsigned char>(s[i]));
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Header values are one line: folding and stray line ends go.
std::string oneLine(const char* v) {
    // GMime gives null for a value that is absent; it is read as the empty string, so callers need
    // no null test of their own.
    std::string s = toValidUTF8(v ? v : "");
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\r' || c == '\n') {
            // One blank stands for a whole "\r\n": the CR adds it and the LF then finds it there.
            // Line ends at the very start add nothing.
            if (!out.empty() && out.back() != ' ' && out.back() != '\t') out.push_back(' ');
        } else if (c != '\0') {
            out.push_back(c);
        }
    }
    return out;
}

// The result is valid UTF-8 for any input: an unknown charset or bytes that do not fit the
// declared one fall back to toValidUTF8 instead of losing the text.
std::string textToUTF8(const std::string& bytes, const std::string& charset) {
    std::string cs = lower(charset);
    // These need no conversion, but still go through toValidUTF8, since mail labelled us-ascii or
    // utf-8 can hold other 8-bit bytes.
    if (cs.empty() || cs == "us-ascii" || cs == "utf-8" || cs == "utf8" || cs == "ascii") {
        return toValidUTF8(bytes);
    }
    const char* name = g_mime_charset_iconv_name(charset.c_str());
    gsize written = 0;
    GError* err = nullptr;
    // g_convert gives null both for a charset it does not know and for a byte sequence that is
    // wrong in it. The error object must be freed in either case, before the result is looked at.
    gchar* converted = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                                 name ? name : charset.c_str(), nullptr, &written, &err);
    if (err) g_error_free(err);
    if (!converted) return toValidUTF8(bytes);
    // The length comes from `written`, not from a terminator, so a NUL inside the text does not
    // cut it short.
    std::string out(converted, written);
    g_free(converted);
    return toValidUTF8(out);
}

// The needle must be given in lower case, as only the hay's letters are folded. Counting ends at
// `stopAt`, so a caller that wants to know whether there are more than N asks for N + 1.
std::size_t countInsensitive(std::string_view hay, std::string_view needle, std::size_t stopAt) {
    std::size_t count = 0;
    if (needle.empty() || hay.size() < needle.size()) return 0;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size()) {
            char c = hay[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != needle[k]) break;
            ++k;
        }
        if (k == needle.size() && ++count >= stopAt) return count;
    }
    return count;
}

// Expects the lower-case type that setType builds. An unlisted type gives no extension, so a
// fallback name is then just "attachment-3".
std::string extensionForType(const std::string& contentType) {
    static const std::map<std::string, std::string> known = {
        {"image/png", ".png"},       {"image/jpeg", ".jpg"}, {"image/gif", ".gif"},
        {"image/bmp", ".bmp"},       {"image/tiff", ".tif"}, {"application/pdf", ".pdf"},
        {"text/plain", ".txt"},      {"text/html", ".html"}, {"text/calendar", ".ics"},
        {"application/zip", ".zip"}, {"audio/mpeg", ".mp3"}, {"video/mp4", ".mp4"},
    };
    auto it = known.find(contentType);
    return it == known.end() ? std::string() : it->second;
}

std::string lastComponent(std::string_view s) {
    // Both kinds of separator count, as the name may come from any system: "C:\docs\a.txt" gives
    // "a.txt". A value that ends in a separator gives an empty string.
    std::size_t cut = s.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? s : s.substr(cut + 1));
}

// The index of the root of a multipart/related part: the one its "start" parameter names
// by Content-ID, else the first. 0 for any other part.
std::size_t relatedRootIndex(const MimePart& p) {
    std::size_t root = 0;
    if (p.isMultipartRelated()) {
        std::string start = p.parameter("start");
        // The parameter is written with angle brackets while contentId() is compared without them:
        // "<a@b>" becomes "a@b".
        if (start.size() > 2 && start.front() == '<' && start.back() == '>')
            start = start.substr(1, start.size() - 2);
        for (std::size_t i = 0; !start.empty() && i < p.numParts(); ++i) {
            // The search goes on after a hit, so of several parts with the same Content-ID the
            // last is the root. When none matches, the root stays 0.
            if (p.part(i)->contentId() == start) root = i;
        }
    }
    return root;
}

// One line of the top header block: [begin, end) without its line end, and where the next
// line starts.
struct Line {
    std::size_t begin, end, next;
};
// For "abc\r\ndef" at 0 this gives begin 0, end 3, next 5. A last line without a line end has
// `next` at the end of the text, which is what ends the callers' loops.
Line lineAt(std::string_view s, std::size_t pos) {
    std::size_t nl = s.find('\n', pos);
    std::size_t next = nl == std::string_view::npos ? s.size() : nl + 1;
    std::size_t end = nl == std::string_view::npos ? s.size() : nl;
    // The test against `pos` keeps `end` from moving in front of the line's own start when the
    // line is empty.
    if (end > pos && s[end - 1] == '\r') --end;
    return {pos, end, next};
}

bool isHeaderLine(std::string_view line) {
    // A field name (printable, no colon, no blank) and its colon; a folded line.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return true;
    // The colon must come before any blank or non-ASCII byte. "Dear all:" fails at its blank, and
    // a single word without a colon fails at the end of the loop.
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == ':') return true;
        if (c < 0x21 || c > 0x7E) return false;
    }
    return false;
}

// Mail as it is written in the wild, mended where mail readers agree on its meaning:
// blank lines before the headers are dropped, and a header block that runs into text
// without the empty line between them ends where that text begins (a line holding only
// blanks is a folded header line, as the standard has it). Returns the bytes to parse;
// `storage` holds them when they had to change.
std::string_view repairHeaderBlock(std::string_view bytes, std::string& storage) {
    std::size_t start = 0;
    while (start < bytes.size()) {
        Line l = lineAt(bytes, start);
        if (bytes.substr(l.begin, l.end - l.begin).find_first_not_of(" \t") !=
            std::string_view::npos)
            break;
        start = l.next;
    }
    // Every offset from here on counts from the first line that holds something, not from the
    // start of the file.
    bytes.remove_prefix(start);
    for (std::size_t pos = 0; pos < bytes.size();) {
        Line l = lineAt(bytes, pos);
        std::string_view line = bytes.substr(l.begin, l.end - l.begin);
        if (line.empty()) return bytes;  // the header block ends as it should
        // An mbox separator heads some saved mail; the parser knows it.
        if (pos == 0 && line.substr(0, 5) == "From ") {
            pos = l.next;
            continue;
        }
        if (!isHeaderLine(line)) {
            if (pos == 0) return bytes;  // no header at all: the parser decides
            // The added line end copies the style of the line where the text begins. lineAt leaves
            // `end` on the '\r' if there was one, so that byte tells which it is.
            const bool crlf = l.end > pos && l.end < bytes.size() && bytes[l.end] == '\r';
            storage.reserve(bytes.size() + 2);
            // "Subject: x\nHello all\n" becomes "Subject: x\n\nHello all\n": the headers, an empty
            // line, then the text unchanged.
            storage.assign(bytes.substr(0, pos));
            storage += crlf ? "\r\n" : "\n";
            storage.append(bytes.substr(pos));
            // The view now points into `storage`, so the caller must keep that string alive and
            // unchanged for as long as it uses the result.
            return storage;
        }
        pos = l.next;
    }
    return bytes;
}

}  // namespace

// Turns GMime's objects into our values.
class MimeTreeBuilder {
  public:
    // Counts over the whole file, attached messages included, because one builder serves every
    // level; kMaxParts is therefore a limit for the file and not for each message.
    std::size_t parts = 0;
    bool crlf = false;  // the file's lines end in "\r\n"

    // Fills `out` in a fixed order: headers first, since header("From") below reads them, then the
    // part tree, and the roles last.
    void buildMessage(GMimeMessage* msg, MailMessage& out, int depth) {
        // GMime keeps the Content-* headers with the message's part; the header block of
        // the file holds both, in the order of their offsets.
        GMimeObject* top = g_mime_message_get_mime_part(msg);
        std::vector<std::pair<gint64, MailHeader>> block;
        for (GMimeObject* holder : {GMIME_OBJECT(msg), top}) {
            GMimeHeaderList* list = holder ? g_mime_object_get_header_list(holder) : nullptr;
            int count = list ? g_mime_header_list_get_count(list) : 0;
            for (int i = 0; i < count; ++i) {
                GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
                if (!h) continue;
                block.push_back(
                    {g_mime_header_get_offset(h),
                     {oneLine(g_mime_header_get_name(h)), oneLine(g_mime_header_get_value(h))}});
            }
        }
        // The sort is stable, so headers with equal offsets keep GMime's order, the message's own
        // before those of its part.
        std::stable_sort(block.begin(), block.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& entry : block) out.headers_.push_back(std::move(entry.second));
        out.subject_ = oneLine(g_mime_message_get_subject(msg));
        if (GDateTime* d = g_mime_message_get_date(msg)) {
            out.date_ = Date{static_cast<double>(g_date_time_to_unix(d))};
        }
        // Tells a mail without a From header, where from_ is left alone, from one whose From holds
        // no usable address, where it becomes an empty MailboxAddress.
        if (out.header("From")) {
            auto from = addresses(g_mime_message_get_from(msg));
            out.from_ = from.empty() ? MailboxAddress{} : from.front();
        }
        out.to_ = addresses(g_mime_message_get_to(msg));
        out.cc_ = addresses(g_mime_message_get_cc(msg));
        out.bcc_ = addresses(g_mime_message_get_bcc(msg));

        if (top) {
            buildPart(top, out.root_, depth + 1);
        } else {
            // A message for which GMime has no part at all still gets a typed root: an empty
            // text/plain.
            setType(out.root_, "text", "plain");
        }
        bool bodySeen = false;
        // Must follow buildPart: classify stores the addresses of parts, and a parts_ vector that
        // still grew would move them. An attached message has already been sorted by its own
        // buildMessage call.
        classify(out, out.root_, false, false, bodySeen);
    }

  private:
    static void setType(MimePart& p, const std::string& type, const std::string& sub) {
        p.mediaType_ = lower(type);
        p.mediaSubtype_ = lower(sub);
        // contentType_ is set only when both halves are known. classify takes an empty one as
        // neither body nor file.
        p.contentType_ = p.mediaType_.empty() || p.mediaSubtype_.empty()
                             ? std::string()
                             : p.mediaType_ + "/" + p.mediaSubtype_;
    }

    // Gives one flat list: a group is replaced by its members and its own name is dropped. Groups
    // nested more than four deep add nothing, which bounds the recursion.
    static std::vector<MailboxAddress> addresses(InternetAddressList* list, int depth = 0) {
        std::vector<MailboxAddress> out;
        if (!list || depth > 4) return out;
        int n = internet_address_list_length(list);
        for (int i = 0; i < n && out.size() < 10000; ++i) {
            InternetAddress* a = internet_address_list_get_address(list, i);
            if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
                const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
                std::string address = oneLine(addr);
                // An empty quoted mailbox ("<\"\">") names no address at all.
                if (address == "\"\"") address.clear();
                out.push_back({oneLine(internet_address_get_name(a)), std::move(address)});
            } else if (INTERNET_ADDRESS_IS_GROUP(a)) {
                auto members = addresses(
                    internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), depth + 1);
                out.insert(out.end(), members.begin(), members.end());
            }
        }
        return out;
    }

    // Fills `p` from `obj` and goes down into children and attached messages. `depth` grows by one
    // at each step and `parts` with each call; where a limit is reached the part itself stays,
    // without what lies below it.
    void buildPart(GMimeObject* obj, MimePart& p, int depth) {
        ++parts;
        GMimeContentType* ct = g_mime_object_get_content_type(obj);
        if (ct) {
            const char* t = g_mime_content_type_get_media_type(ct);
            const char* s = g_mime_content_type_get_media_subtype(ct);
            setType(p, oneLine(t), oneLine(s));
            // A type without a subtype ("text") is not a valid type: read as text/plain.
            if (const char* raw = g_mime_object_get_header(obj, "Content-Type")) {
                std::string_view value(raw);
                // Only the text before the first ';' is looked at, so "text; charset=utf-8"
                // becomes text/plain, while a '/' inside a parameter does not count as a subtype.
                // A header with no type at all keeps the type GMime gave it.
                value = value.substr(0, value.find(';'));
                if (value.find_first_not_of(" \t\r\n") != std::string_view::npos &&
                    value.find('/') == std::string_view::npos)
                    setType(p, "text", "plain");
            }
            GMimeParamList* params = g_mime_content_type_get_parameters(ct);
            int n = params ? g_mime_param_list_length(params) : 0;
            for (int i = 0; i < n; ++i) {
                GMimeParam* param = g_mime_param_list_get_parameter_at(params, i);
                std::string key = lower(oneLine(g_mime_param_get_name(param)));
                // The first of several parameters with the same name wins. Keys are stored in
                // lower case because parameter() looks them up as given.
                if (!p.params_.count(key)) p.params_[key] = oneLine(g_mime_param_get_value(param));
            }
        }
        // Reads params_, so it has to come after the loop above.
        p.name_ = p.parameter("name");
        if (GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj)) {
            p.disposition_ = lower(oneLine(g_mime_content_disposition_get_disposition(disp)));
            p.filename_ = oneLine(g_mime_content_disposition_get_parameter(disp, "filename"));
        }
        p.contentId_ = oneLine(g_mime_object_get_content_id(obj));

        if (GMIME_IS_MULTIPART(obj)) {
            GMimeMultipart* mp = GMIME_MULTIPART(obj);
            int n = g_mime_multipart_get_count(mp);
            if (n == 0) {
                // No boundary, or one that never appears: the parser found no part and
                // kept the whole body before it. It is read as the plain text it is, as
                // other mail readers do, rather than lost.
                const char* raw = g_mime_multipart_get_prologue(mp);
                std::string text = raw ? raw : "";
                if (const char* tail = g_mime_multipart_get_epilogue(mp)) text += tail;
                // A body of blanks only is not worth rescuing; the part then stays a multipart
                // without children.
                if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
                    // The parser gives its lines without their "\r": they get it back in a
                    // file written with "\r\n", as the text of every other part has it.
                    if (crlf) {
                        std::string withCR;
                        for (std::size_t i = 0; i < text.size(); ++i) {
                            // Only a bare '\n' gets a '\r': "a\nb" becomes "a\r\nb", and a "\r\n"
                            // already there is not doubled.
                            if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
                                withCR.push_back('\r');
                            withCR.push_back(text[i]);
                        }
                        text = std::move(withCR);
                    }
                    // The new type is what findBodyPart compares, so the rescued text can serve as
                    // the mail's plain body.
                    setType(p, "text", "plain");
                    p.body_ = textToUTF8(text, p.parameter("charset"));
                    return;
                }
            }
            if (depth >= MailMessage::kMaxDepth) return;
            for (int i = 0; i < n && parts < MailMessage::kMaxParts; ++i) {
                GMimeObject* child = g_mime_multipart_get_part(mp, i);
                if (!child) continue;
                p.parts_.emplace_back();
                // The reference to the new last child stays valid during the call, because the
                // recursion adds only to that child's own parts_, never to this vector.
                buildPart(child, p.parts_.back(), depth + 1);
            }
        } else if (GMIME_IS_MESSAGE_PART(obj)) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
            // Beyond the limits message_ stays null. classify then sees a "message" part with
            // nothing attached and gives it no role.
            if (inner && depth < MailMessage::kMaxDepth && parts < MailMessage::kMaxParts) {
                p.message_ = std::make_shared<MailMessage>();
                buildMessage(inner, *p.message_, depth + 1);
            }
        } else if (GMIME_IS_PART(obj)) {
            GMimePart* part = GMIME_PART(obj);
            p.contentLocation_ = oneLine(g_mime_part_get_content_location(part));
            if (GMimeDataWrapper* content = g_mime_part_get_content(part)) {
                GRef<GMimeStream> mem(g_mime_stream_mem_new());
                // GMime undoes the transfer encoding while it writes, so body_ receives the
                // decoded content and not, say, the base64 text.
                g_mime_data_wrapper_write_to_stream(content, mem.p);
                GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
                if (bytes && bytes->len > 0) {
                    p.body_.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
                }
            }
            // Only text is converted. Other parts keep their decoded bytes exactly, as a charset
            // conversion would damage an image or an archive.
            if (p.isText()) p.body_ = textToUTF8(p.body_, p.parameter("charset"));
        }
    }

    // Gives the leaves their roles (see MailMessage). A text part that carries a file name
    // and says nothing of its disposition is a file when the body came before it (mail
    // programs read it so); the alternatives of the body stay text.
    static void classify(MailMessage& m, MimePart& p, bool relatedItem, bool alternative,
                         bool& bodySeen) {
        if (p.isMultipart()) {
            std::size_t root = relatedRootIndex(p);
            for (std::size_t i = 0; i < p.numParts(); ++i) {
                // Once set, either flag holds for everything below. In a related part with an
                // alternative (plain, html) first and an image second, the root is 0: both texts
                // can be the body and the image becomes a related item.
                classify(m, p.parts_[i], relatedItem || (p.isMultipartRelated() && i != root),
                         alternative || p.isMultipartAlternative(), bodySeen);
            }
        } else if (p.attachedMessage()) {
            // Tested before `relatedItem`, so a mail attached inside a multipart/related is still
            // listed as an attached message.
            m.attachedMessages_.push_back(p.attachedMessage());
        } else if (relatedItem) {
            m.related_.push_back(&p);
        } else if (p.mediaType() == "message" || p.contentType().empty()) {
            // Reports' status parts and the like: neither body nor file.
        } else if (!p.isText() || p.isAttachment()) {
            m.attachments_.push_back(&p);
        } else if (bodySeen && !alternative && p.disposition().empty() &&
                   (!p.filename().empty() || !p.name().empty())) {
            p.namedFile_ = true;
            m.attachments_.push_back(&p);
        } else {
            bodySeen = true;
        }
    }
};

// An index out of range gives null. The loops in this code stay below numParts() and so use the
// result directly.
const MimePart* MimePart::part(std::size_t index) const {
    return index < parts_.size() ? &parts_[index] : nullptr;
}

// The name must be in lower case. A missing parameter gives a reference to one shared empty
// string, so it looks the same as an empty value.
const std::string& MimePart::parameter(const std::string& lowerName) const {
    static const std::string empty;
    auto it = params_.find(lowerName);
    return it == params_.end() ? empty : it->second;
}

std::shared_ptr<MailMessage> MailMessage::loadEml(const std::string& path, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = "cannot read the mail file: " + std::string(std::strerror(errno));
        return nullptr;
    }
    // Tested before reading, so that an oversized file is turned down without loading it.
    if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
        if (error) *error = "the mail file is too large";
        return nullptr;
    }
    std::string bytes;
    // The size is tested again on the bytes actually read, since the file may have grown after the
    // stat call.
    if (!paths::readFile(path, bytes, kMaxFileBytes + 1) || bytes.size() > kMaxFileBytes) {
        if (error) *error = "cannot read the mail file";
        return nullptr;
    }
    return parse(bytes, error);
}

// Gives null when the bytes cannot be read as a mail, with the reason in `error` if the caller
// passed one. The checks come in order of cost, so GMime only sees input within the limits.
std::shared_ptr<MailMessage> MailMessage::parse(std::string_view bytes, std::string* error) {
    if (bytes.size() > kMaxFileBytes) {
        if (error) *error = "the mail file is too large";
        return nullptr;
    }
    // GMime's parser recurses once per nesting level, and every level needs a header block
    // of its own: bounding those bounds the recursion.
    if (countInsensitive(bytes, "content-type", kMaxHeaderBlocks + 1) > kMaxHeaderBlocks) {
        if (error) *error = "the mail file has too many parts";
        return nullptr;
    }
    std::size_t firstNonSpace = bytes.find_first_not_of(" \t\r\n");
    if (firstNonSpace == std::string_view::npos) {
        if (error) *error = "the mail file is empty";
        return nullptr;
    }
    // Declared here because `bytes` may point into it from the next line to the end of the
    // function.
    std::string repaired;
    bytes = repairHeaderBlock(bytes, repaired);
    initGMime();
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
    GRef<GMimeMessage> msg(g_mime_parser_construct_message(parser.p, nullptr));
    if (!msg.p) {
        if (error) *error = "the mail file is not a message";
        return nullptr;
    }
    auto out = std::make_shared<MailMessage>();
    MimeTreeBuilder builder;
    const std::size_t firstLineEnd = bytes.find('\n');
    // The first line decides for the whole file. It must be known before buildMessage runs, as a
    // multipart without parts needs it there.
    builder.crlf = firstLineEnd != std::string_view::npos && firstLineEnd > 0 &&
                   bytes[firstLineEnd - 1] == '\r';
    builder.buildMessage(msg.p, *out, 0);
    // repairHeaderBlock lets text without any header through, and it ends here: an empty header
    // list means that the bytes were not a mail.
    if (out->headers_.empty()) {
        if (error) *error = "the mail file has no headers";
        return nullptr;
    }
    return out;
}

// The name matches without regard to case and the first header of that name wins. No value means
// the header is absent; an empty string means it is there without content.
std::optional<std::string> MailMessage::header(std::string_view name) const {
    std::string want = lower(name);
    for (const auto& h : headers_) {
        if (lower(h.name) == want) return h.value;
    }
    return std::nullopt;
}

namespace {
// Searches depth first and returns the first match in mail order. The pointer goes into the
// message's tree and is good only while that message lives.
const MimePart* findBodyPart(const MimePart& p, const char* type, bool relatedItem) {
    if (p.isMultipart()) {
        // The same root rule as in classify, so an HTML file among the related items is not taken
        // for the body.
        std::size_t root = relatedRootIndex(p);
        for (std::size_t i = 0; i < p.numParts(); ++i) {
            if (auto* f = findBodyPart(*p.part(i), type,
                                       relatedItem || (p.isMultipartRelated() && i != root)))
                return f;
        }
        return nullptr;
    }
    if (!relatedItem && p.contentType() == type && !p.isAttachment()) return &p;
    return nullptr;
}
}  // namespace

const MimePart* MailMessage::plainTextPart() const {
    return findBodyPart(root_, "text/plain", false);
}
const MimePart* MailMessage::htmlPart() const {
    return findBodyPart(root_, "text/html", false);
}
// No value means that the mail has no such part; a part with an empty body gives an empty string.
std::optional<std::string> MailMessage::plainTextBody() const {
    const MimePart* p = plainTextPart();
    return p ? std::optional<std::string>(p->bodyDecoded()) : std::nullopt;
}
std::optional<std::string> MailMessage::htmlBody() const {
    const MimePart* p = htmlPart();
    return p ? std::optional<std::string>(p->bodyDecoded()) : std::nullopt;
}

// --- names and files ------------------------------------------------------------------

std::string safeFileName(std::string_view raw, const std::string& fallback) {
    // The directory part is cut off first, so "../../x/a.txt" is treated as "a.txt". After
    // toValidUTF8 each sequence length in the loop is at least 1, so the loop moves on every time.
    std::string base = toValidUTF8(lastComponent(raw));
    std::string clean;
    for (std::size_t i = 0; i < base.size();) {
        std::size_t n = utf8SequenceLength(base, i);
        unsigned char c = static_cast<unsigned char>(base[i]);
        // Drops the control characters below 0x20, DEL, and U+0080 to U+009F, which UTF-8 writes
        // as C2 80 to C2 9F.
        bool control = c < 0x20 || c == 0x7F ||
                       (n == 2 && c == 0xC2 && static_cast<unsigned char>(base[i + 1]) < 0xA0);
        if (!control) clean.append(base, i, n);
        i += n;
    }
    auto notSpace = [](char c) { return c != ' ' && c != '\t'; };
    // Trimmed after the control characters are gone, as removing them can leave blanks at either
    // end.
    clean.erase(clean.begin(), std::find_if(clean.begin(), clean.end(), notSpace));
    clean.erase(std::find_if(clean.rbegin(), clean.rend(), notSpace).base(), clean.end());
    constexpr std::size_t kMax = 200;
    if (clean.size() > kMax) {
        // The limit is in bytes. An extension of up to 16 bytes, dot included, survives the cut: a
        // 250-byte name ending in ".pdf" keeps 196 bytes and the extension, 200 in all. A longer
        // ending is cut like the rest.
        std::size_t dot = clean.rfind('.');
        std::string ext =
            dot != std::string::npos && clean.size() - dot <= 16 ? clean.substr(dot) : "";
        // The cut then moves back while it would land on a UTF-8 continuation byte, so no
        // character is split; the result may be a few bytes under the limit.
        std::size_t keep = kMax - ext.size();
        while (keep > 0 && (static_cast<unsigned char>(clean[keep]) & 0xC0) == 0x80) --keep;
        clean = clean.substr(0, keep) + ext;
    }
    // "." and ".." name directories and cannot be files. The fallback is returned as given, so
    // callers must pass one that is already a usable name.
    if (clean.empty() || clean == "." || clean == "..") return fallback;
    return clean;
}

const std::string* SavedPartNames::nameOf(const MimePart* part) const {
    auto it = names_.find(part);
    return it == names_.end() ? nullptr : &it->second;
}

// The name must be in lower case, because assign compares lower-case names. A reservation holds
// for this one directory only.
void SavedPartNames::reserve(const std::string& dir, const std::string& lowerName) {
    taken_[dir].insert(lowerName);
}

const std::string& SavedPartNames::assign(const MimePart* part, const std::string& dir,
                                          std::string_view wanted, const std::string& fallback) {
    // A part keeps its first name, so asking again, for instance by a second
    // assignAttachmentNames, changes nothing.
    if (auto* existing = nameOf(part)) return *existing;
    std::string name = safeFileName(wanted, fallback);
    std::string stem = name, ext;
    std::size_t dot = name.rfind('.');
    // A dot in first place does not start an extension: ".profile" is all stem, and its second
    // copy is ".profile-2".
    if (dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    auto& taken = taken_[dir];
    auto free = [&](const std::string& candidate) {
        struct stat st {};
        // A name must be new both among those given out, without regard to case since some file
        // systems ignore it, and on disk. lstat does not follow links, so a link that leads
        // nowhere still counts as taken.
        return !taken.count(lower(candidate)) && ::lstat((dir + "/" + candidate).c_str(), &st) != 0;
    };
    // With "a.pdf" taken the next tries are "a-2.pdf" and "a-3.pdf"; the number goes before the
    // extension so that the file keeps its type.
    for (int n = 2; !free(name); ++n) name = stem + "-" + std::to_string(n) + ext;
    taken.insert(lower(name));
    return names_[part] = name;
}

bool writeNewFile(const std::string& path, std::string_view bytes) {
    // O_EXCL makes the call fail if anything has that name, even if it appeared after assign
    // looked. Mode 0600 leaves the file to its owner alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Half a file is no file: it goes, and errno keeps the reason.
    auto fail = [&](bool open) {
        // Saved before close and unlink, which may change errno. An errno of 0 becomes EIO, so a
        // failure always carries a reason.
        const int error = errno ? errno : EIO;
        // After a failed close the descriptor must not be closed again, so that caller passes
        // false.
        if (open) ::close(fd);
        ::unlink(path.c_str());
        errno = error;
        return false;
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;  // nothing more fits
        if (n <= 0) return fail(true);
        // write may take fewer bytes than it was given; the loop goes on from where it stopped.
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the file counts as written only
    // after this.
    if (::close(fd) != 0) return fail(false);
    return true;
}

namespace {
bool isRealDirectory(const std::string& path) {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link to a directory is not accepted.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes the first that is set: the disposition's file name, the type's name, then the end of the
// content location. The result may be empty, and assign then uses the fallback.
std::string wantedName(const MimePart& p) {
    if (!p.filename().empty()) return p.filename();
    if (!p.name().empty()) return p.name();
    return lastComponent(p.contentLocation());
}
}  // namespace

void assignAttachmentNames(const MailMessage& mail, const std::string& folder,
                           SavedPartNames& names) {
    // Keeps these two names free in the folder: an attachment called "parts" is saved as
    // "parts-2".
    names.reserve(folder, "file.html");
    names.reserve(folder, "parts");
    std::size_t index = 0;
    for (const MimePart* p : mail.attachments()) {
        // Counts every attachment, named or not, so the number is its place in the mail: an
        // unnamed PNG in third place becomes "attachment-3.png".
        ++index;
        std::string fallback =
            "attachment-" + std::to_string(index) + extensionForType(p->contentType());
        names.assign(p, folder, wantedName(*p), fallback);
    }
}

namespace {
void noteWriteError(int* writeError) {
    // Keeps the first error only, so the caller must set the value to 0 beforehand. It reads errno
    // and so has to run straight after the call that failed.
    if (writeError && *writeError == 0) *writeError = errno ? errno : EIO;
}
}  // namespace

bool saveAllAttachments(const MailMessage& mail, const std::string& folder, SavedPartNames& names,
                        int* writeError) {
    if (!isRealDirectory(folder)) {
        // Set by hand, because lstat succeeds on a path that exists but is no directory and then
        // leaves no reason.
        errno = ENOENT;
        noteWriteError(writeError);
        return false;
    }
    assignAttachmentNames(mail, folder, names);
    bool ok = true;
    for (const MimePart* p : mail.attachments()) {
        // nameOf cannot be null here, as assignAttachmentNames has just named every attachment.
        // One failed file does not stop the others; it only makes the result false.
        if (!writeNewFile(folder + "/" + *names.nameOf(p), p->bodyDecoded())) {
            noteWriteError(writeError);
            ok = false;
        }
    }
    return ok;
}

// Works byte by byte on the UTF-8 form: "é 1.png" becomes "%C3%A9%201.png". A '/' is kept, so a
// path stays a path.
std::string percentEncode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

namespace {
// Replaces every "cid:<id>" (the scheme without regard to case) by `target`.
void replaceCid(std::string& html, const std::string& id, const std::string& target) {
    // An empty identifier would match every "cid:" in the text.
    if (id.empty()) return;
    std::string needle = "cid:" + id;
    std::string low = lower(html);
    std::string lowNeedle = lower(needle);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        // The search runs on the lower-case copy while the text is copied from `html`; both have
        // the same length, so `hit` is valid in each.
        std::size_t hit = low.find(lowNeedle, pos);
        if (hit == std::string::npos) break;
        // The identifier itself is compared exactly; it must end at a quote or a space.
        bool exact = html.compare(hit + 4, id.size(), id) == 0;
        std::size_t end = hit + needle.size();
        // Without this test the identifier "img1" would also match the start of "cid:img10" and
        // spoil that link.
        bool bounded = end == html.size() || html[end] == '"' || html[end] == '\'' ||
                       html[end] == ' ' || html[end] == '>' || html[end] == ')';
        out.append(html, pos, hit - pos);
        if (exact && bounded) {
            out += target;
        } else {
            // A hit that is not this identifier is copied unchanged, and the search goes on behind
            // it.
            out.append(html, hit, needle.size());
        }
        pos = end;
    }
    out.append(html, pos, std::string::npos);
    html = std::move(out);
}

// Replaces the value only where it fills a whole quoted string, in either kind of quotes, so the
// same words in running text stay.
void replaceQuoted(std::string& html, const std::string& value, const std::string& target) {
    if (value.empty()) return;
    for (char q : {'"', '\''}) {
        std::string needle = std::string(1, q) + value + q;
        std::string repl = std::string(1, q) + target + q;
        // Continues behind the replacement. Searching it again would never end if `target` equals
        // `value`.
        for (std::size_t pos = html.find(needle); pos != std::string::npos;
             pos = html.find(needle, pos + repl.size())) {
            html.replace(pos, needle.size(), repl);
        }
    }
}
}  // namespace

// True only when the HTML file itself was written. A related item that could not be saved is noted
// in `writeError` but does not stop the rest, so a caller that cares must look at both.
bool unpackHtml(const MailMessage& mail, const std::string& folder, const std::string& htmlFile,
                const std::string& partsDir, SavedPartNames& names, int* writeError) {
    const MimePart* htmlPart = mail.htmlPart();
    if (!htmlPart || !isRealDirectory(folder)) return false;
    const std::string partsPath = folder + "/" + partsDir;
    // A directory left from before may be used again. EEXIST is also what a plain file of that
    // name gives, so the check below decides.
    if (::mkdir(partsPath.c_str(), 0700) != 0 && errno != EEXIST) {
        noteWriteError(writeError);
        return false;
    }
    if (!isRealDirectory(partsPath)) return false;
    // Reserved so that attachments named later with the same SavedPartNames do not take the name
    // of the page or of its directory.
    names.reserve(folder, lower(htmlFile));
    names.reserve(folder, lower(partsDir));

    std::string html = htmlPart->bodyDecoded();
    std::size_t index = 0;
    for (const MimePart* p : mail.relatedItems()) {
        ++index;
        std::string fallback =
            "attachment-" + std::to_string(index) + extensionForType(p->contentType());
        const std::string& name = names.assign(p, partsPath, wantedName(*p), fallback);
        if (!writeNewFile(partsPath + "/" + name, p->bodyDecoded())) {
            noteWriteError(writeError);
            // The page keeps its original reference for this item rather than a link to a file
            // that is not there.
            continue;
        }
        // The link is relative to `folder`, where the page lies: "parts/logo%201.png" for a file
        // "logo 1.png" in a directory "parts". Only the link is encoded, not the name on disk.
        std::string target = partsDir + "/" + percentEncode(name);
        replaceCid(html, p->contentId(), target);
        replaceQuoted(html, p->contentLocation(), target);
    }
    // Written last, since the links are known only after every related item has its name and its
    // file.
    if (writeNewFile(folder + "/" + htmlFile, html)) return true;
    noteWriteError(writeError);
    return false;
}

}  // namespace zintar
