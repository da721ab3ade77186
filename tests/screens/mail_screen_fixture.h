#pragma once
// The mail screens over imported mail: a hub with an account and its
// mailboxes (as the import tests set it up), the import run on the screens'
// main queue, and a message list of a mailbox in a navigation controller.
#include <memory>

#include "mailui/mail_folder_vc.h"
#include "platform/notification_center.h"
#include "tests/support/screen_test.h"
#include "tests/transfer/import_support.h"
#include "ui/navigation_controller.h"

namespace zintar::test {

class MailScreenTest : public ImportTest {
  protected:
    void TearDown() override {
        harness.reset();
        ui::testing::processEvents();
    }
    // Imports the files put into "inbound" and waits for "incomingMail".
    void importMail() {
        bool posted = false;
        auto observer = NotificationCenter::defaultCenter().addObserver(
            kIncomingMailNotification, nullptr, [&](const Notification&) { posted = true; });
        hub.processEMLFiles();
        ASSERT_TRUE(ui::testing::runUntil([&] { return posted; }, 20));
    }
    // The list of the mailbox at the root of a navigation controller.
    mailFolderVC* showList(const Mailbox& mailbox) {
        harness = std::make_unique<ui::testing::ScreenHarness>(ui::UserInterfaceIdiom::Pad);
        list = new mailFolderVC(hub);
        list->setAccount(hub.mailAccount());
        list->setFolder(mailbox);
        nav = harness->showInNavigationController(list);
        ui::testing::processEvents();
        return list;
    }
    Mailbox addFolder(const std::string& name, int index) {
        Mailbox folder = store().insertMailbox();
        folder.setName(name);
        folder.setIndex(index);
        hub.mailAccount().addMailboxesObject(folder);
        EXPECT_TRUE(hub.mocSave());
        return folder;
    }

    std::unique_ptr<ui::testing::ScreenHarness> harness;
    mailFolderVC* list = nullptr;
    ui::NavigationController* nav = nullptr;
};

}  // namespace zintar::test
