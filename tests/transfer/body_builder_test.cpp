// The body builder: pages, plain bodies, attachment folders and records,
// attached messages, and the hostile fixtures.
#include <filesystem>
#include <regex>
#include <set>

#include "tests/transfer/import_support.h"
#include "transfer/eml_converter.h"
#include "transfer/html_text.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

using test::ImportTest;

bool has(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// One fixture and what its import must give: substrings the HTML page must and must not hold, and
// the text the plain body must start with. The xid serves both as the name of the delivered file
// and as the key for finding the message afterwards.
struct PageCase {
    const char* fixture;
    const char* xid;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    const char* plainStartsWith;
};

// Delivers all the fixtures, imports them in one run, then checks each stored message's page and
// plain body.
TEST_F(ImportTest, PagesOfEachKindOfMessage) {
    const PageCase cases[] = {
        {"plain_crlf.eml",
         "P1",
         {"Hello &lt;Bob&gt; &amp; co,<br>caf&eacute; at xxxx://example.org/menu<br>"
          "&lt;/body&gt;&lt;/html&gt;<br></body></html>"},
         {"http://"},
         "Hello <Bob> & co,\r\n"},
        {"plain_lf.eml",
         "P2",
         {"<body>line one\nline two caf&eacute;\n</body>"},
         {"<br>"},
         "line one\n"},
        {"html_style_script.eml",
         "H1",
         {"<style>p.x { color: red; }</style></head>",
          "<p class=\"x\">Visit <a "
          "href=\"xxxx://example.org/a\">our site</a>",
          "<p>Done &amp; dusted</p>"},
         {"<script", "alert", "<iframe", "<form", "<object", "<embed", "<base", "onload", "onerror",
          "avascript", "http://"},
         "Visit our site"},
        {"alternative.eml",
         "A1",
         {"<p>HTML <b>version</b></p>"},
         {"Plain version"},
         "Plain version"},
        {"mixed_pdf.eml",
         "M1",
         // The mail's comment (holding "</body></html>") is left out of the page.
         {"<p>one</p><p>two</p><div class='attachment' "
          "onclick='window.location = \"fake://../Library/Application "
          "Support/M1:report.pdf:application/pdf\"'><div class='fileLink'>report.pdf</div></div>"},
         {"<!--", "</body></html> -->"},
         "one\ntwo"},
        {"single_pdf.eml",
         "S1",
         {"fake://../Library/Application Support/S1:scan.pdf:application/pdf"},
         {},
         "scan.pdf"},
        {"related.eml",
         "R1",
         {"Application%20Support/R1/parts/logo.png\"",
          "Application%20Support/R1/parts/escape.png\"", "<p>the parts of it</p>"},
         {"cid:"},
         "Logo:"},
        {"report.eml",
         "D1",
         {"Your message could not be delivered.", "message://Hello%20nobody"},
         {"Reporting-MTA"},
         "Your message"},
        {"non_bmp.eml", "U1", {"Smile &#128512; now"}, {}, "Smile \U0001F600 now"},
    };
    // The file name matters as well as the ID inside the mail: "M1.eml" gives the attachment
    // folder "M1", which the expected links contain.
    for (const auto& c : cases) put(c.fixture, std::string(c.xid) + ".eml");
    runImport();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // A message that was not imported ends the whole test here, since the checks below need a
        // real record.
        Message_zintar m = byXID(c.xid);
        ASSERT_TRUE(m);
        std::string page = m.messageBodyHTML();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n"
                             "<html>\r\n<head>\r\n",
                             0),
                  0u)
            << page;
        // The closing tags are 14 characters long, 7 for each, so nothing may follow them.
        EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");
        for (const auto& p : c.present) EXPECT_TRUE(has(page, p)) << p << "\n" << page;
        for (const auto& a : c.absent) EXPECT_FALSE(has(page, a)) << a << "\n" << page;
        // The loop variable is unsigned because a signed char would make bytes from 0x80 up
        // negative, and they would pass. Other characters must have become entities, as U+1F600
        // became &#128512; in the U1 page.
        for (unsigned char ch : page) ASSERT_LT(ch, 0x80) << page;  // ASCII, as declared
        EXPECT_EQ(m.messageBody().rfind(c.plainStartsWith, 0), 0u) << m.messageBody();
    }
    // Header fields are kept as decoded UTF-8 text, unlike the page, where the same character is a
    // numeric reference.
    EXPECT_EQ(byXID("U1").subjectLine(), "\U0001F600 smile");
    EXPECT_EQ(byXID("U1").fromAddressee().name(), "Ren\u00e9e");
}

