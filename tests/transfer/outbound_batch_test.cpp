// The outbound batch: conversion order, mail files, big mail, the strict
// decoding of the batch, poll requests, acknowledgement and reset.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <thread>

#include "platform/notification_center.h"
#include "tests/support/locked_credential_store.h"
#include "tests/transfer/outbound_fixture.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

using test::namesOf;
using test::OutboundTest;
using test::readWithPython;
using test::subjectsOf;

// Seven messages are set up and five travel. The highest priority goes first, and within one
// priority the oldest date: C (2), then D and B (1, dates 20 and 30), then E and A (0, dates 5 and
// 10).
TEST_F(OutboundTest, PrioritiesThenDatesDecideTheOrder) {
    auto a = addMessage("A", 10, 0);
    auto b = addMessage("B", 30, 1);
    auto c = addMessage("C", 50, 2);
    auto d = addMessage("D", 20, 1);
    auto e = addMessage("E", 5);  // no priority counts as 0
    auto waiting = addMessage("W", 1, 2);
    waiting.setStatus(MessageStatus::kInBatch);  // already travels in batch 7
    waiting.setFileNum(7);
    // The batch file has to exist, so that message W looks like one whose batch still waits for
    // its upload. The session must leave both the file and the message alone.
    test::writeFileOrDie(builder->batchPath(7), "batch 7 waits for its upload");
    auto odd = addMessage("odd", 2, 5);  // a priority outside 0 to 2 is not converted
    ASSERT_TRUE(hub.app.mocSave());

    EXPECT_FALSE(runSession());
    EXPECT_EQ(builder->outboundIndex(), 0);
    auto batch = decode(0);
    // Mail files are numbered from -1 in the order of conversion, so the n-th converted message
    // gets n - 2. The names therefore mirror the subjects checked next.
    EXPECT_EQ(namesOf(batch), (std::vector<std::string>{"temp-1.eml", "temp0.eml", "temp1.eml",
                                                        "temp2.eml", "temp3.eml"}));
    EXPECT_EQ(subjectsOf(batch), (std::vector<std::string>{"C", "D", "B", "E", "A"}));
    EXPECT_FALSE(batch.poll);
    for (const auto& m : {a, b, c, d, e}) {
        EXPECT_EQ(m.status(), MessageStatus::kInBatch);
        EXPECT_EQ(m.fileNum(), 0);
    }
    EXPECT_EQ(waiting.fileNum(), 7);
    // Unlike a message whose conversion fails, which ends as kNotQueued, one with an odd priority
    // is never picked up and keeps its status.
    EXPECT_EQ(odd.status(), MessageStatus::kOutbox);
    EXPECT_EQ(files(), (std::vector<std::string>{"outbound0.bz2", "outbound7.bz2"}));
    EXPECT_EQ(connects, 1);
    // The total is taken before the priorities are looked at: the five that travel and "odd" make
    // 6, while W is not counted because it already sits in a batch. The progress labels therefore
    // stop at 5 of 6.
    EXPECT_TRUE(commander->hasLine("converting 6 outbox messages"));
    EXPECT_EQ(progressLabels(), (std::vector<std::string>{"converting 1 of 6", "converting 2 of 6",
                                                          "converting 3 of 6", "converting 4 of 6",
                                                          "converting 5 of 6"}));
    // Batch 0 was used, so the stored index already points at the next number.
    EXPECT_EQ(UserDefaults::standard().integerForKey("nextOutboundFileIndex"), 1);
}

