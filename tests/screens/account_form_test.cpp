// The account form: rows of each edition, field behaviour, when Save is
// enabled, the save with its mailboxes, notification and password, the
// demonstration account, the completion of an incomplete account, a failed
// save, the option rows, and the first start of the program.
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <fstream>
#include <sstream>

#include "app/app_startup.h"
#include "app/main_menu.h"
#include "platform/bundle.h"
#include "platform/credential_store.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "settings/account_config_view.h"
#include "store/store.h"
#include "tests/screens/account_fixture.h"
#include "tests/support/locked_credential_store.h"
#include "tests/support/screen_test.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"
#include "ui/window.h"

namespace zintar {
namespace {

using ui::IndexPath;
using ui::testing::ScreenHarness;

// It has no space or control character, so the form accepts it. Its capitals would show up any
// lower-casing of the password, and it is unusual enough that finding it in a file's bytes means
// the password was written there.
constexpr const char* kPassword = "Tr0ub4dor-Xq";

// What a user does to a field: it gains focus, then keys arrive.
void beginEditing(QLineEdit* field) {
    // The event is sent straight to the widget and handled before sendEvent returns, so the result
    // does not depend on the desktop giving the test window the keyboard focus.
    QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
    QApplication::sendEvent(field, &in);
}
// Typing adds to what the field already holds. After "Ann Lee", typing "!" leaves "Ann Lee!", so a
// test that wants a fresh value calls clearField first.
void typeInto(QLineEdit* field, const QString& text) {
    beginEditing(field);
    // One key press per character, because the form reacts to each change: the lower-casing of the
    // user name depends on how many keystrokes follow a capital.
    for (QChar c : text) {
        // Qt's key codes for Latin letters are those of the capitals, so 'a' is sent as the key of
        // 'A' and the modifier tells them apart. What the field inserts is the last argument, the
        // character itself.
        QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(),
                        c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
    }
}
// Select all plus Backspace empties the field in one deletion, through the same key handling as
// typing. On an already empty field it changes nothing, so callers need not check first.
void clearField(QLineEdit* field) {
    beginEditing(field);
    field->selectAll();
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(field, &del);
}

// A file that cannot be opened gives an empty string rather than an error. A search in the result
// then finds nothing, which suits a write-ahead log that may not exist.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets a launched hub. openForm then builds the window, and the observer counts the
// "account created" notices from the moment the fixture is constructed. Tests of the form press
// its buttons; tests of the rules alone make an AccountConfig on the same hub.
class AccountFormTest : public test::ScreenTest {
  protected:
    void SetUp() override { launch(); }
    void TearDown() override {
        // The window and its form go first, while the shared hub they were built on is still set.
        // The callback, the bundle name and the shared hub outlive a single fixture, so they are
        // put back for the next test.
        harness.reset();
        ui::testing::processEvents();
        accountConfigView::setMainMenuReload(nullptr);
        Bundle::main().overrideInfoValue("CFBundleName", Value());
        AppDelegate_Shared::setShared(nullptr);
    }
    void launch(const char* appName = "Zintar") {
        // The name is set before the launch sequence runs, so that the sequence already sees the
        // edition. SetUp has launched as "Zintar"; a test of another edition calls launch again
        // with its own name.
        Bundle::main().overrideInfoValue("CFBundleName", Value(appName));
        AppDelegate_Shared::setShared(&hub);
        hub.runLaunchSequence();
    }
    // The form on top of a navigation controller (its opener underneath).
    accountConfigView* openForm() {
        // The opener gives Save and Cancel a screen to return to, and tests recognise it by its
        // object name. A second call replaces the harness, and with it the navigation controller
        // and form of the first.
        auto* opener = new ui::ViewController;
        opener->setObjectName("opener");
        harness = std::make_unique<ScreenHarness>();
        nav = harness->showInNavigationController(opener);
        form = new accountConfigView(hub);
        // Pushed without animation, so the form is the top controller as soon as this returns.
        nav->pushViewController(form, false);
        ui::testing::processEvents();
        return form;
    }
    // Null when the edition has no row with this tag, as with the Domain in Tidehub.
    QLineEdit* field(int tag) { return form->fieldWithTag(tag); }
    bool formIsOnTop() { return nav->topViewController() == form.data(); }
    // The Domain is left alone: a new registration already shows a default there, and Save is
    // enabled without it being typed.
    void fillForm(const QString& name, const QString& user, const QString& password) {
        typeInto(field(kYourNameTag), name);
        typeInto(field(kUserNameTag), user);
        typeInto(field(kPasswordTag), password);
    }
    Mail makeAccount(const std::string& name, const std::string& user,
                     const std::string& password) {
        return test::makeServiceAccount(hub, name, user, password);
    }
    // Arms a fault in the hub's save. A test that goes on to save successfully calls clearFault in
    // between.
    void makeNextSaveFail() { test::makeNextSaveFail(hub); }
    void clearFault() { test::clearSaveFault(hub); }
    // Index and name side by side, in index order, so that one comparison catches a missing,
    // doubled, misnamed or misplaced mailbox.
    std::vector<std::pair<std::int64_t, std::string>> mailboxes(const Mail& account) {
        std::vector<std::pair<std::int64_t, std::string>> out;
        for (const Mailbox& b : account.mailboxesSortedByIndex())
            out.emplace_back(b.index(), b.name());
        return out;
    }
    int accountCreatedCount() const { return *created; }