// Checks that the folder on disk, the folder record and the attachment records agree, first for
// ordinary attachments, then for a page with related parts, a mail without attachments and a clash
// of folder names.
TEST_F(ImportTest, AttachmentFoldersFilesAndRecords) {
    put("mixed_pdf.eml", "M1.eml");
    put("single_pdf.eml", "S1.eml");
    put("related.eml", "R1.eml");
    put("plain_lf.eml", "P2.eml");
    runImport();

    attachmentFolder mixed = byXID("M1").theAttachmentFolder();
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed.filePath(), support() + "/M1");
    ASSERT_EQ(mixed.attachments().size(), 1u);
    EXPECT_EQ(mixed.attachments()[0].name(), "report.pdf");
    EXPECT_EQ(mixed.attachments()[0].type(), "application/pdf");
    // Looks at the saved bytes themselves, since a record with the right name and type would not
    // prove that the content was written.
    EXPECT_EQ(test::readFileOrDie(support() + "/M1/report.pdf").rfind("%PDF-1.4", 0), 0u);

    attachmentFolder single = byXID("S1").theAttachmentFolder();
    ASSERT_TRUE(single);
    ASSERT_EQ(single.attachments().size(), 1u);
    EXPECT_EQ(single.attachments()[0].name(), "scan.pdf");
    EXPECT_TRUE(fs::exists(support() + "/S1/scan.pdf"));

    // Unpacked HTML: the folder record points at "parts", one record per part.
    attachmentFolder related = byXID("R1").theAttachmentFolder();
    // The record's path ends in "parts", one level below the message's own folder. file.html lies
    // beside "parts" and has no attachment record.
    ASSERT_TRUE(related);
    EXPECT_EQ(related.filePath(), support() + "/R1/parts");
    // Collected in a set so that the test does not depend on the order of the records.
    std::set<std::string> names;
    for (const auto& a : related.attachments()) names.insert(a.name());
    EXPECT_EQ(names, (std::set<std::string>{"escape.png", "logo.png"}));
    EXPECT_TRUE(fs::exists(support() + "/R1/file.html"));
    EXPECT_TRUE(fs::exists(support() + "/R1/parts/logo.png"));

    // A message with nothing to save has no folder record at all, rather than an empty one.
    EXPECT_FALSE(byXID("P2").theAttachmentFolder());

    // A second message under a name whose folder exists gets a folder of its own.
    std::string again = test::readFileOrDie(test::fixture("import/mixed_pdf.eml"));
    // "X-QZM-ID: M1" is exactly 12 characters. Only the ID changes, so byXID can tell the two
    // messages apart while the file name, and with it the wanted folder name, stays the same.
    again.replace(again.find("X-QZM-ID: M1"), 12, "X-QZM-ID: M2");
    putBytes("M1.eml", again);
    runImport();
    attachmentFolder second = byXID("M2").theAttachmentFolder();
    ASSERT_TRUE(second);
    // "M1" is still there from the first import, so the second message gets "M1-2" and the first
    // one's files are left alone.
    EXPECT_EQ(second.filePath(), support() + "/M1-2");
    // The link in the page has to follow the renamed folder, or it would open the first message's
    // file.
    EXPECT_TRUE(has(byXID("M2").messageBodyHTML(), "Support/M1-2:report.pdf:"));
}

