// The mailbox list: badges, icons, folders of the user (add, duplicate names,
// delete into the Trash), the send/receive sheet and the rows that open screens.
#include <QLineEdit>
#include <QPushButton>

#include "mailui/mail_folder_vc.h"
#include "mailui/mailbox_vc.h"
#include "store/store.h"
#include "tests/support/screen_test.h"
#include "tests/transfer/outbound_test_support.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"
#include "ui/testing/screen_harness.h"

namespace zintar::test {
namespace {

using ui::IndexPath;

// Runs the mailbox list over a hub with a real store but no mail service. Tests put folders and
// messages into the store first and then call show(), which builds the list in a navigation
// controller; after that they act through rows, overlays and sheets and compare the screen with
// the store. The list, nav and harness members belong to the latest show() and are not valid after
// TearDown(). The built-in mailboxes fill rows 0 to 5, so a folder added with index 6 appears in
// row 6.
class MailboxListTest : public ::testing::Test {
  protected:
    void show(ui::UserInterfaceIdiom idiom = ui::UserInterfaceIdiom::Phone) {
        harness = std::make_unique<ui::testing::ScreenHarness>(idiom);
        list = new mailBoxVC(hub.app);
        list->setAccount(hub.account);
        nav = harness->showInNavigationController(list);
        ui::testing::processEvents();
    }
    void TearDown() override {
        harness.reset();
        // Lets deletions that were put off to the event loop run while the hub still exists.
        ui::testing::processEvents();
    }
    Message_zintar addMessage(int mailboxIndex, int status) {
        Message_zintar m = hub.store().insertMessage();
        m.setSubjectLine("s");
        m.setStatus(status);
        // The message reaches its mailbox through the mailbox index, so the helper serves the
        // built-in mailboxes; a test that wants it in a user folder moves it afterwards.
        m.setMailbox(hub.mailbox(mailboxIndex));
        EXPECT_TRUE(hub.app.mocSave());
        return m;
    }
    Mailbox addFolder(const std::string& name, int index) {
        Mailbox box = hub.store().insertMailbox();
        box.setName(name);
        box.setIndex(index);
        hub.account.addMailboxesObject(box);
        EXPECT_TRUE(hub.app.mocSave());
        return box;
    }
    folderTableViewCell* cell(int row) {
        // The row is scrolled into view without animation first, so that a cell can be asked for
        // at once. The cast gives null when there is none.
        list->theTableView()->scrollToRowAtIndexPath({0, row}, ui::TableViewScrollPosition::None,
                                                     false);
        return qobject_cast<folderTableViewCell*>(
            list->theTableView()->cellForRowAtIndexPath({0, row}));
    }
    // True means only that "Save" was tapped, not that a folder was made: a name already in use
    // also returns true and brings up the alert.
    bool createFolder(const QString& name) {
        list->addFolder();
        if (!list->theTextField()) return false;
        list->theTextField()->setText(name);
        return ui::testing::tapButton(list->modalView(), "Save");
    }

