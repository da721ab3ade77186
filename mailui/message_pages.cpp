/*
 * Builds the header and body pages of a message, prepares pages for display and print, and decides
 * what a link in them may open. setTheMessage stores both pages; displayPage replaces the links of
 * a page with numbered ones and keeps the original targets beside the HTML. A clicked link goes
 * back through targetOf to its original target, and actionForLink turns that into an action. Files
 * named by a page or a link are mapped to a path and must pass isAllowed, which depends on the
 * message set last.
 */
#include "mailui/message_pages.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRegularExpression>

#include "mailui/message_list.h"
#include "mailui/message_rules.h"
#include "mailui/open_in.h"
#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "store/store.h"
#include "transfer/html_text.h"

namespace zintar {

namespace {

// How the stored pages name Application Support: relative to the program's folder.
const QString kStoredSupportPrefix = "../Library/Application Support/";
// The scheme of the links displayPage writes. What follows it is an index into
// DisplayPage::targets, as in "zintar-link:0".
const QString kLinkScheme = "zintar-link";

QString escaped(const std::string& text) {
    return QString::fromStdString(escapeHTML(text));
}

// Gives an empty string both when the resource is not found and when reading it fails; the read is
// given a limit of 1 MiB.
QString readResource(const std::string& name, const std::string& type) {
    const std::string path = Bundle::main().pathForResource(name, type);
    std::string bytes;
    if (path.empty() || !paths::readFile(path, bytes, 1024 * 1024)) return {};
    return QString::fromStdString(bytes);
}

// --- Tags of a page ------------------------------------------------------------------------

QString decodeEntities(const QString& value) {
    if (!value.contains('&')) return value;
    // Knows numeric entities and five named ones; others, such as "&nbsp;", stay as written. One
    // pass over the input means that "&amp;lt;" gives "&lt;" and is not decoded a second time.
    static const QRegularExpression entity("&(#[0-9]+|#[xX][0-9a-fA-F]+|amp|lt|gt|quot|apos);");
    QString out;
    qsizetype from = 0;
    for (auto it = entity.globalMatch(value); it.hasNext();) {
        const auto m = it.next();
        out += value.mid(from, m.capturedStart() - from);
        const QString e = m.captured(1);
        char32_t code = 0;
        if (e == "amp")
            code = '&';
        else if (e == "lt")
            code = '<';
        else if (e == "gt")
            code = '>';
        else if (e == "quot")
            code = '"';
        else if (e == "apos")
            code = '\'';
        else if (e.size() > 1 && (e[1] == 'x' || e[1] == 'X'))
            code = e.mid(2).toUInt(nullptr, 16);
        else
            code = e.mid(1).toUInt();
        // toUInt gives 0 for a number too large for it, so that case, a written zero and codes
        // above 0x10FFFF all become the replacement character. "&#x41;" is read in base 16 as 65
        // and gives "A".
        out += code > 0 && code <= 0x10FFFF ? QString::fromUcs4(&code, 1) : QString(QChar(0xFFFD));
        from = m.capturedEnd();
    }
    return out + value.mid(from);
}

QString encodeAttribute(const QString& value) {
    QString out = value;
    // The ampersand has to go first; later it would escape the ampersands of the entities just
    // inserted.
    out.replace('&', "&amp;").replace('"', "&quot;").replace('<', "&lt;").replace('>', "&gt;");
    return out;
}

// The offsets let displayPage cut out or replace one attribute and copy the rest of the tag
// exactly as written.
struct Attribute {
    QString name;                  // lower case
    qsizetype start = 0, end = 0;  // the whole attribute within the tag
    QString value;                 // entities decoded
};

// The attributes stand in the order of the text, which displayPage needs when it copies the pieces
// between them.
struct Tag {
    QString name;  // lower case
    bool closing = false;
    bool selfClosing = false;
    std::vector<Attribute> attributes;
};

bool isNameChar(QChar c) {
    return c.isLetterOrNumber() || c == '-' || c == '_' || c == ':';
}

// Reads one tag, "<" through ">" (quoted values may hold ">").
Tag parseTag(const QString& text) {
    Tag tag;
    qsizetype i = 1;
    const qsizetype n = text.size() - 1;  // the final ">"
    if (i < n && text[i] == '/') {
        tag.closing = true;
        ++i;
    }
    // The name stays empty for text such as a doctype, where "!" follows the "<"; displayPage
    // copies such text unchanged.
    const qsizetype nameStart = i;
    while (i < n && isNameChar(text[i])) ++i;
    tag.name = text.mid(nameStart, i - nameStart).toLower();
    tag.selfClosing = n > 0 && text[n - 1] == '/';
    while (i < n) {
        while (i < n && (text[i].isSpace() || text[i] == '/')) ++i;
        if (i >= n) break;
        Attribute a;
        a.start = i;
        while (i < n && !text[i].isSpace() && text[i] != '=' && text[i] != '/') ++i;
        a.name = text.mid(a.start, i - a.start).toLower();
        // A second index looks past spaces for "=", so that for an attribute without a value i
        // still stands at the end of its name.
        qsizetype j = i;
        while (j < n && text[j].isSpace()) ++j;
        if (j < n && text[j] == '=') {
            ++j;
            while (j < n && text[j].isSpace()) ++j;
            if (j < n && (text[j] == '"' || text[j] == '\'')) {
                const QChar quote = text[j];
                const qsizetype close = text.indexOf(quote, j + 1);
                // Without a closing quote the value runs to the end of the tag.
                const qsizetype end = close < 0 || close > n ? n : close;
                a.value = decodeEntities(text.mid(j + 1, end - j - 1));
                i = std::min(n, end + 1);
            } else {
                const qsizetype valueStart = j;
                while (j < n && !text[j].isSpace()) ++j;
                a.value = decodeEntities(text.mid(valueStart, j - valueStart));
                i = j;
            }
        }
        // Exclusive end: start to end covers the name, the "=" and the quoted value with both
        // quotes.
        a.end = i;
        // A stray "=" gives an empty name. It is left out of the list, but its text survives,
        // since displayPage copies what lies between listed attributes.
        if (a.name.isEmpty()) {
            ++i;
            continue;
        }
        tag.attributes.push_back(a);
    }
    return tag;
}

// These elements have no end tag, so displayPage must not count them as open; otherwise its depths
// would never come back down.
bool isVoidElement(const QString& name) {
    static const QStringList kVoid = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                      "input", "link", "meta", "param", "source", "track", "wbr"};
    return kVoid.contains(name);
}

// The target of an onclick that sets window.location, as the stored pages write them.
std::optional<QString> locationTarget(const QString& onclick) {
    static const QRegularExpression pattern(
        R"(^\s*window\.location(?:\.href)?\s*=\s*(["'])(.*)\1\s*;?\s*$)",
        QRegularExpression::DotMatchesEverythingOption);
    const auto m = pattern.match(onclick);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(2);
}

// The "fake" link of a picture the stored page shows from the message's folder
// ("../Library/Application Support/<folder>/<file>"): the folder, the file and an image type.
std::optional<QString> pictureTarget(const Tag& tag) {
    for (const Attribute& a : tag.attributes) {
        if (a.name != "src" || !a.value.startsWith(kStoredSupportPrefix)) continue;
        const qsizetype slash = a.value.lastIndexOf('/');
        const QString folder = a.value.left(slash);
        const QString file = a.value.mid(slash + 1);
        // The colon separates the fields of the link, so a folder or file name that holds one
        // would be split in the wrong place by actionForLink.
        if (file.isEmpty() || folder.contains(':') || file.contains(':')) return std::nullopt;
        static const QMimeDatabase db;
        // Judged by the file extension alone; the file need not exist and is not opened.
        const QString type = db.mimeTypeForFile(QUrl::fromPercentEncoding(file.toUtf8()),
                                                QMimeDatabase::MatchExtension)
                                 .name();
        // The names stay percent-encoded, since actionForLink decodes them. Passing all three to
        // one arg() call matters: in chained calls a "%20" inside a name would be taken for a
        // place marker. An unknown type becomes plain "image", which still leads to the image
        // branch there.
        return QString("fake://%1:%2:%3")
            .arg(folder, file, type.contains("image") ? type : "image");
    }
    return std::nullopt;
}

}  // namespace

