#pragma once
// Shared test set-up: a fresh data folder per test binary and per TempDataDir,
// the in-memory credential store, defaults reset, log to a file in the folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zintar::test {

// A temporary folder removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points the program's folders, defaults and log into a fresh temporary
// folder for one test, and restores a clean state afterwards.
class TempDataDir {
public:
    TempDataDir();
    ~TempDataDir();
    const std::string& path() const { return dir_.path(); }
    std::string supportDir() const;

private:
    TempDir dir_;
};

// Path of a file in tests/fixtures.
std::string fixture(const std::string& relative);
std::string readFileOrDie(const std::string& path);
void writeFileOrDie(const std::string& path, const std::string& bytes);

class Environment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<TempDir> base_;
};

}  // namespace zintar::test
