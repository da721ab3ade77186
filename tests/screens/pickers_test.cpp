// The document picker (entries of the Documents folder, handed to the composer)
// and the folder picker (the mailboxes a message can be moved to).
#include <QLabel>
#include <QUrl>
#include <filesystem>

#include "mailui/document_picker_vc.h"
#include "mailui/select_folder_vc.h"
#include "platform/paths.h"
#include "store/store.h"
#include "tests/screens/file_dialog_support.h"
#include "tests/support/screen_test.h"
#include "tests/transfer/outbound_test_support.h"
#include "ui/navigation_controller.h"

namespace fs = std::filesystem;

namespace zintar::test {
namespace {

// Stands in for the composer: presents the picker as the composer does and
// records what it is handed, then dismisses the picker.
class RecordingComposer : public ui::ViewController, public DocumentPickerTarget {
  public:
    // The pick is recorded before the dismissal starts, so a test can check picked right after the
    // tap and then wait for the picker to go away.
    void didSelectDocument(const QUrl& fileURL) override {
        picked.append(fileURL);
        dismissViewControllerAnimated(true);
    }
    documentPickerVC* showPicker() {
        auto* picker = new documentPickerVC;
        // The target is set before the picker is presented, so a tap on a row finds its receiver.
        picker->setTheMessage(this);
        presentViewController(new ui::NavigationController(picker), true);
        return picker;
    }
    QList<QUrl> picked;
};

// Stands in for the message reader. It keeps the mailboxes it is handed, in order, and leaves the
// navigation stack alone, so the test sees the handover by itself.
class RecordingReader : public ui::ViewController, public FolderPickerTarget {
  public:
    void moveMessageToFolder(const Mailbox& mailbox) override { moved.push_back(mailbox); }
    std::vector<Mailbox> moved;
};

class DocumentPickerTest : public ScreenTest {
  protected:
    // The screens go first, while what the base fixture set up still stands. Left to the
    // unique_ptr, they would outlive ScreenTest::TearDown().
    void TearDown() override {
        harness.reset();
        ScreenTest::TearDown();
    }
    std::string documents() { return paths::documentsDirectory(); }
    // Sorting makes the comparison independent of the order in which the folder's entries are
    // read. The sort is case sensitive, so "Charts" comes before "crew.txt".
    QStringList sortedRows(ui::TableView* table) {
        QStringList rows = ui::testing::rowTexts(table, 0);
        rows.sort();
        return rows;
    }
    std::unique_ptr<ui::testing::ScreenHarness> harness;
};

TEST_F(DocumentPickerTest, ListsEntriesButNotHiddenOnesAndHandsThePickToTheComposer) {
    // Three entries go into the folder and two rows are expected: a subfolder is listed like a
    // file, and the dot file is left out.
    fs::create_directories(documents() + "/Charts");
    writeFileOrDie(documents() + "/.hidden", "x");
    writeFileOrDie(documents() + "/crew.txt", "x");
    harness = std::make_unique<ui::testing::ScreenHarness>();
    auto* composer = new RecordingComposer;
    ui::NavigationController* nav = harness->showInNavigationController(composer);
    documentPickerVC* picker = composer->showPicker();
    ui::testing::processEvents();
    EXPECT_EQ(picker->title(), "Documents");
    EXPECT_EQ(sortedRows(picker->tableView()), (QStringList{"Charts", "crew.txt"}));
    harness->screenshot(screenshotName());

    // The folder is read again each time the table counts its rows.
    writeFileOrDie(documents() + "/outlook.pdf", "x");
    // One file added and one removed leaves the count at two, so a stale list shows up in the
    // names and not in the number of rows.
    fs::remove(documents() + "/crew.txt");
    picker->tableView()->reloadData();
    EXPECT_EQ(sortedRows(picker->tableView()), (QStringList{"Charts", "outlook.pdf"}));

    // The tap needs the row as the table shows it, so the index is looked up in the unsorted
    // texts; a position from sortedRows() could point at another entry.
    const QStringList rows = ui::testing::rowTexts(picker->tableView(), 0);
    ASSERT_TRUE(ui::testing::tapRow(picker->tableView(),
                                    {0, static_cast<int>(rows.indexOf("outlook.pdf"))}));
    ASSERT_EQ(composer->picked.size(), 1);
    EXPECT_EQ(composer->picked[0],
              QUrl::fromLocalFile(QString::fromStdString(documents() + "/outlook.pdf")));
    // The dismissal is animated, so events have to run until the composer presents nothing.
    EXPECT_TRUE(
        ui::testing::runUntil([&] { return composer->presentedViewController() == nullptr; }));
    EXPECT_EQ(nav->topViewController(), composer);
}

TEST_F(DocumentPickerTest, SaysWhichFolderItListsAndOffersTheDesktopsDialogForAnyOtherFile) {
    writeFileOrDie(documents() + "/crew.txt", "x");
    TempDir elsewhere;
    // The file lies outside the Documents folder, and the space in its name checks that the path
    // comes through QUrl unchanged.
    writeFileOrDie(elsewhere.file("passage plan.pdf"), "%PDF-1.4");
    harness = std::make_unique<ui::testing::ScreenHarness>(ui::UserInterfaceIdiom::Pad);
    auto* composer = new RecordingComposer;
    harness->showInNavigationController(composer);
    documentPickerVC* picker = composer->showPicker();
    ui::testing::processEvents();
    ASSERT_NE(picker->folderLabel(), nullptr);
    EXPECT_TRUE(picker->folderLabel()->isVisible());
    // The path has to appear somewhere in the label; the words around it are left open.
    EXPECT_TRUE(picker->folderLabel()->text().contains(QString::fromStdString(documents())))
        << picker->folderLabel()->text().toStdString();
    // A long path may wrap, but the label may take no more than four text lines of height.
    EXPECT_LE(picker->folderLabel()->height(), 4 * picker->folderLabel()->fontMetrics().height());
    harness->screenshot(screenshotName());

    // Cancelled, the dialog hands nothing over; a choice goes to the composer.
    ASSERT_TRUE(ui::testing::pressBarButton(picker, QString::fromUtf8("Other File\u2026")));
    QFileDialog* dialog = openFileDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
    ui::testing::processEvents();
    EXPECT_TRUE(composer->picked.isEmpty());
    EXPECT_NE(composer->presentedViewController(), nullptr) << "the picker stays";
    ASSERT_TRUE(ui::testing::pressBarButton(picker, QString::fromUtf8("Other File\u2026")));
    // The rejected dialog is finished, so the pointer is fetched again for the one this second
    // press opens.
    dialog = openFileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    ASSERT_TRUE(
        chooseInFileDialog(dialog, QString::fromStdString(elsewhere.file("passage plan.pdf"))));
    // The choice may reach the composer after the dialog call has returned, so the test waits for
    // it before comparing.
    ASSERT_TRUE(ui::testing::runUntil([&] { return !composer->picked.isEmpty(); }));
    EXPECT_EQ(composer->picked, QList<QUrl>{QUrl::fromLocalFile(
                                    QString::fromStdString(elsewhere.file("passage plan.pdf")))});
    EXPECT_TRUE(
        ui::testing::runUntil([&] { return composer->presentedViewController() == nullptr; }));
}

TEST_F(DocumentPickerTest, CancelDismissesAndAnEmptyFolderGivesNoRows) {
    harness = std::make_unique<ui::testing::ScreenHarness>();
    auto* composer = new RecordingComposer;
    harness->showInNavigationController(composer);
    documentPickerVC* picker = composer->showPicker();
    ui::testing::processEvents();
    // This test writes no file into the folder, so the table has nothing to count.
    EXPECT_EQ(picker->tableView()->numberOfRowsInSection(0), 0);
    ASSERT_TRUE(ui::testing::pressBarButton(picker, "Cancel"));
    EXPECT_TRUE(
        ui::testing::runUntil([&] { return composer->presentedViewController() == nullptr; }));
    EXPECT_TRUE(composer->picked.isEmpty());
}

class FolderPickerTest : public ::testing::Test {
  protected:
    // The screens are torn down and the queued events run while hub, which the picker was built
    // on, is still alive.
    void TearDown() override {
        harness.reset();
        ui::testing::processEvents();
    }
    // The picker is pushed on the reader's own navigation stack, where the document picker is
    // presented in a new one. The reader is set first, so a choice has somewhere to go.
    selectFolderVC* show(RecordingReader* reader) {
        harness = std::make_unique<ui::testing::ScreenHarness>();
        auto* nav = harness->showInNavigationController(reader);
        auto* picker = new selectFolderVC(hub.app);
        picker->setMessageView(reader);
        nav->pushViewController(picker, true);
        ui::testing::processEvents();
        return picker;
    }
    // The mailbox is attached to the account before the save. ASSERT_TRUE needs a void function,
    // and a failure leaves this helper but not the calling test.
    void addFolder(const std::string& name, int index) {
        Mailbox box = hub.store().insertMailbox();
        box.setName(name);
        box.setIndex(index);
        hub.account.addMailboxesObject(box);
        ASSERT_TRUE(hub.app.mocSave());
    }
    OutboundHub hub;
    std::unique_ptr<ui::testing::ScreenHarness> harness;
};

TEST_F(FolderPickerTest, WithoutUserFoldersOnlyTheInbox) {
    auto* reader = new RecordingReader;
    selectFolderVC* picker = show(reader);
    EXPECT_EQ(ui::testing::rowTexts(picker->tableView(), 0), QStringList{"Inbox"});
}

TEST_F(FolderPickerTest, OffersTheInboxAndUserFoldersByIndexAndHandsTheChoiceToTheReader) {
    // The folders are added against their index order, 7 before 6, yet Crew has to be listed ahead
    // of Zeta.
    addFolder("Zeta", 7);
    addFolder("Crew", 6);
    auto* reader = new RecordingReader;
    selectFolderVC* picker = show(reader);
    // Never Drafts, Outbox, Sent Mail, Trash or Big Mail.
    EXPECT_EQ(ui::testing::rowTexts(picker->tableView(), 0),
              (QStringList{"Inbox", "Crew", "Zeta"}));
    harness->screenshot("FolderPickerTest_folders");
    // Row 0 is the Inbox, row 1 Crew and row 2 Zeta. The index of 7 checked below shows that the
    // stored mailbox is handed over, not one made from the row number.
    ASSERT_TRUE(ui::testing::tapRow(picker->tableView(), {0, 2}));
    ASSERT_EQ(reader->moved.size(), 1u);
    EXPECT_EQ(reader->moved[0].name(), "Zeta");
    EXPECT_EQ(reader->moved[0].index(), 7);
}

}  // namespace
}  // namespace zintar::test
