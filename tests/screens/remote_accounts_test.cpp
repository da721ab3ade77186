// Remote accounts: the type table in both forms, the SSL switch, the fields
// that cannot be saved, the Return chain, a failed save, the list (order, add,
// open, delete), the collection switches and count, and an account made on
// these screens travelling in the next batch's poll block.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "peers/bz2.h"
#include "platform/credential_store.h"
#include "settings/account_config.h"
#include "settings/remote_accounts_vc.h"
#include "tests/screens/settings_page_fixture.h"
#include "tests/support/locked_credential_store.h"
#include "tests/support/recording_commander.h"
#include "transfer/outbound_batch.h"

namespace zintar {
namespace {

using ui::IndexPath;
using ui::UserInterfaceIdiom;

// Both paths are section and row on the settings page: the first opens the list of servers, the
// second the collection screen.
constexpr IndexPath kServersRow{1, 0};
constexpr IndexPath kFetchRow{1, 1};

// The helpers build on each other: openList() sets list, addForm() presses the add button of that
// list and sets form2, and field(), chooseType() and fill() work on form2. A test that opens an
// existing account by tapping its row has to set form2 itself.
class RemoteAccountsTest : public test::SettingsPageTest {
  protected:
    // The checks here and in addForm() are EXPECT, because ASSERT cannot be used in a function
    // that returns a value. A test goes on after a failure and may meet a null pointer.
    fetchedServersVC* openList(UserInterfaceIdiom idiom = UserInterfaceIdiom::Phone) {
        list = openRow<fetchedServersVC>(kServersRow, idiom);
        EXPECT_NE(list, nullptr);
        return list;
    }
    remoteServerFormVC* addForm() {
        EXPECT_TRUE(ui::testing::pressBarButtonItem(list->addButton()));
        // The cast is to the common base of the phone and tablet forms, so one pointer serves both
        // idioms.
        form2 = qobject_cast<remoteServerFormVC*>(nav->topViewController());
        EXPECT_NE(form2, nullptr);
        return form2;
    }
    QLineEdit* field(int f) { return form2->field(f); }
    // Chooses the type as the user does on the form of the idiom.
    void chooseType(int type) {
        // The phone form opens a separate list of types in its own navigation controller, while
        // the tablet form holds the list itself. In both lists the type number is the row number.
        if (auto* phone = qobject_cast<remoteServerVC*>(form2.data())) {
            phone->typeButton()->click();
            ui::testing::processEvents();
            auto* typesNav =
                qobject_cast<ui::NavigationController*>(phone->presentedViewController());
            ASSERT_NE(typesNav, nullptr);
            auto* types = qobject_cast<fetchAccountType*>(typesNav->topViewController());
            ASSERT_NE(types, nullptr);
            ASSERT_TRUE(ui::testing::tapRow(types->tableView(), {0, type}));
            // The form can be used again once the type list is gone, so the helper waits for that
            // before it returns.
            ASSERT_TRUE(ui::testing::runUntil([&] { return !phone->presentedViewController(); }));
        } else {
            auto* pad = qobject_cast<remoteServeriPadVC*>(form2.data());
            ASSERT_NE(pad, nullptr);
            ASSERT_TRUE(ui::testing::tapRow(pad->typeList(), {0, type}));
        }
    }
    // typeInto() adds to the text already in a field, so this expects empty fields. An empty
    // server leaves that field untouched, whether blank or filled by the chosen type.
    void fill(const QString& user, const QString& password, const QString& server) {
        test::typeInto(field(kRemoteUserName), user);
        test::typeInto(field(kRemotePassword), password);
        if (!server.isEmpty()) test::typeInto(field(kRemoteServer), server);
    }
    // Puts an account straight into the store without the form. The password follows from the
    // user, so "ann" gets "pw-ann". Port 143 and SSL off are the same for every type, so they say
    // nothing about what the form would have set.
    remoteServer addRemote(const std::string& server, const std::string& user, int type) {
        Store& s = *hub.managedObjectContext();
        remoteServer r = s.insertRemoteServer();
        r.setServerName(server);
        r.setAccountName(user);
        EXPECT_TRUE(r.setPassword("pw-" + user));
        r.setType(type);
        r.setPort(143);
        r.setUsingSSL(false);
        r.setIsEnabled(true);
        // The account has to be linked to the mail account before the save, since the tests read
        // it back through fetchServerAccounts().
        hub.mailAccount().addFetchServerAccountsObject(r);
        EXPECT_TRUE(hub.mocSave());
        return r;
    }
    QStringList listRows() { return ui::testing::rowTexts(list->theTableView(), 0); }
    // The key is read from the table by SQL. A missing row and a null column both give an empty
    // string. The password's item in the credential store is named "remoteServer." followed by
    // this key, so a test that deletes the account has to fetch the key beforehand.
    std::string credentialKeyOf(const remoteServer& r) {
        sqlite::Statement st(hub.managedObjectContext()->db(),
                             "SELECT credentialKey FROM remote_server WHERE id = ?1");
        st.bind(1, r.rowId());
        return st.step() && !st.isNull(0) ? st.text(0) : std::string();
    }

