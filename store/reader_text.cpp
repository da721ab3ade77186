/*
 * Turns HTML into plain text in one forward pass, without building a document tree; libxml2 only
 * supplies the table of named entities. The scanner sorts the input into tags, comments, character
 * references and text, and hands what is shown to a writer that decides on spaces and line breaks.
 * Bytes outside ASCII pass through unchanged, so UTF-8 text stays intact. Markup that does not
 * parse as a tag or a reference is kept as text. The result is trimmed at both ends.
 */
#include "store/reader_text.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "store/utf8.h"

namespace zintar {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The prefix must be given in lower case, since only the text is folded. The min keeps the
// subtraction from wrapping when `at` lies past the end.
bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - std::min(at, text.size()) < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[at + i]) != prefix[i]) return false;
    return true;
}

// Elements whose start or end begins a new line in a browser.
bool isBlock(std::string_view name) {
    static constexpr std::array<std::string_view, 36> blocks = {
        "address", "article", "aside",  "blockquote", "body",   "caption", "center", "dd",
        "dir",     "div",     "dl",     "dt",         "fieldset", "figcaption", "figure",
        "footer",  "form",    "h1",     "h2",         "h3",     "h4",      "h5",     "h6",
        "header",  "hr",      "html",   "li",         "main",   "menu",    "nav",    "ol",
        "p",       "pre",     "section", "table",     "tr"};
    return std::find(blocks.begin(), blocks.end(), name) != blocks.end();
}

// Elements whose content is no text of the page.
bool isHidden(std::string_view name) {
    return name == "head" || name == "script" || name == "style" || name == "title" ||
           name == "template";
}

// Collects the output and collapses white space. A space is only remembered when met and is
// written before the next visible character, so it vanishes at a line's start or end.
class TextWriter {
  public:
    void text(char c) {
        // Inside "pre" spaces and newlines are kept as they stand; dropping "\r" turns "\r\n" into
        // "\n".
        if (pre_ > 0) {
            if (c == '\r') return;
            out_.push_back(c);
            return;
        }
        if (isSpace(c)) {
            pendingSpace_ = true;
            return;
        }
        flushSpace();
        out_.push_back(c);
    }
    void codePoint(char32_t cp) {
        if (cp == 0xA0) cp = ' ';  // what the page shows is a space
        // A space written as a reference is not collapsed: "a&nbsp;&nbsp;b" keeps both spaces.
        if (cp == ' ') {
            flushSpace();
            out_.push_back(' ');
            return;
        }
        flushSpace();
        appendUTF8(out_, cp);
    }
    // Ends the current line only if it holds something, so "</div><div>" gives one newline, not
    // two.
    void lineBreak() {
        pendingSpace_ = false;
        if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
    }
    // Adds a newline even on an empty line, so "<br><br>" after text leaves a blank line.
    void forcedBreak() {
        pendingSpace_ = false;
        out_.push_back('\n');
    }
    void cellBreak() { pendingSpace_ = true; }
    // Counts nested "pre" elements. A stray end tag leaves the count at 0; below that, the next
    // "pre" would lose its layout.
    void enterPre(bool entering) { pre_ += entering ? 1 : (pre_ > 0 ? -1 : 0); }
    std::string take() {
        std::size_t a = 0, b = out_.size();
        while (a < b && isSpace(out_[a])) ++a;
        while (b > a && isSpace(out_[b - 1])) --b;
        return out_.substr(a, b - a);
    }

  private:
    void flushSpace() {
        if (pendingSpace_ && !out_.empty() && out_.back() != '\n' && out_.back() != ' ')
            out_.push_back(' ');
        pendingSpace_ = false;
    }
    std::string out_;
    bool pendingSpace_ = false;
    int pre_ = 0;
};

