#pragma once
// The logic behind the connection screens, which let the user choose how the
// program reaches the satellite phone and adjust that connection:
// - `ConnectionTypeChooser` (the type screen): the types of "Net.plist"'s
//   "ISPS", the chosen one, the diagnostics switch, and storing the user default
//   "connectionSettings" with "connectionTypeUpdated";
// - `ConnectionDetailEditor` (the detail and firewall screens): the device's
//   address and port, the dial number, the device password (kept in the
//   credential store only) and the firewall choice.
// Edits travel upwards in memory (firewall to detail to type screen) and reach
// the user default only through the type screen's save. Main thread only.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace zintar {

class AppDelegate_Shared;

// The firewall choices, by the value of "firewallSetting".
inline constexpr int kFirewallChoiceCount = 4;
const char* firewallChoiceTitle(int setting);
// "firewallSetting" as the screens show it: 2 when absent.
int firewallSettingOf(const Value& settings);

// What the screens say when the keyring keeps or refuses the device password.
inline constexpr const char* kDevicePasswordNotStoredMessage =
    "The device password could not be stored in the keyring.";
inline constexpr const char* kDevicePasswordNotRemovedMessage =
    "The device password could not be removed: the desktop's keyring is locked or not "
    "running. Unlock the keyring, then save again.";
inline constexpr const char* kOtherConnectionsDevicePasswordTitle = "Old device password";
// Also said when the keyring is not running at all, so it cannot tell whether one is stored.
inline constexpr const char* kOtherConnectionsDevicePasswordMessage =
    "The desktop's keyring is locked or not running, so the device password of the connection "
    "you left, if one is stored, could not be removed. It will not be sent to the new "
    "connection's device, which gets its default password until you enter one under "
    "\"Connection settings\".";

// Moves a device password that an earlier version kept inside
// "connectionSettings" into the credential store and removes it from the
// settings. When the store cannot take it, it stays where it is for the next try.
void moveDevicePasswordToCredentialStore();

class ConnectionTypeChooser {
  public:
    // The hub must outlive the chooser.
    explicit ConnectionTypeChooser(AppDelegate_Shared& hub);

    // Reads "Net.plist" (parsing "Net.Ini" again when it is missing or has no
    // "version"), the types and the stored choice.
    void load();

    // The "ISPS" array; nullptr when there is none.
    const Array* ISPS() const { return isps_.array(); }
    const std::vector<std::string>& keys() const { return keys_; }
    int selectedRow() const { return selectedRow_; }
    // The plain network connection (index 0) has nothing to configure.
    bool showsConfigButton() const;
    // The working copy of "connectionSettings".
    const Value& connectionSettings() const { return connectionSettings_; }

    // Picking a row: the type becomes the connection (its settings replace the
    // user's, and the device password goes) and is stored at once. With fewer
    // than two types nothing happens (false).
    bool pickRow(int row);
    // The keyring kept the device password of a connection chosen before (it could not
    // be removed): the dialers do not use it, and the screen says so.
    bool keepsOtherConnectionsDevicePassword() const;
    // Stores "connectionSettings" and posts "connectionTypeUpdated".
    void save();
    // The detail screen hands back the edited settings; stored by the next save.
    void updateSettings(const Value& settings);

    // "showDiagnosticMessages", stored at once.
    bool diagnostics() const;
    void setDiagnostics(bool on);

    // The entries of the type at the selected row (the detail screen's
    // defaults); none (logged) when there is no "ISPS".
    std::optional<Value> defaultSettings() const;

  private:
    AppDelegate_Shared& hub_;
    Value isps_;
    std::vector<std::string> keys_;
    Value connectionSettings_;
    int selectedRow_ = 0;
};

// What the detail form shows.
struct ConnectionDetailForm {
    std::string idLabel;                // "ID: <index> (<ipproto>)"
    std::array<std::string, 4> octets;  // the device address
    bool addressEditable = false;
    std::string port;
    bool portEditable = false;
    std::string dialNumber;
    bool dialNumberEditable = false;   // the settings hold a dial number
    bool dialNumberEnabled = true;     // false when the type says "override" is "no"
    std::string password;              // the stored device password, or empty
    bool showsFirewallButton = false;  // Tidehub and Drex only
    // The keyring could not give the stored password (locked or not running): the empty
    // field keeps the stored one at Save.
    bool passwordUnreadable = false;
};

enum class DetailField { Octet, Port };

class ConnectionDetailEditor {
  public:
    // `settings`: the connection's current settings; `defaultSettings`: the
    // type's own entries.
    ConnectionDetailEditor(Value settings, Value defaultSettings);

    // The form filled from the settings (`setText`); with `withPassword` the
    // stored device password fills its field.
    ConnectionDetailForm setText(bool withPassword = true) const;

    // Why a field's text cannot be kept (an octet takes 0 to 255, the port 0 to
    // 65535, digits only), or none when it can.
    static std::optional<std::string> fieldError(DetailField field, const std::string& text);

    // Save: the form's values into the settings and the device password into
    // the credential store (an empty one removes it, unless the form could not be
    // filled with it because the keyring could not give it). Returns the settings
    // to hand to the type screen, or an error text when the password could not be
    // stored or removed (nothing else is changed then).
    struct SaveResult {
        std::optional<Value> settings;
        std::string error;
    };
    SaveResult save(const ConnectionDetailForm& form, const std::string& password);

    // Back to the stored settings, or to the type's own.
    void reset(Value storedSettings);
    void useDefaultSettings();

    // The firewall choice: stored as "firewallSetting", and "md5checksum" goes
    // so that the Drex device's firewall is written at its next log-on.
    void setFirewallSetting(int setting);
    int firewallSetting() const { return firewallSettingOf(settings_); }

    const Value& connectionSettings() const { return settings_; }
    const Value& defaultSettings() const { return defaults_; }
    // The type's dial number ("dialno" of its entries), if it has one.
    std::optional<std::string> defaultDialNumber() const;
    // The stored device password is another connection's (see ConnectionTypeChooser).
    bool keepsOtherConnectionsDevicePassword() const;

  private:
    // The device password was just stored or removed for this connection: no longer marked
    // as another connection's, here and in the stored settings.
    void passwordIsThisConnectionsNow();

    Value settings_;
    Value defaults_;
};

}  // namespace zintar
