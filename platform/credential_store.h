#pragma once
// The secure credential store: passwords, device password and tokens. Items
// are named by (service, account). No clear-text fallback: when no backend
// answers, the call fails with an error.
#include <memory>
#include <optional>
#include <string>

namespace zintar {

// What reading an item found.
struct SecretRead {
    enum class Status {
        Found,        // `value` holds the secret
        Missing,      // there is no such item
        Unavailable,  // the store could not be read: the keyring is locked (its unlock
                      // prompt dismissed) or not running; `error` says what happened
    };
    Status status = Status::Missing;
    std::string value;
    std::string error;

    bool found() const { return status == Status::Found; }
    bool unavailable() const { return status == Status::Unavailable; }
    std::optional<std::string> valueIfFound() const {
        return found() ? std::optional<std::string>(value) : std::nullopt;
    }
};

// What a form says under a password field whose stored password the store could not give.
inline constexpr const char* kKeyringUnavailableProblem = "The keyring is locked or not running";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual bool setSecret(const std::string& service, const std::string& account,
                           const std::string& secret, std::string* error = nullptr) = 0;
    // nullopt when there is no such item (error stays empty) or on failure (error set). A
    // backend reports an item it holds but cannot give (a locked keyring) as a failure.
    virtual std::optional<std::string> secret(const std::string& service, const std::string& account,
                                              std::string* error = nullptr) = 0;
    // True when no such item is left (also when there was none); an item that stays because
    // the keyring is locked is a failure.
    virtual bool removeSecret(const std::string& service, const std::string& account,
                              std::string* error = nullptr) = 0;

    // The item, told apart from no item and from a store that could not be read.
    SecretRead read(const std::string& service, const std::string& account);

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
