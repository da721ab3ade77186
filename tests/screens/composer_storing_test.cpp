// The composer filled from stored messages (edit, reply, reply all, forward)
// and storing its draft: replacing an edited message in one transaction,
// cc names that keep one pair of quotes through edits and into the mail file,
// a forward that never changes its original's files, and a store that fails.
#include <sqlite3.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <filesystem>
#include <map>

#include "mailui/compose_message_vc.h"
#include "mailui/compose_model.h"
#include "mailui/mail_folder_vc.h"
#include "mailui/the_message_vc.h"
#include "mailui/webview_for_attachment.h"
#include "platform/paths.h"
#include "store/store.h"
#include "tests/screens/composer_test_support.h"
#include "tests/support/screen_test.h"
#include "tests/transfer/outbound_fixture.h"
#include "transfer/startup_recovery.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"

namespace fs = std::filesystem;

namespace zintar::test {
namespace {

struct AttachmentToken {
    std::string name;
    bool deletable = false;
    bool operator==(const AttachmentToken&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AttachmentToken& t) {
    return os << "{" << t.name << (t.deletable ? ", deletable}" : "}");
}

std::vector<AttachmentToken> attachmentTokens(const ComposeModel& model) {
    std::vector<AttachmentToken> out;
    if (auto* f = model.fieldWithTag(ComposeField::kAttachments)) {
        for (const auto& cell : f->model().cellViews())
            out.push_back({cell.label.toStdString(), cell.hasLongPress});
    }
    return out;
}

// The account is bob@example.org, a recipient of the received fixture mail.
class ComposerStoringTest : public OutboundTest {
  protected:
    void SetUp() override {
        OutboundTest::SetUp();
        hub.server.setAccountName("bob");
        hub.app.setTheDomain("example.org");
        ASSERT_TRUE(hub.app.mocSave());
    }

    // Imports a received mail file into the Inbox and returns its message.
    Message_zintar receive(const std::string& fixtureName, const std::string& xid) {
        writeFileOrDie(hub.app.applicationSupportDirectory() + "/inbound/" + fixtureName,
                       readFileOrDie(fixture("import/" + fixtureName)));
        int posted = 0;
        auto observer = NotificationCenter::defaultCenter().addObserver(
            kIncomingMailNotification, nullptr, [&](const Notification&) { ++posted; });
        hub.app.processEMLFiles();
        EXPECT_TRUE(ui::testing::runUntil([&] { return posted > 0; }, 20));
        auto found = hub.store().messagesWithXID(xid);
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? Message_zintar() : found.front();
    }

    // A draft as an earlier session of the composer stored it: To with a padded name and a
    // bare address, a cc name in quotes, a bcc, and two attachments.
    Message_zintar storedDraft() {
        Store& s = hub.store();
        Message_zintar m = s.insertMessage();
        m.setSubjectLine("Crew list");
        m.setMessageBody("Names attached.\n");
        m.setDateSent(Date{1700000000});
        for (auto [name, address] :
             {std::pair{" Ann Lee ", "ann@example.org"}, std::pair{"", "ops@example.org"}}) {
            addressee a = s.insertAddressee();
            a.setName(name);
            a.setEmailAddress(address);
            m.addAddressesObject(a);
        }
        m.setMailbox(hub.mailbox(MailboxIndex::kDrafts));
        EXPECT_TRUE(hub.app.mocSave());
        addCc(m, "\"Cy Dunn\"", "cy@example.org", std::nullopt);
        addCc(m, "\"Di\"", "di@example.org", true);
        addAttachment(m, "crew.pdf", "%PDF-1.4 crew", true, "application/pdf");
        addAttachment(m, "route.txt", "north\n", true, "text/plain");
        return m;
    }

    void deleteAttachment(ComposeModel& model, int index) {
        auto& field = model.fieldWithTag(ComposeField::kAttachments)->model();
        ASSERT_TRUE(field.beginTouchAction(index));
        field.deleteSelectedAttachment();
    }

