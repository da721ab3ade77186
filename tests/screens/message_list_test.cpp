// The message list: its rows (dot, sender or recipients, date wording,
// subject, preview) over imported mail, opening in the reader or the composer,
// the swipe and edit mode with their Trash rules, and the hand-over from the
// reader to the composer.
#include <QDateTime>
#include <QLabel>
#include <QProgressBar>
#include <filesystem>

#include "mailui/compose_message_vc.h"
#include "mailui/the_message_vc.h"
#include "platform/clock.h"
#include "store/store.h"
#include "tests/screens/composer_test_support.h"
#include "tests/screens/mail_screen_fixture.h"
#include "ui/alert_view.h"

namespace fs = std::filesystem;

namespace zintar::test {
namespace {

// Local noon of 6 March 2024: the list's clock in these tests.
Date pinnedNow() {
    return Date{static_cast<double>(QDateTime(QDate(2024, 3, 6), QTime(12, 0)).toSecsSinceEpoch())};
}
// QDateTime without a time zone means local time, so a message dated 23:50 falls on the same
// calendar day in whatever zone the tests run, and the words "Today" and "Yesterday" come out
// alike everywhere.
Date localTime(QDate day, QTime time) {
    return Date{static_cast<double>(QDateTime(day, time).toSecsSinceEpoch())};
}

class MessageListTest : public MailScreenTest {
  protected:
    // The offset is the pinned noon minus the present moment. Starting at noon leaves twelve hours
    // on either side, so the time a test takes can't carry the list's clock into another day.
    void SetUp() override {
        MailScreenTest::SetUp();
        clock::setOffsetForTesting(pinnedNow().secondsSince1970 - Date::now().secondsSince1970);
    }
    // The offset goes back to zero so that a later test in the same process doesn't start with
    // this one's clock.
    void TearDown() override {
        MailScreenTest::TearDown();
        clock::setOffsetForTesting(0);
    }
    mailFolderVC* show(int mailboxIndex) { return showList(box(mailboxIndex)); }
    mailFolderVC* show(const Mailbox& mailbox) { return showList(mailbox); }
    // Scrolls the row into view before asking for its cell, so rows far down a long list can be
    // read too. The result is null when the table gives no cell or one of another class.
    mailFolderCell* cell(int row) {
        list->tableview()->scrollToRowAtIndexPath({0, row}, ui::TableViewScrollPosition::None,
                                                  false);
        return qobject_cast<mailFolderCell*>(list->tableview()->cellForRowAtIndexPath({0, row}));
    }
    // A missing cell gives a marker text instead of a crash, so the comparison in the test fails
    // and shows what happened.
    QString text(int row, mailFolderCell::Tag tag) {
        mailFolderCell* c = cell(row);
        return c ? c->label(tag)->text() : QString("<no cell>");
    }
    // Puts a saved message straight into a mailbox without an import. Each one gets the same date,
    // so a test that relies on a date order must change a date afterwards and save again.
    Message_zintar composed(int mailboxIndex, const std::string& subject, int status) {
        Message_zintar m = store().insertMessage();
        m.setSubjectLine(subject);
        m.setStatus(status);
        m.setDateSent(pinnedNow());
        m.setMailbox(box(mailboxIndex));
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which doesn't compile
        // in a function that returns a message.
        EXPECT_TRUE(hub.mocSave());
        return m;
    }
    // The message is a handle on a stored object, so the recipient can be added through a const
    // reference. A failed ASSERT here leaves just this helper, and the calling test goes on.
    void addRecipient(const Message_zintar& m, const std::string& name,
                      const std::string& address) {
        addressee a = store().insertAddressee();
        a.setName(name);
        a.setEmailAddress(address);
        m.addAddressesObject(a);
        ASSERT_TRUE(hub.mocSave());
    }
};

TEST_F(MessageListTest, InboxRowsShowDotSenderDateSubjectAndPreviewOldestFirst) {
    for (const char* f : {"plain_crlf.eml", "alternative.eml", "mixed_pdf.eml", "no_xid.eml"})
        put(f);
    importMail();
    Message_zintar plain = byXID("P1"), alternative = byXID("A1"), pdf = byXID("M1");
    Message_zintar noXid;
    // This mail has no identifier for byXID to look up, so it is found by its subject. That has to
    // happen before the subject is emptied below.
    for (const Message_zintar& m : box(MailboxIndex::kInbox).messages())
        if (m.subjectLine() == "No identifier") noXid = m;
    ASSERT_TRUE(noXid);
    // Today, yesterday (afternoon and late in the evening) and an older day.
    alternative.setDateSent(localTime(QDate(2024, 3, 6), QTime(8, 5)));
    // At noon on the 6th this is 22 hours ago and the next one 12 hours and 10 minutes. Both must
    // read "Yesterday", which shows that calendar days count and not spans of 24 hours.
    plain.setDateSent(localTime(QDate(2024, 3, 5), QTime(14, 0)));
    pdf.setDateSent(localTime(QDate(2024, 3, 5), QTime(23, 50)));
    noXid.setDateSent(localTime(QDate(2023, 11, 20), QTime(9, 0)));
    // An empty subject makes the row fall back on "No subject".
    noXid.setSubjectLine("");
    // The one read message among the four, so its row must come without a dot.
    pdf.setStatus(MessageStatus::kRead);
    ASSERT_TRUE(hub.mocSave());

    show(MailboxIndex::kInbox);
    EXPECT_EQ(list->title(), "Inbox");
    ASSERT_EQ(list->tableview()->numberOfRowsInSection(0), 4);
    // What one row must show. The preview is given by its beginning alone, and an empty beginning
    // matches whatever text is there.
    struct Row {
        QString sender, date, subject, previewStart;
        bool dot;
    };
    // Oldest first.
    const Row rows[] = {
        {"Ann", "Nov 20, 2023", "No subject", "", true},
        {"Ann Walker", "Yesterday", "Plain with CRLF", "Hello <Bob> & co,", true},
        {"Ann", "Yesterday", "Text and a PDF", "one", false},
        {"Ann", "Today", "Alternative", "", true},
    };
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(text(r, mailFolderCell::kSender), rows[r].sender);
        EXPECT_EQ(text(r, mailFolderCell::kDate), rows[r].date);
        EXPECT_EQ(text(r, mailFolderCell::kSubject), rows[r].subject);
        EXPECT_TRUE(text(r, mailFolderCell::kPreview).startsWith(rows[r].previewStart))
            << text(r, mailFolderCell::kPreview).toStdString();
        // The name and the picture are checked apart: a right name with an image that failed to
        // load would still leave the row without its dot.
        EXPECT_EQ(cell(r)->dotImageName(), rows[r].dot ? "blueDot.png" : "");
        EXPECT_EQ(cell(r)->label(mailFolderCell::kDot)->pixmap().isNull(), !rows[r].dot);
        EXPECT_EQ(cell(r)->height(), 88);
    }
    // The preview is the body on one line.
    EXPECT_FALSE(text(1, mailFolderCell::kPreview).contains('\n'));
    harness->screenshot(screenshotName());
}

TEST_F(MessageListTest, OutboxRowsNameTheRecipientsAndDotOnlyWaitingBigMail) {
    // The three messages share one date, and the checks by row number below expect them in the
    // order they were made here.
    Message_zintar two = composed(MailboxIndex::kOutbox, "Two", MessageStatus::kOutbox);
    addRecipient(two, "Bob", "bob@example.org");
    addRecipient(two, "", "carol@example.org");
    composed(MailboxIndex::kOutbox, "None", MessageStatus::kInBatch);
    composed(MailboxIndex::kOutbox, "Big", MessageStatus::kTooLarge);
    show(MailboxIndex::kOutbox);
    ASSERT_EQ(list->tableview()->numberOfRowsInSection(0), 3);
    EXPECT_EQ(text(0, mailFolderCell::kSender), "To: Bob, carol@example.org");
    EXPECT_EQ(text(1, mailFolderCell::kSender), "To: ");
    EXPECT_EQ(text(0, mailFolderCell::kDate), "Today");
    // The dots are looked up by subject, so this part holds in whatever order the rows come. A
    // subject missing from the map makes at() throw and the test fail.
    const std::map<std::string, bool> dotFor{{"Two", false}, {"None", false}, {"Big", true}};
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(!cell(r)->dotImageName().isEmpty(),
                  dotFor.at(text(r, mailFolderCell::kSubject).toStdString()));
    }
    // The same message goes through three more statuses, and of these just kNotQueued brings the
    // dot. The status is set behind the list's back, so updateTable has to fetch it again.
    for (int status : {MessageStatus::kRead, MessageStatus::kSent, MessageStatus::kNotQueued}) {
        two.setStatus(status);
        list->updateTable();
        EXPECT_EQ(!cell(0)->dotImageName().isEmpty(), status == MessageStatus::kNotQueued);
    }
}

