/*
 * Edits the "connectionSettings" entry of the user defaults: a connection type is picked from the
 * ISPS list of "Net.plist", and the details of that type are checked and changed.
 * ConnectionTypeChooser::load must run first, since it fills the list, the row and the settings
 * that the other calls use. ConnectionDetailEditor works on its own copy and returns the result,
 * which updateSettings can take in and the chooser's save can store. The device password lives
 * apart in the credential store, under one item for all connections, so a marker in the settings
 * tells when it belongs to another one.
 */
#include "link/connection_settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "link/ip_dial_drex.h"
#include "platform/bundle.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"
#include "store/net_ini.h"

namespace zintar {

namespace {

constexpr const char* kConnectionSettingsKey = "connectionSettings";

// Keeps empty parts, so the count is the number of dots plus one: "10..0.1" gives four parts, the
// second empty, and an empty text gives one empty part.
std::vector<std::string> splitAtDots(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// Refuses an empty text, a sign and a blank, which std::stol would throw on or accept, so what
// passes is plain decimal.
bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// The number a checked field holds, written without leading zeros.
std::string canonicalNumber(const std::string& text) {
    // Base ten, so "010" becomes "10" and "000" becomes "0". std::stol throws on text without a
    // number, so fieldError must have passed the field first.
    return std::to_string(std::stol(text));
}

}  // namespace

const char* firewallChoiceTitle(int setting) {
    static const char* const kTitles[kFirewallChoiceCount] = {
        "Don't modify firewall rules",
        "Use default firewall rules",
        "Block all but mail and web",
        "Allow all outbound traffic",
    };
    return setting >= 0 && setting < kFirewallChoiceCount ? kTitles[setting] : "";
}

int firewallSettingOf(const Value& settings) {
    const Value& v = settings["firewallSetting"];
    // Only a missing setting becomes 2, the "Block all but mail and web" entry of
    // firewallChoiceTitle; a stored 0 stays 0.
    return v.isNull() ? 2 : static_cast<int>(v.toInt());
}

// Stores first and erases after: if the store refuses the password, the old entry is left in the
// defaults and the next load tries again. A password already found in the store wins, and the old
// one is then only erased. Without an old entry nothing is written, so this can run at every load.
void moveDevicePasswordToCredentialStore() {
    auto& defaults = UserDefaults::standard();
    Value all = defaults.objectForKey(kConnectionSettingsKey);
    const Value& found = all["settings"]["DevicePassword"];
    if (found.isNull()) return;
    const std::string password = found.toString();
    CredentialStore& store = CredentialStore::shared();
    if (!password.empty() && !store.secret(kCredentialService, kDevicePasswordItem)) {
        log::addSecret(password);
        std::string error;
        if (!store.setSecret(kCredentialService, kDevicePasswordItem, password, &error)) {
            log::f("the device password could not be moved to the credential store: {}", error);
            return;
        }
    }
    Value settings = all["settings"];
    settings.erase("DevicePassword");
    all.set("settings", settings);
    defaults.setObject(kConnectionSettingsKey, all);
    defaults.synchronize();
    log::line("the device password moved to the credential store");
}

// --- The type screen -------------------------------------------------------------------------

ConnectionTypeChooser::ConnectionTypeChooser(AppDelegate_Shared& hub) : hub_(hub) {}

void ConnectionTypeChooser::load() {
    moveDevicePasswordToCredentialStore();
    const std::string support = hub_.applicationSupportDirectory();
    const std::string plistPath = support + "/Net.plist";
    std::optional<Value> plist = readPlistFile(plistPath);
    bool reparse = false;
    if (!plist) {
        log::line("we've lost the net.plist file???");
        reparse = true;
    } else if ((*plist)["version"].isNull()) {
        log::line("not a 2.0 dictionary");
        reparse = true;
    }
    if (reparse) {
        // The received configuration when there is one, else the bundle's.
        std::string text;
        const std::string received = support + "/Net.Ini";
        if (!paths::readFile(received, text, kMaxNetIniSize + 1)) {
            text.clear();
            const std::string bundled = Bundle::main().pathForResource("Net", "Ini");
            if (bundled.empty() || !paths::readFile(bundled, text, kMaxNetIniSize + 1)) {
                log::line("no Net.Ini to parse");
                text.clear();
            }
        }
        // processINIFile is relied on to write "Net.plist", so the file is read again. If there is
        // still none, isps_ becomes null, keys_ stays empty and the row is 0.
        if (!text.empty()) hub_.processINIFile(text);
        plist = readPlistFile(plistPath);
    }
    isps_ = plist ? (*plist)["ISPS"] : Value();
    keys_.clear();
    if (const Array* isps = ISPS()) {
        // One key per type in list order, unnamed types included, so a position in keys_ is also
        // the row in ISPS.
        for (const Value& type : *isps) keys_.push_back(type["name"].toString());
    }
    connectionSettings_ = UserDefaults::standard().objectForKey(kConnectionSettingsKey);
    if (!connectionSettings_.isDict()) connectionSettings_ = Value(Dict{});
    const std::string name = connectionSettings_["name"].toString();
    auto it = std::find(keys_.begin(), keys_.end(), name);
    // A stored name that the list no longer has selects row 0 but leaves the stored settings as
    // they are; pickRow is what replaces them. With a repeated name the first row is taken.
    selectedRow_ = it == keys_.end() ? 0 : static_cast<int>(it - keys_.begin());
}

bool ConnectionTypeChooser::showsConfigButton() const {
    return connectionSettings_["settings"]["index"].toInt() != 0;
}

bool ConnectionTypeChooser::pickRow(int row) {
    const Array* isps = ISPS();
    if (!isps || isps->size() < 2 || row < 0 || row >= static_cast<int>(isps->size())) return false;
    selectedRow_ = row;
    const Value& type = (*isps)[row];
    connectionSettings_.set("name", type["name"]);
    // A copy of the type's entries, so the marker set below stays out of isps_ and defaultSettings
    // still returns the plain values. Edits made to the old settings are dropped with them.
    Value settings = type["entries"];
    // The device password belongs to the settings just replaced. One that the keyring keeps
    // (locked or not running) is marked as the other connection's, so that it never reaches
    // the new device; the type screen says so.
    std::string error;
    if (!CredentialStore::shared().removeSecret(kCredentialService, kDevicePasswordItem, &error)) {
        log::f("the device password of the connection left could not be removed: {}", error);
        settings.set(kDevicePasswordOfOtherConnectionKey, Value(true));
    }
    connectionSettings_.set("settings", settings);
    save();
    return true;
}

bool ConnectionTypeChooser::keepsOtherConnectionsDevicePassword() const {
    return connectionSettings_["settings"][kDevicePasswordOfOtherConnectionKey].toBool();
}

void ConnectionTypeChooser::save() {
    auto& defaults = UserDefaults::standard();
    // Written before the notification is posted, so an observer that reads the defaults finds the
    // new values.
    defaults.setObject(kConnectionSettingsKey, connectionSettings_);
    defaults.synchronize();
    NotificationCenter::defaultCenter().post(kConnectionTypeUpdatedNotification, nullptr);
}

void ConnectionTypeChooser::updateSettings(const Value& settings) {
    connectionSettings_.set("settings", settings);
}

bool ConnectionTypeChooser::diagnostics() const {
    return UserDefaults::standard().boolForKey("showDiagnosticMessages");
}

void ConnectionTypeChooser::setDiagnostics(bool on) {
    UserDefaults::standard().setBool("showDiagnosticMessages", on);
}

std::optional<Value> ConnectionTypeChooser::defaultSettings() const {
    const Array* isps = ISPS();
    // Row 0 is also selected for an empty list, so the range has to be checked: with size 0, 0 >=
    // 0 holds and no settings are returned.
    if (!isps || selectedRow_ < 0 || selectedRow_ >= static_cast<int>(isps->size())) {
        log::line("ISPS is nil, can't modify connection settings");
        return std::nullopt;
    }
    return (*isps)[selectedRow_]["entries"];
}

// --- The detail screen -----------------------------------------------------------------------

ConnectionDetailEditor::ConnectionDetailEditor(Value settings, Value defaultSettings)
    : settings_(std::move(settings)), defaults_(std::move(defaultSettings)) {
    if (!settings_.isDict()) settings_ = Value(Dict{});
}

std::optional<std::string> ConnectionDetailEditor::defaultDialNumber() const {
    const Value& v = defaults_["dialno"];
    if (v.isNull()) return std::nullopt;
    return v.toString();
}

ConnectionDetailForm ConnectionDetailEditor::setText(bool withPassword) const {
    ConnectionDetailForm form;
    form.idLabel =
        fmt::format("ID: {} ({})", settings_["index"].toString(), settings_["ipproto"].toString());
    const Value& address = settings_["ipdialno"];
    if (!address.isNull()) {
        std::vector<std::string> parts = splitAtDots(address.toString());
        // Any other count, such as the two parts of "device.local", leaves the address empty and
        // locked, so save does not write over what is stored.
        if (parts.size() == 4) {
            std::copy(parts.begin(), parts.end(), form.octets.begin());
            form.addressEditable = true;
        } else {
            log::line("error in parsing IP address?");
        }
    }
    if (const Value& port = settings_["ipdialport"]; !port.isNull()) {
        form.port = port.toString();
        form.portEditable = true;
    }
    if (const Value& dial = settings_["dialno"]; !dial.isNull()) {
        form.dialNumber = dial.toString();
        form.dialNumberEditable = true;
    }
    // A password kept for another connection is not this one's: the field stays empty.
    if (withPassword && !keepsOtherConnectionsDevicePassword()) {
        // There are three outcomes: unreadable, found, or none stored. The last leaves the field
        // empty just like the first, so passwordUnreadable has to carry the difference on to save.
        SecretRead stored = CredentialStore::shared().read(kCredentialService, kDevicePasswordItem);
        if (stored.unavailable()) {
            log::f("cannot read the device password from the credential store: {}", stored.error);
            form.passwordUnreadable = true;
        } else if (stored.found()) {
            log::addSecret(stored.value);
            form.password = std::move(stored.value);
        }
    }
    // Only the exact text "no" switches the number off. dialNumberEditable is left alone, so save
    // still writes back the number in the form.
    if (settings_["override"].toString() == "no") {
        log::line("override is disabled");
        form.dialNumberEnabled = false;
    }
    std::string ipproto = settings_["ipproto"].toString();
    std::transform(ipproto.begin(), ipproto.end(), ipproto.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    form.showsFirewallButton = ipproto == "ccp" || ipproto == "drex";
    return form;
}

std::optional<std::string> ConnectionDetailEditor::fieldError(DetailField field,
                                                              const std::string& text) {
    const bool octet = field == DetailField::Octet;
    // The length is tested before std::stol runs: "00000255" passes with eight characters and the
    // value 255, while "000000255" is refused for its nine and "256" for its value.
    const long limit = octet ? 255 : 65535;
    // At most eight digits: enough for any leading zeros, never an overflow.
    if (allDigits(text) && text.size() <= 8 && std::stol(text) <= limit) return std::nullopt;
    return octet ? "Each part of the device address is a number from 0 to 255."
                 : "The port is a number from 0 to 65535.";
}

// Works in three stages: check the fields, bring the credential store in line, then change the
// edited settings. A refusal in the first two returns an error with settings_ unchanged, so the
// form can be corrected and saved again.
ConnectionDetailEditor::SaveResult ConnectionDetailEditor::save(const ConnectionDetailForm& form,
                                                                const std::string& password) {
    // A field the dialers would misread is refused before anything is stored.
    if (form.addressEditable) {
        for (const std::string& octet : form.octets) {
            if (auto error = fieldError(DetailField::Octet, octet)) return {std::nullopt, *error};
        }
    }
    if (form.portEditable) {
        if (auto error = fieldError(DetailField::Port, form.port)) return {std::nullopt, *error};
    }

    CredentialStore& store = CredentialStore::shared();
    std::string error;
    if (!password.empty()) {
        if (!store.setSecret(kCredentialService, kDevicePasswordItem, password, &error)) {
            log::f("the device password could not be stored: {}", error);
            return {std::nullopt, kDevicePasswordNotStoredMessage};
        }
        log::addSecret(password);
        // The item now holds this connection's password, whoever owned the one before, so the
        // marker has to go.
        passwordIsThisConnectionsNow();
    } else if (form.passwordUnreadable) {
        // The field is empty only because the keyring did not give the stored password:
        // that password stays as it is.
        log::line("the device password could not be read, so it is kept as stored");
    } else if (store.removeSecret(kCredentialService, kDevicePasswordItem, &error)) {
        // An empty field means that no password is wanted. With the item gone nothing of another
        // connection is left either, so the marker goes too.
        passwordIsThisConnectionsNow();
    } else if (keepsOtherConnectionsDevicePassword()) {
        // Still marked as another connection's, so still never used here.
        log::f("the other connection's device password could not be removed: {}", error);
    } else {
        // Here the password left behind is this connection's own and would still count as its
        // password, so the save fails. The marked case above may go on because setText withholds
        // that password.
        log::f("the device password could not be removed: {}", error);
        return {std::nullopt, kDevicePasswordNotRemovedMessage};
    }

    // Fields that the form could not fill (locked) leave their keys as they are.
    // The flags tell a new "Net.Ini" which of the two the user chose.
    auto markOverridden = [this](const char* flag, bool differs) {
        if (differs) {
            settings_.set(flag, Value(true));
        } else {
            settings_.erase(flag);
        }
    };
    if (form.addressEditable) {
        std::string address;
        for (std::size_t i = 0; i < form.octets.size(); ++i) {
            if (i) address += '.';
            address += canonicalNumber(form.octets[i]);
        }
        settings_.set("ipdialno", Value(address));
        markOverridden(kDeviceAddressOverriddenKey, defaults_["ipdialno"].toString() != address);
    }
    if (form.portEditable) {
        const std::string port = canonicalNumber(form.port);
        settings_.set("ipdialport", Value(port));
        const Value& own = defaults_["ipdialport"];
        // Compared as numbers, so leading zeros make no difference. When the type has no port of
        // its own, whatever port the form holds counts as overridden.
        markOverridden(kDevicePortOverriddenKey, own.isNull() || own.toInt() != std::stol(port));
    }
    if (form.dialNumberEditable) settings_.set("dialno", Value(form.dialNumber));
    // Read back from settings_, so a locked dial number is judged too. With "555" as the type's
    // own number, "556" overrides; without one, "556" overrides and an empty text does not.
    const Value& dial = settings_["dialno"];
    const std::optional<std::string> own = defaultDialNumber();
    // Without a number of the type's own, any number the user gives overrides.
    const bool overridden = !dial.isNull() && (own ? !equalsIgnoringCase(dial.toString(), *own)
                                                   : !dial.toString().empty());
    if (overridden) {
        settings_.set("dialNumberOverridden", Value(true));
    } else {
        settings_.erase("dialNumberOverridden");
    }
    return {settings_, {}};
}

void ConnectionDetailEditor::reset(Value storedSettings) {
    settings_ = storedSettings.isDict() ? std::move(storedSettings) : Value(Dict{});
}

void ConnectionDetailEditor::useDefaultSettings() {
    const bool otherConnections = keepsOtherConnectionsDevicePassword();
    settings_ = defaults_.isDict() ? defaults_ : Value(Dict{});
    // Not a setting but a fact about the keyring: it outlasts the type's own values.
    if (otherConnections) settings_.set(kDevicePasswordOfOtherConnectionKey, Value(true));
}

bool ConnectionDetailEditor::keepsOtherConnectionsDevicePassword() const {
    return settings_[kDevicePasswordOfOtherConnectionKey].toBool();
}

void ConnectionDetailEditor::passwordIsThisConnectionsNow() {
    if (!keepsOtherConnectionsDevicePassword()) return;
    settings_.erase(kDevicePasswordOfOtherConnectionKey);
    // The keyring has changed already, so the stored connection follows at once, not only
    // with the other edits at the type screen's Save: a Cancel there must not leave the
    // password just given marked as another connection's.
    auto& defaults = UserDefaults::standard();
    Value all = defaults.objectForKey(kConnectionSettingsKey);
    // The stored settings may lack the marker even when the edited ones have it, and then there is
    // nothing to write.
    if (!all["settings"][kDevicePasswordOfOtherConnectionKey].toBool()) return;
    Value settings = all["settings"];
    // Only the marker is taken out of the stored settings; the other edits in settings_ are not
    // written here.
    settings.erase(kDevicePasswordOfOtherConnectionKey);
    all.set("settings", settings);
    defaults.setObject(kConnectionSettingsKey, all);
    defaults.synchronize();
}

void ConnectionDetailEditor::setFirewallSetting(int setting) {
    settings_.set("firewallSetting", Value(setting));
    // The checksum entry is dropped whenever this setting is set, even when the same value is
    // chosen again.
    settings_.erase("md5checksum");
}

}  // namespace zintar
