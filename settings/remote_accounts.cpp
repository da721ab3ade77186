/*
 * Holds the state behind the remote account screens and moves it to and from the store and the
 * user defaults. The list is a sorted snapshot of the account's servers, taken anew after a
 * deletion is tried. The form copies a server into texts and switches, lets the choice of type and
 * SSL rewrite them, and writes to the store only in save, which checks the fields first and puts
 * old values back on failure. A successful save runs the parent callback, through which a list can
 * refresh itself. The fetch control uses the user defaults alone.
 */
#include "settings/remote_accounts.h"

#include <algorithm>
#include <charconv>

#include "platform/log.h"
#include "platform/user_defaults.h"
#include "platform/value.h"
#include "settings/account_config.h"
#include "store/store.h"

namespace zintar {

namespace {

enum class PresetServer { Emptied, AOL, MSN, Yahoo, ATT };
// Kept leaves the switch where it stands, so a type can lock it in either position.
enum class SSLChoice { Off, On, Kept };

// What choosing a type does to the form.
struct TypeRow {
    const char* title;
    const char* port;
    PresetServer server;
    SSLChoice ssl;
    bool locksSSL;
    bool locksAll;  // port, server and SSL switch
};

// The index of a row is the type number that save stores, so reordering the rows would change what
// stored accounts mean. toggleSSL also relies on rows 0 and 1 by number. locksAll does not imply
// locksSSL in applyTypeTable, so a row that locks everything sets both.
constexpr TypeRow kTypes[kRemoteAccountTypeCount] = {
    {"POP", "110", PresetServer::Emptied, SSLChoice::Off, false, false},
    {"IMAP", "143", PresetServer::Emptied, SSLChoice::Off, false, false},
    {"Secure POP", "995", PresetServer::Emptied, SSLChoice::On, true, false},
    {"Secure IMAP", "993", PresetServer::Emptied, SSLChoice::On, true, false},
    {"AOL", "143", PresetServer::AOL, SSLChoice::Off, true, true},
    {"MSN", "995", PresetServer::MSN, SSLChoice::On, true, true},
    {"Hotmail", "995", PresetServer::MSN, SSLChoice::On, true, true},
    {"Yahoo!", "110", PresetServer::Yahoo, SSLChoice::Kept, true, true},
    {"AT&T", "995", PresetServer::ATT, SSLChoice::On, true, true},
};

// Reads the default at each call, so a changed host takes effect the next time a type is applied.
// A new enumerator needs its own case, or the key stays null.
std::string presetHost(PresetServer server) {
    const char* key = nullptr;
    switch (server) {
        case PresetServer::Emptied:
            return {};
        case PresetServer::AOL:
            key = kPresetHostAOLKey;
            break;
        case PresetServer::MSN:
            key = kPresetHostMSNKey;
            break;
        case PresetServer::Yahoo:
            key = kPresetHostYahooKey;
            break;
        case PresetServer::ATT:
            key = kPresetHostATTKey;
            break;
    }
    return UserDefaults::standard().stringForKey(key);
}

std::size_t countCharacters(const std::string& utf8) {
    std::size_t n = 0;
    // Continuation bytes of UTF-8 have the form 10xxxxxx; counting the other bytes counts code
    // points. "é" is the two bytes C3 A9 and counts as one.
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

// The port as the form stores it: the integer value of its text.
std::int64_t integerValue(const std::string& text) {
    return Value(text).toInt();
}

}  // namespace

const std::vector<std::string>& remoteAccountTypeTitles() {
    // Built on the first call and in the order of kTypes, so a title's index is its type number.
    static const std::vector<std::string> titles = [] {
        std::vector<std::string> t;
        for (const TypeRow& row : kTypes) t.emplace_back(row.title);
        return t;
    }();
    return titles;
}

// Keeps the index into kTypes in bounds: 8 stays 8, while 9 and -1 both become 0.
int effectiveRemoteAccountType(std::int64_t type) {
    return type >= 0 && type < kRemoteAccountTypeCount ? static_cast<int>(type) : 0;
}

// --- RemoteServerList ---------------------------------------------------------------

RemoteServerList::RemoteServerList(AppDelegate_Shared& hub) : hub_(hub) {}

void RemoteServerList::updateTable() {
    // Emptied before the account is looked up, so without an account the list is empty rather than
    // stale.
    remoteServers_.clear();
    Mail account = hub_.mailAccount();
    if (!account) return;
    // Each name is read once and kept beside its server, so the sort compares plain strings. The
    // comparison goes by bytes, which puts "Zeta" before "alpha"; servers with equal names keep
    // the order in which they were fetched.
    std::vector<std::pair<std::string, remoteServer>> sorted;
    for (const remoteServer& r : account.fetchServerAccounts())
        sorted.emplace_back(r.serverName(), r);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, r] : sorted) remoteServers_.push_back(r);
}

