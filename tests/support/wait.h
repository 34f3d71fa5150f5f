#pragma once
// Waiting for a condition with a deadline, and capturing the log of one test.
#include "frame/log.h"
#include "support/temp_dir.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

/// Waits without an event loop until `done` holds; false when `seconds` passed first.
inline bool wait_until(const std::function<bool()>& done, double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// Sends the log into a file of its own for one test, and back afterwards.
class LogCapture {
public:
    LogCapture() : m_previous(frame::KolvraneLogger::path()) {
        frame::KolvraneLogger::open((m_dir / "log.txt").string());
    }
    ~LogCapture() {
        if (!m_previous.empty())
            frame::KolvraneLogger::open(m_previous);
    }
    std::string text() const { return read_file(m_dir / "log.txt"); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    bool wait_for(const std::string& part, double seconds = 10.0) const {
        return wait_until([&] { return contains(part); }, seconds);
    }

private:
    TempDir m_dir;
    std::string m_previous;
};

} // namespace testsupport
