#pragma once
// Fixture of the account option pages: a launched hub with an account
// ("Ann", user "ann", domain "example.com"), a navigation controller with the
// account form under the page, typing and log helpers.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <filesystem>
#include <string>

#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "settings/account_config_view.h"
#include "store/store.h"
#include "tests/screens/account_fixture.h"
#include "tests/support/screen_test.h"
#include "ui/alert_view.h"
#include "ui/navigation_controller.h"

namespace zintar::test {

// What a user does to a field: it gains focus, then keys arrive.
inline void typeInto(QLineEdit* field, const QString& text) {
    field->setFocus(Qt::MouseFocusReason);
    QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
    QApplication::sendEvent(field, &in);
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(),
                        c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
    }
}
inline void pressKey(QWidget* widget, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}
inline void clearField(QLineEdit* field) {
    field->setFocus(Qt::MouseFocusReason);
    field->selectAll();
    pressKey(field, Qt::Key_Backspace);
}

class SettingsPageTest : public ScreenTest {
  protected:
    void SetUp() override { launch("Zintar"); }
    void TearDown() override {
        harness.reset();
        ui::testing::processEvents();
        Bundle::main().overrideInfoValue("CFBundleName", Value());
        AppDelegate_Shared::setShared(nullptr);
    }
    void launch(const char* appName) {
        Bundle::main().overrideInfoValue("CFBundleName", Value(appName));
        AppDelegate_Shared::setShared(&hub);
        hub.runLaunchSequence();
    }
    Mail makeAccount() { return makeServiceAccount(hub, "Ann", "ann", "pw-Ann-1"); }
    // The account form, shown in a window of the idiom, with its account.
    accountConfigView* openForm(ui::UserInterfaceIdiom idiom = ui::UserInterfaceIdiom::Phone) {
        if (!hub.mailAccount()) makeAccount();
        harness.reset();  // an earlier window gives its idiom back first
        harness = std::make_unique<ui::testing::ScreenHarness>(idiom);
        form = new accountConfigView(hub);
        nav = harness->showInNavigationController(form);
        ui::testing::processEvents();
        return form;
    }
    // Opens the page of an option row of the account form; returns it.
    template <typename Page>
    Page* openRow(ui::IndexPath row, ui::UserInterfaceIdiom idiom = ui::UserInterfaceIdiom::Phone) {
        if (!form) openForm(idiom);
        EXPECT_TRUE(ui::testing::tapRow(form->table(), row));
        ui::testing::processEvents();
        return qobject_cast<Page*>(nav->topViewController());
    }
    QStringList formRows(int section) { return ui::testing::rowTexts(form->table(), section); }

    std::string outboundFile(const std::string& name) {
        return hub.applicationSupportDirectory() + "/outbound/" + name + ".eml";
    }
    // How many control messages with this text were written.
    int controlMessagesWritten(const std::string& text) {
        const std::string log = readFileOrDie(paths::logFile());
        const std::string line = "IN SEND COMMAND MESSAGE -->" + text + "<--";
        int n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    // The outbound folder cannot take files: a plain file stands in its place.
    void blockOutboundFolder() {
        const std::string dir = hub.applicationSupportDirectory() + "/outbound";
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        writeFileOrDie(dir, "not a folder");
    }

    AppDelegate_Shared hub;
    std::unique_ptr<ui::testing::ScreenHarness> harness;
    QPointer<ui::NavigationController> nav;
    QPointer<accountConfigView> form;
};

}  // namespace zintar::test
