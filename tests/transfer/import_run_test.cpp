// The import run: messages, recipients, duplicates, big-mail notices, files
// that cannot be loaded and a store that cannot be saved.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "platform/notification_center.h"
#include "tests/transfer/import_support.h"
#include "transfer/eml_converter.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

using test::ImportTest;

TEST_F(ImportTest, FilesEachMessageOnceAndPostsOneNotice) {
    put("plain_crlf.eml", "P1.eml");
    put("plain_lf.eml", "P2.eml");
    put("no_xid.eml", "N.eml");
    put("plain_crlf.eml", "P1-again.eml");  // the same message twice in one batch
    EXPECT_EQ(runImport(), 1);
    EXPECT_TRUE(inboundMailFiles().empty());
    EXPECT_EQ(box(MailboxIndex::kInbox).messageCount(), 3);
    EXPECT_EQ(store().fetchAllMessages().size(), 3u);

    // A message without identifier is filed again (it cannot be recognised); one with an
    // identifier is not, and its copy without mailbox goes back to the Inbox.
    byXID("P2").setMailbox(Mailbox());
    put("no_xid.eml", "N.eml");
    put("plain_lf.eml", "P2.eml");
    EXPECT_EQ(runImport(), 1);
    EXPECT_EQ(store().fetchAllMessages().size(), 4u);
    EXPECT_EQ(byXID("P2").mailbox(), box(MailboxIndex::kInbox));

    // An empty inbound folder still ends its run with one notice.
    EXPECT_EQ(runImport(), 1);
}

TEST_F(ImportTest, SenderRecipientsDatesAndStatus) {
    put("plain_crlf.eml", "P1.eml");
    put("no_xid.eml", "N.eml");
    putBytes("bare.eml",
             "Subject: bare\r\nTo: <>, Named <\"\">\r\nCc: Carl <\"\">\r\n"
             "Bcc: Bea <\"\">\r\n\r\nbody\r\n");
    runImport();
    Message_zintar m = byXID("P1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m.status(), MessageStatus::kUnread);
    EXPECT_EQ(m.subjectLine(), "Plain with CRLF");
    EXPECT_EQ(m.dateSent()->secondsSince1970, 1709634030);
    ASSERT_TRUE(m.dateReceived());
    EXPECT_EQ(m.fromAddressee().name(), "Ann Walker");
    EXPECT_EQ(m.fromAddressee().emailAddress(), "ann@example.org");
    auto to = m.addresses();
    ASSERT_EQ(to.size(), 2u);
    EXPECT_EQ(to[0].name(), "Bob");
    EXPECT_EQ(to[1].name(), "carol@example.org");  // no display name: the address
    auto cc = m.ccAddresses();
    ASSERT_EQ(cc.size(), 2u);
    EXPECT_EQ(cc[0].emailAddress(), "dan@example.org");
    EXPECT_FALSE(cc[0].isBCCAddress().has_value());
    EXPECT_EQ(cc[1].emailAddress(), "eve@example.org");
    EXPECT_EQ(cc[1].isBCCAddress(), true);

    Message_zintar bare;
    for (auto& x : store().fetchAllMessages()) {
        if (x.subjectLine() == "bare") bare = x;
    }
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare.fromAddressee().emailAddress(), "No from email address specified");
    EXPECT_EQ(bare.fromAddressee().name(), "No from name found");
    EXPECT_FALSE(bare.dateSent());
    ASSERT_EQ(bare.addresses().size(), 1u);
    EXPECT_EQ(bare.addresses()[0].emailAddress(), "no to address specified");
    EXPECT_EQ(bare.addresses()[0].name(), "Named");
    // Cc and Bcc recipients share one placeholder.
    auto bareCc = bare.ccAddresses();
    ASSERT_EQ(bareCc.size(), 2u);
    for (const auto& a : bareCc) EXPECT_EQ(a.emailAddress(), "no cc address specified");
}

