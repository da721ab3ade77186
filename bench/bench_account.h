// The account every benchmark starts from: a mail account on the service with
// the fixed mailboxes, in the store of the running application delegate.
#pragma once

#include <cstdint>
#include <string>

#include "store/model.h"
#include "store/store.h"

namespace zintar::bench {

inline void addFixedMailboxes(Store& s, Mail& account) {
    const auto& names = fixedMailboxNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        Mailbox box = s.insertMailbox();
        box.setName(names[i]);
        box.setIndex(static_cast<std::int64_t>(i));
        account.addMailboxesObject(box);
    }
}

inline Mail insertAccount(Store& s, const std::string& name, const std::string& user,
                          const std::string& password = {}) {
    Mail account = s.insertMail();
    account.setName(name);
    zintarServer server = s.insertZintarServer();
    server.setAccountName(user);
    if (!password.empty()) server.setPassword(password);
    account.setZintarAccount(server);
    addFixedMailboxes(s, account);
    return account;
}

}  // namespace zintar::bench
