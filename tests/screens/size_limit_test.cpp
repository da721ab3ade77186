// The size-limit screens: the row a stored value opens on, what Done and
// leaving store, the one "size" control message per change, the account
// form's rows, and the tablet's bar.
#include "settings/size_limit_vc.h"
#include "tests/screens/settings_page_fixture.h"
#include "tests/transfer/outbound_test_support.h"

namespace zintar {
namespace {

using ui::IndexPath;
using ui::UserInterfaceIdiom;

// An IndexPath holds section, then row. Both limits sit in section 2 of the account form, so
// formRows(2) gives the inbound text at index 0 and the outbound text at index 1.
constexpr IndexPath kInboundRow{2, 0};
constexpr IndexPath kOutboundRow{2, 1};

// A stored value need not be an offered size, so whole bands of values map to a row. The bands are
// not plain rounding: 40 opens on row 2 (35) and 99 on row 4 (75), both downward, yet 49 opens on
// row 3 (50) and 499 on row 9 (500), both upward.
TEST(SizeLimitRows, StoredValuesOpenOnTheirBandsRow) {
    // The stored side is 64-bit so that the largest integer can be tried: it has to end on row 10,
    // as 1000 does, and not wrap in a narrower type. Negative values and zero share row 0 with 10
    // to 15.
    const std::pair<std::int64_t, int> cases[] = {
        {-5, 0},    {0, 0},     {10, 0},    {11, 0},     {15, 0},         {16, 1},
        {25, 1},    {40, 2},    {49, 3},    {50, 3},     {99, 4},         {100, 5},
        {199, 6},   {200, 7},   {499, 9},   {500, 9},    {1000, 10},      {1499, 10},
        {1500, 10}, {2000, 10}, {4000, 10}, {10000, 10}, {INT64_MAX, 10},
    };
    for (const auto& [stored, row] : cases) {
        EXPECT_EQ(SizeLimit::startRowForValue(stored), row) << "stored " << stored;
    }
}

TEST(SizeLimitRows, EachRowStandsForItsSize) {
    // The index in this list is the picker row. The loop runs to kRowCount, so a row added to the
    // picker needs an entry here too, or the loop reads past the end.
    const std::int32_t offered[] = {10, 25, 35, 50, 75, 100, 150, 200, 300, 500, 1000};
    for (int row = 0; row < SizeLimit::kRowCount; ++row)
        EXPECT_EQ(SizeLimit::findValueForRow(row), offered[row]) << "row " << row;
    // Rows the picker does not show.
    EXPECT_EQ(SizeLimit::findValueForRow(11), 10);
    // Rows 12 and 13 have sizes of their own although the picker ends at row 10. Rows 11, 14 and
    // -1 give 10, the same as row 0, so a result of 10 does not prove that the row was valid.
    EXPECT_EQ(SizeLimit::findValueForRow(12), 2000);
    EXPECT_EQ(SizeLimit::findValueForRow(13), 4000);
    EXPECT_EQ(SizeLimit::findValueForRow(14), 10);
    EXPECT_EQ(SizeLimit::findValueForRow(-1), 10);
    EXPECT_EQ(SizeLimit::titleForRow(8), "300 kBytes");
}

class SizeLimitTest : public test::SettingsPageTest {
  protected:
    // The idiom counts only for the first call in a test: openRow builds the window while there is
    // no form and reuses the form afterwards. A page of another type comes back as null, and
    // EXPECT_NE reports that without stopping the test.
    sizeLimitVC* open(IndexPath row, UserInterfaceIdiom idiom = UserInterfaceIdiom::Phone) {
        page = openRow<sizeLimitVC>(row, idiom);
        EXPECT_NE(page, nullptr);
        return page;
    }
    // Collects every checked title instead of stopping at the first, so a stale second checkmark
    // fails the comparison just as a missing one does.
    QStringList checkedRows() {
        QStringList out;
        ui::TableView* picker = page->pickerView();
        for (int r = 0; r < picker->numberOfRowsInSection(0); ++r) {
            // A table may have no cell for a row that is out of view, so each row is scrolled to
            // before its cell is asked for. The null check below covers a row that still has none.
            picker->scrollToRowAtIndexPath({0, r}, ui::TableViewScrollPosition::None, false);
            auto* cell = picker->cellForRowAtIndexPath({0, r});
            if (cell && cell->accessoryType() == ui::TableViewCellAccessoryType::Checkmark)
                out << cell->textLabel()->text();
        }
        return out;
    }
    // Tries the back control first; Cancel is pressed only when that reports false. One helper
    // thus serves bars with either control, and false means that neither could be used.
    bool leave() {
        return ui::testing::pressBackButton(nav) || ui::testing::pressBarButton(page, "Cancel");
    }