RemoteServerList::DeleteOutcome RemoteServerList::deleteRow(int row) {
    // The row counts in the snapshot of the last updateTable, so a row number taken before a
    // refresh may name another server after it.
    if (row < 0 || row >= static_cast<int>(remoteServers_.size())) return DeleteOutcome::NoSuchRow;
    Store* context = hub_.managedObjectContext();
    bool ok = false;
    if (context) {
        std::string error;
        // A refused deletion returns before save is reached, so this call writes nothing to the
        // store.
        if (!context->deleteObject(remoteServers_[static_cast<std::size_t>(row)], &error)) {
            log::f("remote server not deleted: its password stays in the credential store ({})",
                   error);
            updateTable();
            return DeleteOutcome::PasswordNotRemoved;
        }
        ok = context->save();
    }
    // Without a store ok is still false, so that case also ends as SaveFailed.
    if (!ok) log::line("could not delete remote server?");
    updateTable();
    return ok ? DeleteOutcome::Deleted : DeleteOutcome::SaveFailed;
}

// --- RemoteServerForm ---------------------------------------------------------------

std::optional<std::string> remoteFieldProblem(int field, const std::string& text) {
    // Measured in characters, not bytes, so accented text gets the same room as plain letters.
    if (countCharacters(text) > kMaxRemoteFieldLength)
        return "At most " + std::to_string(kMaxRemoteFieldLength) + " characters";
    if (field == kRemotePort) {
        // An empty port is no problem to show; isSaveEnabled refuses empty fields by itself.
        if (text.empty()) return std::nullopt;
        int port = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        // from_chars stops at the first character that is no digit, so the whole text must have
        // been used: "99x" stops at the x and is refused. "99999" parses but fails the range, and
        // a number too large for int sets ec.
        if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-' || port < 1 ||
            port > 65535) {
            return "A port number from 1 to 65535";
        }
        return std::nullopt;
    }
    // The user name and the password travel in quoted strings, which the service reads
    // with backslash escapes.
    const bool quoted = field == kRemoteUserName || field == kRemotePassword;
    // Bytes are taken as unsigned so that those of non-ASCII letters, 0x80 and above, pass; as
    // negative chars they would fall under the 0x20 test. That test covers the space, tabs and
    // line breaks alike.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F || c == '"' || (quoted && c == '\\')) {
            return quoted ? "No spaces, quotes, backslashes or line breaks"
                          : "No spaces, quotes or line breaks";
        }
    }
    return std::nullopt;
}

RemoteServerForm::RemoteServerForm(AppDelegate_Shared& hub, RemoteFormIdiom idiom)
    : hub_(hub), idiom_(idiom) {}

void RemoteServerForm::load(const remoteServer& info) {
    remoteServerInfo_ = info;
    accountType_ = 0;
    passwordUnreadable_ = false;
    if (!info) return;
    texts_[kRemoteUserName] = info.accountName();
    texts_[kRemoteServer] = info.serverName();
    // A stored password that the keyring could not give leaves the field empty, and Save
    // waits for one typed anew: never an empty one stored over the real one.
    SecretRead password = info.readPassword();
    passwordUnreadable_ = password.unavailable();
    texts_[kRemotePassword] = std::move(password.value);
    texts_[kRemotePort] = std::to_string(info.port());
    const std::int64_t type = info.type();
    // A type that does not fit 32 bits becomes 0, since a plain cast could turn it into another
    // valid type: 4294967297 would become 1. An unknown type that fits, such as 12, is kept and
    // saved back unchanged.
    accountType_ = type < INT32_MIN || type > INT32_MAX ? 0 : static_cast<std::int32_t>(type);
    sslOn_ = info.usingSSL();
    enabled_ = info.isEnabled();
}

const std::string& RemoteServerForm::text(int field) const {
    // The function returns a reference, so the empty answer for an unknown field needs a string
    // that outlives the call.
    static const std::string none;
    return field >= 0 && field < kRemoteFieldCount ? texts_[static_cast<std::size_t>(field)] : none;
}

