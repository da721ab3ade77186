// Control messages: the files of every request, read back by python3's email
// package and checked byte for byte; replacement by a newer request; names
// from the server that must stay one harmless file name.
#include "transfer/control_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "tests/transfer/outbound_test_support.h"
#include "transfer/outbound_files.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

using test::OutboundHub;
using test::readWithPython;

// Each test builds requests, sends them through the hub's app and then looks at what lies in the
// outbound folder: the file names, the raw bytes and the mail as python parses it. The file name
// ties this together, because a request written under a name already in use takes the place of the
// older one. GoogleTest makes a new fixture for each test, so every test starts with its own hub
// object.
class ControlMessageTest : public ::testing::Test {
  protected:
    std::string file(const std::string& name) { return hub.outboundDir() + "/" + name + ".eml"; }
    std::vector<std::string> outboundNames() { return outbound::regularFiles(hub.outboundDir()); }
    OutboundHub hub;
};

// One request and what must come out of it. The label shows up in failure messages, and file is
// the name without .eml, which the fixture's file() adds.
struct RequestCase {
    const char* label;
    ControlRequest request;
    const char* subject;
    const char* body;  // the exact bytes after the header block
    const char* file;
};

TEST_F(ControlMessageTest, EveryRequestIsWrittenExactly) {
    ControlRequest smsOn;
    // The return value tells whether the request could be built, and the last argument receives
    // it. The service name decides the two letters before the % in the body: Iridium gives IR,
    // Globalstar GB and Isatphone Pro IS.
    ASSERT_TRUE(smsOnRequest("jroe", "Iridium", "881612345678", smsOn));
    ControlRequest smsGlobalstar, smsIsat, bogus;
    ASSERT_TRUE(smsOnRequest("jroe", "Globalstar", "1234567890", smsGlobalstar));
    ASSERT_TRUE(smsOnRequest("jroe", "Isatphone Pro", "870123456789", smsIsat));
    EXPECT_FALSE(smsOnRequest("jroe", "Thuraya", "1", bogus));

    const RequestCase cases[] = {
        {"size", inboundSizeLimitRequest(100), "size 100", "size 100\r\n", "inboundControlMessage"},
        {"sms on", smsOn, "SMS", "sms jroe:IR%881612345678\r\n", "SMSControlMessage"},
        {"sms globalstar", smsGlobalstar, "SMS", "sms jroe:GB%1234567890\r\n", "SMSControlMessage"},
        {"sms isat", smsIsat, "SMS", "sms jroe:IS%870123456789\r\n", "SMSControlMessage"},
        {"sms off", smsOffRequest(), "SMS", "sms off\r\n", "SMSControlMessage"},
        {"delete", deleteBigMailRequest("A1B2C3"), "A1B2C3", "delete\r\n", "A1B2C3"},
        {"retrieve", retrieveBigMailRequest("D4E5"), "D4E5", "retrieve\r\n", "D4E5"},
        {"sync", syncBigMailRequest(), "sync", "sync\r\n", "sync"},
        {"purge", purgeBigMailRequest(), "purge", "purge\r\n", "purge"},
        {"undo", undoBigMailRequest(250), "move 250", "move 250\r\n", "purgeInboxControlMessage"},
    };
    // All cases write into the same folder, so each file is read right after its own request is
    // sent; the next SMS case overwrites SMSControlMessage.eml.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(sendControlRequest(hub.app, c.request));
        std::string path = file(c.file);
        ASSERT_TRUE(outbound::isRegularFile(path));
        std::string raw = test::readFileOrDie(path);
        EXPECT_TRUE(test::onlyCRLF(raw));
        std::string head = test::headerBlock(raw);
        // The CRLF on both sides pins a whole line: the header starts it and the comma is its last
        // character.
        EXPECT_NE(head.find("\r\nForward-Path: <mailbot@example.net>,\r\n"), std::string::npos)
            << head;
        // The body is the text with exactly one CRLF at its end.
        ASSERT_GE(raw.size(), head.size() + 2);
        // The header block keeps the CRLF of its last line, so two more bytes skip the empty line
        // before the body.
        EXPECT_EQ(raw.substr(head.size() + 2), c.body);

        auto mail = readWithPython(path);
        ASSERT_TRUE(mail.ok);
        // Python's parser accepts malformed mail and merely lists what was wrong, so a successful
        // parse alone proves little.
        EXPECT_TRUE(mail.defects.empty());
        EXPECT_EQ(mail.header("From"), std::optional<std::string>("Jane Roe <jroe@example.net>"));
        EXPECT_EQ(mail.header("To"), std::optional<std::string>("mailbot <mailbot@example.net>"));
        EXPECT_EQ(mail.header("Forward-Path"),
                  std::optional<std::string>("<mailbot@example.net>,"));
        EXPECT_EQ(mail.header("Subject"), std::optional<std::string>(c.subject));
        // The value depends on when the test runs, so only its presence is checked.
        EXPECT_TRUE(mail.header("Date").has_value());
        // Exactly the robot's headers: nothing else is added, no MIME headers either.
        EXPECT_EQ(mail.names(),
                  (std::vector<std::string>{"From", "To", "Forward-Path", "Subject", "Date"}));
        ASSERT_EQ(mail.parts.size(), 1u);
        EXPECT_EQ(mail.parts[0].type, "text/plain");  // what a mail without them means
    }
    // Replaced requests share a file: size, SMS (four times), delete, retrieve, sync, purge,
    // undo.
    EXPECT_EQ(outboundNames().size(), 7u);
}