    // A QPointer turns null when its object is deleted, so a form that has closed leaves no
    // dangling pointer here.
    QPointer<fetchedServersVC> list;
    QPointer<remoteServerFormVC> form2;
};

// What the form has to show once a type is chosen. The type is also the row tapped in the type
// list.
struct TypeCase {
    int type;
    const char* port;
    const char* presetKey;  // nullptr: the server field is emptied
    int ssl;                // 0 off, 1 on, -1 kept
    bool sslLocked;
    bool allLocked;
};
// Type 3, for example, gives port 993, an empty server and SSL on with its switch locked, while
// port and server stay editable. Type 7 sets port 110 and keeps SSL as it was. Types 4 to 8 take
// their server from the user defaults, so the table holds the key and not the host, and they lock
// server, port and switch together.
const TypeCase kTypeTable[] = {
    {0, "110", nullptr, 0, false, false},         {1, "143", nullptr, 0, false, false},
    {2, "995", nullptr, 1, true, false},          {3, "993", nullptr, 1, true, false},
    {4, "143", kPresetHostAOLKey, 0, true, true}, {5, "995", kPresetHostMSNKey, 1, true, true},
    {6, "995", kPresetHostMSNKey, 1, true, true}, {7, "110", kPresetHostYahooKey, -1, true, true},
    {8, "995", kPresetHostATTKey, 1, true, true},
};

// Runs the same table against the phone form and the tablet form; the parameter decides which one
// openList() brings up.
class RemoteTypeTableTest : public RemoteAccountsTest,
                            public ::testing::WithParamInterface<UserInterfaceIdiom> {};

TEST_P(RemoteTypeTableTest, EachTypeSetsPortServerSSLAndLocks) {
    openList(GetParam());
    addForm();
    // The object name proves that the idiom really led to its own form class, so the table is not
    // run twice on the same one.
    EXPECT_EQ(form2->objectName(),
              GetParam() == UserInterfaceIdiom::Pad ? "remoteServeriPadVC" : "remoteServerVC");
    EXPECT_EQ(form2->title(), "Add Remote Server");
    // The title shows whole between Cancel and Save, on a phone's narrow bar too.
    EXPECT_EQ(nav->titleLabel()->text(), "Add Remote Server");
    EXPECT_EQ(ui::testing::titleProblem(nav), QString());
    // Both starting states are needed for type 7, which keeps SSL: with one state alone, a form
    // that set SSL to that value would pass too. All eighteen passes use the same form, so
    // leftovers of one type would show in the next.
    for (bool sslBefore : {true, false}) {
        for (const TypeCase& c : kTypeTable) {
            SCOPED_TRACE(::testing::Message() << "type " << c.type << " ssl before " << sslBefore);
            // A known state: "POP", a server typed by hand, SSL as given.
            chooseType(0);
            // Choosing type 0 has just emptied the server, so the field holds this host alone.
            test::typeInto(field(kRemoteServer), "old.example.org");
            // Type 0 turns SSL off, so one click turns it on and moves the port from 110 to 995.
            if (sslBefore) form2->sslSwitch()->click();
            EXPECT_EQ(field(kRemotePort)->text(), sslBefore ? "995" : "110");

            chooseType(c.type);
            EXPECT_EQ(form2->form().accountType(), c.type);
            EXPECT_EQ(field(kRemotePort)->text(), c.port);
            const QString server =
                c.presetKey
                    ? QString::fromStdString(UserDefaults::standard().stringForKey(c.presetKey))
                    : QString();
            // A preset must have a host in the defaults. With an empty one, the comparison below
            // would also accept a form that merely cleared the field.
            EXPECT_EQ(server.isEmpty(), c.presetKey == nullptr);
            EXPECT_EQ(field(kRemoteServer)->text(), server);
            // A negative ssl stands for "kept", so the expected state is then the one set before
            // the type was chosen.
            EXPECT_EQ(form2->sslSwitch()->isChecked(), c.ssl < 0 ? sslBefore : c.ssl == 1);
            EXPECT_EQ(form2->sslSwitch()->isEnabled(), !c.sslLocked);
            EXPECT_EQ(field(kRemotePort)->isEnabled(), !c.allLocked);
            EXPECT_EQ(field(kRemoteServer)->isEnabled(), !c.allLocked);
            EXPECT_TRUE(field(kRemoteUserName)->isEnabled());
            if (c.type == 3 && sslBefore) harness->screenshot(screenshotName("secureIMAP"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Idioms, RemoteTypeTableTest,
                         ::testing::Values(UserInterfaceIdiom::Phone, UserInterfaceIdiom::Pad),
                         [](const auto& info) {
                             // The name becomes the suffix of the test, so it has to differ
                             // between the two idioms.
                             return info.param == UserInterfaceIdiom::Pad ? "Tablet" : "Phone";
                         });

TEST_F(RemoteAccountsTest, TheSSLSwitchMovesThePortOfPOPAndIMAPOnly) {
    openList();
    addForm();
    // Each case is a type, its port with SSL on and its port with SSL off. For type 5 both are
    // 995, because the switch must not move that port.
    const std::tuple<int, const char*, const char*> cases[] = {
        {0, "995", "110"}, {1, "993", "143"}, {5, "995", "995"}};
    for (const auto& [type, on, off] : cases) {
        SCOPED_TRACE(type);
        // The type is set on the form's model and toggleSSL() is called directly, because the
        // switch is locked for type 5 and a click could not reach it.
        form2->form().setAccountType(type);
        form2->toggleSSL(true);
        EXPECT_EQ(field(kRemotePort)->text(), on);
        form2->toggleSSL(false);
        EXPECT_EQ(field(kRemotePort)->text(), off);
    }
    // The phone's type list marks an unknown type as "POP".
    form2->setAccountType(42);
    // openList() was called without an idiom, which means the phone, so this cast has to succeed.
    auto* phone = qobject_cast<remoteServerVC*>(form2.data());
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(phone->typeButton()->text(), "POP");
    phone->showAccountTypes();
    ui::testing::processEvents();
    auto* typesNav = qobject_cast<ui::NavigationController*>(phone->presentedViewController());
    ASSERT_NE(typesNav, nullptr);
    auto* types = qobject_cast<fetchAccountType*>(typesNav->topViewController());
    ASSERT_NE(types, nullptr);
    // Type 42 has no row of its own, so the checkmark is expected on row 0, in line with the "POP"
    // on the button.
    EXPECT_EQ(types->tableView()->cellForRowAtIndexPath({0, 0})->accessoryType(),
              ui::TableViewCellAccessoryType::Checkmark);
    harness->screenshot(screenshotName("types"));
}

TEST_F(RemoteAccountsTest, SaveWaitsForFourFieldsThePortAndNamesThatTheRequestCanCarry) {
    struct ProblemCase {
        int field;
        const char* text;
        bool problem;
    };
    // The port cases sit on the edges: 1 and 65535 pass, 0 and 65536 do not. An empty port counts
    // as no problem here, since a field not yet filled gets no message; Save is held back for it
    // separately, as the steps on the form show.
    const ProblemCase cases[] = {
        {kRemotePort, "1", false},
        {kRemotePort, "65535", false},
        {kRemotePort, "0", true},
        {kRemotePort, "65536", true},
        {kRemotePort, "-110", true},
        {kRemotePort, "110x", true},
        {kRemotePort, "abc", true},
        {kRemotePort, "", false},
        {kRemoteServer, "mail.ex-1.org", false},
        {kRemoteServer, "mail ex.org", true},
        {kRemoteUserName, "ann@ex.org", false},
        {kRemoteUserName, "ann \"x", true},
        {kRemoteUserName, "ann\r\npoll evil", true},
        // The quoted strings of the poll line are read with backslash escapes.
        {kRemoteUserName, "DOMAIN\\ann", true},
        {kRemotePassword, "pw\\", true},
        {kRemotePassword, "p@ss'w0rd!", false},
        {kRemotePassword, "pass word", true},
        {kRemotePassword, "pw\" to x@y.zz", true},
        {kRemotePassword, "pw\nx", true},
    };
    for (const ProblemCase& c : cases) {
        // The rule is checked without a form first. User name and password are written between
        // quotes on a single poll line, so a quote or a line break inside them would change how
        // that line is read.
        EXPECT_EQ(remoteFieldProblem(c.field, c.text).has_value(), c.problem)
            << c.field << " " << c.text;
    }

    openList();
    addForm();
    EXPECT_FALSE(form2->saveButton()->isEnabled());
    chooseType(1);
    // Type 1 supplies port 143 but no server, so the missing server is the one thing that holds
    // Save back.
    fill("ann", "pw", "");
    EXPECT_FALSE(form2->saveButton()->isEnabled());  // no server
    test::typeInto(field(kRemoteServer), "imap.ex.org");
    EXPECT_TRUE(form2->saveButton()->isEnabled());
    test::clearField(field(kRemotePort));
    // The server, user name and password are still good, so the empty port alone disables Save.
    EXPECT_FALSE(form2->saveButton()->isEnabled());
    test::typeInto(field(kRemotePort), "99999");
    EXPECT_FALSE(form2->saveButton()->isEnabled());
    EXPECT_EQ(form2->problemLabel(kRemotePort)->text(), "A port number from 1 to 65535");
    test::clearField(field(kRemotePort));
    // A valid port is put back, so the next refusal can come from the password alone.
    test::typeInto(field(kRemotePort), "143");
    // Added to the "pw" already there, this makes the password pw\x, with a single backslash.
    test::typeInto(field(kRemotePassword), "\\x");
    EXPECT_FALSE(form2->saveButton()->isEnabled());
    EXPECT_EQ(form2->problemLabel(kRemotePassword)->text(),
              "No spaces, quotes, backslashes or line breaks");
    harness->screenshot(screenshotName());
    // The press has to fail on the disabled button, and the account list must still be empty
    // afterwards.
    EXPECT_FALSE(ui::testing::pressBarButton(form2, "Save"));
    EXPECT_TRUE(hub.mailAccount().fetchServerAccounts().empty());
}

TEST_F(RemoteAccountsTest, ReturnWalksTheFieldsOfEachForm) {
    for (UserInterfaceIdiom idiom : {UserInterfaceIdiom::Phone, UserInterfaceIdiom::Pad}) {
        SCOPED_TRACE(idiom == UserInterfaceIdiom::Pad ? "tablet" : "phone");
        form.clear();
        openList(idiom);
        addForm();
        // The tablet form starts in the user name.
        if (idiom == UserInterfaceIdiom::Pad) {
            // Asked of the form itself, this gives the field that has the focus before the test
            // has touched any of them.
            EXPECT_EQ(form2->focusWidget(), field(kRemoteUserName));
        }
        // Filled, so that Save is on offer: Return must still only move on.
        chooseType(1);
        fill("ann", "pw", "imap.ex.org");
        ASSERT_TRUE(form2->saveButton()->isEnabled());
        field(kRemoteUserName)->setFocus();
        // Starting in the user name, Return goes to the password, then the server, then the port.
        for (int f : {kRemotePassword, kRemoteServer, kRemotePort}) {
            test::pressKey(QApplication::focusWidget(), Qt::Key_Return);
            EXPECT_EQ(QApplication::focusWidget(), field(f));
        }
        // Return in the port, the last field, differs by idiom: the tablet form goes round to the
        // user name, while the phone form gives up the focus.
        test::pressKey(QApplication::focusWidget(), Qt::Key_Return);
        if (idiom == UserInterfaceIdiom::Pad) {
            EXPECT_EQ(QApplication::focusWidget(), field(kRemoteUserName));
        } else {
            EXPECT_FALSE(field(kRemotePort)->hasFocus());
        }
        // The model has to agree with the focus seen above: it names a next field after the port
        // on the tablet and none on the phone.
        EXPECT_EQ(form2->form().nextFieldAfterReturn(kRemotePort).has_value(),
                  idiom == UserInterfaceIdiom::Pad);
        // Had Return triggered Save, the form would have closed and an account would be in the
        // store.
        EXPECT_EQ(nav->topViewController(), form2.data());
        EXPECT_TRUE(hub.mailAccount().fetchServerAccounts().empty());
    }
}

TEST_F(RemoteAccountsTest, AFailedSaveIsAlertedAndTheFormKeepsWhatWasTyped) {
    openList(UserInterfaceIdiom::Pad);
    addForm();
    chooseType(3);
    fill("ann", "pw-imap-1", "imap.ex.org");
    // The fault is set right before Save, so that opening and filling the form are not touched by
    // it.
    test::makeNextSaveFail(hub);
    ASSERT_TRUE(ui::testing::pressBarButton(form2, "Save"));
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Can't save");
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "Ok");
    EXPECT_TRUE(ui::testing::pressAlertButton("Ok"));
    EXPECT_EQ(nav->topViewController(), form2.data());
    EXPECT_EQ(field(kRemoteUserName)->text(), "ann");
    EXPECT_EQ(field(kRemotePassword)->text(), "pw-imap-1");
    // Port 993 came from choosing type 3 and was not typed, yet it has to survive the failed save
    // like the typed fields.
    EXPECT_EQ(field(kRemotePort)->text(), "993");
    // The account that could not be saved must not stay attached to the mail account either.
    EXPECT_TRUE(hub.mailAccount().fetchServerAccounts().empty());

    // Once the store saves again, the same form stores one account.
    test::clearSaveFault(hub);
    ASSERT_TRUE(ui::testing::pressBarButton(form2, "Save"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == list.data(); }));
    // A count of one shows that the failed attempt left no second account behind to be stored
    // along with this one.
    ASSERT_EQ(hub.mailAccount().fetchServerAccounts().size(), 1u);
    EXPECT_EQ(listRows(), QStringList({"imap.ex.org"}));
}

TEST_F(RemoteAccountsTest, APasswordTheKeyringCannotGiveIsSaidUnderTheFieldAndNeverSavedAsEmpty) {
    // The replacement store has to be in place before addRemote() writes the password. Reads are
    // locked after that and before the form opens, so the password exists but cannot be fetched.
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    makeAccount();
    remoteServer r = addRemote("imap.ex.org", "ann", 1);
    keyring.lockReads();
    openList();
    ASSERT_TRUE(ui::testing::tapRow(list->theTableView(), {0, 0}));
    form2 = qobject_cast<remoteServerFormVC*>(nav->topViewController());
    ASSERT_NE(form2, nullptr);
    // The field stays empty and the message below it gives the reason, so an unreadable password
    // is not mistaken for one that was never set.
    EXPECT_TRUE(field(kRemotePassword)->text().isEmpty());
    QLabel* problem = form2->problemLabel(kRemotePassword);
    EXPECT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->text(), kPasswordUnreadableProblem);
    // Other changes do not let Save put the empty field over the stored password.
    test::typeInto(field(kRemoteUserName), "2");
    // addRemote() stored the account as enabled, so this click turns it off in the form.
    form2->isEnabledSwitch()->click();
    EXPECT_FALSE(form2->saveButton()->isEnabled());
    harness->screenshot(screenshotName("phone"));
    // save() is called past the disabled button, to show that the model refuses by itself and does
    // not rely on the screen.
    EXPECT_EQ(form2->form().save(), RemoteServerForm::SaveOutcome::Refused);
    // Reads have to work again before the stored password can be compared. User name and enabled
    // state are unchanged too, so the refused save stored no part of the form.
    keyring.unlockReads();
    EXPECT_EQ(r.password(), "pw-ann");
    EXPECT_EQ(r.accountName(), "ann");
    EXPECT_TRUE(r.isEnabled());

    // A password typed anew is what Save stores, with the other changes.
    keyring.lockReads();
    // Reads are locked again at this point, so Save has to manage without the old password. Typing
    // a new one takes the message away and enables the button.
    test::typeInto(field(kRemotePassword), "pw-new-1");
    EXPECT_FALSE(problem->isVisible());
    ASSERT_TRUE(form2->saveButton()->isEnabled());
    ASSERT_TRUE(ui::testing::pressBarButton(form2, "Save"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == list.data(); }));
    keyring.unlockReads();
    EXPECT_EQ(r.password(), "pw-new-1");
    // The "2" typed before the refusal was added to "ann", and the click on the switch still
    // counts: both edits stayed in the form and are stored now.
    EXPECT_EQ(r.accountName(), "ann2");
    EXPECT_FALSE(r.isEnabled());
}

TEST_F(RemoteAccountsTest, TheListIsSortedByServerAndOpensEditsAndDeletesItsAccounts) {
    makeAccount();
    // The accounts are added out of order, so the sorted rows cannot come from the order of
    // insertion.
    addRemote("pop.zeta.org", "zed", 0);
    remoteServer aol = addRemote("imap.aol.com", "amy", 4);
    addRemote("mail.mid.org", "mo", 1);
    openList();
    EXPECT_EQ(list->title(), "Remote Servers");
    EXPECT_EQ(listRows(), QStringList({"imap.aol.com", "mail.mid.org", "pop.zeta.org"}));
    auto* cell = list->theTableView()->cellForRowAtIndexPath({0, 0});
    EXPECT_EQ(cell->detailTextLabel()->text(), "amy");
    EXPECT_EQ(cell->accessoryType(), ui::TableViewCellAccessoryType::DisclosureIndicator);
    harness->screenshot(screenshotName("phone"));

    // An add form cancelled leaves the list usable.
    addForm();
    // The form comes off the stack, and the account opened next is reached through the same list
    // object.
    ASSERT_TRUE(ui::testing::pressBarButton(form2, "Cancel"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == list.data(); }));

