// The settings menu: its rows with and without an account, what each row
// opens on a phone and on a tablet, and the account row after the form saved.
#include "settings/settings_menu.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>

#include "app/main_menu.h"
#include "platform/bundle.h"
#include "settings/account_config_view.h"
#include "store/store.h"
#include "tests/support/screen_test.h"
#include "ui/navigation_controller.h"
#include "ui/popover_controller.h"

namespace zintar {
namespace {

using ui::IndexPath;
using ui::UserInterfaceIdiom;
using ui::testing::ScreenHarness;

// In the order of the table's second section; PageCase::row is an index into this list as well.
const QStringList kPageRows{"Connection", "Server", "Images", "Social Media"};

// Sends the events straight to the field, so typing does not depend on which window or widget has
// the keyboard focus. Focus-in comes first, as it would for a user who clicked into the field.
void typeInto(QLineEdit* field, const QString& text) {
    QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
    QApplication::sendEvent(field, &in);
    for (QChar c : text) {
        // Qt's key codes for Latin letters are those of the capitals, while the text keeps the
        // case typed: 'a' is sent as key 0x41 with the text "a".
        QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
    }
}

class SettingsMenuTest : public test::ScreenTest {
  protected:
    void SetUp() override {
        Bundle::main().overrideInfoValue("CFBundleName", Value("Zintar"));
        // The hub is made the shared one before the launch sequence, so that code which asks for
        // the shared delegate during launch finds this one.
        AppDelegate_Shared::setShared(&hub);
        hub.runLaunchSequence();
    }
    void TearDown() override {
        // The screens go first and their leftover events run while the shared hub is still set.
        // The pointer is cleared last, because the hub is a member of this fixture and would leave
        // it dangling.
        harness.reset();
        ui::testing::processEvents();
        Bundle::main().overrideInfoValue("CFBundleName", Value());
        AppDelegate_Shared::setShared(nullptr);
    }
    void open(UserInterfaceIdiom idiom = UserInterfaceIdiom::Phone) {
        harness = std::make_unique<ScreenHarness>(idiom);
        settings = qobject_cast<Settings*>(makeSettingsScreen(hub));
        // This leaves only open(), not the test that called it; `nav` then stays null.
        ASSERT_NE(settings, nullptr);
        nav = harness->showInNavigationController(settings);
    }
    // Reads the object name, not the C++ type, so the comparisons hold only for screens whose
    // object name is their class name.
    QString topClass() { return nav->topViewController()->objectName(); }

    AppDelegate_Shared hub;
    std::unique_ptr<ScreenHarness> harness;
    // These turn null when the screen is deleted, so a stale screen shows up as null and not as a
    // dangling pointer.
    QPointer<Settings> settings;
    QPointer<ui::NavigationController> nav;
};

TEST_F(SettingsMenuTest, WithoutAnAccountTheFirstRowSaysSoAndOpensANewRegistration) {
    open();
    ASSERT_EQ(settings->tableView()->numberOfSections(), 2);
    EXPECT_EQ(ui::testing::rowTexts(settings->tableView(), 0),
              QStringList({"No account configured"}));
    EXPECT_EQ(ui::testing::rowTexts(settings->tableView(), 1), kPageRows);
    auto* cell = settings->tableView()->cellForRowAtIndexPath({0, 0});
    EXPECT_EQ(cell->accessoryType(), ui::TableViewCellAccessoryType::DisclosureIndicator);
    harness->screenshot(screenshotName());

    ASSERT_TRUE(ui::testing::tapRow(settings->tableView(), {0, 0}));
    auto* form = qobject_cast<accountConfigView*>(nav->topViewController());
    ASSERT_NE(form, nullptr);
    // The form holds a configuration that is not in the store yet, which is what marks a new
    // registration. It then has one section, against four for a saved account.
    EXPECT_FALSE(form->config().existsInContext());
    EXPECT_EQ(form->table()->numberOfSections(), 1);
}

TEST_F(SettingsMenuTest, AnAccountWithoutANameReadsAsNoAccount) {
    Store& s = *hub.managedObjectContext();
    // The account is stored with no name set, so a record does exist and only its missing name
    // leads to the same text as no account.
    s.insertMail();
    ASSERT_TRUE(hub.mocSave());
    open();
    EXPECT_EQ(ui::testing::rowTexts(settings->tableView(), 0),
              QStringList({"No account configured"}));
}

TEST_F(SettingsMenuTest, AfterTheFormSavesTheFirstRowShowsTheNewNameAtOnce) {
    open();
    ASSERT_TRUE(ui::testing::tapRow(settings->tableView(), {0, 0}));
    auto* form = qobject_cast<accountConfigView*>(nav->topViewController());
    ASSERT_NE(form, nullptr);
    // The fields are found by tag, so this does not depend on their place in the form.
    typeInto(form->fieldWithTag(kYourNameTag), "Ann Lee");
    typeInto(form->fieldWithTag(kUserNameTag), "ann");
    typeInto(form->fieldWithTag(kPasswordTag), "pw-123");
    ASSERT_TRUE(ui::testing::pressBarButton(form, "Save"));
    // Waits for the form to leave the stack; the next check then reads the same menu object, not a
    // newly opened one, so the row must have been refreshed.
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == settings.data(); }));
    EXPECT_EQ(ui::testing::rowTexts(settings->tableView(), 0), QStringList({"Ann Lee"}));
    harness->screenshot(screenshotName());

    // Reopened, the form edits the account.
    ASSERT_TRUE(ui::testing::tapRow(settings->tableView(), {0, 0}));
    form = qobject_cast<accountConfigView*>(nav->topViewController());
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->config().existsInContext());
    EXPECT_EQ(form->table()->numberOfSections(), 4);
}

