#pragma once
// GoogleTest glue for screen tests (header only: tests/support's library is
// linked by tests without Qt). Including it makes the binary create the
// QApplication before the first test; ScreenTest gives each test a fresh
// data folder and names its screenshots after the test.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <ostream>

#include "tests/support/test_env.h"
#include "ui/testing/screen_harness.h"

// Readable failure messages for Qt strings.
inline std::ostream& operator<<(std::ostream& os, const QString& s) {
    return os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << s;
}
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '{';
    for (const auto& s : l) *os << s << ' ';
    *os << '}';
}

namespace zintar::test {

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ui::testing::ensureApplication(); }
};

inline const bool kQtEnvironmentRegistered = [] {
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);
    return true;
}();

// "<suite>_<test>_<suffix>": the name of the running test's screenshot.
inline QString screenshotName(const QString& suffix = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QString name =
        QString::fromStdString(std::string(info->test_suite_name()) + "_" + info->name());
    if (!suffix.isEmpty()) name += "_" + suffix;
    return name;
}

class ScreenTest : public ::testing::Test {
  protected:
    // "<suite>_<test>_<suffix>.png" in ZINTAR_SCREENSHOT_DIR, when it is set.
    static QString screenshotName(const QString& suffix = {}) {
        return test::screenshotName(suffix);
    }
    void TearDown() override { ui::testing::processEvents(); }

    TempDataDir data_;
};

}  // namespace zintar::test
