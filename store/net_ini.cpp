#include "store/net_ini.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/user_defaults.h"

namespace zintar {

namespace {

using Lines = std::vector<std::string_view>;

Lines splitAt(std::string_view text, std::string_view sep) {
    Lines out;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + sep.size();
    }
}

// "\r\n" first; when that gives a single line, "\n"; then "\r".
Lines splitLines(std::string_view text) {
    Lines lines = splitAt(text, "\r\n");
    if (lines.size() == 1) lines = splitAt(text, "\n");
    if (lines.size() == 1) lines = splitAt(text, "\r");
    return lines;
}

bool isComment(std::string_view line) {
    return !line.empty() && line.front() == ';';
}

// The integer at the start of the text, as a number object reads it ("12abc" is 12, "x" is 0).
std::int64_t leadingInt(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    std::int64_t v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        if (v > (INT32_MAX - 9) / 10) break;  // stays an int, as the index always was
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

// The text between the first and the second "=" (or to the end).
std::string_view secondField(std::string_view line, std::size_t eq) {
    std::string_view rest = line.substr(eq + 1);
    std::size_t eq2 = rest.find('=');
    return eq2 == std::string_view::npos ? rest : rest.substr(0, eq2);
}

// A header section: key=value lines up to the first empty line, the next section's header
// (a connection type's too, so its keys never become hosts or ports), or the end.
// Returns the index of the line that ended it.
std::size_t readHeaderSection(const Lines& lines, std::size_t from, Dict& out) {
    std::size_t i = from;
    for (; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty() || line.front() == '[') break;
        if (isComment(line)) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        out[std::string(line.substr(0, eq))] = Value(std::string(secondField(line, eq)));
    }
    return i;
}

bool declaresKnownProtocol(std::string_view line) {
    if (line.find("ipproto") == std::string_view::npos) return false;
    for (const char* p : {"=at", "=ccp", "=network", "=drex", "=corvel"}) {
        if (line.find(p) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

Value parseNetIni(std::string_view text) {
    Dict result;
    result["version"] = Value("2.0");
    const Lines lines = splitLines(text);

    // Header sections, wherever they stand; the connection list at the first "[ISPS]".
    std::optional<std::size_t> ispsLine;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (isComment(line)) continue;
        if (line == "[HOSTS]" || line == "[PORTS]" || line == "[TORVA]") {
            Dict section;
            std::size_t end = readHeaderSection(lines, i + 1, section);
            result[std::string(line.substr(1, line.size() - 2))] = Value(std::move(section));
            // The line that ended the section is looked at again (it may be a header).
            i = (end < lines.size() && !lines[end].empty()) ? end - 1 : end;
        } else if (line == "[ISPS]" && !ispsLine) {
            ispsLine = i;
        }
    }
    if (!ispsLine) return Value(std::move(result));

    Array isps;
    for (std::size_t i = *ispsLine + 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (isComment(line)) continue;
        if (line.empty() || line.front() == '[') break;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::int64_t index = leadingInt(line.substr(0, eq));
        const std::string name(secondField(line, eq));
        const std::string bracketed = "[" + name + "]";

        std::optional<std::size_t> sectionLine;
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            if (lines[j].find(bracketed) != std::string_view::npos) {
                sectionLine = j;
                break;
            }
        }
        if (!sectionLine) continue;

        Dict entries;
        bool known = false;
        for (std::size_t j = *sectionLine + 1; j < lines.size(); ++j) {
            std::string_view l = lines[j];
            if (l.empty() || l.front() == '[') break;
            if (isComment(l)) continue;
            std::size_t e = l.find('=');
            if (e == std::string_view::npos) {
                log::f("error, no '=' separator in ini file at line {}", j);
                continue;
            }
            if (declaresKnownProtocol(l)) known = true;
            entries[std::string(l.substr(0, e))] = Value(std::string(l.substr(e + 1)));
        }
        if (!known) continue;
        entries["index"] = Value(static_cast<long long>(index));
        Dict item;
        item["index"] = Value(static_cast<long long>(index));
        item["name"] = Value(name);
        item["entries"] = Value(std::move(entries));
        isps.push_back(Value(std::move(item)));
    }
    result["ISPS"] = Value(std::move(isps));
    return Value(std::move(result));
}

Value refreshConnectionSettings(const Value& stored, const Value& netPlist) {
    const Array* isps = netPlist["ISPS"].array();
    if (!isps || isps->empty()) return stored;

    const std::string storedName = stored["name"].toString();
    const Value& oldSettings = stored["settings"];
    const std::int64_t storedIndex = oldSettings["index"].toInt();

    const Value* chosen = nullptr;
    for (const auto& type : *isps) {
        if (type["index"].toInt() == storedIndex ||
            (stored["name"].isString() &&
             equalsIgnoringCase(type["name"].toString(), storedName))) {
            chosen = &type;
            break;
        }
    }
    if (!chosen) chosen = &isps->front();

    Value settings = (*chosen)["entries"];
    const bool same =
        stored["name"].isString() && equalsIgnoringCase((*chosen)["name"].toString(), storedName);
    // Another connection than the user's, which the configuration no longer lists: a device
    // password kept for the old one is never sent to this one's device.
    if (stored["name"].isString() && !same)
        settings.set(kDevicePasswordOfOtherConnectionKey, Value(true));
    // The same connection as before: the user's own keys survive the new configuration.
    if (same) {
        for (const char* key :
             {"firewallSetting", "md5checksum", kDevicePasswordOfOtherConnectionKey}) {
            if (!oldSettings[key].isNull()) settings.set(key, oldSettings[key]);
        }
        // The device's address and port stay the user's only where the user
        // changed them; otherwise a corrected value from the service comes through.
        for (auto [key, flag] : {std::pair{"ipdialno", kDeviceAddressOverriddenKey},
                                 std::pair{"ipdialport", kDevicePortOverriddenKey}}) {
            if (!oldSettings[flag].toBool()) continue;
            settings.set(flag, Value(true));
            if (!oldSettings[key].isNull()) settings.set(key, oldSettings[key]);
        }
        if (oldSettings["dialNumberOverridden"].toBool()) {
            settings.set("dialNumberOverridden", oldSettings["dialNumberOverridden"]);
            if (!oldSettings["dialno"].isNull()) settings.set("dialno", oldSettings["dialno"]);
        }
    }
    Value result = stored.isDict() ? stored : Value(Dict{});
    result.set("name", (*chosen)["name"]);
    result.set("settings", settings);
    return result;
}

void processINIText(std::string_view text, const std::string& netPlistPath) {
    if (text.size() > kMaxNetIniSize) {
        log::f("invalid ini file: {} bytes is more than the configuration may hold", text.size());
        return;
    }
    Value plist = parseNetIni(text);
    std::string error;
    if (!writePlistFile(netPlistPath, plist, &error)) {
        log::f("cannot write {}: {}", netPlistPath, error);
    }
    auto& defaults = UserDefaults::standard();
    Value stored = defaults.objectForKey("connectionSettings");
    if (!stored.isDict()) stored = Value(Dict{});
    Value updated = refreshConnectionSettings(stored, plist);
    if (updated != stored) defaults.setObject("connectionSettings", updated);
}

}  // namespace zintar
