/*
 * Finds the directory that holds the program's resources and answers lookups in it: paths of
 * single files and values from Info.plist. Each path lookup works out the directory again, while
 * the plist is parsed on first need and kept until the directory is set anew. Overrides win over
 * the plist and survive that reset.
 */
#include "platform/bundle.h"

#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace zintar {

Bundle& Bundle::main() {
    static Bundle* b = new Bundle;
    return *b;
}

std::string Bundle::resourcesDirectory() const {
    if (!dir_.empty()) return dir_;
    if (const char* env = std::getenv("ZINTAR_RESOURCES"); env && *env) return env;
    // Installed: <prefix>/bin/zintar with <prefix>/share/zintar/resources.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path installed = exe.parent_path().parent_path() / "share" / "zintar" / "resources";
        if (fs::is_directory(installed, ec)) return installed.string();
        fs::path beside = exe.parent_path() / "resources";
        if (fs::is_directory(beside, ec)) return beside.string();
    }
#ifdef ZINTAR_SOURCE_DIR
    return std::string(ZINTAR_SOURCE_DIR) + "/resources";
#else
    return "resources";
#endif
}

std::string Bundle::pathForResource(const std::string& name, const std::string& type) const {
    // An empty type adds no dot: ("logo", "png") gives <dir>/logo.png, ("logo", "") gives
    // <dir>/logo.
    std::string p = resourcesDirectory() + "/" + name + (type.empty() ? "" : "." + type);
    std::error_code ec;
    return fs::exists(p, ec) ? p : "";
}

Value Bundle::infoValue(const std::string& key) const {
    if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
    if (!info_) {
        auto v = readPlistFile(resourcesDirectory() + "/Info.plist");
        // A plist that can't be read or isn't a dictionary is cached as an empty Dict, so later
        // lookups don't read it again.
        info_ = (v && v->dict()) ? *v->dict() : Dict{};
    }
    auto it = info_->find(key);
    return it == info_->end() ? Value() : it->second;
}

void Bundle::setResourcesDirectory(const std::string& dir) {
    dir_ = dir;
    info_.reset();
}

void Bundle::overrideInfoValue(const std::string& key, Value v) {
    if (v.isNull())
        overrides_.erase(key);
    else
        overrides_[key] = std::move(v);
}

}  // namespace zintar