TEST_F(MessageListTest, OpeningReadsTheMessageOnlyWhenItIsUnreadOrNotQueued) {
    put("plain_crlf.eml");
    importMail();
    Message_zintar plain = byXID("P1");
    show(MailboxIndex::kInbox);
    ASSERT_TRUE(cell(0) && !cell(0)->dotImageName().isEmpty());
    ASSERT_TRUE(ui::testing::doubleClickRow(list->tableview(), {0, 0}));
    auto* reader = qobject_cast<theMessageVC*>(nav->topViewController());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->theMessage(), plain);
    EXPECT_EQ(reader->folderVC(), list);
    EXPECT_EQ(plain.status(), MessageStatus::kRead);
    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    // Opening changed the status to read, and the row must show this on the way back without the
    // test reloading the table.
    EXPECT_TRUE(cell(0)->dotImageName().isEmpty());

    // A message in a batch keeps its status wherever it is read; the Outbox opens it
    // in the composer, unless it waits in a batch for its acknowledgement.
    Message_zintar batch = composed(MailboxIndex::kOutbox, "In a batch", MessageStatus::kInBatch);
    // The pages are given the message directly, because the list refuses to open one that is in a
    // batch. This checks that the reading code itself leaves the status alone.
    MessagePages pages(hub);
    pages.setTheMessage(batch);
    EXPECT_EQ(batch.status(), MessageStatus::kInBatch);
    [[maybe_unused]] Message_zintar waiting = composed(MailboxIndex::kOutbox, "Waiting", MessageStatus::kOutbox);
    show(MailboxIndex::kOutbox);
    // Both messages have the same date and "In a batch" was made first, so "Waiting" is row 1 and
    // the batch message row 0.
    ASSERT_TRUE(ui::testing::doubleClickRow(list->tableview(), {0, 1}));
    auto* composer = qobject_cast<composeMessageVC*>(nav->topViewController());
    ASSERT_NE(composer, nullptr);
    EXPECT_EQ(composer->title(), "Waiting");
    EXPECT_EQ(composer->model().subject(), "Waiting");
    // A message already in the Outbox is saved back and not sent anew, so the button reads "Save".
    EXPECT_EQ(composer->sendButton()->title(), "Save");
    EXPECT_EQ(composer->folderVC(), list);
    // The list is the delegate when it opens a stored message for editing. A reply or forward
    // handed over by the reader gets none, as the last test checks.
    EXPECT_EQ(composer->composeDelegate(), list);
    // Filling the composer from the stored message must not count as an edit. Cancel below then
    // goes straight back to the list with no question to answer.
    EXPECT_FALSE(composer->model().isModified());
    ASSERT_TRUE(ui::testing::pressBarButton(composer, "Cancel"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == list; }));
    // Row 0 is the batch message: an alert appears, the list stays on top and the status is
    // unchanged.
    ASSERT_TRUE(ui::testing::doubleClickRow(list->tableview(), {0, 0}));
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->message().contains("acknowledgement"));
    EXPECT_EQ(nav->topViewController(), list);
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    EXPECT_EQ(batch.status(), MessageStatus::kInBatch);
}

