/*
 * Runs one step of a flash run on its own thread and keeps its status and text for other threads
 * to read. start() launches run(), which sleeps, waits for the operator or builds a command line
 * and hands it to the runner. These paths end in finish(), which stores the outcome under m_mutex,
 * wakes wait() and then calls on_end. Whether a program succeeded is read from its output, by a
 * rule that differs per tool.
 */
#include "flash/flash_tool.h"

#include "flash/project_settings.h"
#include "flash/ui_interface.h"
#include "frame/log.h"
#include "toolkit/defer.h"

#include <chrono>
#include <filesystem>

namespace flash {

namespace fs = std::filesystem;

namespace {

std::string file_in(const std::string& folder, const Argument& argument) {
    // A refused name throws here, before a program is started.
    return (fs::path(folder) / plain_file_name(argument_value(argument))).string();
}

std::string program_in(const std::string& folder, const std::string& name) {
    // With an empty folder, the default for FlashCat, this gives the bare program name.
    return (fs::path(folder) / name).string();
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

} // namespace

const char* status_name(ProgrammingStatus status) {
    switch (status) {
    case ProgrammingStatus::FAILED:
        return "FAILED";
    case ProgrammingStatus::SUCCESS:
        return "SUCCESS";
    case ProgrammingStatus::INPROGRESS:
        return "INPROGRESS";
    case ProgrammingStatus::NOTSTARTED:
        return "NOTSTARTED";
    }
    return "UNKNOWN";
}

std::string ToolCommand::line() const {
    std::string out = program;
    // Nothing is quoted, so an argument holding a blank looks like two here; the runner gets the
    // vector, not this text.
    for (const auto& a : arguments)
        out += " " + a;
    return out;
}

// A step with too few arguments makes args.at() throw std::out_of_range, which run() turns into a
// failed step.
std::optional<ToolCommand> tool_command(const Step& step, const ProjectSettings& settings,
                                        const std::string& work_folder) {
    const std::string folder = settings.tool_folder(step.tool);
    const auto& args = step.arguments;
    if (step.tool == "FlashCat")
        return ToolCommand{program_in(folder, "FlashcatUSB.exe"),
                           {"-write", "-SPI", "-File", file_in(work_folder, args.at(0)), "-Exit"}};
    if (step.tool == "LatticeFPGA")
        return ToolCommand{
            program_in(folder, "pgrcmd.exe"),
            {"-infile", file_in(work_folder, args.at(0)), "-processtype", "turbo", "-cabletype", "USB"}};
    if (step.tool == "JLink") {
        ToolCommand command{program_in(folder, "JLink.exe"),
                            {"-CommanderScript", file_in(work_folder, args.at(0))}};
        // The probe is optional: with "801025780" as second argument the command ends in -USB
        // 801025780, while "Auto" or no second argument leaves -USB out.
        const std::string probe = args.size() > 1 ? argument_value(args[1]) : "Auto";
        if (probe != "Auto")
            command.arguments.insert(command.arguments.end(), {"-USB", probe});
        return command;
    }
    if (step.tool == "OpenOCD")
        return ToolCommand{(fs::path(folder) / "bin-x64" / "openocd.exe").string(),
                           {file_in(work_folder, args.at(0)), "-f", file_in(work_folder, args.at(1))}};
    return std::nullopt;
}

bool tool_succeeded(const std::string& tool, const platform::CommandResult& result) {
    // These cases fail whatever was printed. Any other exit code is ignored and the text below
    // decides.
    if (!result.started || result.stopped || result.exit_code == -1)
        return false;
    // FlashCat and OpenOCD must print a sign of success, so silence is a failure; for LatticeFPGA
    // and JLink silence is a success, because only the failure word counts.
    if (tool == "FlashCat")
        return contains(result.output, "Performing WRITE of ");
    if (tool == "LatticeFPGA")
        return !contains(result.output, "Failed.");
    if (tool == "JLink")
        return !contains(result.output, "Failed");
    if (tool == "OpenOCD")
        return contains(result.errors, "bytes from file");
    return false;
}

// The display name is built from m_step, not from the moved-from parameter, which relies on m_step
// being declared before m_display_name.
FlashTool::FlashTool(Step step, ToolContext context)
    : m_step(std::move(step)), m_context(std::move(context)),
      m_display_name(m_step.tool + arguments_text(m_step.arguments)) {}

// Only requests the stop; the join happens when m_thread is destroyed. It is the last member, so
// it goes first, while the mutex and the texts the thread uses still exist.
FlashTool::~FlashTool() {
    stop();
}

void FlashTool::start() {
    {
        // Set before the thread exists, so a step that ends at once cannot have its final status
        // overwritten by INPROGRESS.
        std::lock_guard lock(m_mutex);
        m_status = ProgrammingStatus::INPROGRESS;
    }
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

void FlashTool::stop() {
    m_thread.request_stop();
}

bool FlashTool::wait(double seconds) {
    std::unique_lock lock(m_mutex);
    const bool ended =
        m_ended.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_done; });
    if (ended && m_thread.joinable()) {
        // The lock is released before the join because the thread may still be inside on_end,
        // which can call status() or result(). The join also waits for on_end to return, so on_end
        // must not call wait() itself.
        lock.unlock();
        m_thread.join();
    }
    return ended;
}

ProgrammingStatus FlashTool::status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

std::string FlashTool::result() const {
    std::lock_guard lock(m_mutex);
    return m_result;
}

void FlashTool::finish(ProgrammingStatus status, const std::string& text) {
    {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_result += text;
        m_done = true;
        m_ended.notify_all();
    }
    // Called without the lock, so the callback can read the status and the result.
    if (m_context.on_end)
        m_context.on_end();
}

void FlashTool::run(std::stop_token stop) {
    try {
        if (m_step.tool == "Sleep") {
            const double seconds = std::get<double>(m_step.arguments.at(0));
            std::mutex mutex;
            std::unique_lock lock(mutex);
            // The predicate is never true, so only the elapsed time or a stop request ends the
            // pause.
            std::condition_variable_any().wait_for(lock, stop, std::chrono::duration<double>(seconds),
                                                   [] { return false; });
            finish(stop.stop_requested() ? ProgrammingStatus::FAILED : ProgrammingStatus::SUCCESS,
                   stop.stop_requested() ? "Stopped\n" : "");
        } else if (m_step.tool == "ManualOperation") {
            const std::string message = argument_value(m_step.arguments.at(0));
            auto channel = toolkit::get_defer_channel(kManualChannel);
            m_context.ui->show_dialog(message);
            // Each poll is bounded by manual_poll_seconds, so a stop request is noticed without an
            // answer. If both arrive, the stop wins and the step fails.
            while (!stop.stop_requested()) {
                if (auto answer = channel->get_as<std::string>(true, m_context.manual_poll_seconds);
                    answer && *answer == "done")
                    break;
            }
            finish(stop.stop_requested() ? ProgrammingStatus::FAILED : ProgrammingStatus::SUCCESS,
                   stop.stop_requested() ? "Stopped\n" : "");
        } else {
            run_program(stop);
        }
    } catch (const std::exception& e) {
        // An exception leaving the thread function would terminate the process; here it becomes a
        // FAILED step, and wait() still returns.
        frame::e("Flash step", m_display_name, "failed:", e.what());
        finish(ProgrammingStatus::FAILED, std::string("Error: ") + e.what() + "\n");
    }
}

void FlashTool::run_program(std::stop_token stop) {
    const auto command = tool_command(m_step, *m_context.settings, m_context.work_folder);
    std::string text =
        m_step.tool == "FlashCat" ? command->line() + "\n" : "Running: " + command->line() + "\n";
    frame::i("Flash step", m_display_name, "runs", command->line());
    const auto result = m_context.runner->run_stoppable(command->program, command->arguments, stop);
    if (!result.started) {
        finish(ProgrammingStatus::FAILED,
               text + "Error: cannot start " + command->program + ": " + result.errors + "\n");
        return;
    }
    text += "Return code: " + std::to_string(result.exit_code) + "\n";
    text += "STDOUT: " + result.output + "\n";
    text += "STDERR: " + result.errors + "\n";
    // The verdict uses the raw result, not the text built above, so a file name containing
    // "Failed" in the command line cannot spoil it.
    finish(tool_succeeded(m_step.tool, result) ? ProgrammingStatus::SUCCESS : ProgrammingStatus::FAILED,
           text);
}

} // namespace flash