// --- Templates and display ---------------------------------------------------------------

QString fillTemplate(const QString& page, const std::vector<std::pair<QString, QString>>& values) {
    // Goes through the page once and never searches an inserted value, so a subject that contains
    // "__Date__" shows as written. Values go in unescaped; the caller escapes them.
    QString out;
    out.reserve(page.size());
    qsizetype from = 0;
    for (;;) {
        const qsizetype open = page.indexOf("__", from);
        if (open < 0) break;
        const qsizetype close = page.indexOf("__", open + 2);
        if (close < 0) break;
        const QString name = page.mid(open + 2, close - open - 2);
        const auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) {
            return v.first.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (it == values.end()) {
            // Not a placeholder: keep the first "_" and look again from the next one.
            out += page.mid(from, open + 1 - from);
            // Moving on by one character finds names behind an extra underscore: in "a___Date__"
            // the first try reads "_Date", the next one, starting at the second underscore, reads
            // "Date".
            from = open + 1;
            continue;
        }
        out += page.mid(from, open - from) + it->second;
        from = close + 2;
    }
    return out + page.mid(from);
}

// The inverse of the numbering in displayPage. It must be asked on the DisplayPage the link came
// from, as the numbers mean nothing in another. A foreign scheme, a path that is no number and an
// index out of range give none.
std::optional<QString> DisplayPage::targetOf(const QUrl& link) const {
    if (link.scheme() != kLinkScheme) return std::nullopt;
    bool ok = false;
    const int index = link.path().toInt(&ok);
    if (!ok || index < 0 || index >= targets.size()) return std::nullopt;
    return targets[index];
}