// Covers a single attached message and a digest of two. Each becomes a message record reached
// through its parent's rfcmessages().
TEST_F(ImportTest, AttachedMessagesBecomeMessagesOfTheirOwn) {
    put("attached_message.eml", "F1.eml");
    put("digest.eml", "G1.eml");
    runImport();
    Message_zintar parent = byXID("F1");
    auto attached = parent.rfcmessages();
    ASSERT_EQ(attached.size(), 1u);
    Message_zintar inner = attached[0];
    // An attached message arrives as already read and belongs to no mailbox; it is reached only
    // through its parent here.
    EXPECT_EQ(inner.status(), MessageStatus::kRead);
    EXPECT_FALSE(inner.mailbox());
    EXPECT_EQ(inner.subjectLine(), "Lunch & more");
    EXPECT_EQ(inner.fromAddressee().emailAddress(), "carol@example.org");
    EXPECT_TRUE(has(inner.messageBodyHTML(), "Lunch at noon?"));
    EXPECT_TRUE(has(parent.messageBodyHTML(),
                    "<div class='attachment' onclick='window.location = "
                    "\"message://Lunch%20%26%20more\"'><div class='fileLink'>Lunch &amp; "
                    "more</div></div><br>"));
    // Five messages come out of this import, but only the two delivered ones, F1 and G1, count in
    // the inbox.
    EXPECT_EQ(box(MailboxIndex::kInbox).messageCount(), 2);

    auto posts = byXID("G1").rfcmessages();
    // The posts are compared by index, so they must keep their order in the digest.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].subjectLine(), "First post");
    EXPECT_EQ(posts[1].subjectLine(), "Second post");
}

// Imports three mails whose file or attachment names could lead outside their folders or clash
// with names the program uses, then checks the files on disk, the pages and the records.
TEST_F(ImportTest, HostileNamesStayInsideApplicationSupportAndPagesHoldNoScript) {
    put("hostile_names.eml", "X1.eml");
    std::string second = test::readFileOrDie(test::fixture("import/hostile_names.eml"));
    // The replacement has the same 12 characters' length and gives the copy an ID of its own.
    second.replace(second.find("X-QZM-ID: X1"), 12, "X-QZM-ID: X2");
    putBytes("..eml", second);            // the folder name would be "."
    put("mixed_pdf.eml", "inbound.eml");  // the folder name would be "inbound"
    runImport();
    // An empty list shows that all three files were taken in, so the checks below do not pass
    // merely because an import was skipped.
    EXPECT_TRUE(inboundMailFiles().empty());

    // Every file written lies inside Application Support.
    const fs::path root = data.path();
    // Both sides are made canonical so that links and ".." are resolved before the paths are
    // compared as text.
    const fs::path supportDir = fs::canonical(support());
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        fs::path p = fs::canonical(e.path());
        // The added "/" keeps a sibling folder whose name merely begins with the same text from
        // counting as inside.
        bool inside = p.string().rfind(supportDir.string() + "/", 0) == 0;
        // Files under a config folder are the one exception allowed outside Application Support.
        bool config = p.string().find("/config/") != std::string::npos;
        EXPECT_TRUE(inside || config) << p;
    }
    // "x" is the base name of attachments in this mail, so a file of that name in either of these
    // places would mean that a path in the name had been followed.
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(fs::path(support()).parent_path() / "x"));

    std::set<std::string> folderNames;
    for (const auto& m : store().fetchAllMessages()) {
        std::string page = m.messageBodyHTML();
        // HTML names and URL schemes ignore case, so the search runs on a lower-case copy while
        // failures print the original page.
        std::string low = page;
        for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_FALSE(has(low, "<script")) << page;
        EXPECT_FALSE(has(low, "javascript:")) << page;
        EXPECT_FALSE(has(low, "onerror")) << page;
        EXPECT_FALSE(has(low, "onload")) << page;
        if (m.theAttachmentFolder()) {
            fs::path folder = m.theAttachmentFolder().filePath();
            // For an unpacked page the record points at "parts"; going up one level gives the
            // message's own folder, which must lie directly in Application Support.
            if (folder.filename() == "parts") folder = folder.parent_path();
            EXPECT_EQ(folder.parent_path(), fs::path(support()));
            folderNames.insert(folder.filename().string());
        }
    }
    // The set would merge two messages sharing a folder, so a size of three also proves that each
    // has its own.
    EXPECT_EQ(folderNames.size(), 3u);
    EXPECT_TRUE(folderNames.count("X1"));
    for (const auto& n : folderNames) {
        EXPECT_NE(n, ".");
        EXPECT_NE(n, "inbound");
    }

    // The hostile attachments: six files, each name one safe component, records and links
    // naming the saved files.
    Message_zintar x1;
    // Finds the message by the last component of its folder path, so the folder record must name
    // X1 itself and not "parts".
    for (const auto& m : store().fetchAllMessages()) {
        if (m.theAttachmentFolder() &&
            fs::path(m.theAttachmentFolder().filePath()).filename() == "X1")
            x1 = m;
    }
    ASSERT_TRUE(x1);
    std::set<std::string> recorded;
    for (const auto& a : x1.theAttachmentFolder().attachments()) {
        recorded.insert(a.name());
        EXPECT_TRUE(fs::is_regular_file(support() + "/X1/" + a.name())) << a.name();
        EXPECT_EQ(a.name().find('/'), std::string::npos);
    }
    // The names are held in a set, so six entries means six different names. Two attachments with
    // the base name "x" are kept apart as "x" and "x-2".
    EXPECT_EQ(recorded.size(), 6u);
    EXPECT_TRUE(recorded.count("x"));
    EXPECT_TRUE(recorded.count("x-2"));
    // "parts" and "file.html" are the names used when a page is unpacked, so no attachment may be
    // recorded under them.
    EXPECT_FALSE(recorded.count("parts"));
    EXPECT_FALSE(recorded.count("file.html"));
    // Quotes and angle brackets are legal in a file name and are kept on disk; they are encoded
    // only where the name enters the page.
    EXPECT_TRUE(recorded.count("b<'\"c>.txt"));
    std::string page = x1.messageBodyHTML();
    // The address sits in a double-quoted script string inside a single-quoted attribute, so
    // either raw quote would end it early. Percent-encoding turns < ' " > into %3C %27 %22 %3E,
    // while the label uses entities.
    EXPECT_TRUE(has(page, "Support/X1:b%3C%27%22c%3E.txt:application/octet-stream"));
    EXPECT_TRUE(has(page, "<div class='fileLink'>b&lt;&#39;&quot;c&gt;.txt</div>"));
    // The related image went into "parts" under its base name.
    EXPECT_TRUE(fs::exists(support() + "/X1/parts/x"));
}