    // Declared first and so destroyed last: the harness, the form and the observer below may still
    // need the hub while they go.
    AppDelegate_Shared hub;
    std::unique_ptr<ScreenHarness> harness;
    // Guarded pointers, because the widgets belong to the window and not to the fixture. They turn
    // null when the widgets are deleted, for instance when the form closes after Save.
    QPointer<ui::NavigationController> nav;
    QPointer<accountConfigView> form;
    // Shared with the observer's callback, which holds its own copy, so the counter exists as long
    // as the callback does.
    std::shared_ptr<int> created = std::make_shared<int>(0);
    // Kept as a bare address for comparison and never dereferenced, since the sender may be gone
    // by the time a test looks.
    const void* createdObject = nullptr;
    // Must stay below "created": members are initialised in the order they are declared, and the
    // callback copies that pointer. The null object means notices from any sender are counted.
    ObserverHandle observer = NotificationCenter::defaultCenter().addObserver(
        kAccountCreatedNotification, nullptr, [this, c = created](const Notification& n) {
            ++*c;
            createdObject = n.object;
        });
};

// The full set after a successful Save, in index order. Indexes 0 to 5 are taken by these, so a
// folder of the user's own comes after them, as index 6 does in the completion test.
const std::vector<std::pair<std::int64_t, std::string>> kSixMailboxes = {
    {0, "Inbox"}, {1, "Drafts"}, {2, "Outbox"}, {3, "Sent Mail"}, {4, "Trash"}, {5, "Big Mail"}};

// ---- Rows of each edition -------------------------------------------------------------

struct EditionCase {
    const char* appName;
    QStringList rows;
    // Runs parallel to rows: tags[i] belongs to the input field of the row whose text is rows[i].
    std::vector<int> tags;
    // A piece of text that must occur in the help under the first section.
    const char* helpKeyword;
};

class AccountFormEditionTest : public AccountFormTest,
                               public ::testing::WithParamInterface<EditionCase> {};

TEST_P(AccountFormEditionTest, NewRegistrationShowsTheEditionsRowsWithTagsAndHelp) {
    // SetUp has already launched as "Zintar". This second launch puts the edition under test in
    // its place before the form is built, since the form's rows depend on it.
    launch(GetParam().appName);
    openForm();
    EXPECT_EQ(form->title(), "Registration");
    EXPECT_TRUE(form->hidesBackButton());
    EXPECT_FALSE(form->saveButton()->isEnabled());
    ASSERT_EQ(form->table()->numberOfSections(), 1);
    EXPECT_EQ(ui::testing::rowTexts(form->table(), 0), GetParam().rows);
    for (std::size_t row = 0; row < GetParam().tags.size(); ++row) {
        auto* cell = qobject_cast<accountCell*>(
            form->table()->cellForRowAtIndexPath(IndexPath{0, static_cast<int>(row)}));
        // Stops here if a row is not an accountCell, as the next line reads its input field.
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(ui::tag(cell->inputField()), GetParam().tags[row]) << "row " << row;
    }
    // The Domain shows the service's default before the user types anything.
    if (QLineEdit* domain = field(kDomainTag)) {
        // The default must be in the field and in the buffer as well. Save works from the buffers,
        // so a default that was merely displayed would not be stored.
        EXPECT_EQ(domain->text(), "example.com");
        EXPECT_EQ(form->config().buffer(kDomainTag), "example.com");
    }
    EXPECT_EQ(field(kYourNameTag)->placeholderText(), "Required");
    // The help is the footer of section 0 and belongs to a registration; with an existing account
    // that section has no footer.
    auto* help = form->table()->footerViewForSection(0)->findChild<QLabel*>("accountHelpText");
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->text().contains(GetParam().helpKeyword)) << help->text();
    harness->screenshot(screenshotName(GetParam().appName));
}

// The two editions differ in the Domain row. The last argument names each test after its edition,
// which works because both names consist of letters alone, as the test framework requires.
INSTANTIATE_TEST_SUITE_P(
    Editions, AccountFormEditionTest,
    ::testing::Values(EditionCase{"Zintar",
                                  {"Your Name", "User Name", "Domain", "Password"},
                                  {kYourNameTag, kUserNameTag, kDomainTag, kPasswordTag},
                                  "Zintar"},
                      EditionCase{"Tidehub",
                                  {"Your Name", "User Name", "Password"},
                                  {kYourNameTag, kUserNameTag, kPasswordTag},
                                  "mail account"}),
    [](const auto& info) { return std::string(info.param.appName); });

// ---- Field behaviour ------------------------------------------------------------------

TEST_F(AccountFormTest, UserNameTurnsLowerCaseWithTheNextKeystrokeAndIsStoredLowerCase) {
    openForm();
    // Traced: "A" stays, "b" turns it into "ab", and "C" is added to give "abC".
    typeInto(field(kUserNameTag), "AbC");
    // Each keystroke lower-cases what was there before it: the last capital stays.
    EXPECT_EQ(field(kUserNameTag)->text(), "abC");
    // The buffer follows the field exactly and still has the capital. The final lower-casing
    // happens in Save, which is why the log-on below is "abc".
    EXPECT_EQ(form->config().buffer(kUserNameTag), "abC");
    typeInto(field(kYourNameTag), "Ann Lee");
    typeInto(field(kPasswordTag), kPassword);
    harness->screenshot(screenshotName("filled"));
    ASSERT_TRUE(ui::testing::pressBarButton(form, "Save"));
    EXPECT_EQ(hub.mailAccount().zintarAccount().accountName(), "abc");
}

TEST_F(AccountFormTest, EachChangeOfTheUserNameLowerCasesThePresentTextFirst) {
    // The rule is tested on the configuration alone, without widgets, so that changes in the
    // middle of a text can be given directly.
    AccountConfig config(hub);
    struct Case {
        // The four strings are the text before the change, the text taken out, the text after it
        // and the text put in. {"A", "", "B", "x"} puts "x" between "A" and "B": the old letters
        // become "a" and "b", and the result is "axb".
        AccountConfig::FieldChange change;
        std::string after;
    };
    const Case cases[] = {
        {{"", "", "", "A"}, "A"},      // a first capital stays until the next keystroke
        {{"AB", "", "", "C"}, "abC"},  // typed at the end
        {{"A", "", "B", "x"}, "axb"},  // typed in the middle
        {{"ÄB", "", "", "c"}, "äbc"},  // beyond ASCII
        {{"Ab", "C", "", ""}, "ab"},   // a deletion
    };
    for (const Case& c : cases) {
        // The return value is the whole new text of the field, not just the inserted part.
        EXPECT_EQ(config.shouldChangeCharacters(kUserNameTag, c.change), c.after);
    }
    // Other fields keep their letters.
    EXPECT_EQ(config.shouldChangeCharacters(kYourNameTag, {"AB", "", "", "C"}), "ABC");
}

TEST_F(AccountFormTest, EmptyingAnyFieldDisablesSaveUntilAnotherFieldIsEdited) {
    for (int tag : {kYourNameTag, kUserNameTag, kPasswordTag, kDomainTag}) {
        SCOPED_TRACE(tag);
        // A new form for each field, so that the values and the Save state of the previous round
        // do not carry over.
        openForm();
        fillForm("Ann", "ann", kPassword);
        ASSERT_TRUE(form->saveButton()->isEnabled());
        clearField(field(tag));
        EXPECT_FALSE(form->saveButton()->isEnabled());
        // Pressing a disabled button reports false, so this also shows that the button cannot be
        // used, not just that it looks disabled.
        EXPECT_FALSE(ui::testing::pressBarButton(form, "Save"));
        if (tag == kDomainTag) {
            // Typing in the Domain leaves Save alone; another field turns it back on.
            typeInto(field(kDomainTag), "x.org");
            EXPECT_FALSE(form->saveButton()->isEnabled());
            // One letter in another field is enough, because the Domain has text again by now.
            typeInto(field(kYourNameTag), "e");
        } else {
            // For the other three fields, a letter in the emptied field itself turns Save back on.
            typeInto(field(tag), "z");
        }
        EXPECT_TRUE(form->saveButton()->isEnabled());
    }
}

TEST_F(AccountFormTest, FilledValuesReadAsValuesNotPlaceholdersAndThePasswordIsNeverInClear) {
    // With an account in the store the form opens with all four fields filled, which is the state
    // whose colours are checked.
    makeAccount("Ann", "ann", kPassword);
    openForm();
    // A value is drawn in the text's colour, before editing as during it; only an empty
    // field's "Required" is faint.
    const QColor text = QApplication::palette().color(QPalette::Text);
    // If the palette drew placeholders in the text colour, the comparisons below could not tell a
    // value from a placeholder.
    ASSERT_NE(text, form->palette().color(QPalette::PlaceholderText));
    for (const int tag : {kYourNameTag, kUserNameTag, kDomainTag, kPasswordTag}) {
        SCOPED_TRACE(tag);
        QLineEdit* f = field(tag);
        ASSERT_NE(f, nullptr);
        EXPECT_FALSE(f->text().isEmpty());
        EXPECT_EQ(f->palette().color(QPalette::Text), text);
    }
    harness->screenshot(screenshotName());
    QLineEdit* password = field(kPasswordTag);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // text() returns the real characters whatever the echo mode; the mode affects just what is
    // drawn. So the field holds the password while showing dots.
    EXPECT_EQ(password->text(), kPassword);
    // Checked again after focus arrives, because a field can be set to reveal its text while it is
    // edited, and this one must not.
    beginEditing(password);
    EXPECT_EQ(password->palette().color(QPalette::Text), text);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
}

// A field and the text put into it, which its rule must reject.
struct BadFieldCase {
    int tag;
    QString text;
};

TEST_F(AccountFormTest, AFieldWithASpaceOrControlCharacterCannotBeSavedAndSaysWhy) {
    // The cases cover a space, a tab, a control character at the end of ASCII and one beyond it.
    // QChar(0x85) takes two bytes in the buffer's UTF-8, C2 85, so a check of single bytes below
    // 0x20 would miss it.
    const BadFieldCase cases[] = {{kUserNameTag, "ann lee"},
                                  {kPasswordTag, "pass word"},
                                  {kPasswordTag, QString("pass") + QChar(9) + "word"},
                                  {kUserNameTag, QString("ann") + QChar(0x7F)},
                                  {kDomainTag, "example .com"},
                                  {kPasswordTag, QString("p") + QChar(0x85) + "w"}};
    for (const BadFieldCase& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        openForm();
        fillForm("Ann Lee", "ann", kPassword);
        // Save is on before the bad text goes in, so its turning off below is the work of that
        // text.
        ASSERT_TRUE(form->saveButton()->isEnabled());
        QLineEdit* f = field(c.tag);
        beginEditing(f);
        // insert replaces the selection, so the field ends up with the bad text alone.
        f->selectAll();
        f->insert(c.text);  // as a paste: the one way a control character gets in
        // Makes sure the text reached the buffer unchanged. Had the field filtered the character
        // out, the checks below would test nothing.
        ASSERT_EQ(form->config().buffer(c.tag), c.text.toStdString());
        EXPECT_FALSE(form->saveButton()->isEnabled());
        // The message label sits beside the input field under the same parent, so the search finds
        // the one of this row and not that of another.
        auto* problem = f->parentWidget()->findChild<QLabel*>("fieldProblem");
        ASSERT_NE(problem, nullptr);
        EXPECT_TRUE(problem->isVisible());
        EXPECT_EQ(problem->text(), "No spaces or control characters");
        // Calls save directly, past the disabled button: the configuration refuses bad fields
        // itself and does not rely on the form to stop them.
        EXPECT_EQ(form->config().save(), AccountConfig::SaveOutcome::Refused);
        EXPECT_FALSE(hub.mailAccount());
        if (c.tag == kUserNameTag && c.text == "ann lee") {
            harness->screenshot(screenshotName("problem"));
        }
    }
    // A display name may hold spaces.
    EXPECT_FALSE(accountFieldProblem(kYourNameTag, "Ann Lee"));
    // One character over the limit is a problem, even in a field whose letters are all allowed.
    EXPECT_TRUE(accountFieldProblem(kYourNameTag, std::string(kMaxAccountFieldLength + 1, 'a')));
}

// ---- Save -----------------------------------------------------------------------------

TEST_F(AccountFormTest, SaveCreatesTheAccountMailboxesAndPasswordAndClosesTheForm) {
    openForm();
    // The capitals in "AnnLee" are there for the check further down that the log-on is stored as
    // "annlee".
    fillForm("Ann Lee", "AnnLee", kPassword);
    clearField(field(kDomainTag));
    typeInto(field(kDomainTag), "mail.test");
    typeInto(field(kYourNameTag), "!");  // Save comes back on after the Domain was cleared
    // Taken before Save, because the form closes afterwards and the guarded pointer may be null by
    // then.
    const void* theForm = form.data();
    ASSERT_TRUE(ui::testing::pressBarButton(form, "Save"));

    EXPECT_EQ(accountCreatedCount(), 1);
    EXPECT_EQ(createdObject, theForm);
    // The return to the opener may come after the button press has been handled, so the event loop
    // runs until it is on top.
    EXPECT_TRUE(
        ui::testing::runUntil([&] { return nav->topViewController()->objectName() == "opener"; }));

    Store& s = *hub.managedObjectContext();
    ASSERT_EQ(s.fetchMails().size(), 1u);
    Mail account = s.fetchMails().front();
    EXPECT_EQ(account.name(), "Ann Lee!");
    EXPECT_EQ(mailboxes(account), kSixMailboxes);
    // Nothing is left waiting: the account, its log-on and its mailboxes are all part of the
    // completed save.
    EXPECT_FALSE(s.hasChanges());
    zintarServer logon = account.zintarAccount();
    EXPECT_EQ(logon.accountName(), "annlee");
    EXPECT_EQ(logon.password(), kPassword);  // from the credential store

    auto& defaults = UserDefaults::standard();
    // A typed Domain is stored under both keys. The demonstration test shows why they are
    // separate: there "domain" changes while "USERDOMAIN" keeps the user's own.
    EXPECT_EQ(defaults.stringForKey("domain"), "mail.test");
    EXPECT_EQ(defaults.stringForKey("USERDOMAIN"), "mail.test");
    EXPECT_EQ(hub.theDomain(), "mail.test");
    EXPECT_TRUE(defaults.objectForKey(kAppleTestUserKey).isNull());

    // The password is in neither the store's files nor the defaults file.
    ASSERT_TRUE(defaults.synchronize());
    // The store works inside an open transaction, and SQLite cannot checkpoint from within one. So
    // the transaction is ended, the log is moved into the main file and cut to nothing, and a new
    // transaction is opened for the store to go on with.
    hub.managedObjectContext()->db().exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE); BEGIN;");
    for (const std::string& path : {s.path(), s.path() + "-wal", paths::defaultsFile()}) {
        EXPECT_EQ(fileBytes(path).find(kPassword), std::string::npos) << path;
    }
}