TEST_F(MessageListTest, ByKeyboardAndMouseAsOnTheDesktop) {
    Message_zintar older = composed(MailboxIndex::kInbox, "Older", MessageStatus::kUnread);
    Message_zintar newer = composed(MailboxIndex::kInbox, "Newer", MessageStatus::kUnread);
    // One minute earlier puts this message in row 0 and leaves the other in row 1. Without it both
    // would have the same date.
    older.setDateSent(Date{pinnedNow().secondsSince1970 - 60});
    ASSERT_TRUE(hub.mocSave());
    show(MailboxIndex::kInbox);
    // A click chooses a message without opening it.
    ASSERT_TRUE(ui::testing::tapRow(list->tableview(), {0, 1}));
    EXPECT_EQ(nav->topViewController(), list);
    EXPECT_EQ(newer.status(), MessageStatus::kUnread);
    // Return opens it; Escape and Alt+Left go back.
    ui::testing::pressKey(Qt::Key_Up);
    // The click left row 1 chosen and the Up key moved to row 0, so Return must open the older
    // message.
    ui::testing::pressKey(Qt::Key_Return);
    auto* reader = qobject_cast<theMessageVC*>(nav->topViewController());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->theMessage(), older);
    ui::testing::pressKey(Qt::Key_Escape);
    EXPECT_EQ(nav->topViewController(), list);
    ASSERT_TRUE(ui::testing::doubleClickRow(list->tableview(), {0, 1}));
    ASSERT_EQ(nav->viewControllers().size(), 2);
    ui::testing::pressKey(Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(nav->topViewController(), list);
    // Delete does what the swipe does, once confirmed.
    list->tableview()->setFocus();
    // The row is set outright, so that Delete acts on the older message whatever row the steps
    // before left chosen.
    list->tableview()->setKeyboardRow(ui::IndexPath{0, 0});
    ui::testing::pressKey(Qt::Key_Delete);
    // Delete by itself asks first, and Return accepts the question.
    ui::testing::pressKey(Qt::Key_Return);
    EXPECT_EQ(older.mailbox(), box(MailboxIndex::kTrash));
    EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 1);
}