TEST_F(ImportTest, BigMailNoticesBecomeSummaries) {
    put("bigmail_carrier.eml", "C1.eml");
    put("bigmail_normal.eml", "B10.eml");
    runImport();
    // The carrier names itself: only its summaries are filed.
    EXPECT_TRUE(store().messagesWithXID("C1").size() == 1);
    EXPECT_EQ(byXID("C1").mailbox(), box(MailboxIndex::kBigMail));
    Message_zintar big = byXID("B100");
    EXPECT_EQ(big.mailbox(), box(MailboxIndex::kBigMail));
    EXPECT_EQ(big.status(), MessageStatus::kUnread);
    EXPECT_EQ(big.subjectLine(), "Big; with semicolons");
    EXPECT_EQ(big.fromAddressee().name(), "Sender Name");
    EXPECT_EQ(big.fromAddressee().emailAddress(), "sender@example.org");
    ASSERT_EQ(big.addresses().size(), 1u);
    EXPECT_EQ(big.addresses()[0].name(), "ann@example.org");
    EXPECT_EQ(big.addresses()[0].emailAddress(), "ann@example.org");
    EXPECT_EQ(big.messageSize(), 123456);
    EXPECT_EQ(big.dateSent()->secondsSince1970, 1709634030);
    // "B10" is part of "B101" but not equal to it: the message is filed, with its summary.
    EXPECT_EQ(byXID("B10").mailbox(), box(MailboxIndex::kInbox));
    Message_zintar other = byXID("B101");
    EXPECT_EQ(other.mailbox(), box(MailboxIndex::kBigMail));
    EXPECT_FALSE(other.dateSent());  // "yesterday at noon" is no date
    EXPECT_EQ(other.fromAddressee().name(), "plain@example.org");
    EXPECT_EQ(other.fromAddressee().emailAddress(), "plain@example.org");
    EXPECT_TRUE(store().messagesWithXID("B102").empty());  // too few fields
    EXPECT_EQ(box(MailboxIndex::kBigMail).messageCount(), 3);

    // The same notices again add nothing.
    put("bigmail_carrier.eml", "C1-again.eml");
    runImport();
    EXPECT_EQ(box(MailboxIndex::kBigMail).messageCount(), 3);

    // The full message replaces its summary.
    put("full_b100.eml", "B100.eml");
    runImport();
    Message_zintar full = byXID("B100");
    EXPECT_EQ(full.mailbox(), box(MailboxIndex::kInbox));
    EXPECT_EQ(full.subjectLine(), "Big");
    EXPECT_EQ(box(MailboxIndex::kBigMail).messageCount(), 2);
}

TEST_F(ImportTest, TwoEqualNoticesInOneFileGiveOneSummary) {
    putBytes("T.eml",
             "X-QZM-ID: T\r\nFrom: a@b\r\nX-BigMail: Z9;r;s;1;x;one\r\n"
             "X-BigMail: Z9;r;s;1;x;one\r\n\r\nbody\r\n");
    runImport();
    EXPECT_EQ(store().messagesWithXID("Z9").size(), 1u);
}

TEST_F(ImportTest, AFileThatCannotBeLoadedIsKeptAside) {
    putBytes("empty.eml", "");
    putBytes("blank.eml", "\r\n\r\n");
    put("plain_lf.eml", "P2.eml");
    runImport();
    EXPECT_TRUE(inboundMailFiles().empty());
    std::string failed = support() + "/inbound/failed";
    EXPECT_TRUE(fs::exists(failed + "/empty.eml"));
    EXPECT_TRUE(fs::exists(failed + "/blank.eml"));
    EXPECT_TRUE(byXID("P2"));
    // A second failure of the same name does not replace the first.
    putBytes("empty.eml", "");
    runImport();
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(failed)) kept += e.is_regular_file();
    EXPECT_EQ(kept, 3u);
}

TEST_F(ImportTest, WhenTheStoreCannotBeSavedTheFileStays) {
    put("mixed_pdf.eml", "M1.eml");
    sqlite3* db = store().db().handle();
    sqlite3_commit_hook(
        db, [](void*) { return 1; }, nullptr);  // every commit fails
    runImport();
    sqlite3_commit_hook(db, nullptr, nullptr);
    EXPECT_EQ(inboundMailFiles(), std::vector<std::string>{"M1.eml"});
    EXPECT_TRUE(store().messagesWithXID("M1").empty());
    EXPECT_FALSE(fs::exists(support() + "/M1"));  // the folder it made is gone

    runImport();
    EXPECT_TRUE(inboundMailFiles().empty());
    Message_zintar m = byXID("M1");
    ASSERT_TRUE(m.theAttachmentFolder());
    EXPECT_EQ(m.theAttachmentFolder().filePath(), support() + "/M1");
    EXPECT_TRUE(fs::exists(support() + "/M1/report.pdf"));
}

