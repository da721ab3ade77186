#pragma once
// The logic of the remote account screens, without widgets: the list of the
// account's other POP3 and IMAP accounts, the form of one account with its
// account types, presets and locks, and the collection switches and count.
// The screens (fetchedServersVC, remoteServerVC, remoteServeriPadVC,
// fetchAccountType, remoteFetchControlVC) are thin views over it.
//
// Main thread only: it works on the one store of the hub.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/app_delegate_shared.h"
#include "store/model.h"

namespace zintar {

// --- Account types ------------------------------------------------------------------

inline constexpr int kRemoteAccountTypeCount = 9;
// "POP", "IMAP", "Secure POP", "Secure IMAP", "AOL", "MSN", "Hotmail", "Yahoo!", "AT&T".
const std::vector<std::string>& remoteAccountTypeTitles();
// A type outside 0 to 8 counts as 0 ("POP").
int effectiveRemoteAccountType(std::int64_t type);

// Registered defaults: the host of each provider type ("Hotmail" shares "MSN"'s).
inline constexpr const char* kPresetHostAOLKey = "remotePresetHostAOL";
inline constexpr const char* kPresetHostMSNKey = "remotePresetHostMSN";
inline constexpr const char* kPresetHostYahooKey = "remotePresetHostYahoo";
inline constexpr const char* kPresetHostATTKey = "remotePresetHostATT";

// --- The list -----------------------------------------------------------------------

class RemoteServerList {
  public:
    // The hub must outlive this object.
    explicit RemoteServerList(AppDelegate_Shared& hub);

    // Re-reads the account's remote accounts, sorted by server name.
    void updateTable();
    const std::vector<remoteServer>& remoteServers() const { return remoteServers_; }
    enum class DeleteOutcome {
        Deleted,
        // The keyring did not remove the account's password (locked or not running): the
        // account stays, with its password, and the user is to be told.
        PasswordNotRemoved,
        SaveFailed,  // the deletion stays unsaved
        NoSuchRow,
    };
    // Deletes the row's account (its password in the credential store first), saves and
    // re-reads.
    DeleteOutcome deleteRow(int row);

  private:
    AppDelegate_Shared& hub_;
    std::vector<remoteServer> remoteServers_;
};

// --- The form of one account ----------------------------------------------------------

enum class RemoteFormIdiom { Phone, Tablet };

// The four text fields, in the order Return walks them.
enum RemoteField : int { kRemoteUserName = 0, kRemotePassword, kRemoteServer, kRemotePort };
inline constexpr int kRemoteFieldCount = 4;

// Longest text a field takes, in characters.
inline constexpr std::size_t kMaxRemoteFieldLength = 256;

// The alert when a remote account could not be deleted because the keyring kept its
// password.
inline constexpr const char* kRemoteNotDeletedTitle = "Can't delete";
inline constexpr const char* kRemoteNotDeletedMessage =
    "The remote account was not deleted: its password could not be removed from the desktop's "
    "keyring, which is locked or not running. Unlock the keyring, then delete it again.";

// What stops a field's text from being saved, for the field to show; nullopt when
// nothing does. The server, the user name and the password travel on one line of the poll
// request, so they hold no space, quote or control character, and the quoted user name
// and password no backslash; the port is 1 to 65535.
std::optional<std::string> remoteFieldProblem(int field, const std::string& text);

class RemoteServerForm {
  public:
    // The hub must outlive this object.
    RemoteServerForm(AppDelegate_Shared& hub, RemoteFormIdiom idiom);

    // The account to edit (none: a new one). Fills the fields; no type's locks apply yet.
    void load(const remoteServer& remoteServerInfo);
    remoteServer remoteServerInfo() const { return remoteServerInfo_; }
    RemoteFormIdiom idiom() const { return idiom_; }

    const std::string& text(int field) const;
    // A field's text changed.
    void textDidChange(int field, const std::string& text);
    bool isFieldLocked(int field) const;

    bool isSSLOn() const { return sslOn_; }
    bool isSSLLocked() const { return sslLocked_; }
    // The user turned the SSL switch: "POP" and "IMAP" follow with their ports.
    void toggleSSL(bool on);
    bool isEnabled() const { return enabled_; }
    void setEnabledSwitch(bool on) { enabled_ = on; }

    std::int32_t accountType() const { return accountType_; }
    // Phone form: stores the type and applies its row of the type table. Tablet form:
    // only stores it (its own list applies the table, didSelectTypeRow).
    void setAccountType(std::int32_t type);
    // The tablet form's type list: stores the type and applies the table.
    void didSelectTypeRow(int row);

    // The field that takes the keyboard after Return in `field` (none after the phone's port).
    std::optional<int> nextFieldAfterReturn(int field) const;

    // A stored password that the keyring could not give is a problem of the empty password
    // field.
    std::optional<std::string> problemForField(int field) const;
    // Save is offered while the four fields are filled, the type is not negative and no
    // field has a problem.
    bool isSaveEnabled() const;

    enum class SaveOutcome {
        Saved,    // stored; the list was refreshed
        Refused,  // not complete or a field has a problem; nothing changed
        Failed,   // not stored; this save's changes were undone, the fields stay
    };
    SaveOutcome save();

    // Refreshes the list after a save (the list's updateTable).
    void setParentUpdate(std::function<void()> update) { parentUpdate_ = std::move(update); }

  private:
    void applyTypeTable(std::int32_t type);

    AppDelegate_Shared& hub_;
    RemoteFormIdiom idiom_;
    remoteServer remoteServerInfo_;
    std::array<std::string, kRemoteFieldCount> texts_;
    bool serverLocked_ = false;
    bool portLocked_ = false;
    bool sslLocked_ = false;
    bool sslOn_ = false;
    bool enabled_ = false;
    // The stored password could not be read (the keyring locked or not running).
    bool passwordUnreadable_ = false;
    std::int32_t accountType_ = 0;
    std::function<void()> parentUpdate_;
};

// --- Collection switches and count ----------------------------------------------------

// Tags of the three switches.
enum RemoteFetchSwitchTag : int {
    kFetchEnabledTag = 0,
    kFetchAsyncModeTag = 1,
    kFetchDebugInfoTag = 2,
};

class RemoteFetchControl {
  public:
    // Reads "remoteFetchEnabled", "remoteFetchAsyncMode", "remoteFetchDebugMode" and
    // "fetchNumber".
    void load();
    bool isOn(int tag) const;
    const std::string& countText() const { return countText_; }

    // Stores the switch of this tag at once (other tags store nothing).
    void switchDidChange(int tag, bool on);
    // Stores the count for the field's new text; returns the value stored.
    std::int64_t countDidChange(const std::string& text);
    // Text that is no number reads 0, a negative number 10, a number above 255 reads 255.
    static std::int64_t fetchNumberForText(const std::string& text);

  private:
    bool enabled_ = false;
    bool asyncMode_ = false;
    bool debugInfo_ = false;
    std::string countText_;
};

}  // namespace zintar
