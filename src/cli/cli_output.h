#pragma once
// What the tool says: result lines on standard output (or one JSON object with --json),
// progress and errors on standard error (progress left out with --quiet).
#include "cli/cli_args.h"

#include <nlohmann/json.hpp>

#include <string>

namespace cli {

class Output {
public:
    using Json = nlohmann::ordered_json;
    Output(bool json, bool quiet) : m_json(json), m_quiet(quiet) {}

    bool json() const { return m_json; }
    /// A result line (text mode only).
    void line(const std::string& text);
    /// A progress line on standard error, unless quiet.
    void progress(const std::string& text);
    /// An error line on standard error, always; also the JSON object's "error".
    void error(const std::string& text);
    /// The JSON object's members (`command`, `status` and `error` are set by `finish`).
    Json& doc() { return m_doc; }

    /// Prints the JSON object in JSON mode; returns `status`.
    int finish(const std::string& command, int status);

private:
    bool m_json;
    bool m_quiet;
    Json m_doc = Json::object();
    std::string m_error;
};

} // namespace cli
