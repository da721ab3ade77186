// The search screen: typing searches at once, the four toggles and their titles,
// the rows as a message list shows them (read a screenful at a time), and a
// hit opening in the reader.
#include <QLabel>
#include <QLineEdit>

#include "mailui/mail_folder_vc.h"
#include "mailui/mailbox_vc.h"
#include "mailui/search_message_vc.h"
#include "mailui/the_message_vc.h"
#include "platform/clock.h"
#include "store/store.h"
#include "tests/support/screen_test.h"
#include "tests/transfer/outbound_test_support.h"
#include "ui/navigation_controller.h"
#include "ui/tags.h"
#include "ui/testing/screen_harness.h"
#include "ui/window.h"

namespace zintar::test {
namespace {

class SearchScreenTest : public ::testing::Test {
  protected:
    void TearDown() override {
        harness.reset();
        ui::testing::processEvents();
        clock::setOffsetForTesting(0);
    }

    struct Spec {
        std::string subject;
        std::string body;
        std::pair<std::string, std::string> from;
        std::string to;
        int status = MessageStatus::kRead;
        int mailbox = MailboxIndex::kInbox;  // -1: none
        double date = 0;
    };
    Message_zintar add(const Spec& spec) {
        Store& s = hub.store();
        Message_zintar m = s.insertMessage();
        m.setSubjectLine(spec.subject);
        m.setMessageBody(spec.body);
        m.setStatus(spec.status);
        m.setDateSent(Date{spec.date});
        if (!spec.from.first.empty() || !spec.from.second.empty()) {
            fromAddress f = s.insertFromAddress();
            f.setName(spec.from.first);
            f.setEmailAddress(spec.from.second);
            m.setFromAddressee(f);
        }
        if (!spec.to.empty()) {
            addressee a = s.insertAddressee();
            a.setEmailAddress(spec.to);
            m.addAddressesObject(a);
        }
        if (spec.mailbox >= 0) m.setMailbox(hub.mailbox(spec.mailbox));
        EXPECT_TRUE(hub.app.mocSave());
        return m;
    }

    searchMessageVC* show(ui::UserInterfaceIdiom idiom = ui::UserInterfaceIdiom::Phone) {
        harness = std::make_unique<ui::testing::ScreenHarness>(idiom);
        list = new mailBoxVC(hub.app);
        list->setAccount(hub.account);
        nav = harness->showInNavigationController(list);
        ui::testing::processEvents();
        list->showSearch();
        ui::testing::processEvents();
        return qobject_cast<searchMessageVC*>(nav->topViewController());
    }
    // Types into the search bar, key by key, as the user does, and waits until the search
    // has found every hit.
    void type(searchMessageVC* vc, const QString& text) {
        vc->theSearchBar()->setFocus();
        ui::testing::typeText(text);
        ui::testing::processEvents();
        ASSERT_TRUE(ui::testing::runUntil([&] { return !vc->searching(); }));
    }
    QStringList subjects(searchMessageVC* vc) {
        QStringList out;
        for (int r = 0; r < static_cast<int>(vc->messages().size()); ++r)
            out << vc->contentForRow(r).subject;
        return out;
    }
    QStringList toggleTitles(searchMessageVC* vc) {
        return {vc->subjectButton()->title(), vc->toButton()->title(), vc->fromButton()->title(),
                vc->bodyButton()->title()};
    }

