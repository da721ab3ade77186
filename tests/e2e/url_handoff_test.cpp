// The program end to end: a URL given to a second process reaches the running
// instance, which files it in the Outbox; SIGTERM ends the instance cleanly.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <filesystem>

#include "app/app_startup.h"
#include "platform/paths.h"
#include "store/store.h"
#include "tests/support/screen_test.h"

namespace fs = std::filesystem;

namespace zintar {
namespace {

std::string programPath() {
    // The test binary is <build>/tests/test_e2e; the program is <build>/zintar.
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zintar").string();
}

int runProgram(const QStringList& args) {
    QProcess p;
    p.start(QString::fromStdString(programPath()), args);
    if (!p.waitForFinished(60000)) return -100;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -200;
}

TEST(ProgramE2E, UrlFromASecondProcessBecomesAnOutboxMessage) {
    ASSERT_TRUE(fs::exists(programPath())) << programPath();
    test::TempDir home;
    paths::setDataDir(home.path());
    {
        auto r = Store::open(paths::applicationSupportDirectory() + "/zintar.sqlite");
        ASSERT_TRUE(r.store);
        Mail account = r.store->insertMail();
        account.setName("Ann");
        zintarServer server = r.store->insertZintarServer();
        server.setAccountName("ann");
        account.setZintarAccount(server);
        for (int i = 0; i < 6; ++i) {
            Mailbox box = r.store->insertMailbox();
            box.setIndex(i);
            box.setName(fixedMailboxNames()[i]);
            account.addMailboxesObject(box);
        }
        ASSERT_TRUE(r.store->save());
    }
    const QString dir = QString::fromStdString(home.path());

    QProcess instance;
    instance.start(QString::fromStdString(programPath()), {"--data-dir", dir});
    ASSERT_TRUE(instance.waitForStarted());
    // Ready once it answers on its endpoint (an empty message only asks).
    ASSERT_TRUE(ui::testing::runUntil([] { return app::handOffToRunningInstance({}) == 0; }, 60));

    EXPECT_EQ(runProgram({"--data-dir", dir, "zintar:bob@example.com?subject=Hi&BODY=there"}), 0);
    EXPECT_EQ(runProgram({"--data-dir", dir, "zintar:bob@example.com?SUBJECT=Hi&BODY=there"}), 1);

    instance.terminate();  // SIGTERM: the instance saves and ends normally
    ASSERT_TRUE(instance.waitForFinished(60000));
    EXPECT_EQ(instance.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(instance.exitCode(), 0);

    auto r = Store::open(paths::applicationSupportDirectory() + "/zintar.sqlite");
    ASSERT_TRUE(r.store);
    auto messages = r.store->fetchAllMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].status(), MessageStatus::kOutbox);
    EXPECT_EQ(messages[0].mailbox().index(), MailboxIndex::kOutbox);
    EXPECT_EQ(messages[0].subjectLine(), "Hi");
    EXPECT_EQ(messages[0].messageBody(), "there");
    EXPECT_EQ(messages[0].addresses().at(0).emailAddress(), "bob@example.com");
}

}  // namespace
}  // namespace zintar
