/*
 * Cleans HTML, turns it into plain text, and escapes text for use in HTML, with libxml2 doing the
 * parsing. sanitizeHTML builds a tree, lets Sanitizer edit it in place, then serialises what
 * remains of the body as ASCII; link and style elements are copied out separately along the way.
 * htmlToPlainText walks an unedited tree with TextWriter, which gathers raw text first and tidies
 * its lines at the end. The remaining public functions work directly on the bytes without a
 * parser. Calls share only the one-time parser set-up and the constant entity table.
 */
#include "transfer/html_text.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/xmlsave.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "store/utf8.h"

namespace zintar {

namespace {

void initXml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Decodes one code point at s[i]; 0xFFFD and one byte for an invalid sequence.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    char32_t cp = 0;
    std::size_t n = utf8SequenceLength(s, i, &cp);
    if (n == 0) {
        // Stepping over one byte even on bad input keeps the callers' loops moving; the next byte
        // may start a valid sequence again.
        ++i;
        return 0xFFFD;
    }
    i += n;
    return cp;
}

const std::unordered_map<char32_t, const char*>& namedEntities() {
    static const std::unordered_map<char32_t, const char*> table = [] {
        std::unordered_map<char32_t, const char*> t;
        // The position in this array is the code point minus 160, so the order must not change:
        // "eacute" is at index 73 and gets 160 + 73 = 233.
        static const char* latin1[96] = {
            "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",
            "uml",    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",
            "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",  "para",   "middot",
            "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest",
            "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
            "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",
            "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",
            "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",
            "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
            "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
            "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
            "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
        for (int k = 0; k < 96; ++k) t[static_cast<char32_t>(160 + k)] = latin1[k];
        const std::pair<char32_t, const char*> special[] = {
            {338, "OElig"},   {339, "oelig"},  {352, "Scaron"},  {353, "scaron"},
            {376, "Yuml"},    {402, "fnof"},   {710, "circ"},    {732, "tilde"},
            {8194, "ensp"},   {8195, "emsp"},  {8201, "thinsp"}, {8204, "zwnj"},
            {8205, "zwj"},    {8206, "lrm"},   {8207, "rlm"},    {8211, "ndash"},
            {8212, "mdash"},  {8216, "lsquo"}, {8217, "rsquo"},  {8218, "sbquo"},
            {8220, "ldquo"},  {8221, "rdquo"}, {8222, "bdquo"},  {8224, "dagger"},
            {8225, "Dagger"}, {8226, "bull"},  {8230, "hellip"}, {8240, "permil"},
            {8242, "prime"},  {8243, "Prime"}, {8249, "lsaquo"}, {8250, "rsaquo"},
            {8364, "euro"},   {8482, "trade"}};
        for (const auto& [cp, name] : special) t[cp] = name;
        return t;
    }();
    return table;
}

// Changes only A to Z and leaves bytes of multi-byte characters alone, whatever the locale. The
// result has the same length as the input, and disableHttpLinks and repairDivisionEnds rely on
// that to use offsets found in the lower-case copy on the original.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Copies the string, so the result stays valid after the node or buffer it came from is freed;
// null becomes an empty string.
std::string str(const xmlChar* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

// Writes one node with its subtree as HTML, with formatting off so that no layout whitespace is
// added. The text may still hold non-ASCII characters, which is why the callers pass it through
// asciiOnly. Gives an empty string if no buffer can be allocated.
std::string serialize(xmlDocPtr doc, xmlNodePtr node) {
    xmlOutputBufferPtr out = xmlAllocOutputBuffer(nullptr);
    if (!out) return {};
    htmlNodeDumpFormatOutput(out, doc, node, nullptr, 0);
    xmlOutputBufferFlush(out);
    // The content belongs to the buffer, so it has to be copied before the close.
    std::string s(reinterpret_cast<const char*>(xmlOutputBufferGetContent(out)),
                  xmlOutputBufferGetSize(out));
    xmlOutputBufferClose(out);
    return s;
}

// Frees the document with every node still linked into it. Nodes that were unlinked are no longer
// reached from here and must be freed by whoever unlinked them, as Sanitizer::clean does.
struct DocGuard {
    xmlDocPtr doc;
    ~DocGuard() {
        if (doc) xmlFreeDoc(doc);
    }
};

// The caller owns the returned document; null means that no tree could be made. Input is taken as
// UTF-8 whatever charset the HTML itself declares, since that declaration is ignored.
xmlDocPtr parseHTML(std::string_view html) {
    initXml();
    // The parser takes the length as an int, so a larger size would not survive the cast below.
    if (html.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    return htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                          HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                              HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC);
}

// Scripts go with their text. The other forbidden elements go but keep what they hold (the
// fallback text of an iframe or object, the text around a form's fields), cleaned in turn.
bool isDroppedElement(const std::string& name) {
    return name == "script";
}
bool isUnwrappedElement(const std::string& name) {
    return name == "iframe" || name == "object" || name == "embed" || name == "base" ||
           name == "form";
}

// Spaces and control characters are skipped before comparing, because browsers ignore some of them
// inside a scheme: " Java\nScript:x" compacts to "JavaScript:" and matches. Eleven characters, the
// length of "javascript:", are enough to decide.
bool isJavascriptURL(const std::string& value) {
    std::string compact;
    for (unsigned char c : value) {
        if (c > 0x20) compact.push_back(static_cast<char>(c));
        if (compact.size() >= 11) break;
    }
    return lowerAscii(compact) == "javascript:";
}

class Sanitizer {
  public:
    Sanitizer(xmlDocPtr doc, const std::string& prefix, SanitizedHTML& out)
        : doc_(doc), prefix_(prefix), out_(out) {}

    // Edits the children of node in place, depth first. The next sibling is fetched before
    // anything happens to the child, since the child may be freed at the end of the round.
    void clean(xmlNodePtr node, int depth) {
        for (xmlNodePtr child = node->children; child;) {
            xmlNodePtr next = child->next;
            bool drop = false;
            if (child->type == XML_ELEMENT_NODE) {
                std::string name = lowerAscii(str(child->name));
                // The limit bounds the recursion. Children of the document have depth 0, so an
                // element at depth 401 is removed together with its contents.
                drop = depth > 400 || isDroppedElement(name);
                if (!drop && isUnwrappedElement(name)) {
                    // Its children move up in its place and are cleaned there.
                    next = child->children ? child->children : child->next;
                    // Each first child is moved to just before the emptied element, which keeps
                    // their order. With children a and b the siblings become a, b, child; once
                    // child is removed, the loop goes from a to b and on to what followed child.
                    while (xmlNodePtr grand = child->children) {
                        xmlUnlinkNode(grand);
                        xmlAddPrevSibling(child, grand);
                    }
                    drop = true;
                } else if (!drop) {
                    cleanAttributes(child);
                    clean(child, depth + 1);
                    // The copy is taken after the cleaning above, so it carries the filtered and
                    // prefixed attributes, and before the drop below frees a style. A link stays
                    // in the tree as well.
                    if (name == "link" || name == "style") {
                        out_.headElements += asciiOnly(serialize(doc_, child));
                        // In the head a style's text stays text; left in the body, where
                        // svg or math may hold it, a browser would read it as markup.
                        drop = name == "style";
                    }
                }
            } else if (child->type == XML_PI_NODE || child->type == XML_COMMENT_NODE) {
                // A comment is written out raw: inside a textarea, xmp or noscript a
                // browser would end that element within it and read the rest as markup.
                drop = true;
            }
            if (drop) {
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            }
            child = next;
        }
    }

  private:
    // Removes attributes whose name starts with "on" or whose value is a javascript: URL, and puts
    // the prefix before references to "parts/". With prefix "m1/", the value "parts/a.png" becomes
    // "m1/parts/a.png".
    void cleanAttributes(xmlNodePtr el) {
        for (xmlAttrPtr a = el->properties; a;) {
            // Read first because xmlRemoveProp frees the attribute.
            xmlAttrPtr next = a->next;
            std::string name = lowerAscii(str(a->name));
            xmlChar* raw = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
            std::string value = str(raw);
            xmlFree(raw);
            if (name.rfind("on", 0) == 0 || isJavascriptURL(value)) {
                xmlRemoveProp(a);
            } else if ((name == "src" || name == "href" || name == "background") &&
                       value.rfind("parts/", 0) == 0) {
                // Set even when the prefix is empty and the value stays as it is, so the caller
                // learns of the reference either way.
                out_.referencesParts = true;
                if (!prefix_.empty()) {
                    std::string v = prefix_ + value;
                    xmlSetProp(el, a->name, reinterpret_cast<const xmlChar*>(v.c_str()));
                }
            }
            a = next;
        }
    }

    xmlDocPtr doc_;
    // Held by reference, like the result below, so both must outlive the Sanitizer.
    const std::string& prefix_;
    SanitizedHTML& out_;
};

// Looks only at direct children and returns the first match, or null if there is none or parent is
// null. The name must be given in lower case.
xmlNodePtr childNamed(xmlNodePtr parent, const char* name) {
    for (xmlNodePtr c = parent ? parent->children : nullptr; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && lowerAscii(str(c->name)) == name) return c;
    }
    return nullptr;
}

// --- HTML to text ---------------------------------------------------------------------

bool isBlock(const std::string& n) {
    static const char* blocks[] = {
        "p",      "div",  "ul",   "ol",       "li",     "table",      "tr",      "h1",
        "h2",     "h3",   "h4",   "h5",       "h6",     "blockquote", "pre",     "hr",
        "dl",     "dt",   "dd",   "address",  "center", "section",    "article", "header",
        "footer", "body", "form", "fieldset", "caption"};
    for (const char* b : blocks) {
        if (n == b) return true;
    }
    return false;
}

// Collects text in out_ while walking the tree. Spaces and line breaks are added according to the
// last character already written, so calls must come in document order.
class TextWriter {
  public:
    // Once inside a pre element, the flag holds for everything below it. At depth 400 further
    // elements are skipped with their contents, while text directly at that level is still
    // written.
    void walk(xmlNodePtr node, bool pre, int depth) {
        for (xmlNodePtr c = node->children; c; c = c->next) {
            if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
                text(str(c->content), pre);
            } else if (c->type == XML_ELEMENT_NODE && depth < 400) {
                std::string n = lowerAscii(str(c->name));
                if (n == "head" || n == "script" || n == "style" || n == "title") continue;
                if (n == "br") {
                    // Unlike lineBreak, this adds a newline every time, so two br in a row leave
                    // an empty line.
                    out_ += '\n';
                    continue;
                }
                bool block = isBlock(n);
                if (block) lineBreak();
                // Keeps neighbouring table cells apart: cells "a" and "b" come out as "a b".
                if (n == "td" || n == "th") space();
                walk(c, pre || n == "pre", depth + 1);
                if (block) lineBreak();
            }
        }
    }

    std::string result() const {
        // Trim every line, keep at most one empty line in a row, trim the whole.
        std::string out;
        std::size_t start = 0;
        int blank = 0;
        // The bound includes the size itself, so the piece after the last newline is handled too,
        // even when empty. For example, "a \n\n\n b" gives the lines "a", "", "", "b"; the second
        // empty one is left out and the result is "a\n\nb".
        while (start <= out_.size()) {
            std::size_t end = out_.find('\n', start);
            if (end == std::string::npos) end = out_.size();
            std::string line = out_.substr(start, end - start);
            std::size_t a = line.find_first_not_of(" \t");
            std::size_t b = line.find_last_not_of(" \t");
            line = a == std::string::npos ? std::string() : line.substr(a, b - a + 1);
            if (line.empty()) {
                if (++blank <= 1 && !out.empty()) out += '\n';
            } else {
                blank = 0;
                out += line;
                out += '\n';
            }
            start = end + 1;
        }
        std::size_t a = out.find_first_not_of(" \t\r\n");
        if (a == std::string::npos) return {};
        std::size_t b = out.find_last_not_of(" \t\r\n");
        return out.substr(a, b - a + 1);
    }

  private:
    void text(const std::string& t, bool pre) {
        if (pre) {
            out_ += t;
            return;
        }
        for (char ch : t) {
            if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f') {
                space();
            } else {
                out_ += ch;
            }
        }
    }
    // Adds nothing at the start, after a space or after a newline, so a run of whitespace shrinks
    // to one space. No-break spaces are not ASCII whitespace and pass through text unchanged.
    void space() {
        if (!out_.empty() && out_.back() != ' ' && out_.back() != '\n') out_ += ' ';
    }
    // Nested blocks that open or close together therefore give a single newline, not one each.
    void lineBreak() {
        if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    }
    std::string out_;
};

}  // namespace