TEST_F(MessageListTest, MarkAllAsReadLeavesOutboxStatusesAndEndsEditMode) {
    // kNotQueued is the one status here that may turn into read. The other three say where a
    // message stands on its way out, and overwriting them would lose that.
    const int statuses[] = {MessageStatus::kNotQueued, MessageStatus::kOutbox,
                            MessageStatus::kInBatch, MessageStatus::kTooLarge};
    std::vector<Message_zintar> outbox;
    for (int s : statuses) outbox.push_back(composed(MailboxIndex::kOutbox, "m", s));
    show(MailboxIndex::kOutbox);
    // Taken before edit mode, to be compared with the height while the bar is there and again once
    // it has gone.
    const int tableHeight = list->tableview()->height();
    ASSERT_TRUE(ui::testing::pressBarButton(list, "Edit"));
    ASSERT_NE(list->deleteBar(), nullptr);
    // The new layout is applied through the event loop, so the height is right only after the
    // events have run.
    ui::testing::processEvents();
    EXPECT_EQ(list->tableview()->height(), tableHeight - mailFolderVC::kDeleteBarHeight);
    harness->screenshot(screenshotName("edit"));
    ASSERT_TRUE(ui::testing::tapButton(list->deleteBar(), "mark all as read"));
    EXPECT_FALSE(list->isEditing());
    // Edit mode ends at once but the bar goes a little later, so its removal is waited for before
    // the height is measured again.
    EXPECT_TRUE(ui::testing::runUntil([&] { return list->deleteBar() == nullptr; }));
    ui::testing::processEvents();
    EXPECT_EQ(list->tableview()->height(), tableHeight);
    // Matches the statuses above index by index: the first becomes read, the rest stay as they
    // were.
    const int expected[] = {MessageStatus::kRead, MessageStatus::kOutbox, MessageStatus::kInBatch,
                            MessageStatus::kTooLarge};
    for (std::size_t i = 0; i < outbox.size(); ++i) EXPECT_EQ(outbox[i].status(), expected[i]);

    // Cancel, or Escape, leaves edit mode and the bar goes, changing nothing.
    ASSERT_TRUE(ui::testing::pressBarButton(list, "Edit"));
    ASSERT_TRUE(ui::testing::tapButton(list->deleteBar(), "Cancel"));
    EXPECT_FALSE(list->isEditing());
    ASSERT_TRUE(ui::testing::pressBarButton(list, "Edit"));
    ui::testing::pressKey(Qt::Key_Escape);
    EXPECT_FALSE(list->isEditing());
    EXPECT_EQ(nav->topViewController(), list);
    EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 4);
}

