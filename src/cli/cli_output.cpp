#include "cli/cli_output.h"

#include <cstdio>

namespace cli {

void Output::line(const std::string& text) {
    if (!m_json) {
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
}

void Output::progress(const std::string& text) {
    if (!m_quiet) {
        std::fputs((text + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
}

void Output::error(const std::string& text) {
    std::fputs(("kolvrane-cli: " + text + "\n").c_str(), stderr);
    std::fflush(stderr);
    if (m_error.empty())
        m_error = text;
}

int Output::finish(const std::string& command, int status) {
    if (m_json) {
        Json out = Json::object();
        out["command"] = command;
        out["status"] = status;
        if (!m_error.empty())
            out["error"] = m_error;
        for (auto& [key, value] : m_doc.items())
            out[key] = value;
        // ASCII only, so any terminal or pipe carries it unchanged.
        std::fputs((out.dump(2, ' ', true, Json::error_handler_t::replace) + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    return status;
}

} // namespace cli