// One user name in one edition, and whether it must switch the demonstration mode on.
struct DemoCase {
    const char* appName;
    const char* userName;
    bool demo;
};

class AccountFormDemoTest : public AccountFormTest,
                            public ::testing::WithParamInterface<DemoCase> {};

TEST_P(AccountFormDemoTest, TheDemonstrationNameSwitchesTheDemonstrationModeAndDomain) {
    const DemoCase& c = GetParam();
    launch(c.appName);
    auto& defaults = UserDefaults::standard();
    // Both keys start with a value that differs from the demonstration domain, so the checks can
    // tell "kept" from "replaced".
    defaults.setString("domain", "own.test");
    defaults.setString("USERDOMAIN", "own.test");
    defaults.setString(kAppleTestUserKey, "1");  // left from an earlier demonstration
    AccountConfig config(hub);
    // load comes first and fills the buffers; the three changes then stand for the user's typing.
    // The Domain is not touched, so what happens to it is the work of save.
    config.load();
    config.textDidChange(kYourNameTag, "Tester");
    config.textDidChange(kUserNameTag, c.userName);
    config.textDidChange(kPasswordTag, kPassword);
    ASSERT_EQ(config.save(), AccountConfig::SaveOutcome::Saved);

    if (c.demo) {
        EXPECT_EQ(defaults.stringForKey(kAppleTestUserKey), "1");
        EXPECT_EQ(defaults.stringForKey("domain"), "example.com");
        EXPECT_EQ(hub.theDomain(), "example.com");
    } else {
        // An ordinary name does not just leave the mark unset: it removes the one left from
        // before.
        EXPECT_TRUE(defaults.objectForKey(kAppleTestUserKey).isNull());
        // The Tidehub edition has no Domain row: it keeps the current "domain".
        EXPECT_EQ(defaults.stringForKey("domain"), "own.test");
        EXPECT_EQ(hub.theDomain(), "own.test");
    }
    // The user's own domain survives in both cases, so a demonstration does not lose it.
    EXPECT_EQ(defaults.stringForKey("USERDOMAIN"), "own.test");
}