    std::vector<Message_zintar> messagesIn(int index) { return hub.mailbox(index).messages(); }
};

TEST_F(ComposerStoringTest, FillingFromStoredMessages) {
    const Message_zintar plain = receive("plain_crlf.eml", "P1");
    const Message_zintar withPdf = receive("mixed_pdf.eml", "M1");
    const Message_zintar draft = storedDraft();
    Message_zintar noBody = hub.store().insertMessage();
    noBody.setSubjectLine("Re: lunch");
    // Sent by the user to themselves and Ann, with Ann again in cc, in other letter cases.
    Message_zintar toSelf = hub.store().insertMessage();
    toSelf.setSubjectLine("Notes");
    fromAddress me = hub.store().insertFromAddress();
    me.setName("Bob");
    me.setEmailAddress("bob@example.org");
    toSelf.setFromAddressee(me);
    for (auto [name, address] :
         {std::pair{"", "BOB@example.org"}, std::pair{"Ann", "ann@example.org"},
          std::pair{"Bob", "bob@example.org"}}) {
        addressee a = hub.store().insertAddressee();
        a.setName(name);
        a.setEmailAddress(address);
        toSelf.addAddressesObject(a);
    }
    ASSERT_TRUE(hub.app.mocSave());
    addCc(toSelf, "\"Ann\"", "Ann@Example.org", std::nullopt);
    addCc(toSelf, "\"Cy\"", "cy@example.org", std::nullopt);
    const std::string plainBody = plain.messageBody();
    const std::string pdfName = withPdf.theAttachmentFolder().attachments().at(0).name();

    using Fill = std::function<bool(ComposeModel&)>;
    struct Case {
        const char* what;
        Fill fill;
        std::vector<int> fields;
        std::vector<Token> to, cc, bcc;
        std::string subject, title, body;
        std::vector<AttachmentToken> attachments;
        bool modified;
        bool replaces;  // theMessage is the stored message
    };
    const std::vector<Case> cases = {
        {"reply",
         [&](ComposeModel& m) { return m.reply(plain, false), true; },
         {0, 3},
         {{"Ann Walker", "ann@example.org"}},
         {},
         {},
         "Re: Plain with CRLF",
         "Re: Plain with CRLF",
         "\n\n\n" + plainBody,
         {},
         true,
         false},
        // The account's own address (bob@example.org) stays; the bcc recipient is left out.
        {"reply all",
         [&](ComposeModel& m) { return m.reply(plain, true), true; },
         {0, 1, 3},
         {{"Ann Walker", "ann@example.org"},
          {"Bob", "bob@example.org"},
          {"carol@example.org", "carol@example.org"}},
         {{"Dan", "dan@example.org"}},
         {},
         "Re: Plain with CRLF",
         "Re: Plain with CRLF",
         "\n\n\n" + plainBody,
         {},
         true,
         false},
        // Every address once, the user's own included, where it came first.
        {"reply all to a message the user sent to themselves",
         [&](ComposeModel& m) { return m.reply(toSelf, true), true; },
         {0, 1, 3},
         {{"Bob", "bob@example.org"}, {"Ann", "ann@example.org"}},
         {{"Cy", "cy@example.org"}},
         {},
         "Re: Notes",
         "Re: Notes",
         "",
         {},
         true,
         false},
        // No check for an earlier prefix; no body, no line breaks.
        {"reply to a reply without a body",
         [&](ComposeModel& m) { return m.reply(noBody, false), true; },
         {0, 3},
         {},
         {},
         {},
         "Re: Re: lunch",
         "Re: Re: lunch",
         "",
         {},
         false,
         false},
        {"forward",
         [&](ComposeModel& m) { return m.forward(withPdf), true; },
         {0, 3, 4},
         {},
         {},
         {},
         "Fwd: Text and a PDF",
         "Text and a PDF",
         "\n\n\n" + withPdf.messageBody(),
         {{pdfName, false}},
         false,
         false},
        {"edit of a draft",
         [&](ComposeModel& m) { return m.edit(draft); },
         {0, 1, 2, 3, 4},
         {{"Ann Lee", "ann@example.org"}, {"ops@example.org", "ops@example.org"}},
         {{"Cy Dunn", "cy@example.org"}},
         {{"Di", "di@example.org"}},
         "Crew list",
         "Crew list",
         "Names attached.\n",
         {{"crew.pdf", true}, {"route.txt", true}},
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComposeModel model(hub.app);
        ASSERT_TRUE(c.fill(model));
        EXPECT_EQ(fieldTags(model), c.fields);
        EXPECT_EQ(tokens(model, ComposeField::kTo), c.to);
        EXPECT_EQ(tokens(model, ComposeField::kCc), c.cc);
        EXPECT_EQ(tokens(model, ComposeField::kBcc), c.bcc);
        EXPECT_EQ(model.subject().toStdString(), c.subject);
        EXPECT_EQ(model.title().toStdString(), c.title);
        EXPECT_EQ(model.body().toStdString(), c.body);
        EXPECT_EQ(attachmentTokens(model), c.attachments);
        EXPECT_EQ(model.isModified(), c.modified);
        EXPECT_EQ(model.isSendable(), !c.to.empty());
        EXPECT_EQ(model.addressCount(), static_cast<int>(c.to.size()));
        EXPECT_EQ(bool(model.theMessage()), c.replaces);
        // Attachments of a stored message are not files this composer added.
        EXPECT_TRUE(model.newAttachments().empty());
    }

    // The forward works on the original's folder; the edit sets its entries aside.
    ComposeModel forward(hub.app);
    forward.forward(withPdf);
    ASSERT_TRUE(forward.theFolder());
    EXPECT_EQ(forward.theFolder()->stored, withPdf.theAttachmentFolder());
    EXPECT_EQ(forward.attachmentPaths(),
              std::vector<std::string>{withPdf.theAttachmentFolder().filePath() + "/" + pdfName});
    ComposeModel edit(hub.app);
    ASSERT_TRUE(edit.edit(draft));
    EXPECT_EQ(edit.savedAttachments().size(), 2u);
}

TEST_F(ComposerStoringTest, AMessageInAnUnacknowledgedBatchIsNotEdited) {
    const Message_zintar waiting = addMessage("On its way", 10);
    waiting.setStatus(MessageStatus::kInBatch);
    waiting.setFileNum(3);
    ASSERT_TRUE(hub.app.mocSave());
    ComposeModel model(hub.app);
    EXPECT_TRUE(ComposeModel::editRefusal(waiting).has_value());
    EXPECT_FALSE(model.edit(waiting));
    EXPECT_TRUE(tokens(model, ComposeField::kTo).empty());
    EXPECT_FALSE(model.theMessage());

    // A message that went into a batch while it was being edited is not replaced either.
    const Message_zintar queued = addMessage("Queued", 20);
    ComposeModel editing(hub.app);
    ASSERT_TRUE(editing.edit(queued));
    queued.setStatus(MessageStatus::kInBatch);
    ASSERT_TRUE(hub.app.mocSave());
    EXPECT_FALSE(editing.send().stored);
    EXPECT_EQ(messagesIn(MailboxIndex::kOutbox).size(), 2u);
    EXPECT_TRUE(hub.store().exists(queued));
}

TEST_F(ComposerStoringTest, StoringAnEditedMessageReplacesIt) {
    // Sent Mail, then "To Outbox": the message leaves Sent Mail for the Outbox.
    const Message_zintar sent = addMessage("Report", 10);
    sent.setStatus(MessageStatus::kSent);
    sent.setMailbox(hub.mailbox(MailboxIndex::kSentMail));
    ASSERT_TRUE(hub.app.mocSave());
    ComposeModel again(hub.app);
    ASSERT_TRUE(again.edit(sent));
    ASSERT_TRUE(again.send().stored);
    EXPECT_TRUE(messagesIn(MailboxIndex::kSentMail).empty());
    ASSERT_EQ(messagesIn(MailboxIndex::kOutbox).size(), 1u);
    EXPECT_EQ(messagesIn(MailboxIndex::kOutbox)[0], again.theMessage());
    EXPECT_EQ(again.theMessage().status(), MessageStatus::kOutbox);
    EXPECT_FALSE(hub.store().exists(sent));

    // A draft with two attachments; one is deleted in the composer, one photo added.
    const Message_zintar draft = storedDraft();
    const attachmentFolder folder = draft.theAttachmentFolder();
    const std::string dir = folder.filePath();
    ComposeModel model(hub.app);
    ASSERT_TRUE(model.edit(draft));
    deleteAttachment(model, 0);
    EXPECT_FALSE(fs::exists(dir + "/crew.pdf"));
    ASSERT_EQ(
        model.attachPhoto({testPhoto(8, 8), kImageOrientationUp}, {false, 0, 80})
            .outcome,
        ComposeModel::AttachOutcome::Attached);
    model.textViewDidChange("Names attached, one less.\n");
    ASSERT_TRUE(model.saveTo(hub.mailbox(MailboxIndex::kDrafts)).stored);

    const auto drafts = messagesIn(MailboxIndex::kDrafts);
    ASSERT_EQ(drafts.size(), 1u);
    const Message_zintar stored = drafts[0];
    EXPECT_NE(stored, draft);
    EXPECT_FALSE(hub.store().exists(draft));
    EXPECT_EQ(stored.messageBody(), "Names attached, one less.\n");
    EXPECT_EQ(stored.status(), MessageStatus::kNotQueued);  // the data model's default
    // The new message takes over the folder, without the deleted file's entry.
    EXPECT_EQ(stored.theAttachmentFolder(), folder);
    std::vector<std::string> names;
    for (const auto& a : folder.attachments()) names.push_back(a.name());
    EXPECT_EQ(names, (std::vector<std::string>{"route.txt", "image1.jpg"}));
    EXPECT_TRUE(fs::exists(dir + "/route.txt"));
    EXPECT_TRUE(fs::exists(dir + "/image1.jpg"));
    // The address rows of the replaced messages went with them.
    EXPECT_EQ(hub.store().fetchAllAddressees().size(), 1u + 2u);
}

TEST_F(ComposerStoringTest, ExitAfterDeletingAnAttachmentOfADraftDropsItsEntry) {
    const Message_zintar draft = storedDraft();
    ComposeModel model(hub.app);
    ASSERT_TRUE(model.edit(draft));
    deleteAttachment(model, 1);
    model.exitWithoutSaving();
    // The file is gone, so its entry goes too (the message would fail in its batch).
    std::vector<std::string> names;
    for (const auto& a : draft.theAttachmentFolder().attachments()) names.push_back(a.name());
    EXPECT_EQ(names, std::vector<std::string>{"crew.pdf"});
    EXPECT_TRUE(fs::exists(draft.theAttachmentFolder().filePath() + "/crew.pdf"));
}

TEST_F(ComposerStoringTest, CcNamesKeepOnePairOfQuotesThroughEditsAndIntoTheMailFile) {
    ComposeModel first(hub.app);
    first.addRecipient(emailAddress("ann@example.org"), ComposeField::kTo);
    emailAddress bob;
    bob.setAddress("bob@example.org");
    bob.setName("Bob");
    first.addRecipient(bob, ComposeField::kCc);
    first.setSubject("Quotes");
    ASSERT_TRUE(first.saveTo(hub.mailbox(MailboxIndex::kDrafts)).stored);

    auto ccName = [&](int mailbox) {
        const auto messages = messagesIn(mailbox);
        EXPECT_EQ(messages.size(), 1u);
        return messages.empty() || messages[0].ccAddresses().empty()
                   ? std::string()
                   : messages[0].ccAddresses()[0].name();
    };
    EXPECT_EQ(ccName(MailboxIndex::kDrafts), "\"Bob\"");
    for (int cycle = 0; cycle < 2; ++cycle) {
        ComposeModel edit(hub.app);
        ASSERT_TRUE(edit.edit(messagesIn(MailboxIndex::kDrafts).at(0)));
        EXPECT_EQ(tokens(edit, ComposeField::kCc),
                  (std::vector<Token>{{"Bob", "bob@example.org"}}));
        ASSERT_TRUE(edit.saveTo(hub.mailbox(MailboxIndex::kDrafts)).stored);
        EXPECT_EQ(ccName(MailboxIndex::kDrafts), "\"Bob\"");
    }
    ComposeModel toOutbox(hub.app);
    ASSERT_TRUE(toOutbox.edit(messagesIn(MailboxIndex::kDrafts).at(0)));
    ASSERT_TRUE(toOutbox.send().stored);
    EXPECT_TRUE(messagesIn(MailboxIndex::kDrafts).empty());
    EXPECT_EQ(ccName(MailboxIndex::kOutbox), "\"Bob\"");

    // The batch builder's mail file: exactly one pair of quotes around the name.
    runSession();
    const auto batch = decode(0);
    ASSERT_EQ(batch.entries.size(), 1u);
    const std::string head = headerBlock(batch.entries[0].bytes);
    EXPECT_NE(head.find("\r\nCc: \"Bob\" <bob@example.org>\r\n"), std::string::npos) << head;
    writeFileOrDie(path("copy.eml"), batch.entries[0].bytes);
    const ReadMail mail = readWithPython(path("copy.eml"));
    ASSERT_TRUE(mail.ok);
    EXPECT_EQ(mail.header("Cc"), std::optional<std::string>("Bob <bob@example.org>"));
}

TEST_F(ComposerStoringTest, AForwardNeverChangesTheFilesOfItsOriginal) {
    const Message_zintar original = receive("mixed_pdf.eml", "M1");
    const attachmentFolder originalFolder = original.theAttachmentFolder();
    ASSERT_TRUE(originalFolder);
    const std::string pdfName = originalFolder.attachments().at(0).name();
    const std::string pdf = originalFolder.filePath() + "/" + pdfName;
    const std::string pdfBytes = readFileOrDie(pdf);

    // The forward is stored sharing the original's folder.
    ComposeModel forward(hub.app);
    forward.forward(original);
    forward.addRecipient(emailAddress("cy@example.org"), ComposeField::kTo);
    ASSERT_TRUE(forward.send().stored);
    const Message_zintar stored = forward.theMessage();
    EXPECT_EQ(stored.theAttachmentFolder(), originalFolder);

    // Editing the stored forward and deleting its attachment: the forward gets a folder of
    // its own first, so the original keeps its file and its entry.
    ComposeModel edit(hub.app);
    ASSERT_TRUE(edit.edit(stored));
    EXPECT_EQ(attachmentTokens(edit), (std::vector<AttachmentToken>{{pdfName, true}}));
    deleteAttachment(edit, 0);
    EXPECT_TRUE(edit.attachmentPaths().empty());
    ASSERT_TRUE(edit.send().stored);
    EXPECT_EQ(readFileOrDie(pdf), pdfBytes);
    ASSERT_EQ(original.theAttachmentFolder(), originalFolder);
    ASSERT_EQ(originalFolder.attachments().size(), 1u);
    EXPECT_EQ(originalFolder.attachments()[0].name(), pdfName);
    const Message_zintar edited = edit.theMessage();
    ASSERT_TRUE(edited.theAttachmentFolder());
    EXPECT_NE(edited.theAttachmentFolder(), originalFolder);
    EXPECT_TRUE(edited.theAttachmentFolder().attachments().empty());
    EXPECT_EQ(originalFolder.messages(), std::vector<Message_zintar>{original});

    // A file added to a forward goes into the forward's own folder; the original's folder
    // gets neither the file nor an entry. The forward keeps the PDF's type.
    ComposeModel second(hub.app);
    second.forward(original);
    second.addRecipient(emailAddress("di@example.org"), ComposeField::kTo);
    ASSERT_EQ(
        second
            .attachPhoto({testPhoto(8, 8), kImageOrientationUp}, {false, 0, 80})
            .outcome,
        ComposeModel::AttachOutcome::Attached);
    EXPECT_NE(second.theFolder()->filePath, originalFolder.filePath());
    ASSERT_TRUE(second.send().stored);
    EXPECT_FALSE(fs::exists(originalFolder.filePath() + "/image1.jpg"));
    EXPECT_EQ(originalFolder.attachments().size(), 1u);
    const attachmentFolder own = second.theMessage().theAttachmentFolder();
    ASSERT_EQ(own.attachments().size(), 2u);
    EXPECT_EQ(own.attachments()[0].name(), pdfName);
    EXPECT_EQ(own.attachments()[0].type(), originalFolder.attachments()[0].type());
    EXPECT_EQ(readFileOrDie(own.filePath() + "/" + pdfName), pdfBytes);

    // Leaving an edit of a forward after a delete removes only the edit's own folder: the
    // stored forward still shares the original's file.
    ComposeModel third(hub.app);
    third.forward(original);
    third.addRecipient(emailAddress("ed@example.org"), ComposeField::kTo);
    ASSERT_TRUE(third.saveTo(hub.mailbox(MailboxIndex::kDrafts)).stored);
    ComposeModel leave(hub.app);
    ASSERT_TRUE(leave.edit(third.theMessage()));
    deleteAttachment(leave, 0);
    const std::string leaveFolder = leave.theFolder()->filePath;
    EXPECT_NE(leaveFolder, originalFolder.filePath());
    leave.exitWithoutSaving();
    EXPECT_FALSE(fs::exists(leaveFolder));
    EXPECT_EQ(readFileOrDie(pdf), pdfBytes);
    EXPECT_EQ(third.theMessage().theAttachmentFolder(), originalFolder);
    EXPECT_EQ(originalFolder.attachments().size(), 1u);
}

// "Report.pdf" and "report.pdf" are two files here: a new file never takes a name that
// differs from one in its folder only in letter case, and storing, forwarding and deleting
// tell such names apart exactly.
TEST_F(ComposerStoringTest, AttachmentNamesDifferingOnlyInCaseAreTwoAttachments) {
    using Outcome = ComposeModel::AttachOutcome;
    const std::string documents = paths::documentsDirectory();
    writeFileOrDie(documents + "/Report.pdf", "%PDF upper");
    fs::create_directories(documents + "/lower");
    writeFileOrDie(documents + "/lower/report.pdf", "%PDF lower");

    // Picked together: the second takes a free name, and both are stored and sent.
    ComposeModel both(hub.app);
    both.addRecipient(emailAddress("cy@example.org"), ComposeField::kTo);
    ASSERT_EQ(both.didSelectDocument(documents + "/Report.pdf").outcome, Outcome::Attached);
    ASSERT_EQ(both.didSelectDocument(documents + "/lower/report.pdf").outcome, Outcome::Attached);
    EXPECT_EQ(attachmentTokens(both),
              (std::vector<AttachmentToken>{{"Report.pdf", true}, {"report-2.pdf", true}}));
    ASSERT_TRUE(both.send().stored);
    EXPECT_EQ(both.theMessage().theAttachmentFolder().attachments().size(), 2u);
    runSession();
    writeFileOrDie(path("both.eml"), decode(0).entries.at(0).bytes);
    const ReadMail sent = readWithPython(path("both.eml"));
    ASSERT_TRUE(sent.ok);
    std::map<std::string, std::string> files;
    for (const ReadPart& part : sent.parts)
        if (!part.filename.empty()) files[part.filename] = part.payload;
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"Report.pdf", "%PDF upper"},
                                                         {"report-2.pdf", "%PDF lower"}}));

