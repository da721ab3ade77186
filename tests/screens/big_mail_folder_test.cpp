// The "Big Mail" folder and its summaries: notices imported from the mail
// service, the four requests as control messages that the next session
// carries, sync and purge, a request that cannot be written, the popover on a
// tablet, and the summary page.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTextDocument>
#include <filesystem>
#include <set>

#include "mailui/big_mail_folder_vc.h"
#include "tests/screens/session_screen_fixture.h"
#include "ui/alert_view.h"
#include "ui/mail_page_browser.h"

namespace fs = std::filesystem;

namespace zintar::test {
namespace {

class BigMailFolderTest : public SessionScreenTest {
  protected:
    void TearDown() override {
        if (!lockedFolder.empty()) unlockFolder();
        SessionScreenTest::TearDown();
    }

    Message_zintar addSummary(const std::string& xid, const std::string& subject,
                              std::optional<std::pair<std::string, std::string>> from, double size,
                              std::optional<double> dateSent, double dateReceived = 1700000000) {
        Store& s = hub.store();
        Message_zintar m = s.insertMessage();
        m.setXID(xid);
        m.setSubjectLine(subject);
        m.setMessageSize(size);
        m.setStatus(MessageStatus::kUnread);
        if (dateSent) m.setDateSent(Date{*dateSent});
        m.setDateReceived(Date{dateReceived});
        if (from) {
            fromAddress f = s.insertFromAddress();
            f.setName(from->first);
            f.setEmailAddress(from->second);
            m.setFromAddressee(f);
        }
        m.setMailbox(hub.mailbox(MailboxIndex::kBigMail));
        EXPECT_TRUE(hub.app.mocSave());
        return m;
    }

    // Send/Receive from the mailbox list; true once the session shows "Done", its screen is
    // closed and what it received is filed.
    bool sendReceiveAndClose() {
        mailCommanderiPhoneVC* session = pressSendReceive();
        if (!session || !waitForDone(session)) return false;
        ui::testing::click(session->cancelButton());  // "Done"
        ui::testing::processEvents();
        return ui::testing::runUntil([&] { return receivedFilesWaiting() == 0; }, 30);
    }
    // The received mail files not yet filed. The import files them on its own queue and the
    // main thread, and may still be at it when the session shows "Done"; each file goes once
    // the save that filed it is done.
    int receivedFilesWaiting() {
        int n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(hub.app.applicationSupportDirectory() + "/inbound", ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".eml") ++n;
        }
        return n;
    }

    // Opens "Big Mail" from the mailbox list.
    bigMailFolderVC* openFolder() {
        if (!ui::testing::tapRow(list->theTableView(), {0, MailboxIndex::kBigMail})) return nullptr;
        return qobject_cast<bigMailFolderVC*>(nav->topViewController());
    }
    QStringList rows(bigMailFolderVC* folder) {
        return ui::testing::rowTexts(folder->tableview(), 0);
    }
    // Selects a row and answers the summary it shows.
    bigMailSummaryVC* openSummary(bigMailFolderVC* folder, int row) {
        if (!ui::testing::tapRow(folder->tableview(), {0, row})) return nullptr;
        ui::testing::processEvents();
        return folder->summary();
    }

    std::string outbound() { return hub.outboundDir(); }
    // The control messages waiting in the outbound folder: file name -> its bytes.
    std::map<std::string, std::string> waiting() {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(outbound()))
            out[e.path().filename().string()] = readFileOrDie(e.path().string());
        return out;
    }
    // The plain body of a control message, without its closing line end.
    static std::string bodyOf(const std::string& mail) {
        auto at = mail.find("\r\n\r\n");
        std::string body = at == std::string::npos ? std::string() : mail.substr(at + 4);
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        return body;
    }
    static bool hasHeader(const std::string& mail, const std::string& line) {
        return mail.find("\r\n" + line + "\r\n") != std::string::npos ||
               mail.rfind(line + "\r\n", 0) == 0;
    }

