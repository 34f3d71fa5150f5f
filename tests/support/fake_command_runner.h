#pragma once
// Records the commands it is asked to run and answers with scripted results.
#include "platform/command_runner.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class FakeCommandRunner : public platform::CommandRunner {
public:
    /// The command line as one text: program and arguments joined by single spaces.
    std::vector<std::string> commands;
    /// Asked first with the command line: an answer ends the search (a sequence of answers, say).
    std::function<std::optional<platform::CommandResult>(const std::string& line)> respond;
    /// Answers for commands that begin with a prefix; later scripts win. Others succeed silently.
    void script(std::string prefix, platform::CommandResult result) {
        m_scripts.emplace_back(std::move(prefix), std::move(result));
    }
    platform::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                                std::optional<double>) override {
        std::string line = program;
        for (const auto& a : args)
            line += " " + a;
        commands.push_back(line);
        if (respond)
            if (auto answer = respond(line))
                return *answer;
        for (auto it = m_scripts.rbegin(); it != m_scripts.rend(); ++it)
            if (line.rfind(it->first, 0) == 0)
                return it->second;
        return {true, 0, "", ""};
    }
    bool ran(const std::string& prefix) const {
        for (const auto& c : commands)
            if (c.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

private:
    std::vector<std::pair<std::string, platform::CommandResult>> m_scripts;
};

} // namespace testsupport
