/*
 * Sets up the process-wide state tests run against: a temporary data folder, defaults, the log,
 * the credential store and the resources folder. Environment prepares this once for the whole
 * binary, and a TempDataDir then puts a folder of its own in place for one test. Both drain the
 * main queue before their folder is deleted.
 */
#include "tests/support/test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/bundle.h"
#include "platform/credential_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"

namespace fs = std::filesystem;

namespace zintar::test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zintar-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name only after the call.
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

TempDataDir::TempDataDir() {
    paths::setDataDir(dir_.path());
    UserDefaults::standard().resetForTesting();
    UserDefaults::standard().setStorePath(paths::defaultsFile());
    log::setFile(paths::logFile());
    CredentialStore::setShared(makeMemoryCredentialStore());
}

TempDataDir::~TempDataDir() {
    // dir_ is destroyed after this body, so handlers drained here still find their folder.
    drainMainQueue();
    UserDefaults::standard().resetForTesting();
    log::setFile("");
}

std::string TempDataDir::supportDir() const { return paths::applicationSupportDirectory(); }

std::string fixture(const std::string& relative) {
    const char* dir = std::getenv("ZINTAR_TEST_FIXTURES");
    std::string base = dir ? dir : std::string(ZINTAR_SOURCE_DIR) + "/tests/fixtures";
    return base + "/" + relative;
}

std::string readFileOrDie(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The failure is non-fatal: the caller carries on with an empty string.
    if (!in) ADD_FAILURE() << "cannot read " << path;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFileOrDie(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

void Environment::SetUp() {
    base_ = std::make_unique<TempDir>();  // the binary's own folder until a test makes one
    paths::setDataDir(base_->path());
    log::setStderr(std::getenv("ZINTAR_TEST_LOG_STDERR") != nullptr);
    CredentialStore::setShared(makeMemoryCredentialStore());
    Bundle::main().setResourcesDirectory(std::string(ZINTAR_SOURCE_DIR) + "/resources");
}

void Environment::TearDown() {
    drainMainQueue();
    base_.reset();
}

}  // namespace zintar::test
