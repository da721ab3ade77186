// The mail-file reader: headers, addresses, dates, decoded text, the part
// roles, and the files it writes.
#include "transfer/mime_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

// Reads mail from fixture files and from strings, checks the parsed message, and then checks the
// files written from its parts. Bytes go through loadEml or parse into a MailMessage, whose
// headers, bodies and part lists the tests query. saveAllAttachments and unpackHtml write those
// parts to a folder and note the chosen names in a SavedPartNames. The load helper reports a
// failure without stopping the test and then returns null, so a caller has to assert the result
// before using it.
std::shared_ptr<MailMessage> load(const std::string& name) {
    std::string error;
    auto m = MailMessage::loadEml(test::fixture("import/" + name), &error);
    EXPECT_TRUE(m) << name << ": " << error;
    return m;
}

TEST(MimeReader, HeadersInOrderWithUnfoldedValues) {
    // The subject is folded over two lines and must come back as "one two". X-BigMail stands
    // twice, and both values must be kept apart and in their order.
    auto m = MailMessage::parse(
        "X-QZM-ID: abc\r\nSubject: one\r\n two\r\nX-BigMail: a;b\r\nX-BigMail: c;d\r\n"
        "Content-Type: text/plain\r\n\r\nbody\r\n",
        nullptr);
    ASSERT_TRUE(m);
    std::vector<std::string> names;
    for (const auto& h : m->headers()) names.push_back(h.name);
    // The four names are a lower bound because the Content-Type header may be listed too. The
    // assertion also guards the indexing below.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "X-QZM-ID");
    EXPECT_EQ(names[1], "Subject");
    EXPECT_EQ(names[2], "X-BigMail");
    EXPECT_EQ(names[3], "X-BigMail");
    EXPECT_EQ(m->headers()[2].value, "a;b");
    EXPECT_EQ(m->headers()[3].value, "c;d");
    EXPECT_EQ(m->subject(), "one two");
    // Header names are matched without regard to case, and a header that is absent gives an empty
    // result, not an empty string.
    EXPECT_EQ(m->header("x-qzm-id"), "abc");
    EXPECT_FALSE(m->header("X-Missing"));
}

TEST(MimeReader, AddressesDateAndSubject) {
    auto m = load("plain_crlf.eml");
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->from());
    EXPECT_EQ(m->from()->name, "Ann Walker");
    EXPECT_EQ(m->from()->address, "ann@example.org");
    ASSERT_EQ(m->to().size(), 2u);
    EXPECT_EQ(m->to()[0].name, "Bob");
    // A bare address leaves the name empty; the address is not copied into it.
    EXPECT_EQ(m->to()[1].name, "");
    EXPECT_EQ(m->to()[1].address, "carol@example.org");
    ASSERT_EQ(m->cc().size(), 1u);
    EXPECT_EQ(m->cc()[0].address, "dan@example.org");
    ASSERT_EQ(m->bcc().size(), 1u);
    EXPECT_EQ(m->bcc()[0].address, "eve@example.org");
    ASSERT_TRUE(m->emailDate());
    EXPECT_EQ(m->emailDate()->secondsSince1970, 1709634030);

    auto nb = load("non_bmp.eml");
    ASSERT_TRUE(nb);
    // This character lies beyond the 16-bit range and takes four bytes in UTF-8, so it would be
    // damaged by code that handles single 16-bit units.
    EXPECT_EQ(nb->subject(), "\U0001F600 smile");
    EXPECT_EQ(nb->from()->name, "Ren\u00e9e");

    // A message without From and Date is still readable. Both fields are then empty, so callers
    // must test them before use.
    auto noFrom = MailMessage::parse("Subject: x\r\n\r\nbody", nullptr);
    ASSERT_TRUE(noFrom);
    EXPECT_FALSE(noFrom->from());
    EXPECT_FALSE(noFrom->emailDate());
}

TEST(MimeReader, TextIsUTF8WithItsLineEndsKept) {
    auto crlf = load("plain_crlf.eml");
    ASSERT_TRUE(crlf);
    EXPECT_EQ(*crlf->plainTextBody(),
              "Hello <Bob> & co,\r\ncaf\u00e9 at http://example.org/menu\r\n</body></html>\r\n");
    auto lf = load("plain_lf.eml");
    ASSERT_TRUE(lf);
    EXPECT_EQ(*lf->plainTextBody(), "line one\nline two caf\u00e9\n");
    // Bytes that are not UTF-8 in an unlabelled part are read as ISO Latin 1.
    auto raw = MailMessage::parse("Subject: s\r\n\r\nna\xefve\r\n", nullptr);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw->plainTextBody(), "na\u00efve\r\n");
}

