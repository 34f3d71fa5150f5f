#pragma once
// The rules file of a flash-software bundle: which programmer tools run, in which order and on
// which files. It comes from a download, so it is read as data only: a small parser for its
// literal form (lists, tuples, quoted texts, plain numbers) with limits on size and nesting,
// and a check of every step before anything runs.
#include "frame/errors.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace flash {

/// The rules file name fixed by the flash-software bundles.
inline constexpr const char* kRulesFileName = "rules.txt";

/// A rules file that cannot be read, is not well formed or names what it may not.
class RulesError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// A text or a plain number.
using Argument = std::variant<std::string, double>;

struct Step {
    std::string label;
    std::string tool;
    std::vector<Argument> arguments;
    bool operator==(const Step&) const = default;
};

/// One element of the rules: a single step, or steps that run at the same time.
struct Rule {
    std::vector<Step> steps;
    bool parallel = false;
    bool operator==(const Rule&) const = default;
};

struct RulesLimits {
    std::size_t max_bytes = 256 * 1024;
    std::size_t max_depth = 8;
    std::size_t max_values = 20000;
    std::size_t max_text = 4096;
    double max_sleep_seconds = 3600;
};

/// The rules of `text`. RulesError with the line and column of the first fault.
std::vector<Rule> parse_rules(std::string_view text, const RulesLimits& limits = {});
/// The rules of the file at `path`; RulesError when it is missing, too big or malformed.
std::vector<Rule> read_rules(const std::filesystem::path& path, const RulesLimits& limits = {});

/// Whether `tool` takes a programmer (probe) id as its optional last argument.
bool takes_probe_id(std::string_view tool);

/// `name` when it is a plain file name inside the flash-software folder: not empty, no folder
/// separators, no drive, not "." or "..". RulesError otherwise.
const std::string& plain_file_name(const std::string& name);

/// The argument tuple in its literal form: ('a.bin',) or ('a.bin', 2).
std::string arguments_text(const std::vector<Argument>& arguments);
/// The text of one argument as a program receives it (numbers without a needless fraction).
std::string argument_value(const Argument& argument);

} // namespace flash