    // Every file under Application Support except the store's own.
    std::set<std::string> supportFiles() {
        std::set<std::string> out;
        const fs::path root = hub.app.applicationSupportDirectory();
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const std::string rel = fs::relative(e.path(), root).string();
            if (rel.rfind("zintar.sqlite", 0) != 0 && rel != "outbound" && rel != "inbound")
                out.insert(rel);
        }
        return out;
    }

    // The outbound folder cannot be written: read-only, and where that does not stop this
    // process (root), immutable as well.
    bool lockFolder() {
        lockedFolder = outbound();
        ::chmod(lockedFolder.c_str(), 0555);
        if (!writable()) return true;
        immutable = setImmutable(true);
        return immutable && !writable();
    }
    void unlockFolder() {
        if (immutable) setImmutable(false);
        ::chmod(lockedFolder.c_str(), 0700);
        lockedFolder.clear();
    }
    bool writable() {
        const std::string probe = lockedFolder + "/.probe";
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(probe.c_str());
        return true;
    }
    bool setImmutable(bool on) {
        int fd = ::open(lockedFolder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }

    std::string lockedFolder;
    bool immutable = false;
};

// The mail service holds three large messages and sends their notices; the user retrieves
// one, deletes another (which the next sync brings back and the user then retrieves), and
// the next session carries exactly those requests to the service's mail robot.
TEST_F(BigMailFolderTest, NoticesFromTheServiceBecomeRequestsTheNextSessionCarries) {
    service->queueMail("jroe", readFileOrDie(fixture("bigmail/notices.eml")));
    show();
    ASSERT_TRUE(sendReceiveAndClose());

    bigMailFolderVC* folder = openFolder();
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->title(), "Big Mail");
    // Oldest first; the notice that names its own message is listed too.
    EXPECT_EQ(rows(folder), (QStringList{"Port clearance", "Survey photos", "Notice",
                                         "<b>Charts</b> & tide tables"}));
    EXPECT_EQ(folder->tableview()->cellForRowAtIndexPath({0, 1})->detailTextLabel()->text(),
              "From: Olga Petrova   size:2450000 bytes");
    EXPECT_EQ(folder->tableview()->cellForRowAtIndexPath({0, 3})->detailTextLabel()->text(),
              "From: charts@example.org   size:812345 bytes");
    harness->screenshot("BigMailFolder_list");

    bigMailSummaryVC* summary = openSummary(folder, 1);
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(harness->window()->topFullScreenViewController(), summary);
    EXPECT_TRUE(summary->cancelButton()->isVisible());
    const QString text = summary->webView()->document()->toPlainText();
    EXPECT_TRUE(text.contains("Survey photos")) << text;
    EXPECT_TRUE(text.contains("Olga Petrova")) << text;
    EXPECT_TRUE(text.contains("2450000 bytes")) << text;
    EXPECT_TRUE(text.contains("2024")) << text;
    harness->screenshot("BigMailFolder_summary");
    ui::testing::click(summary->retrieveButton());
    ui::testing::processEvents();
    EXPECT_EQ(folder->summary(), nullptr);
    EXPECT_EQ(harness->window()->topFullScreenViewController(), nav);
    EXPECT_TRUE(UserDefaults::standard().boolForKey("ServerCommandPending"));
    EXPECT_EQ(rows(folder),
              (QStringList{"Port clearance", "Notice", "<b>Charts</b> & tide tables"}));
    EXPECT_TRUE(hub.store().messagesWithXID("BM1").empty());

    // A swipe deletes the charts; a sync brings the summary back; the user retrieves it.
    ASSERT_TRUE(ui::testing::deleteRow(folder->tableview(), {0, 2}));
    EXPECT_EQ(rows(folder), (QStringList{"Port clearance", "Notice"}));
    EXPECT_EQ(bodyOf(waiting().at("BM2.eml")), "delete");
    addSummary("BM2", "<b>Charts</b> & tide tables", std::pair{"", "charts@example.org"}, 812345,
               1709712000);
    folder->updateTable();
    summary = openSummary(folder, 2);
    ASSERT_NE(summary, nullptr);
    ui::testing::pressKey(Qt::Key_Return);  // the summary's default: Retrieve
    ui::testing::processEvents();
    EXPECT_EQ(folder->summary(), nullptr);
    const auto files = waiting();
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(bodyOf(files.at("BM2.eml")), "retrieve") << "the retrieve replaced the delete";
    EXPECT_EQ(bodyOf(files.at("BM1.eml")), "retrieve");

    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    ASSERT_TRUE(sendReceiveAndClose());
    std::vector<std::string> requests;
    for (const auto& batch : service->receivedBatches()) {
        for (const auto& entry : batch.decoded.batch.entries) {
            const std::string& mail = entry.bytes;
            if (!hasHeader(mail, "To: mailbot <mailbot@example.net>")) continue;
            EXPECT_TRUE(hasHeader(mail, "Forward-Path: <mailbot@example.net>,")) << mail;
            const auto subject = mail.find("\r\nSubject: ");
            requests.push_back(
                mail.substr(subject + 11, mail.find("\r\n", subject + 2) - subject - 11) + "=" +
                bodyOf(mail));
        }
    }
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"BM1=retrieve", "BM2=retrieve"}));
    EXPECT_TRUE(waiting().empty());
}