// Builds one message with the awkward cases together, takes its file out of the uncompressed batch
// and checks it twice: as raw bytes for what the service reads, and through Python's parser for
// what a receiving mail program sees.
TEST_F(OutboundTest, AMailFileCarriesRecipientsBodyAndAttachmentsByTheStandards) {
    // The subject holds a line break followed by what looks like a header field. Written as it
    // stands it would add a Bcc line to the mail. The recipient has blanks on both sides, which
    // must not reach the file.
    auto m =
        addMessage("Grüße \"quoted\"\r\nBcc: injected@example.org", 1, 0, " first@example.org ");
    {
        addressee second = hub.store().insertAddressee();
        second.setName("Müller, Jörg");
        second.setEmailAddress("joerg@example.de");
        m.addAddressesObject(second);
    }
    // The last argument decides whether the address is hidden: nullopt gives an ordinary Cc, true
    // a blind copy.
    addCc(m, "\"Carol\"", "carol@example.com", std::nullopt);
    addCc(m, "Hidden", "bcc@example.net", true);
    // The body mixes a CRLF, a bare LF and a line of 1200 characters, which is longer than the 998
    // that mail allows on one line. All of it must come back whole after decoding.
    m.setMessageBody("Zeile eins\r\nline two é\n" + std::string(1200, 'x') + "\n");
    m.setUseHTML(false);  // holds a value: the plain text is still what travels
    std::string binary;
    // 7 and 256 have no common factor, so 256 steps run through all byte values, and 5000 bytes
    // hold each of them many times, NUL, CR and LF included.
    for (int i = 0; i < 5000; ++i) binary.push_back(static_cast<char>(i * 7));
    addAttachment(m, "résumé 1.bin", binary, true, "application/x-test");
    addAttachment(m, "notes.txt", "plain text\n");
    addAttachment(m, "blob", "?");
    ASSERT_TRUE(hub.app.mocSave());

    // False means that no message was too large, so there is nothing to ask the user about.
    ASSERT_FALSE(builder->convertOutboxMessages());
    // Read the file before the batch takes it: the batch carries it unchanged.
    auto batchBytes = test::readFileOrDie(path("outbound.Mail"));
    // An entry in the uncompressed batch is a line with the file's name and its length in bytes,
    // then exactly that many bytes. With a single entry the rest of the file is the mail itself.
    auto nl = batchBytes.find('\n');
    std::string raw = batchBytes.substr(nl + 1);
    EXPECT_EQ(batchBytes.substr(0, nl), "temp-1.eml " + std::to_string(raw.size()));
    test::writeFileOrDie(path("copy"), raw);

    EXPECT_TRUE(test::onlyCRLF(raw));
    std::string head = test::headerBlock(raw);
    EXPECT_NE(head.find("\r\nForward-Path: <first@example.org>,<joerg@example.de>,"
                        "<carol@example.com>,<bcc@example.net>\r\n"),
              std::string::npos)
        << head;
    // A cc name stored in quotes goes out as a quoted string, once.
    EXPECT_NE(head.find("\r\nCc: \"Carol\" <carol@example.com>\r\n"), std::string::npos) << head;
    // The loop variable is unsigned on purpose: as a signed char, a byte from 0x80 up would be
    // negative and would pass the comparison.
    for (unsigned char ch : head) EXPECT_LT(ch, 0x80) << "raw 8-bit byte in the header";

    auto mail = readWithPython(path("copy"));
    ASSERT_TRUE(mail.ok);
    EXPECT_TRUE(mail.defects.empty());
    EXPECT_EQ(mail.header("From"), std::optional<std::string>("Jane Roe <jroe@example.net>"));
    EXPECT_EQ(mail.header("To"),
              std::optional<std::string>("first@example.org, \"Müller, Jörg\" <joerg@example.de>"));
    EXPECT_EQ(mail.header("Cc"), std::optional<std::string>("Carol <carol@example.com>"));
    // The hidden recipient is in Forward-Path, so the service delivers to it, but no Bcc field may
    // show it to the others. The same check proves that the line break in the subject did not
    // create a field.
    EXPECT_EQ(mail.count("Bcc"), 0);
    EXPECT_EQ(mail.count("Mime-Version"), 1);
    EXPECT_EQ(mail.header("Subject"),
              std::optional<std::string>("Grüße \"quoted\" Bcc: injected@example.org"));
    EXPECT_TRUE(mail.header("Date").has_value());
    // The text body comes first, then the three attachments in the order they were added.
    ASSERT_EQ(mail.parts.size(), 4u);
    EXPECT_EQ(mail.parts[0].type, "text/plain");
    EXPECT_EQ(mail.parts[0].charset, "utf-8");
    // The bare line feeds have become CRLF, and the line that already ended in CRLF did not get a
    // second CR.
    EXPECT_EQ(mail.parts[0].payload,
              "Zeile eins\r\nline two é\r\n" + std::string(1200, 'x') + "\r\n");
    EXPECT_EQ(mail.parts[1].type, "application/x-test");
    EXPECT_EQ(mail.parts[1].filename, "résumé 1.bin");
    EXPECT_EQ(mail.parts[1].encoding, "base64");
    EXPECT_EQ(mail.parts[1].payload, binary);
    // Without a type of its own, an attachment's type comes from its name, when that tells.
    EXPECT_EQ(mail.parts[2].type, "text/plain");
    EXPECT_EQ(mail.parts[2].filename, "notes.txt");
    EXPECT_EQ(mail.parts[2].encoding, "base64");
    // The attachment is typed as text, yet its line feed is not turned into CRLF: base64 carries
    // the stored bytes unchanged, where the body's line ends are normalised.
    EXPECT_EQ(mail.parts[2].payload, "plain text\n");
    // "blob" has neither a type of its own nor an extension to derive one from, so the general
    // binary type is used.
    EXPECT_EQ(mail.parts[3].type, "application/octet-stream");
    EXPECT_EQ(mail.parts[3].filename, "blob");
}

// The physical lines of one header field as the file holds them (continuation lines included).
std::vector<std::string> rawFieldLines(const std::string& mail, const std::string& name) {
    // Works on the raw text instead of a parsed mail, because a parser would unfold the lines and
    // decode the words whose exact form the callers check.
    std::vector<std::string> out;
    const std::string head = test::headerBlock(mail);
    bool inField = false;
    for (std::size_t pos = 0; pos < head.size();) {
        std::size_t end = head.find("\r\n", pos);
        // The last header line may have no CRLF after it. Then end is the size of the block, and
        // pos moves past it, which ends the loop.
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        // A line that starts with a blank or a tab continues the field before it. It is kept only
        // when that field is the wanted one, and it leaves inField as it is, so several
        // continuation lines in a row all count.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (inField) out.push_back(line);
            continue;
        }
        // The colon is part of the comparison, so "Subject" does not match a longer field name
        // that merely starts the same way. Case is ignored, as header names require.
        inField = strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) == 0;
        if (inField) out.push_back(line);
    }
    return out;
}