// "DEMO4Guest" shows that the case of the letters does not matter, and "demo4guests" that the
// whole name must match, not just its beginning.
INSTANTIATE_TEST_SUITE_P(Names, AccountFormDemoTest,
                         ::testing::Values(DemoCase{"Zintar", "demo4guest", true},
                                           DemoCase{"Zintar", "DEMO4Guest", true},
                                           DemoCase{"Tidehub", "demo4guest", true},
                                           DemoCase{"Tidehub", "demo4guests", false},
                                           DemoCase{"Tidehub", "ann", false}));

TEST_F(AccountFormTest, AFailedSaveUndoesItsChangesKeepsTheFormAndAllowsAnotherTry) {
    openForm();
    fillForm("Ann", "ann", kPassword);
    // Set after the form is filled, right before the press, so that the fault meets this Save.
    makeNextSaveFail();
    ASSERT_TRUE(ui::testing::pressBarButton(form, "Save"));

    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Can't save");
    EXPECT_EQ(alert->message(), "Operation could not be completed");
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "Ok");
    harness->screenshot(screenshotName());
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    // The condition is never true, so this simply runs the event loop for 0.3 second. A form that
    // closed late would be gone by then, and the next check would notice.
    ui::testing::runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(formIsOnTop());
    EXPECT_EQ(accountCreatedCount(), 0);
    Store& s = *hub.managedObjectContext();
    EXPECT_TRUE(s.fetchMails().empty());
    // Counted in the tables themselves, because mailboxes or log-ons left without an account would
    // not show up through fetchMails.
    EXPECT_EQ(s.db().queryInt("SELECT count(*) FROM mailbox"), std::optional<std::int64_t>(0));
    EXPECT_EQ(s.db().queryInt("SELECT count(*) FROM zintar_server"),
              std::optional<std::int64_t>(0));
    EXPECT_TRUE(UserDefaults::standard().objectForKey(kAppleTestUserKey).isNull());

    clearFault();
    ASSERT_TRUE(ui::testing::pressBarButton(form, "Save"));
    EXPECT_EQ(accountCreatedCount(), 1);
    ASSERT_EQ(s.fetchMails().size(), 1u);
    // Six and not twelve: the second try starts from a store without remains of the first. It also
    // needs no new typing, since the form kept its values.
    EXPECT_EQ(mailboxes(s.fetchMails().front()), kSixMailboxes);
}