    // A folder that already holds both names (a received mail, a draft of an earlier version).
    Message_zintar draft = hub.store().insertMessage();
    draft.setSubjectLine("Two reports");
    draft.setMailbox(hub.mailbox(MailboxIndex::kDrafts));
    addAttachment(draft, "Report.pdf", "upper");
    addAttachment(draft, "report.pdf", "lower");
    addAttachment(draft, "Image1.jpg", "photo");
    const std::string draftDir = draft.theAttachmentFolder().filePath();
    const auto entryNames = [](const attachmentFolder& folder) {
        std::vector<std::string> names;
        for (const attachment& a : folder.attachments()) names.push_back(a.name());
        return names;
    };

    // A forward that gets a folder of its own keeps every entry; its photo's number is free
    // of "Image1.jpg" too.
    ComposeModel forward(hub.app);
    forward.forward(draft);
    forward.addRecipient(emailAddress("di@example.org"), ComposeField::kTo);
    ASSERT_EQ(forward.attachPhoto({testPhoto(8, 8), kImageOrientationUp}, {false, 0, 80}).outcome,
              Outcome::Attached);
    ASSERT_TRUE(forward.send().stored);
    EXPECT_EQ(entryNames(forward.theMessage().theAttachmentFolder()),
              (std::vector<std::string>{"Report.pdf", "report.pdf", "Image1.jpg", "image2.jpg"}));