// The demonstration server holds mail above the account's incoming limit of 50 kB: a
// 200 KB message becomes a summary in the folder, the user retrieves it, and it arrives
// whole with the next Send/Receive.
TEST_F(BigMailFolderTest, HeldMailIsRetrievedAndArrivesWithTheNextSendReceive) {
    startServiceForSession(hub, service,
                           [](peers::MailServiceConfig& c) { c.inboundLimitKB = 50; });
    std::string text;
    for (int i = 0; text.size() < 200000; ++i)
        text += "Sounding " + std::to_string(i * 7919 % 100003) + (i % 8 ? " m, " : " m\r\n");
    const std::string survey =
        "From: Olga Petrova <olga@example.org>\r\nTo: jroe@example.net\r\n"
        "Subject: Survey photos\r\nDate: Tue, 05 Mar 2024 10:20:30 +0000\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
        text;
    const std::string id = service->queueMail("jroe", survey);
    show();
    ASSERT_TRUE(sendReceiveAndClose());

    bigMailFolderVC* folder = openFolder();
    ASSERT_NE(folder, nullptr);
    ASSERT_EQ(rows(folder), QStringList{"Survey photos"});
    const std::size_t size = ("X-QZM-ID: " + id + "\r\n" + survey).size();
    EXPECT_GT(size, 200000u);
    EXPECT_EQ(
        folder->tableview()->cellForRowAtIndexPath({0, 0})->detailTextLabel()->text(),
        QString::fromStdString("From: Olga Petrova   size:" + std::to_string(size) + " bytes"));
    EXPECT_EQ(hub.mailbox(MailboxIndex::kInbox).messageCount(), 0);  // the notice is not filed

    bigMailSummaryVC* summary = openSummary(folder, 0);
    ASSERT_NE(summary, nullptr);
    ui::testing::click(summary->retrieveButton());
    ui::testing::processEvents();
    EXPECT_TRUE(rows(folder).isEmpty());
    ASSERT_TRUE(ui::testing::pressBackButton(nav));

    ASSERT_TRUE(sendReceiveAndClose());
    ASSERT_EQ(hub.mailbox(MailboxIndex::kInbox).messageCount(), 1);
    Message_zintar arrived = hub.mailbox(MailboxIndex::kInbox).messages().at(0);
    EXPECT_EQ(arrived.subjectLine(), "Survey photos");
    EXPECT_EQ(arrived.XID(), id);
    EXPECT_GT(arrived.messageBody().size(), 200000u);
    EXPECT_EQ(hub.mailbox(MailboxIndex::kBigMail).messageCount(), 0);
    EXPECT_TRUE(service->account("jroe").held.empty());
}

