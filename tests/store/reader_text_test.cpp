// The text the reader shows of a message page: what search looks in.
#include "store/reader_text.h"

#include <gtest/gtest.h>

namespace zintar {
namespace {

TEST(ReaderText, IsThePagesVisibleText) {
    const std::pair<std::string, std::string> cases[] = {
        // The page the import builds around a plain message.
        {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n<html>\r\n<head>\r\n"
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">\r\n"
         "<style>p { margin: 0 }</style>\r\n</head>\r\n<body>Dear Ann,<br>the ETA is noon."
         "</body></html>",
         "Dear Ann,\nthe ETA is noon."},
        // White space as a browser shows it; line breaks and blocks; table cells apart.
        {"<p>one   two\r\n three</p><div>four</div>five<br><br>six",
         "one two three\nfour\nfive\n\nsix"},
        {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
        {"<pre>  kept   as\r\n  it is</pre>after", "kept   as\n  it is\nafter"},
        // References: named, decimal, hexadecimal; a no-break space is a space; an unknown
        // name or a bare "&" is text.
        {"caf&eacute; &amp; b&#228;r&#x21;&nbsp;x&#160;y", "café & bär! x y"},
        {"a &nosuch; b & c &amp d", "a &nosuch; b & c &amp d"},
        {"&#0;&#xD800;&#1114112;", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        // What is no text: comments, scripts, styles, titles, markup and its attribute values
        // (even with ">" inside quotes).
        {"a<!-- b -->c<script>var d = '<b>';</script>e<STYLE>f{}</STYLE>g", "aceg"},
        {"<title>t</title><img src=\"x.png\" alt=\"picture\"><a href='u?a>b'>link</a>", "link"},
        {"<div class='attachment' onclick='window.location = \"fake://x\"'>"
         "<div class='fileLink'>plan.pdf</div></div>",
         "plan.pdf"},
        // A "<" that starts no tag is text; an element whose end never comes hides nothing.
        {"1 < 2 and 3 <= 4", "1 < 2 and 3 <= 4"},
        {"before<script>after", "beforeafter"},
        {"no page at all", "no page at all"},
        {"", ""},
    };
    for (const auto& [html, text] : cases) EXPECT_EQ(readerText(html), text) << html;
}

}  // namespace
}  // namespace zintar
