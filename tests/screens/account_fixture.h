#pragma once
// Store set-ups the account screens' tests share: an account with its log-on
// and six mailboxes, and a store whose next save fails.
#include <gtest/gtest.h>

#include <string>

#include "store/app_delegate_shared.h"
#include "store/store.h"

namespace zintar::test {

inline Mail makeServiceAccount(AppDelegate_Shared& hub, const std::string& name,
                               const std::string& user, const std::string& password) {
    Store& s = *hub.managedObjectContext();
    Mail account = s.insertMail();
    account.setName(name);
    zintarServer logon = s.insertZintarServer();
    account.setZintarAccount(logon);
    logon.setAccountName(user);
    EXPECT_TRUE(logon.setPassword(password));
    for (int i = 0; i < 6; ++i) {
        Mailbox box = s.insertMailbox();
        box.setIndex(i);
        box.setName(fixedMailboxNames()[i]);
        account.addMailboxesObject(box);
    }
    EXPECT_TRUE(hub.mocSave());
    return account;
}

// The next commit fails: a row that points nowhere, checked only at commit.
inline void makeNextSaveFail(AppDelegate_Shared& hub) {
    ASSERT_TRUE(hub.managedObjectContext()->db().exec(
        "PRAGMA defer_foreign_keys = ON; "
        "INSERT INTO header (message_id, headerField) VALUES (987654, 'x')"));
}
inline void clearSaveFault(AppDelegate_Shared& hub) {
    ASSERT_TRUE(
        hub.managedObjectContext()->db().exec("DELETE FROM header WHERE message_id = 987654"));
}

}  // namespace zintar::test