    OutboundHub hub;
    std::unique_ptr<ui::testing::ScreenHarness> harness;
    mailBoxVC* list = nullptr;
    ui::NavigationController* nav = nullptr;
};

TEST_F(SearchScreenTest, TypingSearchesAndTheTogglesChooseWhatIsSearched) {
    // Now is noon (UTC) on 6 March 2025; the dates are at noon too, so that the day is the
    // same in any time zone.
    clock::setOffsetForTesting(1741262400 - Date::now().secondsSince1970);
    add({"Hola", "saludos", {"José Álvarez", "jalvarez@example.es"}, "", 1, 0, 1741003200});
    add({"Crew list", "jose will join", {"Captain", "captain@example.org"}, "", 2, 0, 1741003300});
    add({"Treffen in der Straße",
         "",
         {"", "hans@example.de"},
         "jose@example.org",
         0,
         3,
         1741100000});
    add({"Draft to Jose", "", {"Jane Roe", "jroe@example.net"}, "", 7, 2, 1741176000});
    searchMessageVC* vc = show();
    ASSERT_NE(vc, nullptr);
    EXPECT_EQ(vc->title(), "Search");
    EXPECT_EQ(ui::testing::focusedWidget(), vc->theSearchBar()) << "the screen starts in the bar";
    EXPECT_EQ(toggleTitles(vc), (QStringList{"✓ Subject", "✓ To", "✓ From", "✓ Body"}));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(vc->searchSettings()[static_cast<std::size_t>(i)]);
    EXPECT_EQ(vc->fromButton()->tag(), searchMessageVC::kFrom);

    type(vc, "JOSE");
    EXPECT_EQ(subjects(vc),
              (QStringList{"Hola", "Crew list", "Treffen in der Straße", "Draft to Jose"}));
    harness->screenshot("SearchScreen_hits");

    // The rows as a message list shows them.
    EXPECT_TRUE(vc->contentForRow(0).dot) << "unread";
    EXPECT_EQ(vc->contentForRow(0).sender, "José Álvarez");
    EXPECT_FALSE(vc->contentForRow(1).dot) << "read";
    EXPECT_EQ(vc->contentForRow(1).preview, "jose will join");
    EXPECT_TRUE(vc->contentForRow(2).dot) << "not queued";
    EXPECT_EQ(vc->contentForRow(2).sender, "hans@example.de") << "no name: the address";
    EXPECT_FALSE(vc->contentForRow(3).dot)
        << "too large and waiting: no dot here, unlike the message list";
    EXPECT_EQ(vc->contentForRow(3).sender, "Jane Roe") << "the sender, also in the Outbox";
    EXPECT_EQ(vc->contentForRow(3).date, "Yesterday");
    EXPECT_EQ(vc->contentForRow(0).date, "Mar 3, 2025");
    auto* cell = qobject_cast<mailFolderCell*>(
        vc->theTableView()->cellForRowAtIndexPath(ui::IndexPath{0, 0}));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->label(mailFolderCell::kSubject)->text(), "Hola");
    EXPECT_EQ(ui::tag(cell->label(mailFolderCell::kDot)), 6);
    EXPECT_EQ(cell->dotImageName(), "blueDot.png");
    EXPECT_EQ(vc->theTableView()->rectForRowAtIndexPath({0, 0}).height(), 88);

    // Each toggle off takes its kind of hit away.
    ASSERT_TRUE(ui::testing::pressBarButtonItem(vc->fromButton()));
    EXPECT_EQ(vc->fromButton()->title(), "From");
    EXPECT_FALSE(vc->searchSettings()[searchMessageVC::kFrom]);
    EXPECT_EQ(subjects(vc), (QStringList{"Crew list", "Treffen in der Straße", "Draft to Jose"}));
    ASSERT_TRUE(ui::testing::pressBarButtonItem(vc->bodyButton()));
    EXPECT_EQ(subjects(vc), (QStringList{"Treffen in der Straße", "Draft to Jose"}));
    ASSERT_TRUE(ui::testing::pressBarButtonItem(vc->toButton()));
    EXPECT_EQ(subjects(vc), QStringList{"Draft to Jose"});
    ASSERT_TRUE(ui::testing::pressBarButtonItem(vc->subjectButton()));
    EXPECT_TRUE(subjects(vc).isEmpty()) << "every switch off: nothing";
    EXPECT_EQ(toggleTitles(vc), (QStringList{"Subject", "To", "From", "Body"}));
    ASSERT_TRUE(ui::testing::pressBarButtonItem(vc->toButton()));
    EXPECT_EQ(vc->toButton()->title(), "✓ To");
    EXPECT_EQ(subjects(vc), QStringList{"Treffen in der Straße"});

