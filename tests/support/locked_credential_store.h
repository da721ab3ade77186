#pragma once
// A keyring that is locked: it neither reads, takes nor removes anything, and
// says "locked".
#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace zintar::test {

struct LockedCredentialStore : CredentialStore {
    bool setSecret(const std::string&, const std::string&, const std::string&,
                   std::string* e) override {
        if (e) *e = "locked";
        return false;
    }
    std::optional<std::string> secret(const std::string&, const std::string&,
                                      std::string* e) override {
        if (e) *e = "locked";
        return std::nullopt;
    }
    bool removeSecret(const std::string&, const std::string&, std::string* e) override {
        if (e) *e = "locked";
        return false;
    }
};

}  // namespace zintar::test
