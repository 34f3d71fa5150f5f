/*
 * Starts a program as root on Linux and waits until the password prompt has been answered. The
 * command is built so that env, run by pkexec, restores a few variables before it runs the
 * program. The start is detached, and its outcome is read from the process table by polling the
 * same process id: a first argument other than pkexec means granted, a vanished process means
 * refused. Access to the system goes through a set of replaceable calls.
 */
#include "toolkit/pkexec.h"

#include "frame/log.h"
#include "toolkit/process.h"

#include <QStandardPaths>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace toolkit {

namespace {

std::optional<platform::ProcessInfo> find_process(platform::ProcessTable& table, std::int64_t pid) {
    for (auto& info : table.processes())
        if (info.pid == pid)
            return info;
    return std::nullopt;
}

// Undecided while the command line cannot be read: an ended process waiting to be reaped
// shows none.
bool decided(const platform::ProcessInfo& info) {
    // Must hold before runs_pkexec is asked, which takes the first argument without a check.
    return info.arguments && !info.arguments->empty();
}

bool runs_pkexec(const platform::ProcessInfo& info, const std::string& pkexec) {
    return info.arguments->front() == pkexec;
}

} // namespace

PkexecCalls PkexecCalls::native() {
    PkexecCalls calls;
    calls.find_program = [](const std::string& name) -> std::optional<std::string> {
        const QString path = QStandardPaths::findExecutable(QString::fromStdString(name));
        if (path.isEmpty())
            return std::nullopt;
        return path.toStdString();
    };
    calls.environment = [](const std::string& name) -> std::optional<std::string> {
        // A variable that is set but empty is kept apart from an unset one, and is later passed on
        // as "NAME=".
        const char* value = std::getenv(name.c_str());
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
    calls.starter = &platform::system_process_starter();
    calls.table = &platform::system_process_table();
    calls.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    return calls;
}

// For example: "/usr/bin/pkexec", "/usr/bin/env", "DISPLAY=:0", "/opt/tool", "--fast". The
// variables must stand before the program, since env hands whatever follows the program to it as
// arguments.
std::vector<std::string> pkexec_command(const PkexecCalls& calls, const std::string& pkexec,
                                        const std::string& env, const std::string& program,
                                        const std::vector<std::string>& arguments) {
    std::vector<std::string> command{pkexec, env};
    for (const char* name : kPkexecKeptVariables) {
        const auto value = calls.environment ? calls.environment(name) : std::nullopt;
        // Process arguments end at a NUL, so a value holding one would arrive cut short; it is
        // left out instead.
        if (value && value->find('\0') == std::string::npos)
            command.push_back(std::string(name) + "=" + *value);
    }
    // "--" would be taken as a program name by env; a program path never starts with '-'.
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

void pkexec_run_as_admin(const PkexecCalls& calls, const std::string& program,
                         const std::vector<std::string>& arguments) {
    const auto pkexec = calls.find_program("pkexec");
    if (!pkexec)
        throw ElevationError("pkexec is not installed: cannot start " + program +
                             " with administrator rights");
    const auto env = calls.find_program("env");
    if (!env)
        throw ElevationError("env is not installed: cannot start " + program + " with administrator rights");
    // env would look a bare name up on the search path, so a relative name is refused before the
    // prompt appears.
    if (program.empty() || program.front() != '/')
        throw ElevationError("An elevated start needs an absolute program path, not \"" + program + "\"");
    std::vector<std::string> command = pkexec_command(calls, *pkexec, *env, program, arguments);
    // The starter takes the program separately, so the first entry is dropped from its argument
    // list.
    const std::vector<std::string> tail(command.begin() + 1, command.end());
    frame::i("pkexec start:", program);
    std::string error;
    const auto pid = calls.starter->start_detached(*pkexec, tail, &error);
    if (!pid)
        throw ElevationError("pkexec could not be started: " + error);
    // The defaults give 300 / 0.1 + 1 = 3001 looks at the table. The extra one ensures a look even
    // when the timeout is shorter than one interval.
    const int rounds = static_cast<int>(calls.answer_timeout / calls.poll_interval) + 1;
    for (int round = 0; round < rounds; ++round) {
        const auto info = find_process(*calls.table, *pid);
        if (!info)
            throw ElevationError("No privileges granted.");
        // The order matters: an unreadable command line counts as undecided and is polled again.
        // Once granted, the first argument is that of env or already of the program, and either
        // differs from pkexec's path.
        if (decided(*info) && !runs_pkexec(*info, *pkexec)) {
            frame::i("pkexec granted; process", *pid, "runs", program);
            return;
        }
        calls.sleep(calls.poll_interval);
    }
    throw ElevationError("No privileges granted: the administrator prompt was not answered in time.");
}

} // namespace toolkit
