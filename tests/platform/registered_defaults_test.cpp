// Every setting the program reads as a number or a switch has a deliberate
// registered default, so a fresh install behaves well before the user
// touches a setting. The keys are found by scanning the program's sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "platform/bundle.h"
#include "platform/value.h"

namespace zintar {
namespace {

namespace fs = std::filesystem;

// Remembered state rather than settings: absent means "nothing yet".
const std::set<std::string> kStateKeys = {"nextOutboundFileIndex", "lastDownloadCheckSum"};

// Folders of the program (not of its tests, benchmarks, fuzzers or peers).
const char* kProgramFolders[] = {"app", "link", "linkui", "mailui", "platform", "settings",
                                 "social", "store", "transfer", "ui", "web"};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Read {
    std::string getter;  // "integer", "bool" or "double"
    std::string where;
};

// Every key read through integerForKey, boolForKey or doubleForKey, by a
// literal or by a named constant defined somewhere in the program.
std::multimap<std::string, Read> scanReads() {
    std::vector<std::pair<fs::path, std::string>> files;
    for (const char* folder : kProgramFolders) {
        fs::path dir = fs::path(ZINTAR_SOURCE_DIR) / folder;
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            auto ext = e.path().extension();
            if (ext == ".cpp" || ext == ".h") files.emplace_back(e.path(), slurp(e.path()));
        }
    }
    const std::regex constant(R"re((k\w+)\s*=\s*"([^"]+)")re");
    std::map<std::string, std::string> constants;
    for (const auto& [path, text] : files)
        for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it)
            constants[(*it)[1]] = (*it)[2];

    const std::regex call(R"re((integer|bool|double)ForKey\s*\(\s*(?:"([^"]+)"|(k\w+))\s*\))re");
    std::multimap<std::string, Read> reads;
    for (const auto& [path, text] : files) {
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
            std::string key = (*it)[2].matched ? (*it)[2].str() : std::string();
            if (!(*it)[2].matched) {
                auto c = constants.find((*it)[3]);
                EXPECT_NE(c, constants.end()) << "unknown key constant " << (*it)[3] << " in " << path;
                if (c == constants.end()) continue;
                key = c->second;
            }
            reads.emplace(key, Read{(*it)[1], path.filename().string()});
        }
    }
    return reads;
}

TEST(RegisteredDefaults, EveryNumberOrSwitchTheProgramReadsHasADeliberateDefault) {
    Value reg = readPlistFile(std::string(ZINTAR_SOURCE_DIR) + "/resources/registration.plist").value_or(Value());
    ASSERT_TRUE(reg.isDict());
    auto reads = scanReads();
    // The scan finds the reads it must, so an empty or broken scan cannot pass.
    ASSERT_TRUE(reads.count("outboundSizeLimit"));
    ASSERT_TRUE(reads.count("showDiagnosticMessages"));
    for (const auto& [key, read] : reads) {
        if (kStateKeys.count(key)) continue;
        const Value& v = reg[key];
        ASSERT_FALSE(v.isNull()) << key << " (read in " << read.where << ") has no registered default";
        if (read.getter == "bool")
            EXPECT_EQ(v.type(), Value::Type::Bool) << key;
        else
            EXPECT_TRUE(v.type() == Value::Type::Integer || v.type() == Value::Type::Real) << key;
    }
}

// A fresh install: no message is big mail below the chosen limits, and
// photos are shrunk to something a satellite link carries in minutes.
TEST(RegisteredDefaults, SuitASlowSatelliteLink) {
    Value reg = readPlistFile(std::string(ZINTAR_SOURCE_DIR) + "/resources/registration.plist").value_or(Value());
    EXPECT_EQ(reg["outboundSizeLimit"].toInt(), 50);
    EXPECT_EQ(reg["inboundSizeLimit"].toInt(), 50);
    EXPECT_TRUE(reg["resample_images"].toBool());
    EXPECT_GT(reg["image_pixels"].toInt(), 0);
    EXPECT_GT(reg["image_quality"].toInt(), 0);
    EXPECT_LE(reg["image_quality"].toInt(), 100);
}

}  // namespace
}  // namespace zintar
