/*
 * Offers the hosts and ports of Net.plist and keeps the chosen pair in the user defaults. load()
 * must run first, since it fills the sorted keys that rows refer to and reads the stored choice
 * into settings_. A choice changes its own entries there and writes the whole dictionary back, so
 * the other half of the pair survives.
 */
#include "settings/server_settings.h"

#include <algorithm>

#include "platform/user_defaults.h"
#include "store/app_delegate_shared.h"

namespace zintar {

namespace {

constexpr const char* kServerSettingsKey = "serverSettings";

// A value that is not a dictionary gives an empty list. Ports are compared as text, so "110" comes
// before "25".
std::vector<std::string> sortedKeys(const Value& dict) {
    std::vector<std::string> keys;
    if (const Dict* d = dict.dict()) {
        for (const auto& [key, value] : *d) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

ServerSettings::ServerSettings(AppDelegate_Shared& hub) : hub_(hub) {}

void ServerSettings::load() {
    std::optional<Value> plist = readPlistFile(hub_.applicationSupportDirectory() + "/Net.plist");
    hosts_ = plist ? (*plist)["HOSTS"] : Value();
    ports_ = plist ? (*plist)["PORTS"] : Value();
    hostKeys_ = sortedKeys(hosts_);
    portKeys_ = sortedKeys(ports_);
    settings_ = UserDefaults::standard().objectForKey(kServerSettingsKey);
    // Gives the later set() calls a dictionary to fill when nothing usable was stored.
    if (!settings_.isDict()) settings_ = Value(Dict{});
    currentServer_ = settings_["name"].toString();
    currentPort_ = settings_["port"].toString();
}

std::string ServerSettings::addressOf(const std::string& host) const {
    return hosts_[host].toString();
}

void ServerSettings::chooseServer(std::size_t row) {
    if (row >= hostKeys_.size()) return;
    currentServer_ = hostKeys_[row];
    settings_.set("name", Value(currentServer_));
    settings_.set("ipaddress", Value(addressOf(currentServer_)));
    store();
}

void ServerSettings::choosePort(std::size_t row) {
    if (row >= portKeys_.size()) return;
    currentPort_ = portKeys_[row];
    settings_.set("port", Value(currentPort_));
    hub_.setFirewallIsSet(false);
    store();
}

void ServerSettings::store() {
    auto& defaults = UserDefaults::standard();
    defaults.setObject(kServerSettingsKey, settings_);
    defaults.synchronize();
}

}  // namespace zintar