    // Deleting "report.pdf" from the draft removes that entry, not "Report.pdf".
    ComposeModel edit(hub.app);
    ASSERT_TRUE(edit.edit(draft));
    ASSERT_EQ(attachmentTokens(edit).at(1), (AttachmentToken{"report.pdf", true}));
    deleteAttachment(edit, 1);
    ASSERT_TRUE(edit.saveTo(hub.mailbox(MailboxIndex::kDrafts)).stored);
    EXPECT_EQ(entryNames(edit.theMessage().theAttachmentFolder()),
              (std::vector<std::string>{"Report.pdf", "Image1.jpg"}));
    EXPECT_EQ(readFileOrDie(draftDir + "/Report.pdf"), "upper");
    EXPECT_FALSE(fs::exists(draftDir + "/report.pdf"));
}

// The folder a composer makes for its files is recorded until its message is stored, so
// that a start after a kill removes it (and only it) when the message never was.
TEST_F(ComposerStoringTest, AComposersFolderIsRecordedUntilItsMessageIsStored) {
    auto attached = [&](ComposeModel& model) {
        model.addRecipient(emailAddress("cy@example.org"), ComposeField::kTo);
        EXPECT_EQ(model.attachPhoto({testPhoto(8, 8), kImageOrientationUp}, {false, 0, 80})
                      .outcome,
                  ComposeModel::AttachOutcome::Attached);
        const std::string folder = model.theFolder()->filePath;
        EXPECT_EQ(hub.store().unfinishedFolders(),
                  std::vector<std::string>{fs::path(folder).filename().string()});
        return folder;
    };
    ComposeModel sent(hub.app);
    const std::string sentFolder = attached(sent);
    ASSERT_TRUE(sent.send().stored);
    EXPECT_TRUE(hub.store().unfinishedFolders().empty());

    ComposeModel left(hub.app);
    const std::string leftFolder = attached(left);
    left.exitWithoutSaving();
    EXPECT_FALSE(fs::exists(leftFolder));
    EXPECT_TRUE(hub.store().unfinishedFolders().empty());

    // The program stops while this one is open.
    std::string killedFolder;
    {
        ComposeModel killed(hub.app);
        killedFolder = attached(killed);
    }
    EXPECT_EQ(removeUnfinishedFolders(hub.app), 1u);
    EXPECT_FALSE(fs::exists(killedFolder));
    EXPECT_TRUE(fs::exists(sentFolder + "/image1.jpg"));
    EXPECT_TRUE(hub.store().unfinishedFolders().empty());
}