    // A QPointer turns null when the page is destroyed, so after leaving, a test can compare it
    // without touching a dead object.
    QPointer<sizeLimitVC> page;
};

TEST_F(SizeLimitTest, OpeningAndLeavingWithoutAChoiceStoresAndSendsNothing) {
    auto& defaults = UserDefaults::standard();
    // 40 is not an offered size. The picker shows it as 35, so a page that wrote its checked row
    // back on leaving would turn 40 into 35 and fail the last check of this part.
    defaults.setInteger("outboundSizeLimit", 40);
    open(kOutboundRow);
    EXPECT_EQ(page->objectName(), "outboundSizeVC");
    EXPECT_EQ(page->pickerView()->numberOfRowsInSection(0), 11);
    EXPECT_EQ(checkedRows(), QStringList({"35 kBytes"}));
    harness->screenshot(screenshotName("phone"));
    ASSERT_TRUE(leave());
    EXPECT_EQ(nav->topViewController(), form.data());
    EXPECT_EQ(defaults.integerForKey("outboundSizeLimit"), 40);

    // The inbound screen on a store without a value of its own opens on the registered
    // default's row (the first row when there is none) and stores nothing.
    defaults.removeObjectForKey("inboundSizeLimit");
    // Read after the removal, so this is the registered default or 0. The expected row is computed
    // from it, which keeps the test valid if the default changes; with 0 it would be row 0, "10
    // kBytes".
    const std::int64_t fallback = defaults.integerForKey("inboundSizeLimit");
    open(kInboundRow);
    EXPECT_EQ(checkedRows(), QStringList({QString::fromStdString(
                                 SizeLimit::titleForRow(SizeLimit::startRowForValue(fallback)))}));
    ASSERT_TRUE(leave());
    EXPECT_FALSE(defaults.hasPersistentValue("inboundSizeLimit"));
    EXPECT_FALSE(std::filesystem::exists(outboundFile("inboundControlMessage")));
    // The missing file shows that no request is waiting, and the log count shows that none was
    // written in between.
    EXPECT_EQ(controlMessagesWritten("size " + std::to_string(fallback)), 0);
}

TEST_F(SizeLimitTest, DoneStoresAndSendsTheNewInboundLimitOnceAndTheFormShowsIt) {
    UserDefaults::standard().setInteger("inboundSizeLimit", 50);
    open(kInboundRow);
    // Row 8 stands for 300. The tap moves the checkmark and the page's limit at once, before Done;
    // the stored value is looked at only after the page has closed.
    ASSERT_TRUE(ui::testing::tapRow(page->pickerView(), {0, 8}));
    EXPECT_EQ(checkedRows(), QStringList({"300 kBytes"}));
    EXPECT_EQ(page->limit().value(), 300);
    ASSERT_TRUE(ui::testing::pressBarButton(page, "Done"));
    // The page may go away only after some events have run, so the test waits for the form to be
    // on top before it reads the stored value and the row text.
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == form.data(); }));
    EXPECT_EQ(UserDefaults::standard().integerForKey("inboundSizeLimit"), 300);
    EXPECT_EQ(formRows(2).value(0), "Limit inbound message size to 300 kB");
    // Leaving after Done sends nothing more.
    EXPECT_EQ(controlMessagesWritten("size 300"), 1);

    const std::string path = outboundFile("inboundControlMessage");
    // The file is parsed by an independent mail reader, so headers and body are checked as a
    // recipient would see them. The command stands in both the subject and the single body part,
    // where it ends with CRLF.
    auto mail = test::readWithPython(path);
    ASSERT_TRUE(mail.ok);
    EXPECT_TRUE(mail.defects.empty());
    EXPECT_EQ(mail.header("Subject"), std::optional<std::string>("size 300"));
    EXPECT_EQ(mail.header("To"), std::optional<std::string>("mailbot <mailbot@example.com>"));
    EXPECT_EQ(mail.header("From"), std::optional<std::string>("Ann <ann@example.com>"));
    ASSERT_EQ(mail.parts.size(), 1u);
    EXPECT_EQ(mail.parts[0].payload, "size 300\r\n");
}