struct PageCase {
    // The row within section 1, and also the index of the expected title in kPageRows.
    int row;
    const char* screenClass;
    // Checked on the tablet only; a phone pushes the page and shows no popover.
    QSize popoverSize;
};
// The server page is the one with a size of its own, 400 by 680; the other three share 320 by 480.
const PageCase kPages[] = {{0, "connectionTypeVC", QSize(320, 480)},
                           {1, "serverSettingsVC", QSize(400, 680)},
                           {2, "ImageSettingsVC", QSize(320, 480)},
                           {3, "SocialMediaSettingsVC", QSize(320, 480)}};

TEST_F(SettingsMenuTest, OnAPhoneEachPageIsPushed) {
    open(UserInterfaceIdiom::Phone);
    for (const PageCase& page : kPages) {
        SCOPED_TRACE(page.screenClass);
        ASSERT_TRUE(ui::testing::tapRow(settings->tableView(), {1, page.row}));
        EXPECT_EQ(topClass(), page.screenClass);
        EXPECT_EQ(nav->topViewController()->title(), kPageRows[page.row]);
        EXPECT_TRUE(ui::PopoverController::visiblePopovers().isEmpty());
        // A page with its own Cancel leaves by it; the others by the back button.
        ui::ViewController* pageScreen = nav->topViewController();
        if (ui::testing::findBarButtonItem(pageScreen, "Cancel")) {
            ASSERT_TRUE(ui::testing::pressBarButton(pageScreen, "Cancel"));
        } else {
            ASSERT_TRUE(ui::testing::pressBackButton(nav));
        }
        // Each pass must end on the menu, because the next one taps a row of its table.
        EXPECT_EQ(nav->topViewController(), settings.data());
    }
}

TEST_F(SettingsMenuTest, OnATabletEachPageOpensInAPopoverOfItsSizeAndTheFormIsPushed) {
    open(UserInterfaceIdiom::Pad);
    for (const PageCase& page : kPages) {
        SCOPED_TRACE(page.screenClass);
        ASSERT_TRUE(ui::testing::tapRow(settings->tableView(), {1, page.row}));
        ui::PopoverController* popover = settings->popover();
        ASSERT_NE(popover, nullptr);
        EXPECT_TRUE(popover->isPopoverVisible());
        EXPECT_EQ(popover->popoverContentSize(), page.popoverSize);
        // The page sits in a navigation controller of its own inside the popover, so the outer one
        // must still show the menu, as checked below.
        auto* pageNav = qobject_cast<ui::NavigationController*>(popover->contentViewController());
        ASSERT_NE(pageNav, nullptr);
        EXPECT_EQ(pageNav->topViewController()->objectName(), page.screenClass);
        EXPECT_EQ(nav->topViewController(), settings.data());
        if (page.row == 1) harness->screenshot(screenshotName("server"));
        // Closed before the next pass, so that each page is opened with no popover showing.
        ASSERT_TRUE(ui::testing::tapOutsidePopover(popover));
    }
    ASSERT_TRUE(ui::testing::tapRow(settings->tableView(), {0, 0}));
    // The account form is the exception on a tablet: it is pushed like on a phone and opens no
    // popover.
    EXPECT_NE(qobject_cast<accountConfigView*>(nav->topViewController()), nullptr);
    EXPECT_TRUE(ui::PopoverController::visiblePopovers().isEmpty());
}

TEST_F(SettingsMenuTest, ANewPopoverReplacesTheOneOpenedBefore) {
    open(UserInterfaceIdiom::Pad);
    ASSERT_TRUE(ui::testing::tapRow(settings->tableView(), {1, 0}));
    // Held weakly, because replacing the popover may delete it.
    QPointer<ui::PopoverController> first = settings->popover();
    // Opened again from code while the first still shows.
    settings->didSelectRowAtIndexPath(settings->tableView(), {1, 2});
    ui::testing::processEvents();
    // If the first popover is already deleted, first.data() is null, and this line then demands
    // that a new one exists.
    EXPECT_NE(settings->popover(), first.data());
    EXPECT_EQ(ui::PopoverController::visiblePopovers().size(), 1);
    // Deleted or merely hidden, both count as replaced; the null test comes first so that a
    // deleted popover is not touched.
    EXPECT_TRUE(first.isNull() || !first->isPopoverVisible());
}

TEST_F(SettingsMenuTest, TheMainMenusSettingsRowOpensTheSettingsMenu) {
    // open() is not used here, so the fixture's `settings` stays null and the menu reached by the
    // tap is held in a local.
    harness = std::make_unique<ScreenHarness>();
    auto* menu = new MainMenu(hub);
    nav = harness->showInNavigationController(menu);
    ASSERT_TRUE(ui::testing::tapRow(menu->myTableView(), {1, 0}));
    auto* opened = qobject_cast<Settings*>(nav->topViewController());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(ui::testing::rowTexts(opened->tableView(), 1), kPageRows);
}

}  // namespace
}  // namespace zintar
