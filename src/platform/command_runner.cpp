/*
 * Runs external programs through QProcess and collects their output, errors and exit code. Both
 * public calls lead to one routine, which either waits up to a time limit or polls a stop token. A
 * program that outlasts its limit or is asked to stop is killed, and what it printed until then is
 * still returned.
 */
#include "platform/command_runner.h"

#include <QProcess>
#include <QStringList>

namespace platform {

namespace {

class QtCommandRunner : public CommandRunner {
public:
    CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                      std::optional<double> timeout) override {
        return run_until(program, arguments, timeout, {});
    }

    CommandResult run_stoppable(const std::string& program, const std::vector<std::string>& arguments,
                                std::stop_token stop) override {
        return run_until(program, arguments, std::nullopt, stop);
    }

private:
    static CommandResult run_until(const std::string& program, const std::vector<std::string>& arguments,
                                   std::optional<double> timeout, std::stop_token stop) {
        QStringList args;
        for (const auto& a : arguments)
            args << QString::fromStdString(a);
        QProcess process;
        process.start(QString::fromStdString(program), args);
        CommandResult result;
        // On failure, `started` stays false and exit_code stays -1, so only the error text is
        // filled in.
        if (!process.waitForStarted(30000)) {
            result.errors = process.errorString().toStdString();
            return result;
        }
        result.started = true;
        // 2.5 seconds becomes 2500 ms; -1 makes Qt wait without limit.
        const int limit = timeout ? static_cast<int>(*timeout * 1000) : -1;
        bool finished = false;
        // False for the empty token that run() passes, so the time limit applies only in the other
        // branch.
        if (stop.stop_possible()) {
            // Short waits, so a stop request kills the program within a moment.
            while (!(finished = process.waitForFinished(50)) && !stop.stop_requested() &&
                   process.state() != QProcess::NotRunning) {
            }
            // waitForFinished also returns false for a process that has already ended, so the
            // state decides.
            finished = finished || process.state() == QProcess::NotRunning;
        } else {
            finished = process.waitForFinished(limit);
        }
        if (!finished) {
            process.kill();
            // Waits for the kill to take effect, so the remaining output and exit status can be
            // read.
            process.waitForFinished(5000);
            result.stopped = stop.stop_requested();
            result.errors = result.stopped ? "stopped" : "timed out";
        }
        result.output = process.readAllStandardOutput().toStdString();
        // Appended, so the reason set above stays in front of the program's own text.
        result.errors += process.readAllStandardError().toStdString();
        result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return result;
    }
};

} // namespace

CommandRunner& system_command_runner() {
    static QtCommandRunner runner;
    return runner;
}

} // namespace platform
