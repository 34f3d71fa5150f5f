// Detached starts through Qt; the replacement without exec is in exit_actions.cpp.
#include "platform/process_starter.h"

#include <QProcess>
#include <QStringList>

namespace platform {

namespace {

// Starts programs through QProcess and hands replacement on to native_replace_process. A detached
// start gives the process id, or no value with Qt's error text. Callers share the one starter that
// system_process_starter creates on first use.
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
        // The started program is independent of this QProcess, so destroying the object on return
        // does not end it. The text is copied to error only when the caller passed a pointer.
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

ProcessStarter& system_process_starter() {
    static QtProcessStarter starter;
    return starter;
}

} // namespace platform