DisplayPage displayPage(const QString& page) {
    DisplayPage out;
    QString& html = out.html;
    html.reserve(page.size() + page.size() / 8);
    // An anchor opened inside an element and still to be closed. The depth starts at 1 for the
    // element itself and rises with elements of the same name inside it, so that an inner end tag
    // does not close the anchor too early.
    struct Wrap {
        QString name;
        int depth = 1;
    };
    std::vector<Wrap> wraps;
    int anchorDepth = 0;  // <a> elements of the page itself that are open
    // Each call adds an entry, so the same target used twice gets two numbers.
    const auto linkFor = [&out](const QString& target) {
        out.targets << target;
        return QString("%1:%2").arg(kLinkScheme).arg(out.targets.size() - 1);
    };
    const qsizetype n = page.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype lt = page.indexOf('<', i);
        if (lt < 0) {
            html += page.mid(i);
            break;
        }
        html += page.mid(i, lt - i);
        // Comments are copied whole, so tags inside them are not rewritten or counted. One without
        // an end takes the rest of the page.
        if (page.mid(lt, 4) == "<!--") {
            const qsizetype end = page.indexOf("-->", lt + 4);
            i = end < 0 ? n : end + 3;
            html += page.mid(lt, i - lt);
            continue;
        }
        qsizetype j = lt + 1;
        // Holds the quote character while inside a quoted value and is null outside, so that a ">"
        // within an attribute value does not end the tag.
        QChar quote;
        for (; j < n; ++j) {
            const QChar c = page[j];
            if (!quote.isNull()) {
                if (c == quote) quote = QChar();
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        // A "<" that is never closed is no tag; the rest of the page is copied as it stands.
        if (j >= n) {
            html += page.mid(lt);
            break;
        }
        const QString text = page.mid(lt, j - lt + 1);
        i = j + 1;
        const Tag tag = parseTag(text);
        if (tag.name.isEmpty()) {
            html += text;
            continue;
        }
        if (tag.closing) {
            if (tag.name == "a" && anchorDepth > 0) --anchorDepth;
            // Only an end tag with the name of the innermost wrapped element lowers its depth. At
            // 0 the anchor is closed before the element's own end tag is written, which keeps the
            // nesting correct.
            if (!wraps.empty() && wraps.back().name == tag.name && --wraps.back().depth == 0) {
                html += "</a>";
                wraps.pop_back();
            }
            html += text;
            continue;
        }
        const bool opens = !tag.selfClosing && !isVoidElement(tag.name);
        if (opens && !wraps.empty() && wraps.back().name == tag.name) ++wraps.back().depth;
        if (opens && tag.name == "a") ++anchorDepth;
        // A picture of the message's own (an attachment shown in the page) opens in the
        // attachment viewer like every other attachment, unless it is a link already.
        if (tag.name == "img" && anchorDepth == 0 && wraps.empty()) {
            if (auto target = pictureTarget(tag)) {
                // The picture's tag is copied unchanged inside the new anchor. Both values go into
                // one arg() call, so that a "%20" in the picture's address is not taken for a
                // place marker.
                html += QString("<a href=\"%1\">%2</a>").arg(linkFor(*target), text);
                continue;
            }
        }
        // Rebuild the tag with the links replaced, the rest as written.
        QString rebuilt;
        // The end of the part of the tag already copied; text between replaced attributes is
        // carried over from here.
        qsizetype from = 0;
        std::optional<QString> wrapTarget;
        for (const Attribute& a : tag.attributes) {
            std::optional<QString> replacement;
            if (a.name == "onclick") {
                if (auto target = locationTarget(a.value)) {
                    wrapTarget = *target;
                    // An empty replacement removes the attribute, whereas no replacement leaves it
                    // as written. An onclick that locationTarget does not recognise therefore
                    // stays.
                    replacement = QString();
                }
            } else if (a.name == "href" && tag.name == "a") {
                replacement = QString("href=\"%1\"").arg(encodeAttribute(linkFor(a.value)));
            }
            if (!replacement) continue;
            rebuilt += text.mid(from, a.start - from) + *replacement;
            from = a.end;
        }
        rebuilt += text.mid(from);
        html += rebuilt;
        // The anchor goes inside the element, directly after its start tag, and ends at the
        // matching end tag. A void or self-closing element has no content to put it around.
        if (wrapTarget && opens) {
            html += QString("<a href=\"%1\">").arg(linkFor(*wrapTarget));
            wraps.push_back({tag.name});
        }
    }
    // Elements the page never closed still have their anchors open here.
    for (std::size_t k = 0; k < wraps.size(); ++k) html += "</a>";
    return out;
}

// --- The pages ---------------------------------------------------------------------------

void MessagePages::setTheMessage(const Message_zintar& message) {
    // An empty message leaves the current message and both pages as they were. Otherwise message_
    // is set first, since the file and link methods work on it, and the store is saved only if
    // marking as read reports a change.
    if (!message) return;
    message_ = message;
    if (markMessageRead(message)) hub_.mocSave();
    headerHTML_ = buildHeaderPage(message);
    bodyHTML_ = buildBodyPage(message);
}

// Fills the bundled template. Names and subject come from the message and are escaped one by one,
// because fillTemplate inserts them as they are. The separators between names are added after
// that.
QString MessagePages::buildHeaderPage(const Message_zintar& message) const {
    const QString page = readResource("headerFormat", "html");
    const auto nameOr = [](const std::string& name, const std::string& address) {
        return name.empty() ? address : name;
    };
    std::string from;
    // The sender shows as name, else address; a message without a sender shows the account's name,
    // else "Unknown sender".
    if (const fromAddress sender = message.fromAddressee()) {
        from = nameOr(sender.name(), sender.emailAddress());
    } else {
        from = hub_.accountName().value_or("Unknown sender");
    }
    QStringList to;
    for (const addressee& a : message.addresses())
        to << escaped(nameOr(a.name(), a.emailAddress()));
    QStringList cc;
    for (const ccAddressee& a : message.ccAddresses()) {
        if (!a.name().empty()) cc << escaped(a.name());
    }
    QString date;
    if (const auto sent = message.dateSent()) {
        const QDateTime when =
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(sent->secondsSince1970 * 1000));
        date = escaped(
            (mediumDateText(when.date()) + ", " + shortTimeText(when.time())).toStdString());
    }
    // Each placeholder is listed even when its value is empty, as for a message without a date;
    // one that is not listed would remain visible in the page. Case does not matter in the names.
    return fillTemplate(page, {{"from_name", escaped(from)},
                               {"to_names", to.join(", ")},
                               {"cc_names", cc.join(", ")},
                               {"Date", date},
                               {"Subject", escaped(message.subjectLine())}});
}