// A message in a batch awaiting its acknowledgement goes out whatever the list does with it:
// the swipe, the Delete key and "delete all" leave it in the Outbox and say why with "Ok", as
// opening it for editing does.
TEST_F(MessageListTest, AMessageInAnUnacknowledgedBatchIsNotDeleted) {
    Message_zintar waiting = composed(MailboxIndex::kOutbox, "On its way", MessageStatus::kInBatch);
    Message_zintar queued = composed(MailboxIndex::kOutbox, "Queued", MessageStatus::kOutbox);
    // One minute later than the other, so the message in the batch is row 0, the row that both
    // ways below try to delete.
    queued.setDateSent(Date{pinnedNow().secondsSince1970 + 60});
    ASSERT_TRUE(hub.mocSave());
    show(MailboxIndex::kOutbox);
    // Expects the alert to be open and closes it with "Ok", so the next way starts with none
    // showing. It then checks that the message kept its mailbox, its status and its row.
    const auto expectRefusal = [&](const QString& says, const QString& shot) {
        ui::AlertView* alert = ui::testing::visibleAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), "Can't delete");
        EXPECT_TRUE(alert->message().contains(says)) << alert->message();
        // One button, because there is nothing to choose: the refusal is final.
        EXPECT_EQ(alert->numberOfButtons(), 1);
        harness->screenshot(screenshotName(shot));
        ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
        EXPECT_EQ(waiting.mailbox(), box(MailboxIndex::kOutbox));
        EXPECT_EQ(waiting.status(), MessageStatus::kInBatch);
        EXPECT_EQ(list->messages().messageAtRow(0), waiting);
    };
    // The ways to ask for one message's deletion. The name goes into the trace, so a failure tells
    // which of them it was.
    struct Way {
        const char* name;
        std::function<void()> ask;
    };
    const Way ways[] = {
        {"swipe",
         [&] {
             ASSERT_TRUE(ui::testing::deleteRow(list->tableview(), {0, 0}));
         }},
        {"Delete key",
         [&] {
             list->tableview()->setFocus();
             list->tableview()->setKeyboardRow(ui::IndexPath{0, 0});
             ui::testing::pressKey(Qt::Key_Delete);
             // Return confirms the deletion, and the refusal appears after that, as it does for
             // the swipe.
             ui::testing::pressKey(Qt::Key_Return);
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        way.ask();
        expectRefusal("This message", "one");
        EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 2);
    }

    // "delete all" moves the others and keeps it, listed.
    ASSERT_TRUE(ui::testing::pressBarButton(list, "Edit"));
    ASSERT_TRUE(ui::testing::tapButton(list->deleteBar(), "delete all"));
    EXPECT_FALSE(list->isEditing());
    // The text counts the messages that were kept: one of the two here.
    expectRefusal("1 message", "delete_all");
    EXPECT_EQ(queued.mailbox(), box(MailboxIndex::kTrash));
    EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 1);
    EXPECT_EQ(text(0, mailFolderCell::kSubject), "On its way");
    // The list has saved the move itself, so nothing is left for a later save to pick up.
    EXPECT_FALSE(store().hasChanges());
}

TEST_F(MessageListTest, DeleteAllInAFolderMovesEverythingToTheTrashRead) {
    Mailbox folder = addFolder("Passage", 6);
    std::vector<Message_zintar> moved;
    for (int s : {MessageStatus::kUnread, MessageStatus::kRead, MessageStatus::kNotQueued})
        moved.push_back(composed(MailboxIndex::kInbox, "m", s));
    // composed() takes the index of a mailbox and not a mailbox, so the messages are made in the
    // Inbox and moved to the folder before it is shown.
    for (const auto& m : moved) m.setMailbox(folder);
    ASSERT_TRUE(hub.mocSave());
    show(folder);
    ASSERT_TRUE(ui::testing::pressBarButton(list, "Edit"));
    ASSERT_TRUE(ui::testing::tapButton(list->deleteBar(), "delete all"));
    EXPECT_FALSE(list->isEditing());
    // Three messages are dealt with before the tap returns, so nothing is waited for here, unlike
    // in the long deletion below.
    EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 0);
    for (const auto& m : moved) {
        EXPECT_EQ(m.mailbox(), box(MailboxIndex::kTrash));
        EXPECT_EQ(m.status(), MessageStatus::kRead);
    }
    EXPECT_FALSE(store().hasChanges());
}