// The keyring took the new password but does not let it go when the failed save is undone:
// the password stays named by its (unsaved) log-on, and the next Save completes that one
// account instead of making a second.
TEST_F(AccountFormTest, AFailedSaveWhosePasswordTheKeyringKeepsLeavesItWithItsLogOn) {
    // Put in place before the form opens, so that everything the form does with passwords goes
    // through it.
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    openForm();
    fillForm("Ann", "ann", kPassword);
    makeNextSaveFail();
    // Blocks removal alone. The new password is still accepted during Save, and the trouble starts
    // when the failed save tries to take it back.
    keyring.lockRemovals(true);
    ASSERT_TRUE(ui::testing::pressBarButton(form, "Save"));
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    EXPECT_TRUE(formIsOnTop());
    EXPECT_EQ(accountCreatedCount(), 0);
    Store& s = *hub.managedObjectContext();
    // Unlike after an ordinary failed save, the account is still there. Without its log-on nothing
    // would name the password left in the keyring.
    ASSERT_EQ(s.fetchMails().size(), 1u);
    zintarServer logon = s.fetchMails().front().zintarAccount();
    ASSERT_TRUE(logon);
    EXPECT_EQ(logon.password(), kPassword);

    keyring.lockRemovals(false);
    clearFault();
    ASSERT_TRUE(ui::testing::pressBarButton(form, "Save"));
    EXPECT_EQ(accountCreatedCount(), 1);
    ASSERT_EQ(s.fetchMails().size(), 1u);
    EXPECT_EQ(mailboxes(s.fetchMails().front()), kSixMailboxes);
    // One log-on in the table: the second Save used the one that was kept and did not add another
    // beside it.
    EXPECT_EQ(s.db().queryInt("SELECT count(*) FROM zintar_server"),
              std::optional<std::int64_t>(1));
    EXPECT_EQ(hub.mailAccount().zintarAccount().password(), kPassword);
}