// Many files are filed a group at a time, one save per group; a group whose save fails
// leaves its files (and none of the folders it made) for the next import, and the groups
// before and after it stay filed.
TEST_F(ImportTest, ManyFilesAreFiledAGroupAtATime) {
    struct SmallGroups {
        SmallGroups() { setImportGroupLimits({4, 8u << 20, 60}); }
        ~SmallGroups() { setImportGroupLimits({}); }
    } smallGroups;
    auto mail = [](int i) {
        std::string text = "X-QZM-ID: G" + std::to_string(i) + "\r\nFrom: a@example.org\r\n" +
                           "Subject: g" + std::to_string(i) + "\r\n";
        if (i % 2) {
            return text +
                   "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                   "Content-Type: text/plain\r\n\r\ntext\r\n--b\r\n"
                   "Content-Type: application/octet-stream; name=\"f.bin\"\r\n"
                   "Content-Disposition: attachment; filename=\"f.bin\"\r\n\r\n0123\r\n--b--\r\n";
        }
        return text + "\r\nbody\r\n";
    };
    int saves = 0;
    auto counting = NotificationCenter::defaultCenter().addObserver(
        kManagedObjectContextDidSaveNotification, nullptr, [&](const Notification&) { ++saves; });
    for (int i = 0; i < 10; ++i) putBytes("G" + std::to_string(i) + ".eml", mail(i));
    runImport();
    EXPECT_EQ(store().fetchAllMessages().size(), 10u);
    // Three groups, their folders recorded in one save before any is unpacked (so that the
    // import's queue does not wait for the main thread before each group), each group filed
    // with one save; and the records of the files let go at the end.
    EXPECT_LE(saves, 1 + 3 + 1);
    EXPECT_TRUE(store().messagesNamingASourceFile().empty());

    // The second group's save fails: the third commit, after the records of every group's
    // folders and the first group's filing.
    for (int i = 10; i < 20; ++i) putBytes("G" + std::to_string(i) + ".eml", mail(i));
    sqlite3* db = store().db().handle();
    int commits = 0;
    sqlite3_commit_hook(
        db, [](void* n) { return ++*static_cast<int*>(n) == 3 ? 1 : 0; }, &commits);
    runImport();
    sqlite3_commit_hook(db, nullptr, nullptr);
    // Files sort as G10, G11, ..., G19: the second group is G14 to G17.
    std::vector<std::string> left = inboundMailFiles();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"G14.eml", "G15.eml", "G16.eml", "G17.eml"}));
    for (const char* xid : {"G14", "G15", "G16", "G17"})
        EXPECT_TRUE(store().messagesWithXID(xid).empty()) << xid;
    EXPECT_FALSE(fs::exists(support() + "/G15"));
    EXPECT_TRUE(fs::exists(support() + "/G13/f.bin"));
    EXPECT_EQ(store().fetchAllMessages().size(), 16u);

    runImport();
    EXPECT_TRUE(inboundMailFiles().empty());
    EXPECT_EQ(store().fetchAllMessages().size(), 20u);
    for (int i = 0; i < 20; ++i) byXID("G" + std::to_string(i));
    EXPECT_EQ(byXID("G15").theAttachmentFolder().filePath(), support() + "/G15");
    EXPECT_TRUE(store().messagesNamingASourceFile().empty());
}

// The import makes its folders under free names only and removes none it did not make:
// folders already there (another program's, the address book's) stay as they are, whatever
// the received files are called.
TEST_F(ImportTest, FoldersAlreadyThereAreNeitherTakenNorRemoved) {
    auto mail = [](const std::string& xid) {
        return "X-QZM-ID: " + xid +
               "\r\nFrom: a@example.org\r\nSubject: s\r\n"
               "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
               "Content-Type: text/plain\r\n\r\ntext\r\n--b\r\n"
               "Content-Type: application/octet-stream; name=\"f.bin\"\r\n"
               "Content-Disposition: attachment; filename=\"f.bin\"\r\n\r\n0123\r\n--b--\r\n";
    };
    putBytes("Kept.eml", mail("Kept"));
    runImport();
    ASSERT_TRUE(fs::exists(support() + "/Kept/f.bin"));
    for (const char* other : {"/Again/f.bin", "/Again-2/f.bin", "/Contacts/ann.vcf"}) {
        fs::create_directories(fs::path(support() + other).parent_path());
        test::writeFileOrDie(support() + other, "not the import's");
    }
    putBytes("Again.eml", mail("Again"));
    putBytes("Contacts.eml", mail("Contacts"));
    putBytes("Kept.eml", mail("Kept"));  // delivered once more
    runImport();
    EXPECT_EQ(byXID("Again").theAttachmentFolder().filePath(), support() + "/Again-3");
    EXPECT_EQ(test::readFileOrDie(support() + "/Again-3/f.bin"), "0123");
    const std::string contacts = byXID("Contacts").theAttachmentFolder().filePath();
    EXPECT_NE(fs::path(contacts).filename(), "Contacts");
    EXPECT_EQ(test::readFileOrDie(contacts + "/f.bin"), "0123");
    for (const char* other : {"/Again/f.bin", "/Again-2/f.bin", "/Contacts/ann.vcf"})
        EXPECT_EQ(test::readFileOrDie(support() + other), "not the import's") << other;
    EXPECT_EQ(byXID("Kept").theAttachmentFolder().filePath(), support() + "/Kept");
    EXPECT_TRUE(fs::exists(support() + "/Kept/f.bin"));
    EXPECT_FALSE(fs::exists(support() + "/Kept-2"));
    EXPECT_EQ(store().fetchAllMessages().size(), 3u);
    EXPECT_TRUE(store().unfinishedFolders().empty());
}

