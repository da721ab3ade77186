/*
 * Keeps secrets under a (service, account) pair, either in a map in memory or in the desktop
 * keyring through libsecret. Program-wide calls go to one lasting forwarder, which picks the
 * current backend under its lock, lets go of the lock and then runs the call, so a slow keyring
 * prompt doesn't hold up a replacement. Both backends leave the caller's error text empty unless
 * the call failed; read() depends on this, as the text is all that tells a missing item from a
 * failed lookup.
 */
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
        // A second write for the same pair replaces the first.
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
        // The result is a copy, so later changes to the map don't reach what the caller holds once
        // the lock is gone.
        return it->second;
    }

    bool removeSecret(const std::string& service, const std::string& account,
                      std::string* error) override {
        std::lock_guard lk(m_);
        // Erasing a pair that isn't there changes nothing and still counts as success.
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
    // The null name ends the attribute list. With no flags set, the schema name takes part in
    // matching, so changing it, or an attribute name, would leave items stored earlier unfound.
    // The object is static because libsecret is handed a pointer to it.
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

// Leaves `error` untouched when both names pass, so callers clear it beforehand. Callers also need
// this check before they use c_str(), which would cut a name at an embedded NUL and so address a
// different item.
bool checkNames(const std::string& service, const std::string& account, std::string* error) {
    if (validText(service) && validText(account)) return true;
    if (error) *error = "Credential name is not valid UTF-8 text";
    return false;
}

// Takes ownership of `gerror` and frees it even when the caller wants no text, so it must not be
// used afterwards. A null `gerror` is allowed and reads as "unknown error". `what` names the step,
// as in "Secret Service not available (store): ...".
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
        // Checked before c_str() below: a secret "ab\0cd" would otherwise be stored as "ab" and
        // reported as a success.
        if (!validText(secret)) {
            if (error) *error = "Secret is not valid UTF-8 text";
            return false;
        }
        std::string label = "zintar: " + service + "/" + account;
        GError* gerror = nullptr;
        // Name and value pairs follow the error pointer up to the closing null, and the names must
        // be those in credentialSchema(). Storing under attributes that already have an item
        // updates that item.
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
        // A locked item is unlocked where the keyring lets us (its own prompt); one that
        // stays locked is a failure, never "no password".
        Search search(
            service, account,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
        if (!search.ok()) {
            fail(search.takeError(), "lookup", error);
            return std::nullopt;
        }
        // Must come after the ok() test: a failed search has an empty list too. Here the search
        // worked and found nothing, so `error` stays empty and read() reports Missing.
        if (!search.items) return std::nullopt;
        auto* item = static_cast<SecretItem*>(search.items->data);
        if (secret_item_get_locked(item)) {
            if (error) *error = kLockedError;
            return std::nullopt;
        }
        // The reference returned here is ours and is dropped below, after the bytes have been
        // copied out.
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            if (error) *error = "Secret Service gave no secret for the item";
            return std::nullopt;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Built from pointer and length, since the length comes from the service; a null pointer
        // gives an empty string.
        std::string out(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);  // the service's copy lives in wiped memory
        return out;
    }

    bool removeSecret(const std::string& service, const std::string& account,
                      std::string* error) override {
        if (error) error->clear();
        if (!checkNames(service, account, error)) return false;
        // SECRET_SEARCH_ALL matters here: with several items under the same names, a search for
        // one would delete that one, leave the rest and still report success.
        Search search(service, account,
                      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
        if (!search.ok()) {
            fail(search.takeError(), "remove", error);
            return false;
        }
        bool ok = true;
        // One failure doesn't stop the loop. With three items and the second locked, the first and
        // third are deleted, and the call returns false with the locked error. When several fail,
        // `error` keeps the text of the last.
        for (GList* l = search.items; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
                // The item stays: the removal did not happen.
                if (error) *error = kLockedError;
                ok = false;
                continue;
            }
            GError* gerror = nullptr;
            if (!secret_item_delete_sync(item, nullptr, &gerror) || gerror) {
                fail(gerror, "remove", error);
                ok = false;
            }
        }
        return ok;
    }

  private:
    static constexpr const char* kLockedError = "the keyring is locked";

    // The items of (service, account), found through the Secret Service.
    struct Search {
        // Runs the whole search while constructing, so ok() has to be asked before `items` is
        // read. An empty list with ok() true means no match. The object owns the list, its items
        // and the error.
        Search(const std::string& service, const std::string& account, SecretSearchFlags flags) {
            SecretService* secretService =
                secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &gerror);
            // The call above has set `gerror`, so ok() turns false, and `items` stays null.
            if (!secretService) return;
            GHashTable* attributes =
                secret_attributes_build(credentialSchema(), "service", service.c_str(), "account",
                                        account.c_str(), nullptr);
            items = secret_service_search_sync(secretService, credentialSchema(), attributes, flags,
                                               nullptr, &gerror);
            // The search is synchronous and has finished, so the table and our reference to the
            // service can go now.
            g_hash_table_unref(attributes);
            g_object_unref(secretService);
        }
        ~Search() {
            // Releases the list cells and the reference held on each item, so item pointers taken
            // from `items` are good only while the Search lives.
            g_list_free_full(items, g_object_unref);
            if (gerror) g_error_free(gerror);
        }
        Search(const Search&) = delete;
        Search& operator=(const Search&) = delete;

        bool ok() const { return gerror == nullptr; }
        // Hands the error over and leaves null behind. fail() frees what it gets, and without the
        // exchange the destructor would free it a second time. Afterwards ok() returns true, so
        // test it first.
        GError* takeError() { return std::exchange(gerror, nullptr); }

        GList* items = nullptr;
        GError* gerror = nullptr;
    };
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
        // Declared after `old` on purpose: locals are destroyed in reverse order, so the mutex is
        // unlocked before the old backend's destructor can run.
        std::lock_guard lk(m_);
        old = std::move(backend_);  // released after the lock, once calls in flight finish
        // A null `store` is accepted: backend_ becomes empty and the next call makes a Secret
        // Service store again.
        backend_ = std::move(store);
    }

  private:
    // Returns an owning copy, not a reference. A call running on another thread thus keeps its
    // backend alive even if replace() swaps it out meanwhile.
    std::shared_ptr<CredentialStore> current() {
        std::lock_guard lk(m_);
        // Made on first use under the lock, so threads that arrive together share one backend, and
        // a test that replaces the store early never creates this one.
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

// Passes its own error string, so failures are told apart for callers who would have ignored them.
// A stored empty secret is Found, since the test is on the optional and not on its text.
SecretRead CredentialStore::read(const std::string& service, const std::string& account) {
    SecretRead out;
    std::string error;
    if (auto value = secret(service, account, &error)) {
        out.status = SecretRead::Status::Found;
        out.value = std::move(*value);
    } else if (!error.empty()) {
        out.status = SecretRead::Status::Unavailable;
        out.error = std::move(error);
    }
    // With no value and no error text the status is still the initial Missing.
    return out;
}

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