TEST_F(BigMailFolderTest, SyncEmptiesTheFolderAndPurgeAsksFirst) {
    addSummary("S1", "First", std::pair{"Ann", "ann@example.org"}, 100, 10);
    addSummary("S2", "Second", std::nullopt, 200, 20);
    show();
    bigMailFolderVC* folder = openFolder();
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->tableview()->cellForRowAtIndexPath({0, 1})->detailTextLabel()->text(),
              "From: Unknown sender   size:200 bytes");

    ASSERT_TRUE(ui::testing::pressBarButton(folder, "Sync"));
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Sync Messages");
    EXPECT_EQ(alert->message(),
              "A message has been queued for the server to request the contents of the entire "
              "'big mail' folder. This folder will repopulate in the mail retrieve cycle after "
              "that.");
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    EXPECT_TRUE(rows(folder).isEmpty());
    EXPECT_TRUE(hub.mailbox(MailboxIndex::kBigMail).messages().empty());
    EXPECT_TRUE(UserDefaults::standard().boolForKey("ServerCommandPending"));
    EXPECT_EQ(waiting().size(), 1u);
    EXPECT_EQ(bodyOf(waiting().at("sync.eml")), "sync");

    UserDefaults::standard().setBool("ServerCommandPending", false);
    addSummary("S3", "Third", std::nullopt, 300, 30);
    folder->updateTable();
    ASSERT_TRUE(ui::testing::pressBarButton(folder, "Purge"));
    alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Purge Messages");
    EXPECT_EQ(alert->message(),
              "Do you want to purge contents of the entire 'big mail' folder on the server?");
    ASSERT_TRUE(ui::testing::pressAlertButton("No"));
    EXPECT_EQ(rows(folder), QStringList{"Third"});
    EXPECT_EQ(waiting().count("purge.eml"), 0u);

    ASSERT_TRUE(ui::testing::pressBarButton(folder, "Purge"));
    ASSERT_TRUE(ui::testing::pressAlertButton("Yes"));
    EXPECT_TRUE(rows(folder).isEmpty());
    EXPECT_TRUE(hub.mailbox(MailboxIndex::kBigMail).messages().empty());
    EXPECT_EQ(bodyOf(waiting().at("purge.eml")), "purge");
    EXPECT_FALSE(UserDefaults::standard().boolForKey("ServerCommandPending"));
}

// A request that cannot be written keeps its summaries and says so; no request writes
// anywhere but the outbound folder, whatever the identifier holds.
TEST_F(BigMailFolderTest, ARequestThatCannotBeWrittenKeepsItsSummaries) {
    addSummary("K1", "Kept one", std::pair{"Ann", "ann@example.org"}, 100, 10);
    addSummary("../../escape", "Odd identifier", std::nullopt, 100, 20);
    show();
    bigMailFolderVC* folder = openFolder();
    ASSERT_NE(folder, nullptr);
    const std::set<std::string> before = supportFiles();
    ASSERT_TRUE(lockFolder()) << "the outbound folder could not be made unwritable here";

    auto expectRefused = [&](const char* what) {
        ui::AlertView* alert = ui::testing::visibleAlert();
        ASSERT_NE(alert, nullptr) << what;
        EXPECT_EQ(alert->title(), "unable to send message") << what;
        EXPECT_EQ(alert->buttonTitleAtIndex(0), "Ok");
        ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
        EXPECT_EQ(rows(folder), (QStringList{"Kept one", "Odd identifier"})) << what;
        EXPECT_EQ(hub.mailbox(MailboxIndex::kBigMail).messages().size(), 2u) << what;
    };
    bigMailSummaryVC* summary = openSummary(folder, 0);
    ASSERT_NE(summary, nullptr);
    ui::testing::click(summary->retrieveButton());
    expectRefused("retrieve");
    EXPECT_EQ(folder->summary(), summary) << "the summary stays open";
    ui::testing::click(summary->deleteButton());
    expectRefused("delete");
    ui::testing::pressKey(Qt::Key_Escape);  // Cancel
    ui::testing::processEvents();
    EXPECT_EQ(folder->summary(), nullptr);

    ASSERT_TRUE(ui::testing::deleteRow(folder->tableview(), {0, 0}));
    expectRefused("swipe");
    ASSERT_TRUE(ui::testing::pressBarButton(folder, "Sync"));
    expectRefused("sync");
    EXPECT_FALSE(UserDefaults::standard().boolForKey("ServerCommandPending"));
    ASSERT_TRUE(ui::testing::pressBarButton(folder, "Purge"));
    ASSERT_TRUE(ui::testing::pressAlertButton("Yes"));
    expectRefused("purge");
    EXPECT_EQ(supportFiles(), before);

    unlockFolder();
    summary = openSummary(folder, 1);
    ASSERT_NE(summary, nullptr);
    ui::testing::click(summary->retrieveButton());
    ui::testing::processEvents();
    EXPECT_EQ(rows(folder), QStringList{"Kept one"});
    std::set<std::string> added;
    for (const auto& f : supportFiles())
        if (!before.count(f)) added.insert(f);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(fs::path(*added.begin()).parent_path(), "outbound");
    EXPECT_EQ(bodyOf(readFileOrDie(hub.app.applicationSupportDirectory() + "/" + *added.begin())),
              "retrieve");
}

