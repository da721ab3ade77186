#pragma once
// The bundle: the program's resources and its Info (name and version).
// Resources are found next to the installed executable
// (<prefix>/share/zintar/resources) or in the source tree when run from the build.
#include <optional>
#include <string>

#include "platform/value.h"

namespace zintar {

class Bundle {
public:
    static Bundle& main();

    std::string resourcesDirectory() const;
    // resourcesDirectory()/name.type, or "" when it does not exist.
    std::string pathForResource(const std::string& name, const std::string& type) const;

    // From resources/Info.plist: "CFBundleName", "CFBundleShortVersionString", "CFBundleVersion".
    Value infoValue(const std::string& key) const;
    std::string name() const { return infoValue("CFBundleName").toString(); }
    std::string shortVersion() const { return infoValue("CFBundleShortVersionString").toString(); }
    std::string version() const { return infoValue("CFBundleVersion").toString(); }

    // Test and trial overrides.
    void setResourcesDirectory(const std::string& dir);
    void overrideInfoValue(const std::string& key, Value v);  // a null value removes the override

private:
    std::string dir_;
    Dict overrides_;
    mutable std::optional<Dict> info_;
};

}  // namespace zintar