// The service learns every recipient from "Forward-Path" and reads it as the plain list: a
// mail library left to itself encodes a long value as RFC 2047 words and folds it anywhere,
// and the mail then reaches nobody.
TEST_F(OutboundTest, ForwardPathIsThePlainListForAnyNumberOfRecipients) {
    // The sizes cover both branches below, which are chosen by the length of the joined list: a
    // short list has to stay on one line, a long one has to be folded.
    for (int n : {5, 50, 500}) {
        SCOPED_TRACE(std::to_string(n) + " recipients");
        // Each round starts without files. An "outbound.Mail" from the round before would be
        // appended to, and the check for a single entry would fail.
        fs::remove_all(dir());
        auto m = addMessage("to many", 1, 0, "");
        // Long names beyond ASCII, in To, Cc and Bcc.
        const auto addresses = addRecipients(m, n, "Zoë Ångström-Müller, the harbour's",
                                             "recipient", "mail.example.org");
        builder->convertOutboxMessages();
        auto batch = peers::decodeUncompressedBatch(test::readFileOrDie(path("outbound.Mail")));
        ASSERT_TRUE(batch.ok) << batch.error;
        ASSERT_EQ(batch.batch.entries.size(), 1u);
        const std::string& mail = batch.batch.entries[0].bytes;

        auto lines = rawFieldLines(mail, "Forward-Path");
        ASSERT_FALSE(lines.empty());
        std::string joined;
        // Builds the expected value: each address in angle brackets, joined by commas without
        // blanks, as in "<a@x>,<b@x>".
        for (const auto& a : addresses) joined += (joined.empty() ? "<" : ",<") + a + ">";
        std::string unfolded;
        for (const auto& l : lines) {
            // 998 is the mail standard's limit for one line without its CRLF.
            EXPECT_LE(l.size(), 998u);
            // "=?" opens an RFC 2047 encoded word. The names beyond ASCII belong in To and Cc, and
            // nothing of them may leak into this field.
            EXPECT_EQ(l.find("=?"), std::string::npos) << l;
            unfolded += l;
        }
        // 14 is the length of "Forward-Path: ", the field name with its colon and blank. The list
        // fits one line when it has at most 984 characters.
        if (joined.size() + 14 <= 998) {
            // Fits one line: exactly the list, nothing added.
            EXPECT_EQ(lines, std::vector<std::string>{"Forward-Path: " + joined});
        } else {
            // Longer: folded between the addresses only, so unfolding gives the list back
            // (with the folding blank after some commas).
            EXPECT_GT(lines.size(), 1u);
            std::string items = unfolded.substr(14);
            std::string compact;
            // Only a blank directly after a comma is dropped, since that is the one place where
            // folding may add one. A blank anywhere else stays in and makes the comparison fail.
            for (std::size_t i = 0; i < items.size(); ++i)
                if (!(items[i] == ' ' && i > 0 && items[i - 1] == ',')) compact += items[i];
            EXPECT_EQ(compact, joined);
            // Each fold must lie between two addresses: the line before ends with the comma and
            // the next one starts with one blank and an opening bracket.
            for (std::size_t i = 1; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i].substr(0, 2), " <") << lines[i];
                EXPECT_EQ(lines[i - 1].back(), ',') << lines[i - 1];
            }
        }
        // Without the deletion, this round's message would still be in the store when the next
        // round converts.
        hub.store().deleteObject(m);
        ASSERT_TRUE(hub.app.mocSave());
    }
}