    // Clearing the text keeps the last hits.
    vc->theSearchBar()->clear();
    ui::testing::processEvents();
    EXPECT_EQ(subjects(vc), QStringList{"Treffen in der Straße"});
    // A toggle's title without the check mark stays as it is when it goes off.
    vc->subjectButton()->setTitle("Subject line");
    vc->toggleButton(vc->subjectButton());
    EXPECT_EQ(vc->subjectButton()->title(), "✓ Subject line");
    vc->toggleButton(vc->subjectButton());
    EXPECT_EQ(vc->subjectButton()->title(), "Subject line");
}

TEST_F(SearchScreenTest, AHitOpensInTheReaderWithNoListBehindIt) {
    add({"Survey photos", "", {"Olga", "olga@example.org"}, "", 1, 0, 10});
    Message_zintar gone = add({"Survey plan", "", {}, "", 1, 0, 20});
    Message_zintar nowhere = add({"", "survey without a subject", {}, "", 1, -1, 30});
    searchMessageVC* vc = show();
    ASSERT_NE(vc, nullptr);
    type(vc, "survey");
    EXPECT_EQ(subjects(vc), (QStringList{"Survey photos", "Survey plan", "No subject"}));
    auto reader = [&]() { return qobject_cast<theMessageVC*>(nav->topViewController()); };

    // Return hands the keyboard to the hits, at the newest (where the list stands); Return
    // again opens it, here one in no mailbox.
    ui::testing::pressKey(Qt::Key_Return);
    EXPECT_EQ(ui::testing::focusedWidget(), vc->theTableView());
    ui::testing::pressKey(Qt::Key_Return);
    ui::testing::processEvents();
    ASSERT_EQ(nav->viewControllers().size(), 3);
    ASSERT_NE(reader(), nullptr);
    EXPECT_EQ(reader()->theMessage(), nowhere);
    EXPECT_EQ(nowhere.status(), MessageStatus::kRead) << "the reader marks it read";
    EXPECT_EQ(reader()->folderVC(), nullptr) << "no message list behind it";
    ASSERT_TRUE(ui::testing::pressBackButton(nav));

    // A click chooses a hit; a double click opens it.
    ASSERT_TRUE(ui::testing::tapRow(vc->theTableView(), {0, 0}));
    EXPECT_EQ(nav->topViewController(), vc);
    ASSERT_TRUE(ui::testing::doubleClickRow(vc->theTableView(), {0, 0}));
    ASSERT_NE(reader(), nullptr);
    EXPECT_EQ(reader()->theMessage().subjectLine(), "Survey photos");
    ASSERT_TRUE(ui::testing::pressBackButton(nav));

    // A hit deleted since the search opens nothing.
    hub.store().deleteObject(gone);
    ASSERT_TRUE(hub.app.mocSave());
    ASSERT_TRUE(ui::testing::doubleClickRow(vc->theTableView(), {0, 1}));
    EXPECT_EQ(nav->topViewController(), vc);
}

// A large result is shown without reading each row's message on its own: the rows
// come a screenful at a time, in one query each.
TEST_F(SearchScreenTest, RowsAreReadAScreenfulAtATime) {
    for (int i = 0; i < 100; ++i)
        add({"Position report " + std::to_string(i),
             "noon position",
             {"Bridge", "bridge@ship.example"},
             "",
             i % 3,
             0,
             1741003200.0 + 3600.0 * i});
    searchMessageVC* vc = show(ui::UserInterfaceIdiom::Pad);
    ASSERT_NE(vc, nullptr);
    type(vc, "position");
    ASSERT_EQ(vc->messages().size(), 100u);
    harness->screenshot("SearchScreen_tablet");
    const int onScreen = vc->rowReads();
    EXPECT_GE(onScreen, 1);
    EXPECT_LE(onScreen, 2);
    const QStringList texts = ui::testing::rowTexts(vc->theTableView(), 0);
    ASSERT_EQ(texts.size(), 100);
    // One read per stretch of kRowsPerRead rows, and the first screenful's before the rest
    // of the hits were found.
    EXPECT_LE(vc->rowReads(), 4) << "100 rows in reads of " << searchMessageVC::kRowsPerRead;
    EXPECT_EQ(vc->contentForRow(99).subject, "Position report 99");
    EXPECT_EQ(vc->contentForRow(98).dot, false);
    EXPECT_EQ(vc->contentForRow(97).dot, true);
}

}  // namespace
}  // namespace zintar::test