// A "delete all" of more messages than one group holds: the bar shows how far it has come
// while the window goes on answering, each group is saved on its own, and edit mode ends at
// the end.
TEST_F(MessageListTest, ALongDeleteAllShowsItsProgressAndSavesInGroups) {
    Mailbox folder = addFolder("Archive", 6);
    // More than the first groups, which grow gently, can take.
    const int n = static_cast<int>(12 * BulkChange::kFirstGroup);
    // Inserted by hand with one save at the end, where composed() would save once for each
    // message.
    for (int i = 0; i < n; ++i) {
        Message_zintar m = store().insertMessage();
        m.setSubjectLine("old " + std::to_string(i));
        m.setStatus(MessageStatus::kUnread);
        m.setDateSent(Date{pinnedNow().secondsSince1970 - 600.0 * i});
        m.setMailbox(folder);
    }
    ASSERT_TRUE(hub.mocSave());
    show(folder);
    ASSERT_TRUE(ui::testing::pressBarButton(list, "Edit"));
    ASSERT_TRUE(ui::testing::tapButton(list->deleteBar(), "delete all"));
    // One group saved, the rest to come.
    ASSERT_NE(list->changeProgress(), nullptr);
    EXPECT_TRUE(list->changeProgress()->isVisible());
    EXPECT_EQ(list->changeProgress()->maximum(), n);
    // Read right after the tap, before the event loop has run any further group: at least the
    // first group is done, but not yet all.
    const int done = list->changeProgress()->value();
    EXPECT_GE(done, static_cast<int>(BulkChange::kFirstGroup));
    EXPECT_LT(done, n);
    // The bar's value equals the number of messages already in the Trash, so it shows work that is
    // done and saved, not work merely begun.
    EXPECT_EQ(box(MailboxIndex::kTrash).messageCount(), done);
    EXPECT_FALSE(store().hasChanges());
    EXPECT_TRUE(list->isEditing());
    harness->screenshot(screenshotName("progress"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return !list->isEditing(); }, 60));
    EXPECT_EQ(folder.messageCount(), 0);
    EXPECT_EQ(box(MailboxIndex::kTrash).messageCount(), n);
    // Each message was unread at the start, so a count of zero shows that the later groups were
    // marked as read too, not just moved.
    EXPECT_EQ(box(MailboxIndex::kTrash).unreadCount(), 0);
    EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 0);
    EXPECT_FALSE(store().hasChanges());
}

// A mailbox larger than what the list reads at its opening: rows far down, the swipe there
// and "delete all" reach every message, in date order.
TEST_F(MessageListTest, ALargeMailboxIsListedWholeAsItIsScrolled) {
    Mailbox folder = addFolder("Log", 6);
    std::vector<Message_zintar> added;
    for (int i = 0; i < 300; ++i) {
        Message_zintar m = store().insertMessage();
        m.setSubjectLine("entry " + std::to_string(i));
        m.setStatus(MessageStatus::kRead);
        // Inserted newest first: the list's order is not the order of the rows.
        m.setDateSent(Date{pinnedNow().secondsSince1970 - 60.0 * i});
        m.setMailbox(folder);
        added.push_back(m);
    }
    ASSERT_TRUE(hub.mocSave());
    show(folder);
    MessageList& messages = list->messages();
    EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 300);
    // Entry i is i minutes old and the oldest comes first, so row r holds entry 299 - r: row 250
    // is entry 49, and the newest, entry 0, is row 299.
    EXPECT_EQ(messages.cellAtRow(250).subject, "entry 49");
    EXPECT_EQ(messages.rowOfMessage(added[0]), std::optional<int>(299));
    // Row 200 is entry 99. Once it has gone the rows below move up by one, so the same row then
    // shows entry 98.
    ASSERT_TRUE(messages.deleteMessageAtRow(200));
    EXPECT_EQ(added[99].mailbox(), box(MailboxIndex::kTrash));
    EXPECT_EQ(messages.count(), 299);
    EXPECT_EQ(messages.cellAtRow(200).subject, "entry 98");
    // More than one group: done on the main queue.
    bool done = false;
    messages.deleteAll({}, [&](int) { done = true; });
    ASSERT_TRUE(ui::testing::runUntil([&] { return done; }));
    EXPECT_EQ(folder.messageCount(), 0);
    // The 299 moved by "delete all" and the one deleted before it.
    EXPECT_EQ(box(MailboxIndex::kTrash).messageCount(), 300);
}