// Text that plain ASCII cannot carry still says how it is written.
TEST_F(ControlMessageTest, ATextBeyondAsciiKeepsItsMimeHeaders) {
    // The letters ü and ß take two bytes each in UTF-8, so the reader needs the charset to get the
    // same text back.
    ASSERT_TRUE(hub.app.sendControlMessage("note", "Grüße", "note"));
    auto mail = readWithPython(file("note"));
    ASSERT_TRUE(mail.ok);
    EXPECT_TRUE(mail.defects.empty());
    EXPECT_EQ(mail.count("Mime-Version"), 1);
    ASSERT_EQ(mail.parts.size(), 1u);
    EXPECT_EQ(mail.parts[0].charset, "utf-8");
    // Sent directly, the text comes back without a line end, whereas the bodies sent through
    // sendControlRequest end in CRLF.
    EXPECT_EQ(mail.parts[0].payload, "Grüße");
}

TEST_F(ControlMessageTest, ANewerRequestOfTheSameKindReplacesTheOlder) {
    ASSERT_TRUE(sendControlRequest(hub.app, inboundSizeLimitRequest(100)));
    ASSERT_TRUE(sendControlRequest(hub.app, inboundSizeLimitRequest(300)));
    ASSERT_TRUE(sendControlRequest(hub.app, deleteBigMailRequest("M1")));
    ASSERT_TRUE(sendControlRequest(hub.app, deleteBigMailRequest("M2")));
    ASSERT_TRUE(sendControlRequest(hub.app, retrieveBigMailRequest("M1")));
    // Five requests leave three files: the two size requests share one name, and the retrieve of
    // M1 takes the place of its delete, since the identifier alone names the file. The order
    // counts too, with capitals before small letters.
    EXPECT_EQ(outboundNames(),
              (std::vector<std::string>{"M1.eml", "M2.eml", "inboundControlMessage.eml"}));
    EXPECT_EQ(readWithPython(file("inboundControlMessage")).header("Subject"),
              std::optional<std::string>("size 300"));
    EXPECT_EQ(readWithPython(file("M1")).parts.at(0).payload, "retrieve\r\n");
}

