#pragma once
// The account form's logic, without widgets: the rows of each edition, the
// edit buffers, when Save is enabled, the lower-casing of the user name, the
// demonstration account, and the save that creates (or completes) the account
// with its six fixed mailboxes. The screen (accountConfigView) is a thin view
// over it, and tests drive it directly.
//
// Main thread only: it works on the one store of the hub.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.h"
#include "platform/demo_settings.h"
#include "store/app_delegate_shared.h"
#include "store/model.h"

namespace zintar {

// The tags of the account fields.
enum AccountFieldTag : int {
    kYourNameTag = 0,
    kUserNameTag = 1,
    kPasswordTag = 2,
    kDomainTag = 3,
};

// Registered defaults (resources/registration.plist) of the build:
// the demonstration account's user name, ten characters in lower case, and
// the service's default mail domain, which the Domain field offers and the
// demonstration account uses.
inline constexpr const char* kDemoAccountNameKey = "demoAccountName";
inline constexpr const char* kDefaultMailDomainKey = "defaultMailDomain";

// What the form says when the desktop's keyring (the credential store) did not take
// the password: no Secret Service, a locked keyring, or its prompt cancelled.
inline constexpr const char* kPasswordNotStoredMessage =
    "The password could not be stored: the desktop's keyring is locked or not running.";

// What the password field says when the stored password could not be read from the
// keyring: Save waits for a password typed anew (or for the keyring, when the form opens
// again).
inline constexpr const char* kPasswordUnreadableProblem = kKeyringUnavailableProblem;

// Longest text an account field takes, in characters.
inline constexpr std::size_t kMaxAccountFieldLength = 256;

// What stops a field's text from being saved, for the field to show; nullopt when
// nothing does. The user name, the password and the domain travel on the
// space-separated log-on line or in mail addresses, so they hold no space and
// no control character.
std::optional<std::string> accountFieldProblem(int tag, const std::string& text);

// Lower case of UTF-8 text, as the user name is stored.
std::string lowerCaseAccountName(const std::string& text);

class AccountConfig {
  public:
    // The hub must outlive this object.
    explicit AccountConfig(AppDelegate_Shared& hub);

    // The object "accountCreated" is posted with (the form); this object by default.
    void setNotificationObject(const void* object) { notificationObject_ = object; }

    // Finds the account and fills the buffers. An account without a name or without its
    // log-on is kept and completed by the next save, as a new registration would be.
    void load();

    bool existsInContext() const { return existsInContext_; }
    // The account being completed (it lacked its name or its log-on).
    bool isCompletingAccount() const {
        return !existsInContext_ && static_cast<bool>(mailAccount_);
    }
    Mail mailAccount() const { return mailAccount_; }
    AppDelegate_Shared& hub() const { return hub_; }
    bool isZintarEdition() const { return hub_.isZintarEdition(); }

    // --- Rows -------------------------------------------------------------------------
    // One section for a new registration, four for an existing account.
    int numberOfSections() const { return existsInContext_ ? 4 : 1; }
    int numberOfRowsInSection(int section) const;
    // The field tags of section 0 in row order (no Domain in the Tidehub edition).
    std::vector<int> accountFieldTags() const;
    static std::string accountFieldTitle(int tag);
    // The text of an option row (sections 1 to 3), with the values as they stand now.
    std::string optionRowText(int section, int row) const;
    // The help text under a new registration (empty with an existing account).
    std::string helpText() const;

    // --- Buffers and editing ----------------------------------------------------------
    const std::string& buffer(int tag) const;
    // What the Domain field shows: with an empty buffer, the service's default mail
    // domain, which then fills the buffer.
    const std::string& domainForDisplay();

    // A proposed change to a field's text: it holds head + removed + tail and will
    // hold head + inserted + tail.
    struct FieldChange {
        std::string head, removed, tail, inserted;
    };
    // Updates Save and returns the field's text after the change. The user name's present
    // text turns lower case first, so a capital typed last turns lower case with the next
    // keystroke.
    std::string shouldChangeCharacters(int tag, const FieldChange& change);
    // The field's text changed: its buffer takes it.
    void textDidChange(int tag, const std::string& text);

    // Save is offered: name, user name and password are filled (emptying any field turns
    // it off until another field is edited), and no field has a problem. A stored password
    // that the keyring could not give is a problem of the empty password field.
    bool isSaveEnabled() const;
    std::optional<std::string> problemForField(int tag) const;

    // --- Save and cancel --------------------------------------------------------------
    enum class SaveOutcome {
        Saved,              // stored; "accountCreated" was posted
        Refused,            // a field is missing or has a problem; nothing changed
        Failed,             // the store did not save; this save's changes were undone
        PasswordNotStored,  // the credential store did not take the password; undone too
    };
    SaveOutcome save(std::string* error = nullptr);
    // Drops the unsaved changes of the store when the form began with an account.
    void cancel();

    std::string defaultMailDomain() const;
    std::string demoAccountName() const;

  private:
    struct Undo;
    void undo(const Undo& u);
    void loadPassword(const zintarServer& logon);
    void applyDomainAndDemonstrationMode();

    AppDelegate_Shared& hub_;
    const void* notificationObject_ = this;
    Mail mailAccount_;
    bool existsInContext_ = false;
    bool saveFlag_ = false;
    // The stored password could not be read (the keyring locked or not running).
    bool passwordUnreadable_ = false;
    std::string name_, accountName_, password_, domain_;
};

}  // namespace zintar