void RemoteServerForm::textDidChange(int field, const std::string& text) {
    if (field >= 0 && field < kRemoteFieldCount) texts_[static_cast<std::size_t>(field)] = text;
}

bool RemoteServerForm::isFieldLocked(int field) const {
    if (field == kRemoteServer) return serverLocked_;
    if (field == kRemotePort) return portLocked_;
    return false;
}

// Replaces the port and the server whatever the user had typed. "Secure IMAP" gives port 993, an
// empty server open to typing, and SSL locked on; "MSN" gives 995 and its preset host, with port,
// server and switch all locked.
void RemoteServerForm::applyTypeTable(std::int32_t type) {
    serverLocked_ = portLocked_ = sslLocked_ = false;
    const TypeRow& row = kTypes[effectiveRemoteAccountType(type)];
    texts_[kRemotePort] = row.port;
    texts_[kRemoteServer] = presetHost(row.server);
    if (row.ssl != SSLChoice::Kept) sslOn_ = row.ssl == SSLChoice::On;
    sslLocked_ = row.locksSSL;
    serverLocked_ = portLocked_ = row.locksAll;
}

void RemoteServerForm::setAccountType(std::int32_t type) {
    accountType_ = type;
    if (idiom_ == RemoteFormIdiom::Phone) applyTypeTable(type);
}

void RemoteServerForm::didSelectTypeRow(int row) {
    accountType_ = row;
    applyTypeTable(row);
}

void RemoteServerForm::toggleSSL(bool on) {
    sslOn_ = on;
    // In the table these two types alone leave the switch free. The port changes and the type does
    // not: "POP" with SSL turned on gets 995 and is still stored as type 0, with the SSL flag
    // beside it.
    if (accountType_ == 0) {
        texts_[kRemotePort] = on ? "995" : "110";
        portLocked_ = false;
    } else if (accountType_ == 1) {
        texts_[kRemotePort] = on ? "993" : "143";
        portLocked_ = false;
    }
}