TEST_F(AccountFormTest, AFailedEditKeepsTheOldLogOnAndPassword) {
    makeAccount("Ann", "ann", kPassword);
    AccountConfig config(hub);
    config.load();
    // Confirms that load found the account, so the save below is an edit and not a registration.
    ASSERT_TRUE(config.existsInContext());
    config.textDidChange(kUserNameTag, "bob");
    config.textDidChange(kPasswordTag, "other-pass");
    makeNextSaveFail();
    EXPECT_EQ(config.save(), AccountConfig::SaveOutcome::Failed);
    // Undoing the store's changes cannot by itself restore a password, which lives in the
    // credential store. Name and password are therefore checked separately: "ann" with the new
    // password would be a log-on that no longer works.
    zintarServer logon = hub.mailAccount().zintarAccount();
    EXPECT_EQ(logon.accountName(), "ann");
    EXPECT_EQ(logon.password(), kPassword);
    EXPECT_EQ(accountCreatedCount(), 0);
}

TEST_F(AccountFormTest, APasswordTheKeyringDoesNotTakeIsSaidInPlainWordsAndNothingChanges) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing account" : "new account");
        test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
        if (existing) makeAccount("Ann", "ann", kPassword);
        openForm();
        if (existing) {
            // The field opens with the stored password in it. Without clearing, the typed text
            // would be added to its end.
            clearField(field(kPasswordTag));
            typeInto(field(kPasswordTag), "new-pass");
        } else {
            fillForm("Ann", "ann", kPassword);
        }
        // Locked after makeAccount, which has to store the first password, and before Save, which
        // has to fail on the new one.
        keyring.lockChanges(true);  // it does not take passwords, as when locked
        ASSERT_TRUE(ui::testing::pressBarButton(form, "Save"));
        ui::AlertView* alert = ui::testing::visibleAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), "Can't save");
        EXPECT_EQ(alert->message(), kPasswordNotStoredMessage);
        ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
        EXPECT_TRUE(formIsOnTop());
        EXPECT_EQ(field(kYourNameTag)->text(), "Ann") << "the form stays filled";
        EXPECT_EQ(accountCreatedCount(), 0);
        Store& s = *hub.managedObjectContext();
        // The existing account stays, and the new one leaves nothing behind.
        EXPECT_EQ(s.fetchMails().size(), existing ? 1u : 0u);
        if (existing) {
            EXPECT_EQ(hub.mailAccount().zintarAccount().accountName(), "ann");
        }
        // The form of this round is gone before the next round installs its keyring and opens
        // another form.
        harness.reset();
        ui::testing::processEvents();
    }
}

TEST_F(AccountFormTest, APasswordTheKeyringCannotGiveIsSaidUnderTheFieldAndSaveWaits) {
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    makeAccount("Ann", "ann", kPassword);
    // The order matters: the password is stored while the keyring still works, and reading is
    // locked before the form opens and tries to load it.
    keyring.lockReads();
    openForm();
    // An unreadable password does not make the account count as missing or incomplete; the form
    // still edits it.
    ASSERT_TRUE(form->config().existsInContext());
    QLineEdit* password = field(kPasswordTag);
    auto* problem = password->parentWidget()->findChild<QLabel*>("fieldProblem");
    ASSERT_NE(problem, nullptr);
    EXPECT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->text(), kPasswordUnreadableProblem);
    EXPECT_FALSE(form->saveButton()->isEnabled());
    harness->screenshot(screenshotName());
    // As with a bad character, the refusal is in the configuration too, so an unread password
    // cannot be overwritten by an empty one.
    EXPECT_EQ(form->config().save(), AccountConfig::SaveOutcome::Refused);

    // A password typed anew is what Save then stores.
    typeInto(password, "new-pass-1");
    EXPECT_FALSE(problem->isVisible());
    ASSERT_TRUE(form->saveButton()->isEnabled());
    ASSERT_TRUE(ui::testing::pressBarButton(form, "Save"));
    EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
    // Reading is unlocked just for this check. The Save above succeeded while the old password was
    // still unreadable.
    keyring.unlockReads();
    EXPECT_EQ(hub.mailAccount().zintarAccount().password(), "new-pass-1");
}

// An account without its name or its log-on keeps its mail: Save completes it.
struct IncompleteCase {
    // Also the last part of the test's name, so it consists of letters alone.
    const char* what;
    bool withName;
    bool withLogon;
};

