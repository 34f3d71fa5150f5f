#pragma once
// One step of a flash run on a thread of its own: an external programmer tool, a pause or a
// manual step, with its status and what it printed.
#include "flash/flash_rules.h"
#include "platform/command_runner.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace flash {

class ProjectSettings;
class UIInterface;

enum class ProgrammingStatus : int { FAILED = -1, SUCCESS = 0, INPROGRESS = 1, NOTSTARTED = 2 };

const char* status_name(ProgrammingStatus status);

/// A program and its arguments, each passed to it as one argument.
struct ToolCommand {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const ToolCommand&) const = default;
    /// Program and arguments joined by blanks, for the logs.
    std::string line() const;
};

/// The command of a program-running step, its files taken from `work_folder`; none for a pause
/// or a manual step. RulesError for a refused file name.
std::optional<ToolCommand> tool_command(const Step& step, const ProjectSettings& settings,
                                        const std::string& work_folder);

/// Whether a program of `tool` succeeded by what it printed (a program that crashed or was
/// killed never did).
bool tool_succeeded(const std::string& tool, const platform::CommandResult& result);

struct ToolContext {
    const ProjectSettings* settings = nullptr;
    std::string work_folder;
    platform::CommandRunner* runner = nullptr;
    UIInterface* ui = nullptr;
    /// How often a manual step looks for the operator's answer.
    double manual_poll_seconds = 0.1;
    /// Called on the tool's thread when it ended.
    std::function<void()> on_end;
};

class FlashTool {
public:
    FlashTool(Step step, ToolContext context);
    ~FlashTool();
    FlashTool(const FlashTool&) = delete;
    FlashTool& operator=(const FlashTool&) = delete;

    void start();
    /// Asks the step to end; a running program is killed.
    void stop();
    /// Waits up to `seconds` for the thread to end; true when it did.
    bool wait(double seconds);

    ProgrammingStatus status() const;
    std::string result() const;
    /// The tool name and its argument tuple.
    const std::string& display_name() const { return m_display_name; }
    const Step& step() const { return m_step; }

private:
    void run(std::stop_token stop);
    void run_program(std::stop_token stop);
    void finish(ProgrammingStatus status, const std::string& text);

    Step m_step;
    ToolContext m_context;
    std::string m_display_name;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_ended;
    ProgrammingStatus m_status = ProgrammingStatus::NOTSTARTED;
    std::string m_result;
    bool m_done = false;
    std::jthread m_thread;
};

} // namespace flash
