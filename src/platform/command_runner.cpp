#include "platform/command_runner.h"

#include <QProcess>
#include <QStringList>

namespace platform {

namespace {

class QtCommandRunner : public CommandRunner {
public:
    CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                      std::optional<double> timeout) override {
        QStringList args;
        for (const auto& a : arguments)
            args << QString::fromStdString(a);
        QProcess process;
        process.start(QString::fromStdString(program), args);
        CommandResult result;
        if (!process.waitForStarted(30000)) {
            result.errors = process.errorString().toStdString();
            return result;
        }
        result.started = true;
        const int limit = timeout ? static_cast<int>(*timeout * 1000) : -1;
        if (!process.waitForFinished(limit)) {
            process.kill();
            process.waitForFinished(5000);
            result.errors = "timed out";
        }
        result.output = process.readAllStandardOutput().toStdString();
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