class AccountFormCompletionTest : public AccountFormTest,
                                  public ::testing::WithParamInterface<IncompleteCase> {};

TEST_P(AccountFormCompletionTest, AnIncompleteAccountIsCompletedNotDeleted) {
    Store& s = *hub.managedObjectContext();
    // Built by hand instead of with makeAccount, which would make a complete account. None of the
    // three cases sets a password.
    Mail account = s.insertMail();
    if (GetParam().withName) account.setName("Old Name");
    if (GetParam().withLogon) {
        zintarServer logon = s.insertZintarServer();
        account.setZintarAccount(logon);
        logon.setAccountName("old");
    }
    // Only the Inbox (with mail) and a folder of the user's: the rest is missing.
    Mailbox inbox = s.insertMailbox();
    // The fixed mailboxes use 0 to 5. The Inbox takes its proper place here and the user's folder
    // comes after them at 6, so completing must add 1 to 5 and leave these two alone.
    inbox.setIndex(0);
    inbox.setName("Inbox");
    account.addMailboxesObject(inbox);
    Mailbox folder = s.insertMailbox();
    folder.setIndex(6);
    folder.setName("Trips");
    account.addMailboxesObject(folder);
    // A message in the old Inbox shows whether that mailbox is kept or replaced by a new one with
    // the same name.
    Message_zintar kept = s.insertMessage();
    kept.setSubjectLine("keep me");
    kept.setMailbox(inbox);
    // Saved before the form opens, so the incomplete account is stored data and not an unsaved
    // change that could be undone.
    ASSERT_TRUE(hub.mocSave());

    openForm();
    EXPECT_TRUE(form->config().isCompletingAccount());
    EXPECT_EQ(form->table()->numberOfSections(), 1);  // as a new registration
    EXPECT_FALSE(form->saveButton()->isEnabled());
    // Depending on the case, the fields hold "Old Name" or "old", and typing would add to that.
    for (int tag : {kYourNameTag, kUserNameTag, kPasswordTag}) clearField(field(tag));
    fillForm("Ann", "ann", kPassword);
    ASSERT_TRUE(ui::testing::pressBarButton(form, "Save"));

    ASSERT_EQ(s.fetchMails().size(), 1u);
    // The same record as before, not a new account with the same values.
    EXPECT_EQ(s.fetchMails().front(), account);
    EXPECT_EQ(account.name(), "Ann");
    EXPECT_EQ(account.zintarAccount().accountName(), "ann");
    EXPECT_EQ(account.zintarAccount().password(), kPassword);
    // One log-on whether the account had one or not: an existing one is not left over beside a
    // second.
    EXPECT_EQ(s.db().queryInt("SELECT count(*) FROM zintar_server"),
              std::optional<std::int64_t>(1));
    auto boxes = mailboxes(account);
    auto expected = kSixMailboxes;
    // Seven mailboxes in all: the six fixed ones in index order, then the untouched folder.
    expected.emplace_back(6, "Trips");
    EXPECT_EQ(boxes, expected);
    EXPECT_EQ(hub.fetchMailboxAtIndex(0), inbox);
    // The message still hangs on the original Inbox, so the mail has survived the completion.
    EXPECT_EQ(kept.mailbox(), inbox);
    EXPECT_EQ(accountCreatedCount(), 1);
}