// One row for each fixture file, filled by position, so the order of the fields must match the
// table. The flags plain and html say only whether such a body exists, not what it holds.
struct RoleCase {
    const char* file;
    const char* topType;
    std::size_t attachments, related, messages;
    bool plain, html;
};

TEST(MimeReader, PartRolesOfEachKindOfMessage) {
    // The role depends on the place of a part as well as its type: a message that is itself a PDF
    // counts as one attachment and has no body, while the two extra parts of related.eml are
    // related items and not attachments.
    const RoleCase cases[] = {
        {"plain_crlf.eml", "text/plain", 0, 0, 0, true, false},
        {"html_style_script.eml", "text/html", 0, 0, 0, false, true},
        {"alternative.eml", "multipart/alternative", 0, 0, 0, true, true},
        {"related.eml", "multipart/related", 0, 2, 0, false, true},
        {"mixed_pdf.eml", "multipart/mixed", 1, 0, 0, false, true},
        {"single_pdf.eml", "application/pdf", 1, 0, 0, false, false},
        {"attached_message.eml", "multipart/mixed", 0, 0, 1, true, false},
        {"report.eml", "multipart/report", 0, 0, 1, true, false},
        {"digest.eml", "multipart/digest", 0, 0, 2, false, false},
        {"hostile_names.eml", "multipart/mixed", 6, 1, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto m = load(c.file);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->mimeObject().contentType(), c.topType);
        EXPECT_EQ(m->numAttachments(), c.attachments);
        EXPECT_EQ(m->numRelatedItems(), c.related);
        EXPECT_EQ(m->numAttachedMessages(), c.messages);
        EXPECT_EQ(m->plainTextBody().has_value(), c.plain);
        EXPECT_EQ(m->htmlBody().has_value(), c.html);
    }
    auto digest = load("digest.eml");
    ASSERT_TRUE(digest);
    // Index 1 is the second message of the digest, so attached messages keep the order of the
    // file.
    EXPECT_EQ(digest->attachedMessages()[1]->subject(), "Second post");
    auto report = load("report.eml");
    EXPECT_TRUE(report->isMultipartReport());
    EXPECT_EQ(report->attachedMessages()[0]->subject(), "Hello nobody");
}

TEST(MimeReader, UnreadableFilesGiveAnError) {
    test::TempDir dir;
    std::string error;
    EXPECT_FALSE(MailMessage::loadEml(dir.file("missing.eml"), &error));
    EXPECT_FALSE(error.empty());
    for (const std::string& bytes :
         {std::string(), std::string("\r\n\r\n"), std::string("\0\0\0", 3)}) {
        // The error is cleared each round, so a text left by the previous input cannot pass for a
        // new one.
        error.clear();
        EXPECT_FALSE(MailMessage::parse(bytes, &error)) << testing::PrintToString(bytes);
        EXPECT_FALSE(error.empty());
    }
    // Nesting deeper than the reader allows is refused before GMime sees it.
    std::string deep;
    // The loop runs up to and including the limit, which makes one header block more than is
    // allowed. Each block declares its content to be another message, so every block adds a level.
    for (std::size_t i = 0; i <= MailMessage::kMaxHeaderBlocks; ++i)
        deep += "Content-Type: message/rfc822\r\n\r\n";
    EXPECT_FALSE(MailMessage::parse(deep, &error));
}

TEST(MimeReader, DeepButAllowedNestingIsCutAtTheDepthLimit) {
    std::string deep;
    // These 200 levels are few enough for parse to accept the input, so here the limit on the
    // depth of the message tree is tested and not the refusal above.
    for (int i = 0; i < 200; ++i) deep += "Subject: level\r\nContent-Type: message/rfc822\r\n\r\n";
    deep += "Subject: bottom\r\n\r\nend\r\n";
    auto m = MailMessage::parse(deep, nullptr);
    ASSERT_TRUE(m);
    int levels = 0;
    // Follows the first attached message from level to level until one has none, counting the
    // steps.
    for (const MailMessage* cur = m.get(); cur && cur->numAttachedMessages() > 0;
         cur = cur->attachedMessages()[0])
        ++levels;
    // The lower bound shows that the outer levels survive the cut; the upper bound shows that the
    // tree does end at the limit.
    EXPECT_GT(levels, 5);
    EXPECT_LE(levels, MailMessage::kMaxDepth);
}