TEST_F(ControlMessageTest, ServerIdentifiersBecomeOneSafeFileName) {
    // Path separators, a colon, endings such as .eml and .bz2, temp followed by a number, a line
    // break, an overlong name, a leading dot and an empty name. Further down, "temperature" must
    // stay as it is, so the start "temp" alone is no reason to change a name.
    const std::string hostile[] = {
        "../../escape", "a/b",   "a:b",    "x.eml",          "y.bz2",
        "z.xeml",       "temp3", "temp-1", "line\r\nBcc: x", std::string(300, 'q'),
        ".hidden",      ""};
    std::set<std::string> seen;
    for (const auto& xid : hostile) {
        SCOPED_TRACE(xid);
        std::string name = controlMessageFileName(xid);
        EXPECT_FALSE(name.empty());
        // The 300 letters must be shortened; with .eml added a name has at most 124 bytes.
        EXPECT_LE(name.size(), 120u);
        EXPECT_EQ(name.find('.'), std::string::npos);
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_FALSE(outbound::isMessageFileName(name + ".eml"));
        EXPECT_NE(name, xid);  // every one of these had to change
        // Two identifiers with one name would overwrite each other's requests, so the replacement
        // must keep them apart, even for "a/b" and "a:b".
        EXPECT_TRUE(seen.insert(name).second) << "two identifiers share " << name;
    }
    // Names that are already safe stay as they are.
    for (const char* ok : {"sync", "purge", "SMSControlMessage", "AB-12_x@y+z", "temperature"})
        EXPECT_EQ(controlMessageFileName(ok), ok);
}

TEST_F(ControlMessageTest, AHostileIdentifierKeepsItsSubjectAndAddsNoHeader) {
    const std::string xid = "../x\r\nBcc: evil@example.org";
    ASSERT_TRUE(sendControlRequest(hub.app, deleteBigMailRequest(xid)));
    auto names = outboundNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], controlMessageFileName(xid) + ".eml");
    auto mail = readWithPython(hub.outboundDir() + "/" + names[0]);
    // The subject tells which mail is meant, so it keeps "../x", which the file name may not. The
    // CRLF turns into one space; left in, it would start a Bcc line of its own.
    EXPECT_EQ(mail.header("Subject"), std::optional<std::string>("../x Bcc: evil@example.org"));
    EXPECT_EQ(mail.count("Bcc"), 0);
}

TEST_F(ControlMessageTest, FailureIsReportedAndNothingHalfWrittenStays) {
    // The outbound folder is a plain file: nothing can be written there.
    std::string dir = hub.outboundDir();
    fs::remove_all(dir);
    test::writeFileOrDie(dir, "not a folder");
    // A plain file in the folder's place stops the write even for root, which permission bits
    // would not.
    EXPECT_FALSE(sendControlRequest(hub.app, syncBigMailRequest()));
    fs::remove(dir);
    // With the plain file removed there is no folder at all, so this request succeeds only if
    // sending creates it.
    ASSERT_TRUE(sendControlRequest(hub.app, syncBigMailRequest()));
    // The exact list also shows that no temporary file is left beside the message.
    EXPECT_EQ(outboundNames(), std::vector<std::string>{"sync.eml"});
}

TEST_F(ControlMessageTest, WithoutAnAccountTheMessageIsStillWritten) {
    hub.store().deleteObject(hub.account);
    ASSERT_TRUE(hub.app.mocSave());
    hub.app.mailAccount();
    hub.app.setTheDomain("");
    ASSERT_TRUE(sendControlRequest(hub.app, purgeBigMailRequest()));
    auto mail = readWithPython(file("purge"));
    ASSERT_TRUE(mail.ok);
    // Only the subject and the body are checked here, as the account and the domain that the
    // addresses could draw on are gone.
    EXPECT_EQ(mail.header("Subject"), std::optional<std::string>("purge"));
    EXPECT_EQ(mail.parts.at(0).payload, "purge\r\n");
}

}  // namespace
}  // namespace zintar