// Prefers the HTML body and builds a page from the plain text only when there is none. With
// neither, the page starts out empty.
QString MessagePages::buildBodyPage(const Message_zintar& message) {
    QString page;
    const std::string html = message.messageBodyHTML();
    const std::string text = message.messageBody();
    if (!html.empty()) {
        page = QString::fromStdString(html);
        // Placed at the end of the head, so that this sheet comes after those the message brings
        // and wins over rules of equal weight.
        page.replace("</head>",
                     "<link rel=\"stylesheet\" type=\"text/css\" "
                     "href=\"ZintarMessage.css\"></head>",
                     Qt::CaseInsensitive);
        // The added division also gives printMarkup the "<div" from which it takes the body.
        page.replace("<body>", "<body><div id='MessageText'>", Qt::CaseInsensitive);
        page.replace("</body>", "</div></body>", Qt::CaseInsensitive);
    } else if (!text.empty()) {
        // The text is escaped first, so that it shows as written.
        QString body = escaped(text);
        body.replace("\n", "<br>").replace("\r", "<br>");
        page =
            "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n<html>\r\n"
            "<head>\r\n<meta http-equiv=\"content-type\" content=\"text/html; "
            "charset=ISO-8859-1\">\r\n</head>\r\n<body>" +
            body + "</body></html>";
    }
    return QString::fromStdString(repairDivisionEnds(page.toStdString()));
}