// A subject typed on several lines (a post written with Return) keeps its words apart.
TEST_F(OutboundTest, ALineBreakInASubjectBecomesOneSpace) {
    // Each line break becomes one space, and CRLF counts as a single break. Two breaks in a row
    // therefore give two spaces, as the last case shows.
    const struct {
        const char* typed;
        const char* written;
    } cases[] = {
        {"Whales\nat dawn", "Whales at dawn"},
        {"Whales\r\nat dawn", "Whales at dawn"},
        {"Whales\rat dawn", "Whales at dawn"},
        {"one\n\ntwo", "one  two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        fs::remove_all(dir());
        auto m = addMessage(c.typed, 1);
        builder->convertOutboxMessages();
        auto batch = peers::decodeUncompressedBatch(test::readFileOrDie(path("outbound.Mail")));
        ASSERT_TRUE(batch.ok) << batch.error;
        ASSERT_EQ(batch.batch.entries.size(), 1u);
        // Comparing the whole list of raw lines also proves that the subject was written as one
        // line in plain form, without encoding.
        EXPECT_EQ(rawFieldLines(batch.batch.entries[0].bytes, "Subject"),
                  std::vector<std::string>{std::string("Subject: ") + c.written});
        hub.store().deleteObject(m);
        ASSERT_TRUE(hub.app.mocSave());
    }
}

// A message without recipients would reach no one, and the service refuses a batch that
// holds one: it stays in the Outbox, and the others go.
TEST_F(OutboundTest, AMessageWithoutRecipientsStaysInTheOutbox) {
    auto nobody = addMessage("nobody", 1, 0, "");
    auto somebody = addMessage("somebody", 2);
    EXPECT_FALSE(runSession());
    EXPECT_EQ(subjectsOf(decode(0)), std::vector<std::string>{"somebody"});
    // The message is taken out of the queue but not out of the mailbox, so the user still finds it
    // in the Outbox.
    EXPECT_EQ(nobody.status(), MessageStatus::kNotQueued);
    EXPECT_EQ(nobody.mailbox(), hub.mailbox(MailboxIndex::kOutbox));
    EXPECT_EQ(somebody.status(), MessageStatus::kInBatch);
    EXPECT_TRUE(
        commander->hasLine("--> message \"nobody\" stays in the outbox: it has no recipients"));
}

// Big mail: the limit, the file names, the user's two answers.
class OutboundBigMailTest : public OutboundTest {
  protected:
    struct Sized {
        std::string subject;
        double sent;
        std::size_t size;
    };
    // New Outbox messages whose mail files have exactly the given sizes: a first conversion
    // measures each with a known body, then one line more is added (m characters add m + 2
    // bytes with the CRLF).
    std::vector<Message_zintar> messagesOfSize(const std::vector<Sized>& wanted) {
        // 90 lines of 17 characters, which become 18 bytes each with CRLF, so the body alone makes
        // up 1620 bytes of the measured file.
        std::string base;
        for (int i = 0; i < 90; ++i) base += "line of the body\n";
        std::vector<Message_zintar> out;
        for (const auto& w : wanted) {
            out.push_back(addMessage(w.subject, w.sent));
            out.back().setMessageBody(base);
        }
        hub.app.mocSave();
        auto& defaults = UserDefaults::standard();
        auto limit = defaults.integerForKey("outboundSizeLimit");
        // The limit counts units of 1024 bytes. 1000 is far above the sizes used here, so all the
        // messages end up in the batch, where they can be measured, and none is held back as big
        // mail.
        defaults.setInteger("outboundSizeLimit", 1000);
        // A separate builder does the measuring, so the fixture's builder starts the real
        // conversion without any state from this one.
        OutboundBatchBuilder sizer(hub.app, std::weak_ptr<socketCommandDelegate>(commander), false);
        sizer.convertOutboxMessages();
        defaults.setInteger("outboundSizeLimit", limit);
        auto batch = peers::decodeUncompressedBatch(test::readFileOrDie(path("outbound.Mail")));
        EXPECT_TRUE(batch.ok) << batch.error;
        EXPECT_EQ(batch.batch.entries.size(), wanted.size());
        // The measuring run must leave no trace: the real conversion would append to this file,
        // and the index removed next would make the tests' batch numbers start later than 0.
        fs::remove(path("outbound.Mail"));
        UserDefaults::standard().removeObjectForKey("nextOutboundFileIndex");
        // Entry i is taken to be message i. That holds only when the wanted messages are listed by
        // rising date and no other message in the Outbox is waiting to be converted.
        for (std::size_t i = 0; i < wanted.size() && i < batch.batch.entries.size(); ++i) {
            std::size_t probed = batch.batch.entries[i].bytes.size();
            // Guards the unsigned subtraction below and leaves room for at least one character.
            // For example, a file measured at 1900 bytes and wanted at 2048 gets 146 characters,
            // which with the CRLF add the missing 148.
            EXPECT_GT(wanted[i].size, probed + 2);
            out[i].setMessageBody(base + std::string(wanted[i].size - probed - 2, 'y') + "\n");
            // The measuring conversion marked the messages as being in a batch. They have to be
            // queued again without a file number, or the real conversion would pass them over.
            out[i].setStatus(MessageStatus::kOutbox);
            out[i].setFileNum(-1);
        }
        hub.app.mocSave();
        return out;
    }
};

// A limit of 2 stands for 2048 bytes. A file of exactly that size still travels as ordinary mail,
// and one of 2049 bytes waits for the user's answer.
TEST_F(OutboundBigMailTest, OneByteOverTheLimitIsBigMailAndTheUserSendsIt) {
    UserDefaults::standard().setInteger("outboundSizeLimit", 2);
    auto made = messagesOfSize({{"exact", 1, 2048}, {"over", 2, 2049}});
    auto exact = made[0], over = made[1];
    auto small = addMessage("small", 3);
    test::writeFileOrDie(path("temp0.xeml"), "left over from an earlier session");

    // True tells the caller that at least one message is too large and that the user has to be
    // asked before the batch can be finished.
    ASSERT_TRUE(builder->convertOutboxMessages());
    drainMainQueue();
    EXPECT_EQ(exact.status(), MessageStatus::kInBatch);
    EXPECT_EQ(small.status(), MessageStatus::kInBatch);
    EXPECT_EQ(over.status(), MessageStatus::kTooLarge);
    // The batch number is assigned already while the message waits for the answer. The status
    // alone tells that it is not in the batch yet.
    EXPECT_EQ(over.fileNum(), 0);
    auto big = builder->bigMailArray();
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].Subject, "over");
    EXPECT_EQ(big[0].Size, 2049u);
    EXPECT_EQ(big[0].ID, over.rowId());
    // temp0.eml would become temp0.xeml, which a leftover holds: the next number is used.
    EXPECT_EQ(big[0].Path, path("temp1.xeml"));
    auto dict = big[0].toDictionary();
    EXPECT_EQ(dict.at("Size").toInt(), 2049);
    EXPECT_EQ(dict.at("ID").toInt(), over.rowId());
    EXPECT_TRUE(outbound::isRegularFile(big[0].Path));

    // This is the user's yes: the waiting files are appended to the batch and their messages
    // become part of it. It has to happen before processMail, which turns the batch into its
    // compressed file.
    ASSERT_TRUE(builder->concatenateBigMailFiles());
    EXPECT_EQ(over.status(), MessageStatus::kInBatch);
    EXPECT_EQ(over.fileNum(), 0);
    builder->processMail();
    auto batch = decode(0);
    // The big file comes last although "over" is older than "small", because it was appended only
    // after the ordinary messages had been written.
    EXPECT_EQ(namesOf(batch), (std::vector<std::string>{"temp-1.eml", "temp1.eml", "temp1.xeml"}));
    EXPECT_EQ(batch.entries[0].bytes.size(), 2048u);
    EXPECT_EQ(batch.entries[2].bytes.size(), 2049u);
    // The file that was sent is gone from the directory, while the leftover with the similar name,
    // which belongs to no message of this session, is not touched.
    EXPECT_EQ(files(), (std::vector<std::string>{"outbound0.bz2", "temp0.xeml"}));
}

TEST_F(OutboundBigMailTest, DeclinedOrDeletedBigMailGoesBackToTheQueue) {
    UserDefaults::standard().setInteger("outboundSizeLimit", 1);
    auto made = messagesOfSize({{"first", 1, 3000}, {"second", 2, 3000}});
    auto first = made[0], second = made[1];
    ASSERT_TRUE(builder->convertOutboxMessages());
    ASSERT_EQ(builder->bigMailArray().size(), 2u);

    // The second message is deleted while the user decides; the first is sent.
    hub.store().deleteObject(second);
    ASSERT_TRUE(hub.app.mocSave());
    // The deleted message is skipped without making the whole step fail. Its file is not sent, and
    // the directory listing below shows that it does not stay behind either.
    ASSERT_TRUE(builder->concatenateBigMailFiles());
    EXPECT_EQ(first.status(), MessageStatus::kInBatch);
    builder->processMail();
    EXPECT_EQ(namesOf(decode(0)), std::vector<std::string>{"temp-1.xeml"});
    EXPECT_EQ(files(), std::vector<std::string>{"outbound0.bz2"});

    // Another session: the user declines.
    auto third = messagesOfSize({{"third", 3, 3000}})[0];
    makeBuilder();
    ASSERT_TRUE(builder->convertOutboxMessages());
    EXPECT_EQ(third.status(), MessageStatus::kTooLarge);
    // This is the user's no: the waiting files are deleted, and their messages lose both the batch
    // number and the too-large status.
    builder->removeBigFiles();
    EXPECT_EQ(third.status(), MessageStatus::kNotQueued);
    EXPECT_EQ(third.fileNum(), -1);
    EXPECT_EQ(files(), std::vector<std::string>{"outbound0.bz2"});
}