TEST_F(ImportTest, AFileWhoseMessageWasSavedJustBeforeAKillIsNotImportedAgain) {
    const std::string bytes = test::readFileOrDie(test::fixture("import/no_xid.eml"));
    putBytes("N.eml", bytes);
    runImport();
    ASSERT_EQ(store().fetchAllMessages().size(), 1u);
    // What a kill between the save and the removal of the file leaves: the message with
    // its record, and the file.
    Message_zintar m = store().fetchAllMessages().front();
    m.setSourceFile(receivedFileKey("N.eml", bytes));
    ASSERT_TRUE(hub.mocSave());
    putBytes("N.eml", bytes);
    // A file of the same name with other bytes is other mail.
    putBytes("N2.eml", bytes + "more\r\n");
    runImport();
    EXPECT_TRUE(inboundMailFiles().empty());
    EXPECT_EQ(store().fetchAllMessages().size(), 2u);
    // The record has done its work once the file is gone: the same file delivered again
    // later is new mail (it has no identifier to tell otherwise).
    EXPECT_TRUE(store().messagesNamingASourceFile().empty());
    putBytes("N.eml", bytes);
    runImport();
    EXPECT_EQ(store().fetchAllMessages().size(), 3u);
}

TEST_F(ImportTest, LinksInInboundAreNotFollowed) {
    test::TempDir outside;
    test::writeFileOrDie(outside.file("secret.eml"),
                         test::readFileOrDie(test::fixture("import/plain_lf.eml")));
    fs::create_symlink(outside.file("secret.eml"), inbound() + "/link.eml");
    runImport();
    EXPECT_TRUE(store().messagesWithXID("P2").empty());
    EXPECT_TRUE(fs::exists(outside.file("secret.eml")));
}

// Mail as real programs write it. The expected values are what Python 3's email package
// (policy.default: From, Subject, get_body's text, iter_attachments' names) reads from the
// same file; for the two files that start with blank lines, from the file without them, as
// Python would otherwise see no header at all.
struct WildMailCase {
    const char* fixture;
    const char* xid;
    const char* fromAddress;
    const char* subject;
    const char* body;
    std::vector<std::string> attachments;
};