TEST_F(ComposerStoringTest, AFailedStoreKeepsTheDraftAndTheMessageItReplaces) {
    const Message_zintar draft = storedDraft();
    struct Fault {
        const char* what;
        std::function<void(sqlite3*)> inject, clear;
    };
    const std::vector<Fault> faults = {
        {"the commit fails",
         [](sqlite3* db) {
             sqlite3_commit_hook(
                 db, [](void*) { return 1; }, nullptr);
         },
         [](sqlite3* db) { sqlite3_commit_hook(db, nullptr, nullptr); }},
        {"a write fails",
         [](sqlite3* db) {
             sqlite3_exec(db,
                          "CREATE TEMP TRIGGER refuse BEFORE INSERT ON message "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                          nullptr, nullptr, nullptr);
         },
         [](sqlite3* db) {
             sqlite3_exec(db, "DROP TRIGGER temp.refuse", nullptr, nullptr, nullptr);
         }},
    };
    sqlite3* db = hub.store().db().handle();
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        ComposeModel model(hub.app);
        int updates = 0;
        struct Counter : myMessageControllerDelegate {
            int* n;
            explicit Counter(int* c) : n(c) {}
            void updateTable() override { ++*n; }
        } counter(&updates);
        model.setComposeDelegate(&counter);
        ASSERT_TRUE(model.edit(draft));
        model.setSubject("Crew list, final");
        model.textViewDidChange("All names.\n");
        const std::size_t rows = hub.store().fetchAllMessages().size();

        fault.inject(db);
        const auto result = model.send();
        fault.clear(db);
        EXPECT_FALSE(result.stored);
        EXPECT_NE(result.error.find("SQLite error"), std::string::npos) << result.error;
        EXPECT_EQ(updates, 0);
        // Nothing half done: the draft is still in Drafts with its folder, nothing new.
        EXPECT_EQ(hub.store().fetchAllMessages().size(), rows);
        EXPECT_EQ(messagesIn(MailboxIndex::kDrafts), std::vector<Message_zintar>{draft});
        EXPECT_TRUE(messagesIn(MailboxIndex::kOutbox).empty());
        EXPECT_EQ(draft.theAttachmentFolder().attachments().size(), 2u);
        EXPECT_EQ(draft.ccAddresses().size(), 2u);
        // The composer still holds what was written, and stores it once the store works.
        EXPECT_EQ(model.subject(), "Crew list, final");
        EXPECT_EQ(model.body(), "All names.\n");
        EXPECT_EQ(tokens(model, ComposeField::kBcc),
                  (std::vector<Token>{{"Di", "di@example.org"}}));
        EXPECT_EQ(model.theMessage(), draft);
        // The log has the SQLite error, not the message's content.
        const std::string log = logText();
        EXPECT_NE(log.find("can't save after editing, error is SQLite error"), std::string::npos);
        EXPECT_EQ(log.find("Crew list"), std::string::npos);
        EXPECT_EQ(log.find("di@example.org"), std::string::npos);
    }
    ComposeModel model(hub.app);
    ASSERT_TRUE(model.edit(draft));
    ASSERT_TRUE(model.send().stored);
    EXPECT_TRUE(messagesIn(MailboxIndex::kDrafts).empty());
    EXPECT_EQ(messagesIn(MailboxIndex::kOutbox).size(), 1u);
}