    // Declared before the harness, so it is destroyed after it and the screens never outlive the
    // data they show.
    OutboundHub hub;
    std::unique_ptr<ui::testing::ScreenHarness> harness;
    mailBoxVC* list = nullptr;
    ui::NavigationController* nav = nullptr;
};

TEST_F(MailboxListTest, RowsShowNamesIconsAndUnreadBadges) {
    for (int i = 0; i < 3; ++i) addMessage(MailboxIndex::kOutbox, MessageStatus::kOutbox);
    addMessage(MailboxIndex::kOutbox, MessageStatus::kInBatch);
    addMessage(MailboxIndex::kSentMail, MessageStatus::kSent);
    addMessage(MailboxIndex::kInbox, MessageStatus::kRead);
    addMessage(MailboxIndex::kInbox, MessageStatus::kUnread);
    addMessage(MailboxIndex::kBigMail, MessageStatus::kTooLarge);
    addFolder("Projects", 6);
    show();
    EXPECT_EQ(list->title(), "Mail");
    EXPECT_EQ(
        ui::testing::rowTexts(list->theTableView(), 0),
        (QStringList{"Inbox", "Drafts", "Outbox", "Sent Mail", "Trash", "Big Mail", "Projects"}));
    // The Outbox badge counts both waiting and batched messages: three plus one gives 4. The Inbox
    // counts only its unread message, so 1 of 2. Sent mail gets no badge, and an empty mailbox
    // shows an empty string, not "0".
    const QStringList badges{"1", "", "4", "", "", "1", ""};
    const QStringList icons{"Inbox.png", "Draft.png",  "Outbox.png", "Folder.png",
                            "Trash.png", "Folder.png", "Folder.png"};
    for (int row = 0; row < 7; ++row) {
        SCOPED_TRACE(row);
        ASSERT_NE(cell(row), nullptr);
        EXPECT_EQ(cell(row)->badgeString(), badges[row]);
        EXPECT_EQ(cell(row)->imageName, icons[row]);
    }
    harness->screenshot("MailboxListTest_badges");
}

TEST_F(MailboxListTest, OnlyFoldersOfTheUserOfferDelete) {
    addFolder("Projects", 6);
    show();
    for (int row = 0; row < 7; ++row) {
        SCOPED_TRACE(row);
        // Row 6 is the added folder; the six built-in mailboxes must not offer deletion.
        EXPECT_EQ(
            list->editingStyleForRowAtIndexPath(list->theTableView(), {0, row}),
            row == 6 ? ui::TableViewCellEditingStyle::Delete : ui::TableViewCellEditingStyle::None);
    }
}

TEST_F(MailboxListTest, DeletingAFolderMovesItsMessagesToTheTrashUnchanged) {
    // The second pass takes the Trash away first, to show that deleting a folder creates it again
    // when it is needed.
    for (bool trashMissing : {false, true}) {
        SCOPED_TRACE(trashMissing ? "no Trash" : "with Trash");
        Mailbox folder = addFolder("Old", 6);
        Message_zintar a = addMessage(MailboxIndex::kInbox, MessageStatus::kRead);
        Message_zintar b = addMessage(MailboxIndex::kInbox, MessageStatus::kUnread);
        a.setMailbox(folder);
        b.setMailbox(folder);
        if (trashMissing) {
            Mailbox trash = hub.mailbox(MailboxIndex::kTrash);
            // The mailbox is detached from the account before it is deleted, so the account keeps
            // no reference to a removed object.
            hub.account.removeMailboxesObject(trash);
            hub.store().deleteObject(trash);
        }
        ASSERT_TRUE(hub.app.mocSave());
        show();
        // Without the Trash the list has one row fewer, so the folder moves up from row 6 to row
        // 5.
        ASSERT_TRUE(ui::testing::deleteRow(list->theTableView(), {0, trashMissing ? 5 : 6}));
        Mailbox trash = hub.mailbox(MailboxIndex::kTrash);
        ASSERT_TRUE(trash);
        EXPECT_EQ(trash.name(), "Trash");
        EXPECT_EQ(a.mailbox(), trash);
        EXPECT_EQ(b.mailbox(), trash);
        // The move must leave the status alone: an unread message is still unread in the Trash.
        EXPECT_EQ(a.status(), MessageStatus::kRead);
        EXPECT_EQ(b.status(), MessageStatus::kUnread);
        EXPECT_FALSE(hub.store().exists(folder));
        EXPECT_EQ(ui::testing::rowTexts(list->theTableView(), 0),
                  (QStringList{"Inbox", "Drafts", "Outbox", "Sent Mail", "Trash", "Big Mail"}));
        // Empties the Trash so that the next pass starts without messages from this one.
        for (const auto& m : trash.messages()) hub.store().deleteObject(m);
        ASSERT_TRUE(hub.app.mocSave());
        // Closes this pass's screen before the next pass builds its own. The framework calls it
        // once more at the end, when resetting an empty harness does nothing.
        TearDown();
    }
}

TEST_F(MailboxListTest, NewFolderRulesForNamesAndIndexes) {
    // Index 7 leaves a gap after the built-in mailboxes. The list then has seven entries but its
    // highest index is 7, so the new folder's expected index of 8 tells "highest plus one" from
    // "number of entries".
    addFolder("Seven", 7);
    show();
    // The name in use is refused, the overlay stays for another try.
    ASSERT_TRUE(createFolder("Inbox"));
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Duplicate name");
    EXPECT_EQ(alert->message(), "'Inbox' already exists");
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    EXPECT_NE(list->modalView(), nullptr);
    EXPECT_EQ(list->mailboxes().size(), 7u);

    // The comparison minds letter case; the new folder takes the highest index + 1.
    list->theTextField()->setText("inbox");
    ASSERT_TRUE(ui::testing::tapButton(list->modalView(), "Save"));
    ui::testing::processEvents();
    EXPECT_EQ(list->modalView(), nullptr);
    ASSERT_EQ(list->mailboxes().size(), 8u);
    EXPECT_EQ(list->mailboxes().back().name(), "inbox");
    EXPECT_EQ(list->mailboxes().back().index(), 8);

    // Cancel removes the overlay and creates nothing.
    list->addFolder();
    ASSERT_TRUE(ui::testing::tapButton(list->modalView(), "Cancel"));
    ui::testing::processEvents();
    EXPECT_EQ(list->modalView(), nullptr);
    EXPECT_EQ(list->mailboxes().size(), 8u);
}

TEST_F(MailboxListTest, RowsOpenTheirScreensAndTheSheetOpensOnce) {
    show();
    // One ordinary mailbox and "Big Mail", the first and last built-in rows, each open a screen
    // titled like the row.
    for (int row : {0, 5}) {
        ASSERT_TRUE(ui::testing::tapRow(list->theTableView(), {0, row}));
        ASSERT_EQ(nav->viewControllers().size(), 2);
        EXPECT_EQ(nav->topViewController()->title(), row == 5 ? "Big Mail" : "Inbox");
        if (row == 0) {
            auto* messages = qobject_cast<mailFolderVC*>(nav->topViewController());
            ASSERT_NE(messages, nullptr);
            EXPECT_EQ(messages->folder(), hub.mailbox(MailboxIndex::kInbox));
            EXPECT_EQ(messages->account(), hub.account);
        }
        ASSERT_TRUE(ui::testing::pressBackButton(nav));
    }
    list->showCommands();
    ui::ActionSheet* sheet = ui::testing::visibleActionSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), "Send/Receive Mail");
    EXPECT_EQ(sheet->buttonTitleAtIndex(0), "Send/Receive Mail");
    // It destroys nothing: drawn in the ordinary colour, not red; Return still takes it.
    EXPECT_EQ(sheet->defaultButtonIndex(), 0);
    EXPECT_EQ(sheet->destructiveButtonIndex(), -1);
    QPushButton* go = nullptr;
    // The button is found by its index property, not by its text, because the sheet's title has
    // the same wording.
    for (auto* b : sheet->panel()->findChildren<QPushButton*>()) {
        if (b->property("buttonIndex").toInt() == 0) go = b;
    }
    ASSERT_NE(go, nullptr);
    const QImage drawn = go->grab().toImage();
    int red = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            // Counts a pixel as red when red is strong and both others are weak: (200, 60, 60)
            // counts, while a light grey such as (200, 200, 200) does not.
            const QColor c = drawn.pixelColor(x, y);
            if (c.red() > 180 && c.green() < 120 && c.blue() < 120) ++red;
        }
    }
    EXPECT_EQ(red, 0);
    harness->screenshot(screenshotName("sheet"));
    // Asking again while the sheet is up must not stack a second one over it.
    list->showCommands();
    EXPECT_EQ(ui::ActionSheet::visibleSheets().size(), 1);
    ASSERT_TRUE(ui::testing::pressActionSheetButton("Cancel"));
    // Cancelling the sheet must not leave a session object behind.
    EXPECT_EQ(list->commander(), nullptr);
}

}  // namespace
}  // namespace zintar::test