// A character reference at `at` ("&name;", "&#N;", "&#xH;"): its code point and its length,
// or none (the "&" is then text).
bool characterReference(std::string_view html, std::size_t at, char32_t* cp, std::size_t* length) {
    std::size_t end = at + 1;
    // Leaves room for a name of at most 32 characters between "&" and ";", so a lone "&" never
    // scans far.
    const std::size_t limit = std::min(html.size(), at + 34);
    while (end < limit && html[end] != ';' && html[end] != '&' && html[end] != '<' &&
           !isSpace(html[end]))
        ++end;
    if (end >= limit || html[end] != ';' || end == at + 1) return false;
    std::string_view name = html.substr(at + 1, end - at - 1);
    std::uint32_t value = 0;
    if (name[0] == '#') {
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        std::string_view digits = name.substr(hex ? 2 : 1);
        // Eight digits fit in 32 bits even in hex, so the sum below cannot overflow. For "&#x41;"
        // it runs 4, then 4 * 16 + 1 = 65, "A".
        if (digits.empty() || digits.size() > 8) return false;
        for (char c : digits) {
            int d = c >= '0' && c <= '9'                ? c - '0'
                    : hex && lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10
                                                          : -1;
            if (d < 0) return false;
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        // Zero, surrogates and values beyond Unicode become the replacement character U+FFFD.
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
    } else {
        // The lookup needs a NUL-terminated string, which a view into the page is not.
        const std::string key(name);
        const htmlEntityDesc* entity =
            htmlEntityLookup(reinterpret_cast<const xmlChar*>(key.c_str()));
        if (!entity) return false;
        value = entity->value;
    }
    *cp = static_cast<char32_t>(value);
    *length = end - at + 1;
    return true;
}

// The end of a tag that starts at `at` (the index after its ">"), quoted values skipped.
std::size_t tagEnd(std::string_view html, std::size_t at) {
    char quote = 0;
    for (std::size_t i = at + 1; i < html.size(); ++i) {
        const char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            // Only a quote that opens an attribute's value.
            if (i > 0 && html[i - 1] == '=') quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    // An unclosed tag takes the rest of the page, which also ends the caller's loop.
    return html.size();
}

}  // namespace

std::string readerText(std::string_view html) {
    TextWriter w;
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '&') {
            char32_t cp = 0;
            std::size_t length = 0;
            if (characterReference(html, i, &cp, &length)) {
                w.codePoint(cp);
                i += length;
            } else {
                w.text(c);
                ++i;
            }
            continue;
        }
        if (c != '<') {
            w.text(c);
            ++i;
            continue;
        }
        if (startsWithNoCase(html, i, "<!--")) {
            const std::size_t end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        const bool closing = i + 1 < html.size() && html[i + 1] == '/';
        std::size_t n = i + (closing ? 2 : 1);
        std::string name;
        // Names are cut at 16 characters; every name tested for is shorter, so a cut one matches
        // none.
        while (n < html.size() && name.size() < 16 &&
               ((html[n] >= 'a' && html[n] <= 'z') || (html[n] >= 'A' && html[n] <= 'Z') ||
                (html[n] >= '0' && html[n] <= '9')))
            name.push_back(lower(html[n++]));
        // "a < b" keeps its "<", while "<!DOCTYPE" and "<?" go on and are skipped as tags without
        // a name.
        if (name.empty() && !(i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?'))) {
            w.text(c);  // a "<" that starts no tag is text
            ++i;
            continue;
        }
        const std::size_t end = tagEnd(html, i);
        const bool selfClosing = end >= 2 && html[end - 2] == '/';
        if (!closing && !selfClosing && isHidden(name)) {
            // Its content goes up to its end tag; without one, the element is not hidden.
            const std::string endTag = "</" + name;
            std::size_t close = end;
            // Only "</" plus the name ends the search, so a "<" or "&" within a script is not
            // taken for markup.
            while ((close = html.find("</", close)) != std::string_view::npos &&
                   !startsWithNoCase(html, close, endTag))
                close += 2;
            if (close != std::string_view::npos) {
                i = tagEnd(html, close);
                continue;
            }
        }
        if (name == "br") {
            w.forcedBreak();
        } else if (name == "td" || name == "th") {
            // Start and end tags of cells set the same pending space, so "<td>a</td><td>b</td>"
            // gives "a b".
            w.cellBreak();
        } else if (isBlock(name)) {
            // Must come before enterPre: it drops the pending space, which text inside "pre" would
            // not write and which would otherwise surface later.
            w.lineBreak();
            if (name == "pre") w.enterPre(!closing);
        }
        i = end;
    }
    return w.take();
}

}  // namespace zintar
