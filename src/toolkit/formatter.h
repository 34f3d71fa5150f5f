#pragma once
// The value formatter for log lines: values in literal form ('text', True, None, [1, 2],
// {'key': b'\x00'}), abbreviated unless the setting FORMATTER_FULL is true.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace toolkit {

/// Limits of the abbreviated form; a text of more than `max_string` characters in quoted form
/// keeps its first and last characters around "...", and so on for the others.
struct FormatterLimits {
    int max_level = 6;   ///< deeper lists and maps show as "[...]" and "{...}"
    int max_list = 6;    ///< list items shown; more become ", ..."
    int max_map = 4;     ///< map items shown; more become ", ..."
    int max_string = 30; ///< quoted text: first 13 and last 14 characters kept
    int max_long = 40;   ///< integer digits: first 18 and last 19 kept
    int max_other = 30;  ///< other values' text: first 13 and last 14 kept
};

/// Quoted text: single quotes unless the text holds a single quote and no double quote;
/// backslash, the quote, tab, line breaks and control characters escaped.
std::string repr_text(std::string_view text);

/// The value's full literal form on one line.
std::string repr_full(const nlohmann::ordered_json& value);

/// The value's abbreviated literal form on one line.
std::string repr_abbreviated(const nlohmann::ordered_json& value, const FormatterLimits& limits = {});

/// Full form pretty-printed over several lines of at most `width` columns where it can.
std::string repr_pretty(const nlohmann::ordered_json& value, int width = 80);

/// `text` wrapped at `width` columns (breaking at spaces, cutting words longer than a line).
std::string wrap_text(std::string_view text, int width = 70);

/// With FORMATTER_FULL true the full form, otherwise the abbreviated form; one line.
std::string plain(const nlohmann::ordered_json& value);

/// With FORMATTER_FULL true the full form pretty-printed at 80 columns, otherwise the
/// abbreviated form wrapped at 70 columns.
std::string pretty(const nlohmann::ordered_json& value);

} // namespace toolkit