// --- the HTML helpers ------------------------------------------------------------------

TEST(HtmlText, EscapesByCodePoint) {
    // A named entity is used where there is one, otherwise the decimal code point: U+4E2D is
    // 20013. U+1F600 gives one reference, not two surrogates, and an invalid byte becomes 65533,
    // the replacement character. Line ends pass through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&#39;"},
        {"caf\u00e9 \u00a0\u20ac", "caf&eacute; &nbsp;&euro;"},
        {"\u4e2d", "&#20013;"},
        {"\U0001F600", "&#128512;"},
        {"bad\xff", "bad&#65533;"},
        {"line\r\nend\n", "line\r\nend\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escapeHTML(in), out) << in;
}

TEST(HtmlText, SanitisesMailHtml) {
    struct Case {
        const char* html;
        const char* expectBody;
    };
    // Three outcomes appear here. A script, or a style inside svg or math, goes with its content;
    // form, object and iframe tags go but their text stays; a bad attribute goes but its element
    // stays. Link values are judged after decoding and ignoring case and white space, so
    // "java&#x09;script:" is caught, while the same word in alt is only text. Bare text gains a
    // paragraph, and é becomes &#233; here, not &eacute; as in escapeHTML.
    const Case cases[] = {
        {"<p onclick=\"x()\" class=\"a\">hi</p>", "<p class=\"a\">hi</p>"},
        {"<a href=\"java&#x09;script:alert(1)\">x</a>", "<a>x</a>"},
        {"<a HREF=\"  JAVASCRIPT:alert(1)\">x</a>", "<a>x</a>"},
        {"<img src=\"javascript:x\" alt=\"just text javascript:\">",
         "<img alt=\"just text javascript:\">"},
        {"<div>a<script>b</script><iframe src=\"x\"></iframe>c</div>", "<div>ac</div>"},
        {"<form>f<input></form><object>o</object><embed src=\"e\"><base href=\"x\">d",
         "f<input>od"},
        {"<iframe src=\"x\"><script>s</script>fallback</iframe>", "fallback"},
        {"<p>&lt;script&gt;</p>", "<p>&lt;script&gt;</p>"},
        {"plain text only", "<p>plain text only</p>"},
        {"<div>caf\u00e9</div>", "<div>caf&#233;</div>"},
        // Style text is written out raw; inside svg or math a browser reads it as markup.
        {"<svg><style><img src=x onerror=alert(1)></style></svg>", "<svg></svg>"},
        {"<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
         "<math><mtext><table><mglyph></mglyph></table></mtext></math>"},
        // Comments are written out raw too; in a textarea or noscript a browser ends the
        // element inside them.
        {"<textarea><!--</textarea><img src=x onerror=alert(1)>--></textarea>",
         "<textarea></textarea>"},
        {"<noscript><!--</noscript><img src=x onerror=alert(1)>--></noscript>",
         "<noscript></noscript>"},
        {"<p>a<!-- note -->b</p>", "<p>ab</p>"},
        // "<!-->" ends a comment for a browser but not for the parser.
        {"<p>a<!--><img src=x onerror=alert(1)>--></p>", "<p>a</p>"},
    };
    for (const auto& c : cases) {
        SanitizedHTML s = sanitizeHTML(c.html);
        EXPECT_EQ(s.body, c.expectBody) << c.html;
    }
    SanitizedHTML head = sanitizeHTML(
        "<html><head><link rel=\"stylesheet\" href=\"s.css\"><style>b{}</style>"
        "<script>x</script></head><body><p>b</p></body></html>");
    // Links and styles from the head are returned apart from the body, and the script appears in
    // neither.
    EXPECT_EQ(head.headElements, "<link rel=\"stylesheet\" href=\"s.css\"><style>b{}</style>");
    EXPECT_EQ(head.body, "<p>b</p>");
}

// The prefix is added only where an attribute value begins with "parts/". "xparts/b" merely
// contains it and stays, as does "parts/c" in the text.
TEST(HtmlText, PartsPrefixOnlyInLinkValues) {
    SanitizedHTML s = sanitizeHTML(
        "<p background=\"parts/bg.png\">the parts <img src=\"parts/a.png\"> "
        "<a href=\"xparts/b\">parts/c</a></p>",
        "PRE/");
    EXPECT_TRUE(s.referencesParts);
    EXPECT_EQ(s.body,
              "<p background=\"PRE/parts/bg.png\">the parts <img src=\"PRE/parts/a.png\"> "
              "<a href=\"xparts/b\">parts/c</a></p>");
    // Text that mentions a part does not count as a reference, so the flag stays false.
    EXPECT_FALSE(sanitizeHTML("<p>parts/x</p>", "PRE/").referencesParts);
}

TEST(HtmlText, PlainTextOfAPage) {
    // Runs of white space, line ends included, shrink to one space, except in pre, where "a  b"
    // keeps both. The space before "c" is still trimmed. Blocks and br each give a single line
    // end, and title, style and script give no text.
    EXPECT_EQ(htmlToPlainText("<html><head><title>T</title><style>p{}</style></head><body>"
                              "<p>One  two\nthree</p><div>Four<br>Five</div>"
                              "<script>x</script><pre>a  b\n c</pre>&amp; &eacute;</body></html>"),
              "One two three\nFour\nFive\na  b\nc\n& \u00e9");
    EXPECT_EQ(htmlToPlainText(""), "");
    // White space and a lone break leave nothing, not even a line end.
    EXPECT_EQ(htmlToPlainText("   <br>  "), "");
}

TEST(HtmlText, DivisionEndsAndWebLinks) {
    // A "</div" with no ">" gets one directly after the name, in whatever case it was written, and
    // what follows is kept: "a</divx" becomes "a</div>x". At the very end of the text it is left
    // unfinished, and complete tags are not touched.
    const std::pair<const char*, const char*> cases[] = {
        {"<div>a</div <p>", "<div>a</div> <p>"},
        {"</DIVx</div>", "</DIV>x</div>"},
        {"a</div", "a</div"},
        {"a</divx", "a</div>x"},
        {"</div></div", "</div></div"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(repairDivisionEnds(in), out) << in;
    // Matching ignores case but needs "://" right after "http", so https addresses stay as they
    // are.
    EXPECT_EQ(disableHttpLinks("HTTP://a http://b https://c"), "xxxx://a xxxx://b https://c");
}

}  // namespace
}  // namespace zintar
