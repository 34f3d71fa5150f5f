/*
 * Starts programs detached through QProcess and passes a replacement of the running process on to
 * native_replace_process. Where a replacement means starting the new program and then ending this
 * one, start_then_end runs the exit actions between the two steps. They are shared state behind a
 * mutex and have to be set before the replacement begins, or none run.
 */
#include "platform/process_starter.h"

#include <QProcess>
#include <QStringList>

#include <cstdio>
#include <mutex>

namespace platform {

namespace {

std::mutex g_exit_actions_mutex;
std::function<void()> g_exit_actions;

class QtProcessStarter : public ProcessStarter {
public:
    std::optional<std::int64_t> start_detached(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               std::string* error) override {
        QStringList args;
        for (const auto& a : arguments)
            args << QString::fromStdString(a);
        QProcess process;
        process.setProgram(QString::fromStdString(program));
        process.setArguments(args);
        qint64 pid = 0;
        if (process.startDetached(&pid))
            return pid;
        if (error)
            *error = process.errorString().toStdString();
        return std::nullopt;
    }
    std::string replace_process(const std::string& program,
                                const std::vector<std::string>& arguments) override {
        return native_replace_process(program, arguments);
    }
};

} // namespace

void set_exit_actions(std::function<void()> actions) {
    std::lock_guard lock(g_exit_actions_mutex);
    g_exit_actions = std::move(actions);
}

std::string start_then_end(const std::function<std::string()>& start, const std::function<void(int)>& end) {
    std::string error = start();
    if (!error.empty())
        return error;
    // The actions are copied and then called without the lock, so an action that calls
    // set_exit_actions does not deadlock on the non-recursive mutex.
    std::function<void()> actions;
    {
        std::lock_guard lock(g_exit_actions_mutex);
        actions = g_exit_actions;
    }
    if (actions)
        actions();
    // `end` may stop the process without flushing the C streams, so buffered output is written out
    // first.
    std::fflush(nullptr);
    end(0);
    return {};
}

ProcessStarter& system_process_starter() {
    static QtProcessStarter starter;
    return starter;
}

} // namespace platform
