#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <utility>

namespace zintar {

namespace {

// --- in memory ---

class MemoryCredentialStore : public CredentialStore {
  public:
    bool setSecret(const std::string& service, const std::string& account,
                   const std::string& secret, std::string* error) override {
        std::lock_guard lk(m_);
        items_[{service, account}] = secret;
        if (error) error->clear();
        return true;
    }

    std::optional<std::string> secret(const std::string& service, const std::string& account,
                                      std::string* error) override {
        std::lock_guard lk(m_);
        if (error) error->clear();
        auto it = items_.find({service, account});
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }

    bool removeSecret(const std::string& service, const std::string& account,
                      std::string* error) override {
        std::lock_guard lk(m_);
        items_.erase({service, account});
        if (error) error->clear();
        return true;
    }

  private:
    std::mutex m_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

// --- Secret Service ---

const SecretSchema* credentialSchema() {
    static const SecretSchema schema = {"org.zintar.Credential",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// D-Bus carries only UTF-8 text without NUL bytes.
bool validText(const std::string& s) {
    return s.find('\0') == std::string::npos &&
           g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

bool checkNames(const std::string& service, const std::string& account, std::string* error) {
    if (validText(service) && validText(account)) return true;
    if (error) *error = "Credential name is not valid UTF-8 text";
    return false;
}

void fail(GError* gerror, const char* what, std::string* error) {
    if (error) {
        *error = std::string("Secret Service not available (") + what +
                 "): " + (gerror && gerror->message ? gerror->message : "unknown error");
    }
    if (gerror) g_error_free(gerror);
}

// libsecret's synchronous calls run their own main context, so they are
// usable from any thread. A missing or locked service makes them fail; we
// never fall back to writing the secret anywhere else.
class SecretServiceCredentialStore : public CredentialStore {
  public:
    bool setSecret(const std::string& service, const std::string& account,
                   const std::string& secret, std::string* error) override {
        if (error) error->clear();
        if (!checkNames(service, account, error)) return false;
        if (!validText(secret)) {
            if (error) *error = "Secret is not valid UTF-8 text";
            return false;
        }
        std::string label = "zintar: " + service + "/" + account;
        GError* gerror = nullptr;
        gboolean ok = secret_password_store_sync(
            credentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
            &gerror, "service", service.c_str(), "account", account.c_str(), nullptr);
        if (!ok || gerror) {
            fail(gerror, "store", error);
            return false;
        }
        return true;
    }

    std::optional<std::string> secret(const std::string& service, const std::string& account,
                                      std::string* error) override {
        if (error) error->clear();
        if (!checkNames(service, account, error)) return std::nullopt;
        GError* gerror = nullptr;
        gchar* value =
            secret_password_lookup_sync(credentialSchema(), nullptr, &gerror, "service",
                                        service.c_str(), "account", account.c_str(), nullptr);
        if (gerror) {
            if (value) secret_password_free(value);
            fail(gerror, "lookup", error);
            return std::nullopt;
        }
        if (!value) return std::nullopt;
        std::string out(value);
        secret_password_free(value);  // wipes the copy libsecret made
        return out;
    }

    bool removeSecret(const std::string& service, const std::string& account,
                      std::string* error) override {
        if (error) error->clear();
        if (!checkNames(service, account, error)) return false;
        GError* gerror = nullptr;
        // FALSE without an error means there was no such item: nothing to remove.
        secret_password_clear_sync(credentialSchema(), nullptr, &gerror, "service", service.c_str(),
                                   "account", account.c_str(), nullptr);
        if (gerror) {
            fail(gerror, "remove", error);
            return false;
        }
        return true;
    }
};

// What shared() hands out: a fixed object that forwards to the current
// backend, so a reference taken earlier stays valid when a test replaces it.
class SharedCredentialStore : public CredentialStore {
  public:
    bool setSecret(const std::string& service, const std::string& account,
                   const std::string& secret, std::string* error) override {
        return current()->setSecret(service, account, secret, error);
    }
    std::optional<std::string> secret(const std::string& service, const std::string& account,
                                      std::string* error) override {
        return current()->secret(service, account, error);
    }
    bool removeSecret(const std::string& service, const std::string& account,
                      std::string* error) override {
        return current()->removeSecret(service, account, error);
    }

    void replace(std::unique_ptr<CredentialStore> store) {
        std::shared_ptr<CredentialStore> old;
        std::lock_guard lk(m_);
        old = std::move(backend_);  // released after the lock, once calls in flight finish
        backend_ = std::move(store);
    }

  private:
    std::shared_ptr<CredentialStore> current() {
        std::lock_guard lk(m_);
        if (!backend_) backend_ = makeSecretServiceCredentialStore();
        return backend_;
    }

    std::mutex m_;
    std::shared_ptr<CredentialStore> backend_;
};

SharedCredentialStore& sharedStore() {
    // Never destroyed: the store may be used from other static destructors.
    static SharedCredentialStore* store = new SharedCredentialStore;
    return *store;
}

}  // namespace

CredentialStore& CredentialStore::shared() {
    return sharedStore();
}

void CredentialStore::setShared(std::unique_ptr<CredentialStore> store) {
    sharedStore().replace(std::move(store));
}

std::unique_ptr<CredentialStore> makeSecretServiceCredentialStore() {
    return std::make_unique<SecretServiceCredentialStore>();
}

std::unique_ptr<CredentialStore> makeMemoryCredentialStore() {
    return std::make_unique<MemoryCredentialStore>();
}

}  // namespace zintar