TEST_F(ImportTest, MailAsRealProgramsWriteItIsReadAsMailReadersReadIt) {
    const WildMailCase cases[] = {
        {"phone_leading_blank.eml",
         "W1",
         "sam@example.net",
         "Sent from my phone",
         "On my way, arriving at noon.\r\n",
         {}},
        {"picture_blank_first_line.eml",
         "W2",
         "camera@example.net",
         "Picture",
         "Harbour at dawn",
         {"dawn.png"}},
        // Only MIME headers: a message whose sender is not known, not a failure.
        {"mime_headers_only.eml",
         "W3",
         "No from email address specified",
         "",
         "Enclosed note without a sender.\r\n",
         {}},
        {"blank_line_with_space.eml",
         "W4",
         "ann@example.org",
         "Spaced",
         "The text after a line holding a space.\r\n",
         {}},
        {"no_blank_line.eml",
         "W5",
         "ann@example.org",
         "Squeezed",
         "The text right after the headers.\r\nSecond line.\r\n",
         {}},
        {"text_without_subtype.eml",
         "W6",
         "ann@example.org",
         "Bare type",
         "Plain words, caf\u00e9.\r\n",
         {}},
        {"named_text_part.eml",
         "W7",
         "ann@example.org",
         "Notes",
         "See the notes.",
         {"crew.csv", "notes.txt"}},
        // A multipart whose parts cannot be found: its text is kept as plain text.
        {"multipart_without_boundary.eml",
         "W8",
         "ann@example.org",
         "No boundary",
         "The crew lands at six.\r\nBring the charts.\r\n",
         {}},
        {"multipart_boundary_never_seen.eml",
         "W9",
         "ann@example.org",
         "Lost boundary",
         "--==other==\r\nContent-Type: text/plain\r\n\r\nFuel at 40 per cent.\r\n"
         "--==other==--\r\n",
         {}},
    };
    for (const auto& c : cases) put(c.fixture, std::string(c.xid) + ".eml");
    runImport();
    EXPECT_FALSE(fs::exists(support() + "/inbound/failed"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        Message_zintar m = byXID(c.xid);
        ASSERT_TRUE(m);
        EXPECT_EQ(m.fromAddressee().emailAddress(), c.fromAddress);
        // Python keeps the blank of a folded empty line at the end of the subject.
        std::string subject = m.subjectLine();
        while (!subject.empty() && subject.back() == ' ') subject.pop_back();
        EXPECT_EQ(subject, c.subject);
        EXPECT_EQ(m.messageBody(), c.body);
        std::vector<std::string> names;
        if (attachmentFolder folder = m.theAttachmentFolder()) {
            for (const auto& a : folder.attachments()) {
                names.push_back(a.name());
                EXPECT_TRUE(fs::exists(folder.filePath() + "/" + a.name())) << a.name();
            }
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.attachments);
    }
    // A named text part is a file of its own, not text on the page.
    std::string page = byXID("W7").messageBodyHTML();
    EXPECT_EQ(page.find("first note"), std::string::npos) << page;
    EXPECT_NE(page.find("notes.txt"), std::string::npos) << page;
    EXPECT_EQ(test::readFileOrDie(support() + "/W7/notes.txt"), "first note\r\nsecond note");
}

struct NoticeCase {
    const char* text;
    bool valid;
    const char* xid;
    const char* name;
    const char* address;
    double size;
    std::optional<double> date;
    const char* subject;
};

TEST(BigMailNotice, FieldsOfANotice) {
    const NoticeCase cases[] = {
        {"X1;r@x;Sam Smith <sam@x>;2048;05 Mar 2024 10:20:30 +0000;Hi", true, "X1", "Sam Smith",
         "sam@x", 2048, 1709634030, "Hi"},
        {"X2;r@x;sam@x;10;5 Mar 2024 10:20:30 -0130;a;b;;c", true, "X2", "sam@x", "sam@x", 10,
         1709634030 + 5400, "a;b;;c"},
        {"X3;r;<only@x>;nan-ish;bad date;s", true, "X3", "", "only@x", 0, std::nullopt, "s"},
        {"X4;r;a <b> <c>;1;31 Feb 2024 10:00:00 +0000;s", true, "X4", "a", "a", 1, std::nullopt,
         "s"},
        {"X5;r;s;1;05 Mar 2024 10:20:30 GMT;", true, "X5", "s", "s", 1, 1709634030, ""},
        {"X6;r;s;1;date", false, "", "", "", 0, std::nullopt, ""},
        {"", false, "", "", "", 0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto n = parseBigMailNotice(c.text);
        ASSERT_EQ(n.has_value(), c.valid);
        if (!n) continue;
        EXPECT_EQ(n->xid, c.xid);
        EXPECT_EQ(n->senderName, c.name);
        EXPECT_EQ(n->senderAddress, c.address);
        EXPECT_EQ(n->size, c.size);
        EXPECT_EQ(n->dateSent.has_value(), c.date.has_value());
        if (n->dateSent && c.date) {
            EXPECT_EQ(n->dateSent->secondsSince1970, *c.date);
        }
        EXPECT_EQ(n->subject, c.subject);
    }
}

TEST(BigMailNotice, DatesOutsideThePatternDoNotParse) {
    for (const char* bad : {"05 Mar 2024 10:20:30", "05 Foo 2024 10:20:30 +0000",
                            "05 Mar 24 10:20:30 +0000", "05 Mar 2024 25:20:30 +0000",
                            "05 Mar 2024 10:20 +0000", "Tue, 05 Mar 2024 10:20:30 +0000",
                            "29 Feb 2023 10:20:30 +0000", "05 Mar 2024 10:20:30 +2500"}) {
        EXPECT_FALSE(parseBigMailDate(bad)) << bad;
    }
    EXPECT_TRUE(parseBigMailDate("29 Feb 2024 00:00:00 +0000"));
}

}  // namespace
}  // namespace zintar