// --- The screen ----------------------------------------------------------------------------------

class ComposerFillingScreenTest : public ComposerStoringTest {
  protected:
    void TearDown() override {
        harness.reset();
        ui::testing::processEvents();
        ComposerStoringTest::TearDown();
    }
    void show() {
        harness = std::make_unique<ui::testing::ScreenHarness>(ui::UserInterfaceIdiom::Pad);
        auto* root = new ui::ViewController;
        root->setTitle("Inbox");
        nav = harness->showInNavigationController(root);
        ui::testing::processEvents();
    }
    void push(composeMessageVC* composer) {
        nav->pushViewController(composer, true);
        ui::testing::processEvents();
    }
    // Leaves the composer by Cancel (and "Exit" when it asks).
    void leave(composeMessageVC* composer) {
        ASSERT_TRUE(ui::testing::pressBarButton(composer, "Cancel"));
        if (ui::testing::visibleActionSheet()) {
            ASSERT_TRUE(ui::testing::pressActionSheetButton("Exit"));
        }
        ASSERT_TRUE(ui::testing::runUntil([&] { return nav->viewControllers().size() == 1; }));
    }
    static QStringList labels(ui::myPickerTextField* field) {
        QStringList out;
        if (field)
            for (auto* cell : field->cellViews()) out << cell->label();
        return out;
    }
    static QString screenshotName(const QString& suffix) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return QString::fromStdString(std::string(info->test_suite_name()) + "_" + info->name()) +
               "_" + suffix;
    }
    static QList<int> viewTags(composeMessageVC* composer) {
        QList<int> tags;
        for (auto* f : composer->fieldViews()) tags << ui::tag(f);
        return tags;
    }

    std::unique_ptr<ui::testing::ScreenHarness> harness;
    ui::NavigationController* nav = nullptr;
};