// Name and log-on are missing singly and together. With both present the account would not be an
// incomplete one of this kind, so that combination is left out.
INSTANTIATE_TEST_SUITE_P(Missing, AccountFormCompletionTest,
                         ::testing::Values(IncompleteCase{"NoName", false, true},
                                           IncompleteCase{"NoLogon", true, false},
                                           IncompleteCase{"Neither", false, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- An existing account --------------------------------------------------------------

// A fresh install, before the user has chosen anything: the registered defaults.
TEST_F(AccountFormTest, AFreshInstallShowsTheRegisteredLimits) {
    // No option is set here, so the 50 kB limits and the "OFF" below come from the registered
    // defaults alone.
    makeAccount("Ann", "ann", kPassword);
    openForm();
    EXPECT_EQ(
        ui::testing::rowTexts(form->table(), 2),
        QStringList({"Limit inbound message size to 50 kB", "Warn on outbound message of 50 kB"}));
    EXPECT_EQ(ui::testing::rowTexts(form->table(), 3),
              QStringList({"Text when mail is available is OFF"}));
}

TEST_F(AccountFormTest, ExistingAccountShowsItsValuesAndOptionRowsThatOpenTheirScreens) {
    auto& defaults = UserDefaults::standard();
    // Set before the form opens. The outbound limit of 300 and the switch differ from a fresh
    // install's values, so the rows must come from the stored settings.
    defaults.setInteger("inboundSizeLimit", 50);
    defaults.setInteger("outboundSizeLimit", 300);
    defaults.setBool("SMSSwitchSetting", true);
    makeAccount("Ann", "ann", kPassword);
    openForm();
    // It edits the account now, so it is not titled as a registration.
    EXPECT_EQ(form->title(), "Account");
    EXPECT_TRUE(form->saveButton()->isEnabled());
    ASSERT_EQ(form->table()->numberOfSections(), 4);
    // The registration help is not shown once there is an account.
    EXPECT_EQ(form->table()->footerViewForSection(0), nullptr);
    EXPECT_EQ(field(kYourNameTag)->text(), "Ann");
    EXPECT_EQ(field(kUserNameTag)->text(), "ann");
    EXPECT_EQ(ui::testing::rowTexts(form->table(), 1),
              QStringList({"Remote servers configuration", "Remote Fetch Settings"}));
    EXPECT_EQ(
        ui::testing::rowTexts(form->table(), 2),
        QStringList({"Limit inbound message size to 50 kB", "Warn on outbound message of 300 kB"}));
    EXPECT_EQ(ui::testing::rowTexts(form->table(), 3),
              QStringList({"Text when mail is available is ON"}));
    harness->screenshot(screenshotName());

    // A size screen stores a value and asks the form to show it.
    defaults.setBool("SMSSwitchSetting", false);
    // Storing a setting does not redraw the row; the table reads it again when updateTable is
    // called.
    form->updateTable();
    EXPECT_EQ(ui::testing::rowTexts(form->table(), 3),
              QStringList({"Text when mail is available is OFF"}));

    // Each row with the object name of the screen it must open.
    const std::pair<IndexPath, const char*> rows[] = {{{1, 0}, "fetchedServersVC"},
                                                      {{1, 1}, "remoteFetchControlVC"},
                                                      {{2, 0}, "inboundSizeVC"},
                                                      {{2, 1}, "outboundSizeVC"},
                                                      {{3, 0}, "textSettingsVC"}};
    for (const auto& [ip, screen] : rows) {
        ASSERT_TRUE(ui::testing::tapRow(form->table(), ip));
        EXPECT_EQ(nav->topViewController()->objectName(), screen);
        // Goes back without animation, so the form is on top again before the next row is tapped.
        nav->popViewControllerAnimated(false);
        ui::testing::processEvents();
    }
    // The account rows open nothing.
    ASSERT_TRUE(ui::testing::tapRow(form->table(), {0, 0}));
    EXPECT_TRUE(formIsOnTop());
}

TEST_F(AccountFormTest, CancelDropsUnsavedChangesOfAnExistingAccountOnly) {
    Store& s = *hub.managedObjectContext();
    // A new registration first (no account yet), then the same with an account.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing account" : "new registration");
        Mail account = existing ? makeAccount("Ann", "ann", kPassword) : Mail();
        openForm();
        ASSERT_EQ(form->config().existsInContext(), existing);
        // Changes made elsewhere in the one store and not saved yet.
        Message_zintar draft = s.insertMessage();
        draft.setSubjectLine("unsaved elsewhere");
        if (existing) account.setName("changed elsewhere, unsaved");
        ASSERT_TRUE(ui::testing::pressBarButton(form, "Cancel"));
        EXPECT_EQ(s.exists(draft), !existing);
        if (existing) {
            // The unsaved name is gone and the last saved one is back.
            EXPECT_EQ(account.name(), "Ann");
        }
        EXPECT_EQ(nav->topViewController()->objectName(), "opener");
        EXPECT_EQ(accountCreatedCount(), 0);
        harness.reset();
        ui::testing::processEvents();
    }
}

// ---- First start of the program -------------------------------------------------------

TEST_F(AccountFormTest, FirstStartShowsTheFormAndAfterSaveTheMainMenuOffersMail) {
    // Wired as the program wires it.
    app::StartupScreens screens;
    app::addMainMenu(screens, hub);
    addAccountForm(screens, hub);
    app::AppStartup startup(hub, screens);
    ASSERT_TRUE(startup.didFinishLaunching());
    ui::NavigationController* appNav = startup.navigationController();
    QPointer<MainMenu> menu = qobject_cast<MainMenu*>(appNav->viewControllers().first());
    ASSERT_NE(menu, nullptr);
    // The form is pushed shortly after launch, not during it, so the test waits for it to be on
    // top.
    ASSERT_TRUE(ui::testing::runUntil(
        [&] { return qobject_cast<accountConfigView*>(appNav->topViewController()); }));
    auto* first = qobject_cast<accountConfigView*>(appNav->topViewController());
    // Without an account the menu has no "Mail" row; the check after Save shows that it appears
    // without a restart.
    EXPECT_FALSE(ui::testing::rowTexts(menu->myTableView(), 0).contains("Mail"));
    ui::testing::saveScreenshot(startup.window(), screenshotName("form"));

    typeInto(first->fieldWithTag(kYourNameTag), "Ann");
    typeInto(first->fieldWithTag(kUserNameTag), "ann");
    typeInto(first->fieldWithTag(kPasswordTag), kPassword);
    ASSERT_TRUE(ui::testing::pressBarButton(first, "Save"));
    // Saving takes the form off the stack and leaves the same menu object on top, not a newly made
    // one.
    ASSERT_TRUE(ui::testing::runUntil([&] { return appNav->topViewController() == menu.data(); }));
    EXPECT_TRUE(hub.hasActiveAccount());
    EXPECT_TRUE(ui::testing::rowTexts(menu->myTableView(), 0).contains("Mail"));
    ui::testing::saveScreenshot(startup.window(), screenshotName("menu"));
    startup.applicationWillTerminate();
}

}  // namespace
}  // namespace zintar