    // An existing AOL account opens with its fields unlocked until a type is chosen.
    ASSERT_TRUE(ui::testing::tapRow(list->theTableView(), {0, 0}));
    form2 = qobject_cast<remoteServerFormVC*>(nav->topViewController());
    ASSERT_NE(form2, nullptr);
    EXPECT_EQ(field(kRemoteServer)->text(), "imap.aol.com");
    EXPECT_EQ(field(kRemotePassword)->text(), "pw-amy");
    EXPECT_EQ(field(kRemotePort)->text(), "143");
    // Choosing type 4 would lock server, port and switch, as kTypeTable says. Opening a stored
    // account of that type must not, so these fields can still be edited.
    EXPECT_TRUE(field(kRemoteServer)->isEnabled());
    EXPECT_TRUE(field(kRemotePort)->isEnabled());
    EXPECT_TRUE(form2->sslSwitch()->isEnabled());
    EXPECT_TRUE(form2->saveButton()->isEnabled());
    test::typeInto(field(kRemoteUserName), "2");
    ASSERT_TRUE(ui::testing::pressBarButton(form2, "Save"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == list.data(); }));
    // The handle taken before the edit shows the new name, so Save changed the existing row and
    // did not add another. The list has to show it as well, without being opened again.
    EXPECT_EQ(aol.accountName(), "amy2");
    EXPECT_EQ(list->theTableView()->cellForRowAtIndexPath({0, 0})->detailTextLabel()->text(),
              "amy2");

