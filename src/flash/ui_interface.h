#pragma once
// What a flash run needs from its window; without one it reports on the console.
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>

namespace flash {

/// The defer channel on which a manual step waits for "done".
inline constexpr const char* kManualChannel = "manual_operation";

class UIInterface {
public:
    virtual ~UIInterface() = default;
    /// -1: busy with no known end; 100: the run ended.
    virtual void set_progress(int percent = -1, const std::string& text = {}) = 0;
    virtual void show_status(const std::string& text) = 0;
    virtual void show_logs(const std::string& text) = 0;
    /// Shows `message` to the operator; "done" goes to the manual channel once it was read.
    virtual void show_dialog(const std::string& message) = 0;
};

/// Progress on one console line, "\r[c] text" with a turning spinner; a manual step waits for
/// Enter on the standard input.
class ConsoleUI : public UIInterface {
public:
    explicit ConsoleUI(std::ostream& out);
    void set_progress(int percent = -1, const std::string& text = {}) override;
    void show_status(const std::string& text) override;
    void show_logs(const std::string& text) override;
    void show_dialog(const std::string& message) override;

private:
    std::mutex m_mutex;
    std::ostream& m_out;
    std::size_t m_turn = 0;
};

} // namespace flash
