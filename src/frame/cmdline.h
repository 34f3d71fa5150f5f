#pragma once
// Command-line options of the Launcher and of the control-panel entry. Options only set
// fallbacks, so a catalogue file beats them and a value assigned by code beats both.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace frame {

enum class OptionKind { Flag, Value };

struct OptionSpec {
    const char* name; ///< "--nocv"
    OptionKind kind;
    const char* setting; ///< the setting the option feeds
    bool launcher;       ///< known to the Launcher's parser
    bool panel;          ///< known to the control-panel parser
};

/// One table for both entries.
const std::vector<OptionSpec>& option_table();

struct ParsedOptions {
    /// Setting name to value for every option of the entry; flags false and values empty
    /// (null) when absent.
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    std::string error; ///< non-empty when the command line cannot be used
};

/// Parses `args` (without the program name) for the Launcher (`launcher`) or the control-panel
/// entry. Unknown arguments are ignored; a long option may be shortened to a unique prefix; a
/// value follows "=" or comes in the next argument.
ParsedOptions parse_options(const std::vector<std::string>& args, bool launcher);

/// The usage text and error line that a failed parse prints.
std::string usage_text(bool launcher, const std::string& error);

/// Parses the Launcher's command line (`argv` with the program name first) and sets the
/// settings. On a missing value or an ambiguous prefix prints the usage on the error stream
/// and ends the process with status 2.
void parse_launcher_cmd_args(const std::vector<std::string>& argv);

/// The control-panel entry: the same options plus its own, then the service addresses and the
/// preferences file.
void parse_cmd_args(const std::vector<std::string>& argv);

/// Registered once when the parser is set up, before any parse.
void register_parser_fallbacks();

} // namespace frame