std::optional<int> RemoteServerForm::nextFieldAfterReturn(int field) const {
    switch (field) {
        case kRemoteUserName:
            return kRemotePassword;
        case kRemotePassword:
            return kRemoteServer;
        case kRemoteServer:
            return kRemotePort;
        case kRemotePort:
            // The tablet form cycles back to the first field, while on the phone the port ends the
            // walk.
            if (idiom_ == RemoteFormIdiom::Tablet) return kRemoteUserName;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::optional<std::string> RemoteServerForm::problemForField(int field) const {
    // Asked first, because remoteFieldProblem finds nothing wrong with an empty password. As soon
    // as something is typed, the ordinary check takes over.
    if (field == kRemotePassword && passwordUnreadable_ && text(field).empty())
        return std::string(kPasswordUnreadableProblem);
    return remoteFieldProblem(field, text(field));
}

bool RemoteServerForm::isSaveEnabled() const {
    if (accountType_ < 0) return false;
    for (int field = 0; field < kRemoteFieldCount; ++field) {
        if (text(field).empty() || problemForField(field)) return false;
    }
    return true;
}

RemoteServerForm::SaveOutcome RemoteServerForm::save() {
    // Checked again here, so the store is not touched even if a caller asks to save while Save is
    // not offered.
    if (!isSaveEnabled()) return SaveOutcome::Refused;
    Store* context = hub_.managedObjectContext();
    Mail account = hub_.mailAccount();
    auto logFailure = [this](const std::string& error) {
        if (idiom_ == RemoteFormIdiom::Phone) {
            log::line("unable to save remote server?");
        } else {
            log::f("unable to save remote server? error is {}", error);
        }
    };
    if (!context || !account) {
        logFailure("no account");
        return SaveOutcome::Failed;
    }

    // What a failed save has to put back.
    const bool inserted = !remoteServerInfo_;
    struct Old {
        std::string accountName, serverName;
        // Optional, so that the undo writes a password back only if there was one to read.
        std::optional<std::string> password;
        std::int64_t port = 0, type = 0;
        bool usingSSL = false, isEnabled = false;
    } old;
    // The flag was taken beforehand because remoteServerInfo_ is set after this branch in both
    // cases. Once a save succeeds it stays set, so the next save edits the same row instead of
    // inserting a second one.
    if (inserted) {
        remoteServerInfo_ = context->insertRemoteServer();
        remoteServerInfo_.setMail(account);
    } else {
        old = {remoteServerInfo_.accountName(), remoteServerInfo_.serverName(),
               remoteServerInfo_.password(),    remoteServerInfo_.port(),
               remoteServerInfo_.type(),        remoteServerInfo_.usingSSL(),
               remoteServerInfo_.isEnabled()};
    }
    remoteServerInfo_.setAccountName(texts_[kRemoteUserName]);
    remoteServerInfo_.setServerName(texts_[kRemoteServer]);
    // Stores the type as chosen or loaded, not the effective one, so an unknown number survives an
    // edit.
    remoteServerInfo_.setType(accountType_);
    remoteServerInfo_.setUsingSSL(sslOn_);
    remoteServerInfo_.setIsEnabled(enabled_);
    // isSaveEnabled has already required a whole number from 1 to 65535 in this text.
    remoteServerInfo_.setPort(integerValue(texts_[kRemotePort]));

    std::string error;
    // The password goes first: if it cannot be kept, the store's save is skipped and the account
    // is not saved with a password it lacks.
    bool ok = remoteServerInfo_.setPassword(texts_[kRemotePassword]);
    if (!ok) error = "the password could not be kept in the credential store";
    if (ok && !context->save(&error)) ok = false;
    if (ok) {
        if (parentUpdate_) parentUpdate_();
        return SaveOutcome::Saved;
    }

    logFailure(error);
    if (inserted) {
        // Deleting the new row also drops a password it may have stored.
        context->deleteObject(remoteServerInfo_);
        // Cleared so that another try inserts a fresh row instead of writing to the deleted one.
        remoteServerInfo_ = remoteServer();
    } else if (context->exists(remoteServerInfo_)) {
        // The setters above changed the row itself, so each value is put back one by one. The row
        // is asked for first, as it may be gone by now. The typed texts are not touched.
        remoteServerInfo_.setAccountName(old.accountName);
        remoteServerInfo_.setServerName(old.serverName);
        remoteServerInfo_.setPort(old.port);
        remoteServerInfo_.setType(old.type);
        remoteServerInfo_.setUsingSSL(old.usingSSL);
        remoteServerInfo_.setIsEnabled(old.isEnabled);
        if (old.password) remoteServerInfo_.setPassword(*old.password);
    }
    return SaveOutcome::Failed;
}

// --- RemoteFetchControl ---------------------------------------------------------------

void RemoteFetchControl::load() {
    const auto& defaults = UserDefaults::standard();
    enabled_ = defaults.boolForKey("remoteFetchEnabled");
    asyncMode_ = defaults.boolForKey("remoteFetchAsyncMode");
    debugInfo_ = defaults.boolForKey("remoteFetchDebugMode");
    // The text comes from the stored number, so after a load the field shows the limited value.
    countText_ = std::to_string(defaults.integerForKey("fetchNumber"));
}

bool RemoteFetchControl::isOn(int tag) const {
    switch (tag) {
        case kFetchEnabledTag:
            return enabled_;
        case kFetchAsyncModeTag:
            return asyncMode_;
        case kFetchDebugInfoTag:
            return debugInfo_;
        default:
            return false;
    }
}

void RemoteFetchControl::switchDidChange(int tag, bool on) {
    auto& defaults = UserDefaults::standard();
    switch (tag) {
        case kFetchEnabledTag:
            // The member and the default change together, so isOn gives the new state without
            // another load.
            enabled_ = on;
            defaults.setBool("remoteFetchEnabled", on);
            break;
        case kFetchAsyncModeTag:
            asyncMode_ = on;
            defaults.setBool("remoteFetchAsyncMode", on);
            break;
        case kFetchDebugInfoTag:
            debugInfo_ = on;
            defaults.setBool("remoteFetchDebugMode", on);
            break;
        default:
            break;
    }
}

std::int64_t RemoteFetchControl::fetchNumberForText(const std::string& text) {
    const std::int64_t n = integerValue(text);
    // Tested before the upper limit, since min alone would let -3 through.
    if (n < 0) return 10;
    return std::min<std::int64_t>(n, 255);
}

std::int64_t RemoteFetchControl::countDidChange(const std::string& text) {
    // Keeps the text as typed while the limited number is stored: "300" stays in the field and 255
    // goes to the defaults, so a half-typed count is not rewritten under the user.
    countText_ = text;
    const std::int64_t n = fetchNumberForText(text);
    UserDefaults::standard().setInteger("fetchNumber", n);
    return n;
}

}  // namespace zintar