    // Deleting takes the password with the row.
    const std::string key = credentialKeyOf(aol);
    // The key is read while the row still exists, because the column that holds it goes with the
    // row.
    ASSERT_FALSE(key.empty());
    // The item has to be there now, or its absence after the deletion would prove nothing.
    ASSERT_TRUE(CredentialStore::shared().secret(kCredentialService, "remoteServer." + key));
    // The rows below move up after each deletion, so deleting row 0 three times empties the list.
    // The AOL account, whose key was taken, is the first to go.
    for (int n = 3; n > 0; --n) ASSERT_TRUE(ui::testing::deleteRow(list->theTableView(), {0, 0}));
    EXPECT_TRUE(listRows().isEmpty());
    EXPECT_TRUE(hub.mailAccount().fetchServerAccounts().empty());
    EXPECT_FALSE(CredentialStore::shared().secret(kCredentialService, "remoteServer." + key));
}

TEST_F(RemoteAccountsTest, AnAccountWhosePasswordTheKeyringKeepsStaysAndTheUserIsTold) {
    test::LockableCredentialStore& keyring = test::useLockableCredentialStore();
    makeAccount();
    remoteServer kept = addRemote("imap.ex.org", "ann", 1);
    // The item's name is put together before any deletion, as the key can no longer be read once
    // the row is gone.
    const std::string item = "remoteServer." + credentialKeyOf(kept);
    openList();
    // Removals alone are locked. Reading still works, so the password can be checked further down.
    keyring.lockRemovals(true);
    ASSERT_TRUE(ui::testing::deleteRow(list->theTableView(), {0, 0}));
    ui::AlertView* alert = ui::testing::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), kRemoteNotDeletedTitle);
    EXPECT_EQ(alert->message(), kRemoteNotDeletedMessage);
    harness->screenshot(screenshotName("alert"));
    ASSERT_TRUE(ui::testing::pressAlertButton("Ok"));
    EXPECT_EQ(listRows(), QStringList({"imap.ex.org"}));
    EXPECT_EQ(hub.mailAccount().fetchServerAccounts().size(), 1u);
    // A deletion left pending in the store would be carried out by the next unrelated save, so the
    // failed attempt has to be undone completely.
    EXPECT_FALSE(hub.managedObjectContext()->hasChanges()) << "nothing waits to be saved";
    EXPECT_EQ(kept.password(), "pw-ann");

    // Once the keyring lets it go, the account goes with its password.
    keyring.lockRemovals(false);
    ASSERT_TRUE(ui::testing::deleteRow(list->theTableView(), {0, 0}));
    // The second attempt succeeds, so no alert may appear, whether a new one or the one dismissed
    // before.
    EXPECT_EQ(ui::testing::visibleAlert(), nullptr);
    EXPECT_TRUE(listRows().isEmpty());
    EXPECT_TRUE(hub.mailAccount().fetchServerAccounts().empty());
    EXPECT_FALSE(CredentialStore::shared().secret(kCredentialService, item));
}