TEST_F(ComposerFillingScreenTest, FilledBeforeOrAfterTheScreenIsShown) {
    const Message_zintar plain = receive("plain_crlf.eml", "P1");
    const Message_zintar withPdf = receive("mixed_pdf.eml", "M1");
    const Message_zintar draft = storedDraft();
    show();

    // Filled before its screen exists, as the list fills an edit.
    auto* reply = new composeMessageVC(hub.app);
    reply->reply(plain, true);
    push(reply);
    EXPECT_EQ(reply->title(), "Re: Plain with CRLF");
    EXPECT_EQ(viewTags(reply), (QList<int>{0, 1, 3}));
    EXPECT_EQ(labels(reply->fieldViewWithTag(ComposeField::kTo)),
              (QStringList{"Ann Walker", "Bob", "carol@example.org"}));
    EXPECT_EQ(labels(reply->fieldViewWithTag(ComposeField::kCc)), QStringList{"Dan"});
    EXPECT_EQ(reply->fieldViewWithTag(ComposeField::kSubject)->text(), "Re: Plain with CRLF");
    // The editor shows line ends as it does all of them; the draft keeps them as stored.
    EXPECT_EQ(reply->model().body().toStdString(), "\n\n\n" + plain.messageBody());
    EXPECT_EQ(reply->textEditor()->toPlainText(), reply->model().body().replace("\r\n", "\n"));
    EXPECT_TRUE(reply->sendButton()->isEnabled());
    harness->screenshot(screenshotName("reply_all"));
    // Its recipients count as a change: Cancel asks.
    ASSERT_TRUE(ui::testing::pressBarButton(reply, "Cancel"));
    ASSERT_NE(ui::testing::visibleActionSheet(), nullptr);
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Exit"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->viewControllers().size() == 1; }));

    // Filled after it is shown, as the list fills a reply or a forward.
    auto* forward = new composeMessageVC(hub.app);
    push(forward);
    forward->forward(withPdf);
    ui::testing::processEvents();
    EXPECT_EQ(forward->title(), "Text and a PDF");
    EXPECT_EQ(viewTags(forward), (QList<int>{0, 3, 4}));
    ui::myPickerTextField* files = forward->fieldViewWithTag(ComposeField::kAttachments);
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(files->cellViews().size(), 1u);
    EXPECT_EQ(forward->fieldViewWithTag(ComposeField::kSubject)->text(), "Fwd: Text and a PDF");
    EXPECT_EQ(forward->model().body().toStdString(), "\n\n\n" + withPdf.messageBody());
    EXPECT_EQ(forward->textEditor()->toPlainText(), forward->model().body().replace("\r\n", "\n"));
    EXPECT_FALSE(forward->sendButton()->isEnabled());
    harness->screenshot(screenshotName("forward"));
    // The original's file offers no delete: a right click (the long press) shows nothing.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(5, 5));
    QApplication::sendEvent(files->cellViews()[0], &menu);
    ui::testing::processEvents();
    EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
    leave(forward);

    auto* edit = new composeMessageVC(hub.app);
    ASSERT_TRUE(edit->edit(draft));
    edit->setFolderMailboxIndex(MailboxIndex::kDrafts);
    push(edit);
    EXPECT_EQ(edit->title(), "Crew list");
    EXPECT_EQ(viewTags(edit), (QList<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(labels(edit->fieldViewWithTag(ComposeField::kBcc)), QStringList{"Di"});
    EXPECT_EQ(labels(edit->fieldViewWithTag(ComposeField::kAttachments)),
              (QStringList{"crew.pdf", "route.txt"}));
    EXPECT_EQ(edit->sendButton()->title(), "Send to Outbox");
    harness->screenshot(screenshotName("edit"));
    // Nothing changed: Cancel closes at once.
    ASSERT_TRUE(ui::testing::pressBarButton(edit, "Cancel"));
    EXPECT_EQ(ui::testing::visibleActionSheet(), nullptr);
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->viewControllers().size() == 1; }));
}

TEST_F(ComposerFillingScreenTest, ARefusedEditAndAFailedStoreSayWhyWithOk) {
    const Message_zintar waiting = addMessage("On its way", 10);
    waiting.setStatus(MessageStatus::kInBatch);
    ASSERT_TRUE(hub.app.mocSave());
    const Message_zintar draft = storedDraft();
    show();

    auto* refused = new composeMessageVC(hub.app);
    EXPECT_FALSE(refused->edit(waiting));
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->message().contains("acknowledgement"));
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    delete refused;

    auto* composer = new composeMessageVC(hub.app);
    ASSERT_TRUE(composer->edit(draft));
    push(composer);
    sqlite3* db = hub.store().db().handle();
    sqlite3_commit_hook(
        db, [](void*) { return 1; }, nullptr);
    ASSERT_TRUE(ui::testing::pressBarButton(composer, "Send to Outbox"));
    sqlite3_commit_hook(db, nullptr, nullptr);
    alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "Ok");
    EXPECT_TRUE(alert->message().contains("still open"));
    harness->screenshot(screenshotName("store_failed"));
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    EXPECT_EQ(nav->topViewController(), composer);
    EXPECT_EQ(labels(composer->fieldViewWithTag(ComposeField::kTo)),
              (QStringList{"Ann Lee", "ops@example.org"}));
    EXPECT_EQ(messagesIn(MailboxIndex::kDrafts), std::vector<Message_zintar>{draft});

    // Once the store works, the same button stores it and the composer closes.
    ASSERT_TRUE(ui::testing::pressBarButton(composer, "Send to Outbox"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->viewControllers().size() == 1; }));
    EXPECT_TRUE(messagesIn(MailboxIndex::kDrafts).empty());
    EXPECT_EQ(hub.mailbox(MailboxIndex::kOutbox).messagesWithStatus(MessageStatus::kOutbox).size(),
              1u);
}