TEST_F(MessageListTest, SwipeMovesToTheTrashMakingItAgainWhenMissing) {
    Message_zintar m = composed(MailboxIndex::kInbox, "m", MessageStatus::kUnread);
    Mailbox trash = box(MailboxIndex::kTrash);
    // The Trash is taken out of the account and then deleted from the store, so the swipe finds no
    // Trash to move the message to.
    hub.mailAccount().removeMailboxesObject(trash);
    store().deleteObject(trash);
    ASSERT_TRUE(hub.mocSave());
    show(MailboxIndex::kInbox);
    ASSERT_TRUE(ui::testing::deleteRow(list->tableview(), {0, 0}));
    // Looked up afresh, since the old handle refers to the mailbox that was deleted.
    trash = box(MailboxIndex::kTrash);
    ASSERT_TRUE(trash);
    EXPECT_EQ(trash.name(), "Trash");
    EXPECT_EQ(m.mailbox(), trash);
    EXPECT_EQ(m.status(), MessageStatus::kRead);
    EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 0);
    EXPECT_FALSE(store().hasChanges());
}

TEST_F(MessageListTest, InTheTrashMessagesGoForGoodKeepingSharedFolders) {
    put("attached_message.eml");
    put("mixed_pdf.eml");
    importMail();
    Message_zintar forward = byXID("F1"), pdf = byXID("M1");
    ASSERT_EQ(forward.rfcmessages().size(), 1u);
    // The message attached to the forward is a stored object of its own. Its handle is kept here
    // to check later that it goes together with its parent.
    Message_zintar attached = forward.rfcmessages().front();
    // The path is copied now, because the message can't be asked for it once it has been deleted.
    const std::string pdfFolder = pdf.theAttachmentFolder().filePath();
    ASSERT_TRUE(fs::exists(pdfFolder + "/report.pdf"));
    // A forward of the PDF message shares its folder and stays in the Outbox.
    Message_zintar sharer = composed(MailboxIndex::kOutbox, "Fwd", MessageStatus::kOutbox);
    sharer.setTheAttachmentFolder(pdf.theAttachmentFolder());
    forward.setMailbox(box(MailboxIndex::kTrash));
    pdf.setMailbox(box(MailboxIndex::kTrash));
    ASSERT_TRUE(hub.mocSave());

    show(MailboxIndex::kTrash);
    ASSERT_EQ(list->tableview()->numberOfRowsInSection(0), 2);
    ASSERT_TRUE(ui::testing::pressBarButton(list, "Edit"));
    ASSERT_TRUE(ui::testing::tapButton(list->deleteBar(), "delete all"));
    EXPECT_FALSE(store().exists(forward));
    EXPECT_FALSE(store().exists(attached));
    EXPECT_FALSE(store().exists(pdf));
    // The message in the Outbox still uses the folder, so the file must outlive the message it
    // came with.
    EXPECT_TRUE(fs::exists(pdfFolder + "/report.pdf"));
    EXPECT_EQ(sharer.theAttachmentFolder().filePath(), pdfFolder);

    // Its last user gone, the folder goes with it.
    sharer.setMailbox(box(MailboxIndex::kTrash));
    ASSERT_TRUE(hub.mocSave());
    // The message was moved to the Trash behind the list's back, so the table must be reloaded
    // before row 0 exists to be swiped.
    list->updateTable();
    ASSERT_TRUE(ui::testing::deleteRow(list->tableview(), {0, 0}));
    EXPECT_FALSE(store().exists(sharer));
    EXPECT_FALSE(fs::exists(pdfFolder));
}

TEST_F(MessageListTest, NewMailAndOtherScreensChangesShowInTheList) {
    show(MailboxIndex::kInbox);
    EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 0);
    put("plain_crlf.eml");
    importMail();
    EXPECT_TRUE(
        ui::testing::runUntil([&] { return list->tableview()->numberOfRowsInSection(0) == 1; }));
    // A message moved away by another screen is gone when the list shows again.
    nav->pushViewController(new ui::ViewController, false);
    // The list is covered at this point, so the row can go at the latest when the list comes back;
    // the test itself doesn't reload it.
    byXID("P1").setMailbox(box(MailboxIndex::kTrash));
    ASSERT_TRUE(hub.mocSave());
    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    EXPECT_EQ(list->tableview()->numberOfRowsInSection(0), 0);
}