// Produces pure ASCII: markup characters first, then a named entity where the table has one,
// otherwise a decimal reference. U+00E9 becomes "&eacute;", U+4E2D becomes "&#20013;", and an
// invalid byte becomes "&#65533;".
std::string escapeHTML(std::string_view text) {
    const auto& named = namedEntities();
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = nextCodePoint(text, i);
        switch (cp) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                if (cp < 0x80) {
                    out.push_back(static_cast<char>(cp));
                } else if (auto it = named.find(cp); it != named.end()) {
                    out += '&';
                    out += it->second;
                    out += ';';
                } else {
                    out += "&#" + std::to_string(static_cast<std::uint32_t>(cp)) + ";";
                }
        }
    }
    return out;
}

// Meant for text that is already HTML: &, < and > are kept, so tags and existing entities survive,
// and only characters from 0x80 up become decimal references.
std::string asciiOnly(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    for (std::size_t i = 0; i < html.size();) {
        char32_t cp = nextCodePoint(html, i);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else {
            out += "&#" + std::to_string(static_cast<std::uint32_t>(cp)) + ";";
        }
    }
    return out;
}

SanitizedHTML sanitizeHTML(std::string_view html, const std::string& partsPrefix) {
    SanitizedHTML out;
    // Blank input returns before the parser runs and so does not count as a parse failure; parsed
    // is set to false only when no tree or no root element results.
    if (html.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
    DocGuard guard{parseHTML(html)};
    xmlNodePtr root = guard.doc ? xmlDocGetRootElement(guard.doc) : nullptr;
    if (!root) {
        out.parsed = false;
        return out;
    }
    // The root element itself is "html" for every document the parser builds.
    Sanitizer(guard.doc, partsPrefix, out).clean(reinterpret_cast<xmlNodePtr>(guard.doc), 0);
    // Fetched again because cleaning may have removed or replaced the root, which would leave the
    // old pointer dangling.
    root = xmlDocGetRootElement(guard.doc);
    if (!root) return out;
    xmlNodePtr body = childNamed(root, "body");
    if (body) {
        // Only the children are written, so the body tag itself is not part of the result. Without
        // a body element, the root's children other than head are used instead.
        for (xmlNodePtr c = body->children; c; c = c->next) out.body += serialize(guard.doc, c);
    } else {
        for (xmlNodePtr c = root->children; c; c = c->next) {
            if (c->type == XML_ELEMENT_NODE && lowerAscii(str(c->name)) == "head") continue;
            out.body += serialize(guard.doc, c);
        }
    }
    out.body = asciiOnly(out.body);
    return out;
}

std::string htmlToPlainText(std::string_view html) {
    DocGuard guard{parseHTML(html)};
    if (!guard.doc) return {};
    TextWriter w;
    w.walk(reinterpret_cast<xmlNodePtr>(guard.doc), false, 0);
    return w.result();
}

std::string disableHttpLinks(std::string_view html) {
    std::string out(html);
    std::string low = lowerAscii(html);
    for (std::size_t pos = low.find("http://"); pos != std::string::npos;
         pos = low.find("http://", pos + 7)) {
        out.replace(pos, 4, "xxxx");
    }
    return out;
}

// Adds a ">" after each "</div" that is not directly followed by one: "</div<p>" becomes
// "</div><p>".
std::string repairDivisionEnds(std::string_view html) {
    std::string low = lowerAscii(html);
    std::string out;
    out.reserve(html.size());
    std::size_t from = 0;
    for (std::size_t hit = low.find("</div"); hit != std::string::npos;
         hit = low.find("</div", hit + 5)) {
        // A "</div" at the very end has no following character to test, so it is left as it is and
        // copied with the remainder.
        if (html.size() - hit < 6) break;
        out.append(html, from, hit + 5 - from);
        if (html[hit + 5] != '>') out += '>';
        // Copying resumes right after the tag name, so a ">" that was already there comes along
        // with the next piece.
        from = hit + 5;
    }
    out.append(html, from, std::string_view::npos);
    return out;
}

}  // namespace zintar