// Joins the two stored pages into one document: the header page gives up its closing tags and its
// screen style sheet, receives the print styles, and the body's content follows. The stored pages
// themselves are not changed.
QString MessagePages::printMarkup() const {
    QString markup = headerHTML_;
    if (const qsizetype end = markup.indexOf("</body>\n</html>"); end >= 0)
        markup.remove(end, QStringLiteral("</body>\n</html>").size());
    // Paper takes its sizes from the print style sheet alone: the screen's sheet sizes the
    // page in pixels and would win over it.
    static const QRegularExpression screenSheet(
        R"re(<link\b[^>]*\bhref\s*=\s*["']?ZintarMessage\.css["']?[^>]*>)re",
        QRegularExpression::CaseInsensitiveOption);
    markup.remove(screenSheet);
    const QString style =
        QString("<style type=\"text/css\">\n%1\n</style>").arg(readResource("ZintarPrint", "css"));
    // Inserted just before the end of the head; a header page without a head gets no print styles.
    if (const qsizetype head = markup.indexOf("</head"); head >= 0) markup.insert(head, style);
    // Starting at the first division leaves out the body page's own doctype and head. A page
    // without a division, such as one made from plain text, is appended whole.
    const qsizetype div = bodyHTML_.indexOf("<div");
    return markup + (div >= 0 ? bodyHTML_.mid(div) : bodyHTML_);
}

// --- Files ---------------------------------------------------------------------------------

QString MessagePages::messageFolder() const {
    // The folder that holds the message's files, or an empty string without a message or
    // attachment folder. A stored path ending in "m1/parts/" gives the one ending in "m1", so that
    // files beside the unpacked parts count as the message's own too.
    const attachmentFolder folder = message_ ? message_.theAttachmentFolder() : attachmentFolder();
    if (!folder) return {};
    QString path = QString::fromStdString(folder.filePath());
    while (path.endsWith('/')) path.chop(1);
    // A folder of unpacked HTML is "parts" inside the message's own folder.
    if (QFileInfo(path).fileName().compare("parts", Qt::CaseInsensitive) == 0)
        path = QFileInfo(path).path();
    return path;
}

// The message's folder is listed only when it has one; an empty name must not reach the test in
// isAllowed.
QStringList MessagePages::resourceFolders() const {
    QStringList folders;
    if (const QString folder = messageFolder(); !folder.isEmpty()) folders << folder;
    folders << QString::fromStdString(Bundle::main().resourcesDirectory());
    return folders;
}

// The single rule for files a page or link may name: they lie inside the message's folder or the
// program's resources. resourcePath and actionForLink both ask here before they give out a path.
bool MessagePages::isAllowed(const QString& path) const {
    for (const QString& folder : resourceFolders()) {
        if (paths::isStrictlyInside(path.toStdString(), folder.toStdString())) return true;
    }
    return false;
}

// Maps a name from a page to a full path: "../Library/Application Support/m1/a.png" becomes
// "m1/a.png" under the support directory, and "ZintarMessage.css" a file among the resources.
// Other names may still hold "..", so the result has to pass isAllowed before use.
QString MessagePages::pathForStoredName(const QString& relative) const {
    if (relative.startsWith(kStoredSupportPrefix))
        return QString::fromStdString(hub_.applicationSupportDirectory()) + "/" +
               relative.mid(kStoredSupportPrefix.size());
    return QString::fromStdString(Bundle::main().resourcesDirectory()) + "/" + relative;
}