// Five messages fail, each for a reason of its own, and none of them may stop the sixth. A failed
// message stays in the Outbox mailbox as kNotQueued with no file number.
TEST_F(OutboundTest, FailedMessagesStayInTheOutboxAndTheOthersGoOn) {
    auto missing = addMessage("missing attachment", 1);
    // The last argument false leaves out the file itself, so the message refers to an attachment
    // that does not exist.
    addAttachment(missing, "gone.pdf", "", false);
    auto escaping = addMessage("escaping attachment", 2);
    addAttachment(escaping, "../outbound/x.pdf", "");
    // A file is put in the outbound directory, so a missing file is not the reason for the
    // refusal: the name leads out of the message's own attachment directory.
    test::writeFileOrDie(hub.data.supportDir() + "/outbound/x.pdf", "not the message's file");
    auto badTo = addMessage("bad recipient", 3, 0, "a@example.org, b@example.org");
    auto badCc = addMessage("bad cc", 4);
    addCc(badCc, "", "not an address", std::nullopt);
    // A line break in a subject is turned into a space, but in a recipient it makes the address
    // invalid, and the message is not sent at all.
    auto injected = addMessage("injected", 5, 0, "a@example.org\r\nBcc: x@example.org");
    auto good = addMessage("good", 6);

    EXPECT_FALSE(runSession());
    for (const auto& m : {missing, escaping, badTo, badCc, injected}) {
        EXPECT_EQ(m.status(), MessageStatus::kNotQueued) << m.subjectLine();
        EXPECT_EQ(m.fileNum(), -1);
        EXPECT_EQ(m.mailbox(), hub.mailbox(MailboxIndex::kOutbox));
    }
    EXPECT_EQ(good.status(), MessageStatus::kInBatch);
    EXPECT_EQ(subjectsOf(decode(0)), std::vector<std::string>{"good"});
    EXPECT_EQ(alerts, 1);  // once, for both attachment failures
    EXPECT_TRUE(commander->hasLine(
        "--> message \"bad recipient\" stays in the outbox: \"a@example.org, b@example.org\" "
        "is not a valid address"));
    EXPECT_TRUE(commander->hasLine(
        "--> message \"bad cc\" stays in the outbox: \"not an address\" is not a valid address"));
}