// From the windows as the user goes: the reader forwards a message with a PDF, the
// Outbox opens the stored forward, its PDF is deleted and the forward saved; the
// original still has its file, and the reader still opens it.
TEST_F(ComposerFillingScreenTest, AForwardEditedWithoutItsPdfLeavesTheOriginalsPdfOpening) {
    const Message_zintar original = receive("mixed_pdf.eml", "M1");
    const std::string pdf = original.theAttachmentFolder().filePath() + "/report.pdf";
    {
        // A page the viewer can show, in place of the fixture's bare outline.
        QPdfWriter writer(QString::fromStdString(pdf));
        QPainter painter(&writer);
        QFont font("DejaVu Sans");
        font.setPointSize(14);
        painter.setFont(font);
        painter.drawText(QRect(0, 0, writer.width(), 800), Qt::AlignLeft, "Report");
    }
    const std::string pdfBytes = readFileOrDie(pdf);
    harness = std::make_unique<ui::testing::ScreenHarness>(ui::UserInterfaceIdiom::Pad);
    auto* inbox = new mailFolderVC(hub.app);
    inbox->setAccount(hub.app.mailAccount());
    inbox->setFolder(hub.mailbox(MailboxIndex::kInbox));
    nav = harness->showInNavigationController(inbox);
    ui::testing::processEvents();
    const auto openReader = [&]() -> theMessageVC* {
        if (!ui::testing::doubleClickRow(inbox->tableview(), {0, 0})) return nullptr;
        return qobject_cast<theMessageVC*>(nav->topViewController());
    };

    theMessageVC* reader = openReader();
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(ui::testing::pressBarButton(reader, "Options"));
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Forward"));
    ASSERT_TRUE(ui::testing::runUntil(
        [&] { return qobject_cast<composeMessageVC*>(nav->topViewController()) != nullptr; }));
    auto* forward = qobject_cast<composeMessageVC*>(nav->topViewController());
    ASSERT_NE(forward, nullptr);
    forward->addRecipient(emailAddress("cy@example.org"), ComposeField::kTo);
    ASSERT_TRUE(ui::testing::pressBarButton(forward, "Send to Outbox"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == inbox; }));

    auto* outbox = new mailFolderVC(hub.app);
    outbox->setAccount(hub.app.mailAccount());
    outbox->setFolder(hub.mailbox(MailboxIndex::kOutbox));
    nav->pushViewController(outbox, false);
    ui::testing::processEvents();
    ASSERT_TRUE(ui::testing::doubleClickRow(outbox->tableview(), {0, 0}));
    auto* edit = qobject_cast<composeMessageVC*>(nav->topViewController());
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->sendButton()->title(), "Save");
    ui::myPickerTextField* files = edit->fieldViewWithTag(ComposeField::kAttachments);
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(labels(files), QStringList{"report.pdf"});
    // The stored forward's attachment is its own to delete: a right click (the long
    // press) asks, and "Delete" takes it.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(5, 5));
    QApplication::sendEvent(files->cellViews()[0], &menu);
    ASSERT_TRUE(ui::testing::runUntil([] { return ui::testing::visibleAlert() != nullptr; }));
    ASSERT_TRUE(ui::testing::pressAlertButton("Delete"));
    EXPECT_TRUE(labels(files).isEmpty());
    harness->screenshot(screenshotName("forward_without_pdf"));
    ASSERT_TRUE(ui::testing::pressBarButton(edit, "Save"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == outbox; }));
    ASSERT_EQ(outbox->messages().count(), 1);
    const Message_zintar saved = outbox->messages().messageAtRow(0);
    EXPECT_EQ(saved.subjectLine(), "Fwd: Text and a PDF");
    EXPECT_TRUE(!saved.theAttachmentFolder() || saved.theAttachmentFolder().attachments().empty());

    // The original keeps its file and its entry, and its link still opens the PDF.
    EXPECT_EQ(readFileOrDie(pdf), pdfBytes);
    ASSERT_EQ(original.theAttachmentFolder().attachments().size(), 1u);
    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    reader = openReader();
    ASSERT_NE(reader, nullptr);
    const QTextCursor link = reader->bodyView()->document()->find("report.pdf");
    ASSERT_FALSE(link.isNull());
    const auto target =
        reader->bodyView()->shownPage().targetOf(QUrl(link.charFormat().anchorHref()));
    ASSERT_TRUE(target);
    reader->followLink(*target);
    auto* viewer = qobject_cast<webviewForAttachment*>(nav->topViewController());
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->theRequest(), QUrl::fromLocalFile(QString::fromStdString(pdf)));
    EXPECT_EQ(viewer->webView()->kind(), AttachmentWebView::Kind::Pdf);
    harness->screenshot(screenshotName("original_pdf"));
}

}  // namespace
}  // namespace zintar::test