TEST_F(SizeLimitTest, AChoiceIsStoredHoweverTheScreenIsLeftAndSentOnce) {
    auto& defaults = UserDefaults::standard();
    defaults.setInteger("inboundSizeLimit", 50);
    defaults.setInteger("outboundSizeLimit", 50);
    // Both limits go through the same steps and end on the same value. That makes the count below
    // telling: two settings become 1000, but one message is written, so the outbound change sent
    // none.
    for (IndexPath row : {kInboundRow, kOutboundRow}) {
        open(row);
        ASSERT_TRUE(ui::testing::tapRow(page->pickerView(), {0, 1}));
        ASSERT_TRUE(ui::testing::tapRow(page->pickerView(), {0, 10}));
        ASSERT_TRUE(leave());
        ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == form.data(); }));
    }
    EXPECT_EQ(defaults.integerForKey("inboundSizeLimit"), 1000);
    EXPECT_EQ(defaults.integerForKey("outboundSizeLimit"), 1000);
    EXPECT_EQ(formRows(2), QStringList({"Limit inbound message size to 1000 kB",
                                        "Warn on outbound message of 1000 kB"}));
    // Only the inbound limit goes to the service, once; the row picked on the way is not sent.
    EXPECT_EQ(controlMessagesWritten("size 1000"), 1);
    // The helper matches the text together with its closing mark, so "size 25" cannot be found
    // inside a longer number such as "size 250".
    EXPECT_EQ(controlMessagesWritten("size 25"), 0);

    // A stored 2000, which the picker does not offer, opens on its last row.
    defaults.setInteger("outboundSizeLimit", 2000);
    // 2000 falls in the last band and is shown as 1000. As in the first test, showing a nearby row
    // must not change what is stored.
    open(kOutboundRow);
    EXPECT_EQ(checkedRows(), QStringList({"1000 kBytes"}));
    ASSERT_TRUE(leave());
    EXPECT_EQ(defaults.integerForKey("outboundSizeLimit"), 2000);
}

TEST_F(SizeLimitTest, OnATabletTheBarKeepsItsBackControlInPlaceOfCancel) {
    UserDefaults::standard().setInteger("inboundSizeLimit", 100);
    // No form is open yet in this test, so the Pad idiom takes effect here.
    open(kInboundRow, UserInterfaceIdiom::Pad);
    EXPECT_EQ(page->cancelButton(), nullptr);
    EXPECT_EQ(page->leftBarButtonItem(), nullptr);
    EXPECT_NE(ui::testing::findBarButtonItem(page, "Done"), nullptr);
    EXPECT_EQ(checkedRows(), QStringList({"100 kBytes"}));
    harness->screenshot(screenshotName("tablet"));
    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    EXPECT_EQ(nav->topViewController(), form.data());
}

// The service learns of a new incoming limit only from its request: when the request
// cannot be written, the old limit stays stored and shown, however the page is left.
TEST_F(SizeLimitTest, AnInboundLimitThatCannotBeQueuedKeepsTheOldOneAndIsSaidSo) {
    auto& defaults = UserDefaults::standard();
    for (bool byDone : {true, false}) {
        SCOPED_TRACE(byDone ? "Done" : "leaving");
        // The first pass ends with 100 stored, so each pass starts again from 50. The form is
        // still open in the second pass and has to be refreshed to show 50 again.
        defaults.setInteger("inboundSizeLimit", 50);
        if (form) form->updateTable();
        open(kInboundRow);
        // The folder is blocked before the choice, so the request fails whichever way the page is
        // left. Row 5 stands for 100, which must not replace the stored 50.
        blockOutboundFolder();
        ASSERT_TRUE(ui::testing::tapRow(page->pickerView(), {0, 5}));
        ASSERT_TRUE(byDone ? ui::testing::pressBarButton(page, "Done") : leave());
        ui::AlertView* alert = ui::testing::visibleAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), "Can't send");
        EXPECT_TRUE(alert->message().contains("stays at 50 kB")) << alert->message().toStdString();
        if (byDone) harness->screenshot(screenshotName());
        EXPECT_TRUE(ui::testing::pressAlertButton("Ok"));
        EXPECT_EQ(defaults.integerForKey("inboundSizeLimit"), 50);
        EXPECT_EQ(formRows(2).value(0), "Limit inbound message size to 50 kB");
        // Both outcomes in one check: after Done the page must still be on top, and after leaving
        // it must not be.
        EXPECT_EQ(nav->topViewController() == page.data(), byDone) << "Done keeps the page";

        // Once the request can be written, the choice goes: stored and sent once.
        std::filesystem::remove(hub.applicationSupportDirectory() + "/outbound");
        // The returned path is not used. The call stands here for its side effect, after the
        // blocking file is gone and before the next request is written.
        hub.applicationSupportDirectory();
        // After a failed Done the page is still open with its choice of 100, so pressing Done
        // again is enough. After leaving, the page is gone and 50 is stored, so the choice has to
        // be made anew.
        if (byDone) {
            ASSERT_TRUE(ui::testing::pressBarButton(page, "Done"));
        } else {
            open(kInboundRow);
            ASSERT_TRUE(ui::testing::tapRow(page->pickerView(), {0, 5}));
            ASSERT_TRUE(leave());
        }
        ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == form.data(); }));
        EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
        EXPECT_EQ(defaults.integerForKey("inboundSizeLimit"), 100);
        EXPECT_EQ(formRows(2).value(0), "Limit inbound message size to 100 kB");
        const std::string request = outboundFile("inboundControlMessage");
        ASSERT_TRUE(std::filesystem::exists(request));
        EXPECT_NE(test::readFileOrDie(request).find("size 100"), std::string::npos);
        // Without this removal, the second pass could find the file of the first and pass its
        // existence check with no new request.
        std::filesystem::remove(request);
    }
}

}  // namespace
}  // namespace zintar
