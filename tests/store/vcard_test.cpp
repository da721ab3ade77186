// The address book's vCard reader: folded lines, escapes, several e-mail values,
// vCard 3.0 files, line ends of every kind, and input that must not break it.
#include "store/vcard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "tests/support/test_env.h"

namespace zintar::test {
namespace {

using Emails = std::vector<std::string>;

TEST(VCard, ReadsFoldedLinesEscapesAndEveryEmail) {
    const auto contacts = parseVCards(readFileOrDie(fixture("vcard/crew.vcf")));
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[0].firstName, "Ada");
    EXPECT_EQ(contacts[0].lastName, "Lovelace");
    // The first address is folded across two lines.
    EXPECT_EQ(contacts[0].emails, (Emails{"ada@analytical.example.org", "ada.home@example.org"}));
    EXPECT_EQ(contacts[0].displayName(), "Ada Lovelace");
    // Grouped properties and a quoted parameter holding a comma.
    EXPECT_EQ(contacts[1].emails, (Emails{"grace@navy.example.mil", "grace@cobol.example.com"}));
    EXPECT_EQ(contacts[1].displayName(), "Grace Hopper");
}

TEST(VCard, ReadsVersionThreeFilesWithPlainLineFeeds) {
    const auto contacts = parseVCards(readFileOrDie(fixture("vcard/legacy.vcf")));
    ASSERT_EQ(contacts.size(), 3u);
    // "\," is a comma of the name, not a separator; a value that is no address is left out.
    EXPECT_EQ(contacts[0].lastName, "O, Neil");
    EXPECT_EQ(contacts[0].formattedName, "Bob O, Neil");
    EXPECT_EQ(contacts[0].displayName(), "Bob O, Neil");
    EXPECT_EQ(contacts[0].emails, Emails{"bob@example.org"});
    // Only a formatted name: that is the name shown.
    EXPECT_EQ(contacts[1].displayName(), "Harbour Master");
    EXPECT_EQ(contacts[1].emails, Emails{"port@harbour.example.net"});
    EXPECT_TRUE(contacts[2].emails.empty());
}

TEST(VCard, LineEndsAndFoldingOfEveryKind) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"CRLF", "BEGIN:VCARD\r\nN:Doe;Jo\r\nEMAIL:jo@example.org\r\nEND:VCARD\r\n"},
        {"LF", "BEGIN:VCARD\nN:Doe;Jo\nEMAIL:jo@example.org\nEND:VCARD"},
        {"CR", "BEGIN:VCARD\rN:Doe;Jo\rEMAIL:jo@example.org\rEND:VCARD\r"},
        {"tab fold", "BEGIN:VCARD\nN:Doe;J\n\to\nEMAIL:jo@exam\n ple.org\nEND:VCARD\n"},
        {"BOM, lower case",
         "\xEF\xBB\xBF"
         "begin:vcard\nn:Doe;Jo\nemail:jo@example.org\nend:vcard\n"},
    };
    for (const auto& c : cases) {
        const auto contacts = parseVCards(c.text);
        ASSERT_EQ(contacts.size(), 1u) << c.name;
        EXPECT_EQ(contacts[0].displayName(), "Jo Doe") << c.name;
        EXPECT_EQ(contacts[0].emails, Emails{"jo@example.org"}) << c.name;
    }
}

TEST(VCard, UnescapesTextValues) {
    EXPECT_EQ(unescapeVCardText("a\\,b\\;c\\\\d\\ne\\Nf\\:g"), "a,b;c\\d\ne\nf:g");
    EXPECT_EQ(unescapeVCardText("trailing\\"), "trailing\\");
}

TEST(VCard, BrokenInputKeepsWhatCanBeRead) {
    // No END, an END without BEGIN, a card inside a card, a line without a colon.
    const auto contacts = parseVCards(
        "END:VCARD\nBEGIN:VCARD\nN:One;A\nAGENT:\nBEGIN:VCARD\nN:Inner;B\nEND:VCARD\n"
        "EMAIL:a@example.org\nno colon here\nEND:VCARD\nBEGIN:VCARD\nN:Two;C\n");
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].displayName(), "A One");
    EXPECT_EQ(contacts[0].emails, Emails{"a@example.org"});
    EXPECT_TRUE(parseVCards("").empty());
    EXPECT_TRUE(parseVCards(std::string(100000, '\\')).empty());
}

TEST(VCard, ReadsTheContactsFolderAndSkipsWhatIsNotAFileOfContacts) {
    TempDataDir data;
    const std::string dir = contactsDirectory();
    ASSERT_TRUE(paths::ensureDirectory(dir));
    writeFileOrDie(dir + "/b.VCF", readFileOrDie(fixture("vcard/legacy.vcf")));
    writeFileOrDie(dir + "/a.vcf", readFileOrDie(fixture("vcard/crew.vcf")));
    writeFileOrDie(dir + "/notes.txt", "BEGIN:VCARD\nN:Not;Read\nEND:VCARD\n");
    ASSERT_EQ(::mkfifo((dir + "/pipe.vcf").c_str(), 0600), 0);  // would block a read
    std::filesystem::create_symlink("/etc/passwd", dir + "/link.vcf");
    const auto contacts = readContactsFolder(dir);
    ASSERT_EQ(contacts.size(), 5u);
    EXPECT_EQ(contacts[0].displayName(), "Ada Lovelace");  // a.vcf first
    EXPECT_EQ(contacts[2].displayName(), "Bob O, Neil");
    EXPECT_TRUE(readContactsFolder(dir + "/missing").empty());
}

}  // namespace
}  // namespace zintar::test
