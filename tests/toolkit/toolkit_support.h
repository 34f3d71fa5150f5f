#pragma once
#include "support/wait.h"
// Fixtures shared by the toolkit tests: a Qt application on the test's main thread, waiting
// for a condition while the event loop runs, and a log file of the test's own.
#include "frame/log.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace toolkit_test {

/// The one Qt application of the program, made on first use (call it on the main thread).
inline QCoreApplication& qt_app() {
    static int argc = 1;
    static char name[] = "test_toolkit";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

/// Runs the event loop until `done` holds; false when `seconds` passed first.
inline bool pump_until(const std::function<bool()>& done, double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

using testsupport::wait_until;

/// Directs the log into a file of this test and reads its records back.
class LogCapture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(frame::KolvraneLogger::open((m_dir / "log.txt").string())); }

    std::vector<std::string> records() const {
        std::vector<std::string> out;
        std::istringstream in(testsupport::read_file(m_dir / "log.txt"));
        for (std::string line; std::getline(in, line);)
            if (line.size() > 2 && line[0] == '[')
                out.push_back(line);
        return out;
    }
    /// Records of level `letter` ('E', 'D', ...) whose text holds `part`.
    int count(char letter, const std::string& part = {}) const {
        int n = 0;
        for (const auto& r : records())
            n += r[1] == letter && r.find(part) != std::string::npos;
        return n;
    }
    std::string text() const { return testsupport::read_file(m_dir / "log.txt"); }

    testsupport::FreshSettings m_settings;
    testsupport::TempDir m_dir;
};

} // namespace toolkit_test
