#pragma once
// The secure credential store: passwords, device password and tokens. Items
// are named by (service, account). No clear-text fallback: when no backend
// answers, the call fails with an error.
#include <memory>
#include <optional>
#include <string>

namespace zintar {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual bool setSecret(const std::string& service, const std::string& account,
                           const std::string& secret, std::string* error = nullptr) = 0;
    // nullopt when there is no such item (error stays empty) or on failure (error set).
    virtual std::optional<std::string> secret(const std::string& service, const std::string& account,
                                              std::string* error = nullptr) = 0;
    virtual bool removeSecret(const std::string& service, const std::string& account,
                              std::string* error = nullptr) = 0;

    // The store the program uses (the Secret Service unless a test replaced it).
    static CredentialStore& shared();
    static void setShared(std::unique_ptr<CredentialStore> store);
};

// The desktop's Secret Service through libsecret.
std::unique_ptr<CredentialStore> makeSecretServiceCredentialStore();
// In memory, for tests.
std::unique_ptr<CredentialStore> makeMemoryCredentialStore();

// Our service name for items of this program.
inline constexpr const char* kCredentialService = "zintar";

}  // namespace zintar