TEST_F(RemoteAccountsTest, TheCollectionScreenStoresEachSwitchAndABoundedCount) {
    // Text and the count stored for it. Values above 255 become 255, even one too long for 64
    // bits, and text without leading digits gives 0. "12abc" counts as 12. A negative number gives
    // 10, not 0.
    const std::pair<const char*, std::int64_t> counts[] = {
        {"300", 255},  {"-5", 10},   {"abc", 0}, {"", 0},
        {"12abc", 12}, {"255", 255}, {"0", 0},   {"99999999999999999999", 255}};
    for (const auto& [text, stored] : counts)
        EXPECT_EQ(RemoteFetchControl::fetchNumberForText(text), stored) << text;

    auto& defaults = UserDefaults::standard();
    // The switch starts off, so the single click below has to turn it on.
    EXPECT_FALSE(defaults.boolForKey("remoteFetchEnabled"));
    auto* page = openRow<remoteFetchControlVC>(kFetchRow);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->numberToFetch()->text(),
              QString::number(defaults.integerForKey("fetchNumber")));
    page->remoteFetchEnabled()->click();
    page->debugInfo()->click();
    EXPECT_TRUE(defaults.boolForKey("remoteFetchEnabled"));
    // This switch was not clicked. It must stay off while its two neighbours are on, which shows
    // that each writes its own setting.
    EXPECT_FALSE(defaults.boolForKey("remoteFetchAsyncMode"));
    EXPECT_TRUE(defaults.boolForKey("remoteFetchDebugMode"));
    // typeInto() would add to the count already shown, so the field is emptied first.
    test::clearField(page->numberToFetch());
    test::typeInto(page->numberToFetch(), "300");
    EXPECT_EQ(page->numberToFetch()->text(), "300");  // shows what was typed
    EXPECT_EQ(defaults.integerForKey("fetchNumber"), 255);
    harness->screenshot(screenshotName("phone"));

    // Shown again as stored.
    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    // A page opened again has to fill itself from the stored settings, so it shows the bounded 255
    // and not the 300 typed before.
    page = openRow<remoteFetchControlVC>(kFetchRow);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->remoteFetchEnabled()->isChecked());
    EXPECT_FALSE(page->asyncMode()->isChecked());
    EXPECT_TRUE(page->debugInfo()->isChecked());
    EXPECT_EQ(page->numberToFetch()->text(), "255");
}