TEST(MimeReader, SafeFileNames) {
    // Only what follows the last slash or backslash is kept, so "../../x" gives "x" and "dir/"
    // leaves nothing and takes the fallback. Control characters are dropped and outer spaces
    // trimmed. A byte that is not UTF-8 is read as Latin 1, so FF becomes C3 BF.
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../x", "x"},
        {"/etc/x", "x"},
        {"a\\b\\c.txt", "c.txt"},
        {"..", "fallback"},
        {".", "fallback"},
        {"", "fallback"},
        {"dir/", "fallback"},
        {"  spaced  ", "spaced"},
        {"tab\tand\nnew\x7fline", "tabandnewline"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
        {"bad\xff.txt", "bad\xc3\xbf.txt"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safeFileName(in, "fallback"), out) << in;
    // The name has 304 bytes, so at least 104 must go. They have to come from the stem, because
    // the extension must still be there after the cut.
    std::string longName = std::string(300, 'a') + ".pdf";
    std::string cut = safeFileName(longName, "f");
    EXPECT_LE(cut.size(), 200u);
    EXPECT_EQ(cut.substr(cut.size() - 4), ".pdf");
}

TEST(MimeReader, SavesAttachmentsUnderUniqueSafeNames) {
    test::TempDir dir;
    auto m = load("hostile_names.eml");
    ASSERT_TRUE(m);
    SavedPartNames names;
    ASSERT_TRUE(saveAllAttachments(*m, dir.path(), names));
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(dir.path())) files.insert(e.path().filename());
    // Six attachments, six files, all inside the folder; "parts" and "file.html" stay free.
    EXPECT_EQ(files.size(), 6u);
    EXPECT_FALSE(files.count("parts"));
    EXPECT_FALSE(files.count("file.html"));
    // Different attachment names can reduce to the same safe name. The first one keeps "x" and the
    // next gets the number 2.
    EXPECT_TRUE(files.count("x"));
    EXPECT_TRUE(files.count("x-2"));
    for (const MimePart* p : m->attachments()) {
        ASSERT_TRUE(names.nameOf(p));
        // Names are looked up by part, so the parts must come from the message that was saved. The
        // file holds the decoded content, not the transfer encoding of the mail.
        EXPECT_EQ(test::readFileOrDie(dir.file(*names.nameOf(p))), p->bodyDecoded());
    }
    // Saving again into the same folder never replaces a file.
    SavedPartNames again;
    ASSERT_TRUE(saveAllAttachments(*m, dir.path(), again));
    EXPECT_EQ(test::readFileOrDie(dir.file("x")), "one");
    // The fresh SavedPartNames knows nothing of the first run, so the names already taken must be
    // found in the folder itself.
    EXPECT_NE(*again.nameOf(m->attachments()[0]), "x");
}

TEST(MimeReader, UnpacksHtmlWithItsRelatedParts) {
    test::TempDir dir;
    auto m = load("related.eml");
    ASSERT_TRUE(m);
    SavedPartNames names;
    ASSERT_TRUE(unpackHtml(*m, dir.path(), "file.html", "parts", names));
    EXPECT_TRUE(fs::exists(dir.file("parts/logo.png")));
    EXPECT_TRUE(fs::exists(dir.file("parts/escape.png")));
    std::string html = test::readFileOrDie(dir.file("file.html"));
    // The links to related parts must point into the parts folder whether the page puts them in
    // double or single quotes, and no "cid:" link may remain.
    EXPECT_NE(html.find("src=\"parts/logo.png\""), std::string::npos) << html;
    EXPECT_NE(html.find("src='parts/escape.png'"), std::string::npos) << html;
    EXPECT_EQ(html.find("cid:"), std::string::npos);
    // Only the two parts and the page were written.
    std::size_t count = 0;
    // Each regular file adds 1 and the parts folder itself adds 0, so the total is the page and
    // its two images.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) count += e.is_regular_file();
    EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace zintar