std::optional<QString> MessagePages::resourcePath(const QUrl& name) const {
    QString path;
    // An address like "//host/file" has no scheme and so counts as relative; the test of the host
    // keeps it from being read as a local name. Web addresses match neither branch, leave the path
    // empty and are refused.
    if (name.isRelative() && name.host().isEmpty()) {
        path = pathForStoredName(name.path(QUrl::FullyDecoded));
    } else if (name.isLocalFile()) {
        path = name.toLocalFile();
    }
    if (path.isEmpty() || !isAllowed(path)) return std::nullopt;
    return path;
}

// --- Links ---------------------------------------------------------------------------------

LinkAction MessagePages::actionForLink(const QString& target) const {
    // Takes the target as the page wrote it, not the numbered link. Each early return hands back
    // the action with its defaults, apart from anchors and attached messages, which are complete
    // by then.
    LinkAction action;
    if (target.startsWith('#')) {
        action.kind = LinkAction::Kind::ScrollToAnchor;
        action.anchor = target.mid(1);
        return action;
    }
    const QStringList halves = target.split("://");
    // Targets without "://", such as a mailto address, end here, as do those that contain it
    // twice.
    if (halves.size() != 2) return action;
    const QString scheme = halves[0].toLower();
    const QString rest = halves[1];

    if (scheme == "message") {
        const std::string subject = QUrl::fromPercentEncoding(rest.toUtf8()).toStdString();
        // Attached messages are found by their subject alone, so the first one wins when two share
        // it.
        for (const Message_zintar& attached : message_.rfcmessages()) {
            if (attached.subjectLine() == subject) {
                action.kind = LinkAction::Kind::AttachedMessage;
                action.message = attached;
                break;
            }
        }
        return action;
    }
    if (scheme != "fake") return action;

    // The fields are folder, file and an optional type. Splitting comes before decoding, so a
    // colon written as "%3A" in a name stays part of that name.
    const QStringList fields = rest.split(':');
    if (fields.size() != 2 && fields.size() != 3) return action;
    const auto decoded = [](const QString& s) { return QUrl::fromPercentEncoding(s.toUtf8()); };
    const QString fileName = decoded(fields[1]);
    const QString mimeType = fields.size() == 3 ? decoded(fields[2]) : QString();
    const QString path = pathForStoredName(decoded(fields[0]) + "/" + fileName);
    // Tested on the decoded and mapped path, so encoded characters in the link are judged as the
    // file system will see them. A directory is refused too.
    if (fileName.isEmpty() || !isAllowed(path) || !QFileInfo(path).isFile()) {
        log::f("link refused, its file is not the message's own: {}", target.toStdString());
        return action;
    }
    action.path = path;
    const QString extension = QFileInfo(fileName).suffix().toLower();
    static const QStringList kDocuments = {"xls", "doc",     "pdf", "ppt",
                                           "rtf", "numbers", "key", "pages"};
    static const QStringList kText = {"h", "c", "txt"};
    // The Viewer is assumed first and the last branch changes it to OpenIn. An image type given in
    // the link takes precedence over the file's extension, so a "doc" file linked as an image is
    // loaded as image data.
    action.kind = LinkAction::Kind::Viewer;
    if (mimeType.contains("image", Qt::CaseInsensitive)) {
        action.load = LinkAction::Load::Data;
        action.mimeType = mimeType;
    } else if (kDocuments.contains(extension)) {
        action.load = LinkAction::Load::Request;
    } else if (kText.contains(extension)) {
        action.load = LinkAction::Load::Data;
        action.mimeType = "text/plain";
    } else {
        action.kind = LinkAction::Kind::OpenIn;
        action.typeIdentifier = documentTypeForExtension(extension);
    }
    return action;
}

// --- Moving --------------------------------------------------------------------------------

MessagePages::MoveResult MessagePages::moveMessageToFolder(const Mailbox& target) {
    // The checks run from missing to refused, and nothing changes until all have passed. The
    // target is looked up in the store again, as the mailbox may have been deleted since it was
    // chosen.
    Store* store = hub_.managedObjectContext();
    if (!store || !message_ || !store->exists(target)) return MoveResult::NoMailbox;
    if (message_.mailbox() == target) return MoveResult::AlreadyThere;
    if (deleteRefusal(message_)) return MoveResult::InBatch;
    // Only the mailbox changes; unlike a move to the Trash from the list, the status is not set
    // here.
    message_.setMailbox(target);
    std::string error;
    if (!store->save(&error)) log::f("move error {}", error);
    return MoveResult::Moved;
}

}  // namespace zintar