TEST_F(MessageListTest, RowsAreReadAScreenfulAtATime) {
    for (int i = 0; i < 300; ++i) {
        Message_zintar m = store().insertMessage();
        m.setSubjectLine("Message " + std::to_string(i));
        // One second apart and rising, so the message with number r is in row r.
        m.setDateSent(Date{1.0e9 + i});
        m.setMailbox(box(MailboxIndex::kInbox));
    }
    ASSERT_TRUE(hub.mocSave());
    show(MailboxIndex::kInbox);
    // The first screenful came in one read.
    EXPECT_EQ(list->messages().rowReads(), 1);
    // Every seventh row from 0 to 294 makes 43 rows, spread over the whole list and each scrolled
    // into view.
    for (int r = 0; r < 300; r += 7) {
        SCOPED_TRACE(r);
        EXPECT_EQ(text(r, mailFolderCell::kSubject), QString("Message %1").arg(r));
    }
    // The bound depends on the size of a read and not on the rows visited. If a read took 50 rows
    // it would be 300 / 50 + 2 = 8, far below one read for each of the 43 rows.
    EXPECT_LE(list->messages().rowReads(), 300 / MessageList::kRowsPerRead + 2);
}

// The reader's options hand the message to the list, which closes the reader and
// opens the composer.
TEST_F(MessageListTest, ReplyReplyAllAndForwardReplaceTheReaderByTheComposer) {
    put("plain_crlf.eml");
    importMail();
    [[maybe_unused]] Message_zintar plain = byXID("P1");
    // Title and subject are apart because they can differ: a forward has "Fwd: " in its subject
    // but the plain subject as its title.
    struct Case {
        QString button;
        QString title;
        QString subject;
        std::vector<Token> to;
        std::vector<Token> cc;
    };
    const Token ann{"Ann Walker", "ann@example.org"};
    for (const Case& c :
         {Case{"Reply", "Re: Plain with CRLF", "Re: Plain with CRLF", {ann}, {}},
          Case{"Reply All",
               "Re: Plain with CRLF",
               "Re: Plain with CRLF",
               {ann, {"Bob", "bob@example.org"}, {"carol@example.org", "carol@example.org"}},
               {{"Dan", "dan@example.org"}}},
          Case{"Forward", "Plain with CRLF", "Fwd: Plain with CRLF", {}, {}}}) {
        SCOPED_TRACE(c.button.toStdString());
        // Each turn starts from a new list, as the turn before ended with the composer on top.
        show(MailboxIndex::kInbox);
        ASSERT_TRUE(ui::testing::doubleClickRow(list->tableview(), {0, 0}));
        auto* reader = qobject_cast<theMessageVC*>(nav->topViewController());
        ASSERT_NE(reader, nullptr);
        ASSERT_TRUE(ui::testing::pressBarButton(reader, "Options"));
        ASSERT_TRUE(ui::testing::pressActionSheetButton(c.button));
        // The reader has to close before the composer opens, so the change of screens is waited
        // for.
        ASSERT_TRUE(ui::testing::runUntil(
            [&] { return qobject_cast<composeMessageVC*>(nav->topViewController()) != nullptr; }));
        auto* composer = qobject_cast<composeMessageVC*>(nav->topViewController());
        EXPECT_EQ(composer->title(), c.title);
        EXPECT_EQ(composer->model().subject(), c.subject);
        // Reply All puts the sender first, then the other recipients, and leaves Cc as Cc. A
        // recipient without a name has the address in both places, and a forward starts with no
        // recipients.
        EXPECT_EQ(tokens(composer->model(), ComposeField::kTo), c.to);
        EXPECT_EQ(tokens(composer->model(), ComposeField::kCc), c.cc);
        // The three line breaks leave room to write above the old text, in all three cases.
        EXPECT_TRUE(composer->model().body().startsWith("\n\n\nHello <Bob> & co,"));
        EXPECT_EQ(composer->folderVC(), list);
        EXPECT_EQ(composer->composeDelegate(), nullptr);
        // The reader is gone from the stack, so leaving the composer leads to the list and not
        // back to the message.
        EXPECT_EQ(nav->viewControllers(), (QList<ui::ViewController*>{list, composer}));
    }
}

}  // namespace
}  // namespace zintar::test