// All bytes of the regular files under a folder.
std::vector<std::pair<std::string, std::string>> filesUnder(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        // Directories and other special entries are skipped. Contents are kept as raw bytes, so a
        // search also finds text inside a binary file such as the database.
        if (e.is_regular_file()) out.emplace_back(e.path().string(), test::readFileOrDie(e.path()));
    }
    return out;
}

TEST_F(RemoteAccountsTest,
       AnAccountMadeHereTravelsInTheNextPollBlockWithItsPasswordOnlyInTheKeyring) {
    openList(UserInterfaceIdiom::Pad);
    addForm();
    chooseType(3);  // "Secure IMAP": IMAP over SSL on 993
    fill("ann.r", "Xq7-s3cret", "imap.example.org");
    // The poll block below has to carry this account, so the click must leave it enabled.
    form2->isEnabledSwitch()->click();
    harness->screenshot(screenshotName("tablet"));
    ASSERT_TRUE(ui::testing::pressBarButton(form2, "Save"));
    ASSERT_TRUE(ui::testing::runUntil([&] { return nav->topViewController() == list.data(); }));
    EXPECT_EQ(listRows(), QStringList({"imap.example.org"}));
    harness->screenshot(screenshotName("list"));
    ASSERT_TRUE(ui::testing::pressBackButton(nav));

    auto* fetch = openRow<remoteFetchControlVC>(kFetchRow, UserInterfaceIdiom::Pad);
    ASSERT_NE(fetch, nullptr);
    fetch->remoteFetchEnabled()->click();
    test::clearField(fetch->numberToFetch());
    // This number comes back as the last one in the header line of the batch.
    test::typeInto(fetch->numberToFetch(), "25");
    harness->screenshot(screenshotName("fetch"));
    // The settings are written out before the files are searched and the batch is built.
    ASSERT_TRUE(UserDefaults::standard().synchronize());

    // The password is in the credential store and in no file of the data folder.
    const std::vector<remoteServer> accounts = hub.mailAccount().fetchServerAccounts();
    ASSERT_EQ(accounts.size(), 1u);
    const std::string key = credentialKeyOf(accounts[0]);
    // The item is checked first, so that the search below proves the password is kept apart from
    // the files, not that it was lost.
    EXPECT_EQ(CredentialStore::shared().secret(kCredentialService, "remoteServer." + key),
              std::optional<std::string>("Xq7-s3cret"));
    for (const auto& [path, bytes] : filesUnder(data_.path()))
        EXPECT_EQ(bytes.find("Xq7-s3cret"), std::string::npos) << path;

    // The next batch: only the poll block, byte for byte.
    auto commander = std::make_shared<test::RecordingCommander>();
    OutboundBatchBuilder builder(hub, commander, false);
    // No message was composed in this test, so the batch has nothing but the poll block to carry.
    builder.convertOutboxMessages();
    builder.processMail();
    ui::testing::processEvents();
    // The index names the batch file, so a negative one would mean there is no batch to read.
    ASSERT_GE(builder.outboundIndex(), 0);
    std::string error;
    // The batch is stored compressed, so it has to be unpacked before its text can be compared.
    auto batch = peers::bz2Decompress(
        test::readFileOrDie(builder.batchPath(builder.outboundIndex())), 1 << 20, &error);
    ASSERT_TRUE(batch) << error;
    // Type 3 gives the protocol, port 993 and the closing "ssl". User name and password stand in
    // quotes, and the line ends with a line break.
    const std::string command =
        "poll imap.example.org protocol IMAP port 993 username \"ann.r\" password "
        "\"Xq7-s3cret\" to ann@example.com ssl\n";
    // The header holds the mail address, the length of the command in bytes and the count typed
    // earlier. The length includes the final line break, which makes 107 here.
    EXPECT_EQ(*batch,
              "ann@example.com " + std::to_string(command.size()) + " fetch 0 0 25\n" + command);

    // Deleting the account removes its credential-store item.
    ASSERT_TRUE(ui::testing::pressBackButton(nav));
    // The collection screen was left by the back button, so the list is opened afresh from the
    // settings page.
    openList(UserInterfaceIdiom::Pad);
    ASSERT_TRUE(ui::testing::deleteRow(list->theTableView(), {0, 0}));
    // The key was read before the deletion, so the item can still be looked up by name and has to
    // be gone.
    EXPECT_FALSE(CredentialStore::shared().secret(kCredentialService, "remoteServer." + key));
}

}  // namespace
}  // namespace zintar