// The statuses a conversion gives its messages are saved with one save, before the batch
// holds their files; when that save fails, none of their files travels and the messages
// stay queued for the next session, which sends each once.
TEST_F(OutboundTest, TheStatusesOfAConversionAreSavedTogether) {
    std::vector<Message_zintar> sent;
    for (int i = 0; i < 6; ++i) sent.push_back(addMessage("m" + std::to_string(i), i));
    // The control message is independent of the Outbox, so the session still has a batch to write
    // when the save of the statuses fails.
    ASSERT_TRUE(hub.app.sendControlMessage("sync", "sync", "sync"));
    int saves = 0;
    auto counting = NotificationCenter::defaultCenter().addObserver(
        kManagedObjectContextDidSaveNotification, nullptr, [&](const Notification&) { ++saves; });
    sqlite3* db = hub.store().db().handle();
    // SQLite turns a commit into a rollback when the commit hook returns a value other than zero.
    // The messages were stored before this point, so only the session's own saves fail.
    sqlite3_commit_hook(
        db, [](void*) { return 1; }, nullptr);  // every commit fails
    EXPECT_FALSE(runSession());
    sqlite3_commit_hook(db, nullptr, nullptr);
    EXPECT_EQ(subjectsOf(decode(0)), std::vector<std::string>{"sync"});
    for (const auto& m : sent) {
        EXPECT_NE(m.status(), MessageStatus::kInBatch);  // still waiting to be sent
        EXPECT_EQ(m.fileNum(), -1);
    }
    EXPECT_EQ(files(), std::vector<std::string>{"outbound0.bz2"});

    // Deleting the file does not free its number: the next session uses batch 1, because the index
    // was already moved on when batch 0 was made.
    ASSERT_TRUE(fs::remove(builder->batchPath(0)));
    makeBuilder();
    saves = 0;
    EXPECT_FALSE(runSession());
    // Six messages change their status, yet the store is saved once. A save for each message could
    // fail halfway and leave some marked as sent along and others not.
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(subjectsOf(decode(1)),
              (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
    for (const auto& m : sent) {
        EXPECT_EQ(m.status(), MessageStatus::kInBatch);
        EXPECT_EQ(m.fileNum(), 1);
    }
}

TEST_F(OutboundTest, ControlMessagesTravelEvenWithAnEmptyOutbox) {
    ASSERT_TRUE(hub.app.sendControlMessage("sync", "sync", "sync"));
    EXPECT_FALSE(runSession());
    auto batch = decode(0);
    // A control message brings a file name of its own and takes no number from the temp sequence.
    EXPECT_EQ(namesOf(batch), std::vector<std::string>{"sync.eml"});
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(files(), std::vector<std::string>{"outbound0.bz2"});
}

TEST_F(OutboundTest, NothingToSendStillConnectsToReceive) {
    UserDefaults::standard().setBool("remoteFetchEnabled", true);  // but no account
    EXPECT_FALSE(runSession());
    EXPECT_TRUE(files().empty());
    // -1 means that no batch number was taken. The connection is still made, once, because the
    // session also fetches incoming mail.
    EXPECT_EQ(builder->outboundIndex(), -1);
    EXPECT_EQ(connects, 1);
    EXPECT_FALSE(UserDefaults::standard().boolForKey("ServerCommandPending"));
}

TEST_F(OutboundTest, ALeftoverMailFilePushesTheNamesOn) {
    // The conversion's own naming rule; a session removes such leftovers before it converts.
    test::writeFileOrDie(path("temp-1.eml"), "From: a@b.cc\r\n\r\nleft over\r\n");
    addMessage("new", 1);
    // The steps are called one by one instead of through runSession, which would remove the
    // leftover before the conversion could meet it.
    builder->convertOutboxMessages();
    builder->processMail();
    drainMainQueue();
    // The leftover's name is taken, so the new message gets the next number, and both files are in
    // the batch.
    EXPECT_EQ(namesOf(decode(0)), (std::vector<std::string>{"temp-1.eml", "temp0.eml"}));
}

TEST_F(OutboundTest, BatchNumbersAreStoredAtOnceAndNeverReused) {
    UserDefaults::standard().setInteger("nextOutboundFileIndex", 4);
    test::writeFileOrDie(builder->batchPath(4), "waiting");
    test::writeFileOrDie(builder->batchPath(5), "waiting");
    // The search starts at the stored index and skips numbers whose batch file exists: 4 and 5 are
    // taken, so 6 is returned. With true, the number after it is stored at once, so a later call
    // cannot hand out 6 again.
    EXPECT_EQ(builder->findOutboundIndex(true), 6);
    EXPECT_EQ(UserDefaults::standard().integerForKey("nextOutboundFileIndex"), 7);
    UserDefaults::standard().setInteger("nextOutboundFileIndex", -3);
    // With false the call only looks: it stores nothing, so the -3 stays. A negative index counts
    // as 0, and batch 0 is free here.
    EXPECT_EQ(builder->findOutboundIndex(false), 0);
    EXPECT_EQ(UserDefaults::standard().integerForKey("nextOutboundFileIndex"), -3);
}

// --- Poll requests --------------------------------------------------------------------

class OutboundPollTest : public OutboundTest {
  protected:
    remoteServer addRemote(const std::string& server, const std::string& user,
                           const std::string& password, int type, int port, bool ssl,
                           bool enabled) {
        remoteServer r = hub.store().insertRemoteServer();
        r.setServerName(server);
        r.setAccountName(user);
        // The password goes to the credential store, not into the record, so the call can fail and
        // is checked on its own.
        EXPECT_TRUE(r.setPassword(password));
        r.setType(type);
        r.setPort(port);
        r.setUsingSSL(ssl);
        r.setIsEnabled(enabled);
        hub.account.addFetchServerAccountsObject(r);
        EXPECT_TRUE(hub.app.mocSave());
        return r;
    }
    // Sets the main switch for remote fetching along with the options that the poll block passes
    // on to the service. Accounts need their own enabled flag as well.
    void enable(bool async, bool debug, int number) {
        auto& d = UserDefaults::standard();
        d.setBool("remoteFetchEnabled", true);
        d.setBool("remoteFetchAsyncMode", async);
        d.setBool("remoteFetchDebugMode", debug);
        d.setInteger("fetchNumber", number);
    }
};

// Six accounts are set up and three are requested. Carl's is switched off; dave's and fay's
// passwords could break out of the quoted string in the command, so these accounts are left out
// and named to the user.
TEST_F(OutboundPollTest, EnabledAccountsAreRequestedAfterTheMessages) {
    enable(true, false, 25);
    addRemote("imap.example.org", "ann", "s3cret-ä", 1, 993, true, true);
    addRemote("pop.example.org", "bob smith", "pw2", 0, 110, false, true);
    addRemote("off.example.org", "carl", "pw3", 3, 143, false, false);
    addRemote("evil.example.org", "dave", "pw\" to x@y.zz", 4, 143, false, true);
    // The service reads the quoted strings with backslash escapes: this password would
    // swallow its closing quote.
    addRemote("escape.example.org", "fay", "pw\\", 1, 143, false, true);
    addRemote("exchange.example.org", "eve", "pw5", 4, 143, false, true);
    addMessage("hello", 1);

    runSession();
    EXPECT_FALSE(builder->skipACKCheck());  // the batch also carries mail
    auto batch = decode(0);
    ASSERT_TRUE(batch.poll);
    EXPECT_EQ(batch.poll->entriesBeforePoll, 1u);
    EXPECT_EQ(batch.poll->address, "jroe@example.net");
    EXPECT_EQ(batch.poll->asyncMode, 1);
    EXPECT_EQ(batch.poll->debugMode, 0);
    EXPECT_EQ(batch.poll->fetchNumber, 25);
    // The type picks the protocol word: 0 gives POP3, 1 and 4 give IMAP. Each line ends with the
    // local address the mail goes to, and "ssl" follows only for the account that uses it.
    EXPECT_EQ(batch.poll->commandText,
              "poll imap.example.org protocol IMAP port 993 username \"ann\" password "
              "\"s3cret-ä\" to jroe@example.net ssl\n"
              "poll pop.example.org protocol POP3 port 110 username \"bob smith\" password "
              "\"pw2\" to jroe@example.net\n"
              "poll exchange.example.org protocol IMAP port 143 username \"eve\" password "
              "\"pw5\" to jroe@example.net\n");
    EXPECT_TRUE(UserDefaults::standard().boolForKey("ServerCommandPending"));
    ASSERT_EQ(batch.poll->requests.size(), 3u);
    EXPECT_EQ(batch.poll->requests[2].password, "pw5");
    for (const char* who : {"dave on evil.example.org", "fay on escape.example.org"}) {
        bool named = false;
        for (const auto& line : commander->lines()) {
            // Dave's password starts with these characters, so the message about his account may
            // name him and his server but must not quote the password.
            EXPECT_EQ(line.find("pw\""), std::string::npos);
            if (line.find(who) != std::string::npos) named = true;
        }
        EXPECT_TRUE(named) << who;
    }
    std::string log = logText();
    // The log must hold neither passwords nor message text nor the commands. "s3cret" is searched
    // without its last letter, so it is found however that letter is encoded.
    for (const char* secret : {"s3cret", "pw2", "pw5", "Body of hello", "poll "})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(OutboundPollTest, AnAccountWhosePasswordTheKeyringCannotGiveIsLeftOutAndSaidSo) {
    enable(false, false, 5);
    // The lockable store has to be in place before the accounts are added, because addRemote
    // writes their passwords into it.
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    auto ann = addRemote("imap.example.org", "ann", "pw-ann", 1, 993, false, true);
    auto bob = addRemote("pop.example.org", "bob", "pw-bob", 0, 110, false, true);
    const std::string bobItem = *bob.passwordSource().item;
    struct Case {
        const char* what;
        std::set<std::string> locked;
        std::vector<std::string> polled;
        std::vector<std::string> leftOut;
    };
    const Case cases[] = {
        {"one locked", {bobItem}, {"ann"}, {"bob on pop.example.org"}},
        {"both locked",
         {bobItem, *ann.passwordSource().item},
         {},
         {"ann on imap.example.org", "bob on pop.example.org"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keyring.lockReads(c.locked);
        // Cleared for each round, so a value left by the round before cannot pass for this round's
        // result.
        UserDefaults::standard().setBool("ServerCommandPending", false);
        // A new recorder keeps the lines of the first round out of the second. The builder has to
        // be made after it, so that it reports to the new one.
        commander = std::make_shared<test::RecordingCommander>();
        makeBuilder();
        runSession();
        for (const auto& who : c.leftOut) {
            EXPECT_TRUE(commander->hasLine(
                "--> remote account " + who +
                " is left out of the collection requests: its password could not be read from "
                "the desktop's keyring (locked or not running)"))
                << who;
        }
        std::vector<std::string> polled;
        if (c.polled.empty()) {
            // Nothing to ask for: no block, and the service is told of no pending command.
            EXPECT_TRUE(files().empty());
        } else {
            auto batch = decode(builder->outboundIndex());
            ASSERT_TRUE(batch.poll);
            for (const auto& r : batch.poll->requests) {
                polled.push_back(r.username);
                EXPECT_FALSE(r.password.empty()) << r.username;
            }
        }
        EXPECT_EQ(polled, c.polled);
        EXPECT_EQ(UserDefaults::standard().boolForKey("ServerCommandPending"), !c.polled.empty());
        // A batch left waiting would make the next session leave out its poll block for that
        // reason alone, and the check for an empty directory would fail.
        for (const auto& f : files()) fs::remove(path(f));
    }
}

TEST_F(OutboundPollTest, PollRequestsAloneSkipTheAcknowledgementCheck) {
    enable(false, true, 0);
    addRemote("imap.example.org", "ann", "pw", 1, 993, false, true);
    runSession();
    // The batch holds requests but no mail, so there are no messages to move once it is
    // acknowledged. With mail in the batch the flag stays false, as the test of the enabled
    // accounts shows.
    EXPECT_TRUE(builder->skipACKCheck());
    auto batch = decode(0);
    EXPECT_TRUE(batch.entries.empty());
    ASSERT_TRUE(batch.poll);
    EXPECT_EQ(batch.poll->debugMode, 1);
}

TEST_F(OutboundPollTest, NoBlockWhenEveryAccountIsOffOrABatchWaits) {
    enable(false, false, 1);
    auto r = addRemote("imap.example.org", "ann", "pw", 1, 993, false, false);
    runSession();
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(UserDefaults::standard().boolForKey("ServerCommandPending"));
    // No batch was made at all, which is not the same as a batch of poll requests alone: the flag
    // stays false.
    EXPECT_FALSE(builder->skipACKCheck());

    r.setIsEnabled(true);
    hub.app.mocSave();
    // The account is enabled now, so the waiting batch file is the only thing left that can hold
    // back the poll block. The new message still travels.
    test::writeFileOrDie(path("outbound9.bz2"), "an earlier batch");
    addMessage("hello", 1);
    makeBuilder();
    runSession();
    EXPECT_TRUE(builder->skipACKCheck());
    auto batch = decode(builder->outboundIndex());
    EXPECT_FALSE(batch.poll);
    EXPECT_EQ(batch.entries.size(), 1u);
}

TEST_F(OutboundPollTest, ALeftoverBatchWithItsPollBlockGetsNoSecond) {
    // An earlier session wrote its poll block, then its compression failed: "outbound.Mail"
    // stays and the next session appends to it. The service takes one poll block at most.
    enable(false, false, 3);
    addRemote("imap.example.org", "ann", "pw", 1, 993, false, true);
    addMessage("first", 1);
    // The steps stop before processMail, so "outbound.Mail" stays uncompressed with one message
    // and its poll block, just as after a failed compression.
    ASSERT_FALSE(builder->convertOutboxMessages());
    ASSERT_TRUE(builder->addFetchedAccounts(path("outbound.Mail")));
    addMessage("second", 1);
    makeBuilder();
    runSession();
    auto batch = decode(builder->outboundIndex());
    // Both messages arrive although the second one was written after the poll block, and the
    // account is still asked for once.
    EXPECT_EQ(batch.entries.size(), 2u);
    ASSERT_TRUE(batch.poll);
    EXPECT_EQ(batch.poll->requests.size(), 1u);
}

// --- Acknowledgement and reset --------------------------------------------------------

class OutboundAckTest : public OutboundTest {
  protected:
    // Puts a message straight into the state a finished session would leave, without building a
    // batch. Status 8 is the one the checks below call kInBatch; a file number of -1 stands for no
    // batch.
    Message_zintar queued(const std::string& subject, int status, std::int64_t fileNum) {
        auto m = addMessage(subject, 1);
        m.setStatus(status);
        m.setFileNum(fileNum);
        EXPECT_TRUE(hub.app.mocSave());
        return m;
    }
};

// Batch 5 is acknowledged. Messages in batch 5 or an earlier one move to the sent mailbox when the
// batch's file is gone; one whose file still waits, like batch 4, stays, and so does the later
// batch 6.
TEST_F(OutboundAckTest, AcknowledgementMovesTheBatchAndEarlierBatchesThatAreGone) {
    auto b3 = queued("b3", 8, 3);  // batch 3's file is gone: it travelled with 5
    auto b4 = queued("b4", 8, 4);  // batch 4 still waits for its upload
    auto b5 = queued("b5", 8, 5);
    auto b6 = queued("b6", 8, 6);
    auto big = queued("big", 7, 5);
    auto idle = queued("idle", 0, -1);
    test::writeFileOrDie(builder->batchPath(4), "waiting");
    test::writeFileOrDie(builder->batchPath(6), "waiting");

    builder->moveMessagesToSentFolder(5);
    Mailbox sent = hub.mailbox(MailboxIndex::kSentMail);
    for (const auto& m : {b3, b5}) {
        EXPECT_EQ(m.status(), MessageStatus::kSent) << m.subjectLine();
        EXPECT_EQ(m.mailbox(), sent);
    }
    EXPECT_EQ(b4.status(), MessageStatus::kInBatch);
    EXPECT_EQ(b6.status(), MessageStatus::kInBatch);
    // This message has batch number 5 but was never part of the batch, so it must not count as
    // sent. It goes back to the unqueued state and loses the number.
    EXPECT_EQ(big.status(), MessageStatus::kNotQueued);
    EXPECT_EQ(big.fileNum(), -1);
    EXPECT_EQ(idle.status(), MessageStatus::kNotQueued);
    // b4, b6, big and idle remain in the Outbox; only b3 and b5 have left it.
    EXPECT_EQ(hub.mailbox(MailboxIndex::kOutbox).messageCount(), 4);
}

TEST_F(OutboundAckTest, AMissingMailboxMovesNothing) {
    auto b = queued("b", 8, 1);
    hub.store().deleteObject(hub.mailbox(MailboxIndex::kSentMail));
    hub.app.mocSave();
    builder->moveMessagesToSentFolder(1);
    // The status must not change either: a message marked as sent but still lying in the Outbox
    // would be in two states at once.
    EXPECT_EQ(b.status(), MessageStatus::kInBatch);
}

struct ResetCase {
    const char* name;
    // Tells whether the name yields a batch number. If not, the reset must change nothing.
    bool valid;
};

class OutboundResetTest : public OutboundAckTest,
                          public ::testing::WithParamInterface<ResetCase> {};

// The queue is reset by the name of the batch that failed. With a valid name, messages whose batch
// file no longer exists are released as well, here batch 2, while batch 4 keeps its messages
// because its file still waits.
TEST_P(OutboundResetTest, AFailedUploadResetsItsMessages) {
    auto b4 = queued("b4", 8, 4);
    auto b5 = queued("b5", 8, 5);
    auto gone = queued("gone", 8, 2);  // its batch file no longer exists
    test::writeFileOrDie(builder->batchPath(4), "waiting");
    builder->resetOutboundQueue(GetParam().name);
    EXPECT_EQ(b4.status(), MessageStatus::kInBatch);
    if (GetParam().valid) {
        EXPECT_EQ(b5.status(), MessageStatus::kNotQueued);
        EXPECT_EQ(b5.fileNum(), -1);
        EXPECT_EQ(gone.status(), MessageStatus::kNotQueued);
    } else {
        EXPECT_EQ(b5.status(), MessageStatus::kInBatch);
        EXPECT_EQ(gone.status(), MessageStatus::kInBatch);
        // A refused name leaves a trace in the log, so a reset that did nothing can be told from
        // one that found nothing to do.
        EXPECT_NE(logText().find("invalid range for path"), std::string::npos);
    }
}

// A directory in front of the name is accepted. Refused are a missing number, letters, a minus
// sign, a wrong extension and a number with eleven digits, which does not fit a 32-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Names, OutboundResetTest,
    ::testing::Values(ResetCase{"outbound5.bz2", true},
                      ResetCase{"/x/outbound/outbound5.bz2", true},
                      ResetCase{"outbound.bz2", false}, ResetCase{"outboundx.bz2", false},
                      ResetCase{"outbound-5.bz2", false}, ResetCase{"outbound5.bz", false},
                      ResetCase{"outbound99999999999.bz2", false}),
    [](const ::testing::TestParamInfo<ResetCase>& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so the file names
        // themselves cannot be used. The index keeps the names distinct.
        return std::string(info.param.valid ? "Valid" : "Invalid") + std::to_string(info.index);
    });

// --- Threads --------------------------------------------------------------------------

TEST_F(OutboundTest, TheWorkerHandsStoreWorkToTheMainThread) {
    for (int i = 0; i < 5; ++i) addMessage("m" + std::to_string(i), i);
    ASSERT_TRUE(hub.app.sendControlMessage("size 5", "size 5", "inboundControlMessage"));
    // Written by the worker and read by the main thread, so it has to be atomic.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        builder->convertOutboxMessages();
        builder->processMail();
        done = true;
    });
    // The main thread must keep running its queue while the worker is busy. Joining at once would
    // block the thread that has to carry out the store work the worker hands over.
    ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }, 60));
    worker.join();
    drainMainQueue();
    // Five messages from the Outbox and the control message.
    EXPECT_EQ(decode(0).entries.size(), 6u);
    // The commander is called on behalf of the worker too, and each of those calls must arrive on
    // the main thread.
    for (const auto& c : commander->calls()) EXPECT_TRUE(c.onMainThread) << c.op;
    for (const auto& m : hub.mailbox(MailboxIndex::kOutbox).messages())
        EXPECT_EQ(m.status(), MessageStatus::kInBatch);
}

}  // namespace
}  // namespace zintar