TEST_F(BigMailFolderTest, OnATabletASummaryShowsInAPopoverAtItsRow) {
    addSummary("T1", "Tide tables", std::pair{"Harbour Office", "office@harbour.example"}, 1048576,
               1709577900);
    addSummary("T2", "Survey", std::nullopt, 10, 1709577960);
    show(ui::UserInterfaceIdiom::Pad);
    bigMailFolderVC* folder = openFolder();
    ASSERT_NE(folder, nullptr);
    bigMailSummaryVC* summary = openSummary(folder, 0);
    ASSERT_NE(summary, nullptr);
    ui::PopoverController* pop = folder->pop();
    ASSERT_NE(pop, nullptr);
    EXPECT_TRUE(pop->isPopoverVisible());
    EXPECT_EQ(pop->popoverContentSize(), QSize(320, 460));
    EXPECT_FALSE(summary->cancelButton()->isVisible());
    EXPECT_NE(harness->window()->topFullScreenViewController(), summary);
    harness->screenshot("BigMailFolder_tablet_popover");

    ASSERT_TRUE(ui::testing::tapOutsidePopover(pop));
    ui::testing::processEvents();
    EXPECT_EQ(folder->pop(), nullptr);
    ASSERT_NE(openSummary(folder, 0), nullptr);
    ui::testing::pressKey(Qt::Key_Escape);  // the hidden Cancel is not pressed: the popover closes
    ui::testing::processEvents();
    EXPECT_EQ(folder->pop(), nullptr);
    EXPECT_EQ(rows(folder), (QStringList{"Tide tables", "Survey"}));
    EXPECT_TRUE(waiting().empty());

    summary = openSummary(folder, 1);
    ASSERT_NE(summary, nullptr);
    ui::testing::click(summary->deleteButton());
    ui::testing::processEvents();
    EXPECT_EQ(folder->pop(), nullptr);
    EXPECT_EQ(rows(folder), QStringList{"Tide tables"});
    EXPECT_EQ(bodyOf(waiting().at("T2.eml")), "delete");
    EXPECT_FALSE(UserDefaults::standard().boolForKey("ServerCommandPending"));
}

// The page: sender (else the account's name), the date (else the date received), the
// subject and the size, every value escaped.
TEST_F(BigMailFolderTest, TheSummaryPageShowsReceivedTextsAsText) {
    Message_zintar withSender = addSummary("P1", "<script>alert(1)</script> & <b>",
                                           std::pair{"<i>Eve</i>", "e@x.org"}, 42, 1709577900);
    Message_zintar noSender =
        addSummary("P2", "__size__ __SUBJECT__", std::nullopt, 7, std::nullopt, 1709664300);
    const QString page = bigMailSummaryVC::pageFor(withSender, hub.app);
    EXPECT_FALSE(page.contains("<script>"));
    EXPECT_FALSE(page.contains("<i>Eve"));
    QTextDocument doc;
    doc.setHtml(page);
    EXPECT_TRUE(doc.toPlainText().contains("<script>alert(1)</script> & <b>")) << doc.toPlainText();
    EXPECT_TRUE(doc.toPlainText().contains("<i>Eve</i>"));
    EXPECT_TRUE(doc.toPlainText().contains("42 bytes"));

    doc.setHtml(bigMailSummaryVC::pageFor(noSender, hub.app));
    const QString text = doc.toPlainText();
    EXPECT_TRUE(text.contains("Jane Roe")) << "without a sender, the account's name";
    EXPECT_TRUE(text.contains("__size__ __SUBJECT__")) << "a value is never filled again";
    EXPECT_TRUE(text.contains("7 bytes"));
    // The date received, as no date was sent: 5 March 2024 (local time may make it the 6th).
    EXPECT_TRUE(text.contains("Mar 5, 2024") || text.contains("Mar 6, 2024")) << text;
}

}  // namespace
}  // namespace zintar::test
