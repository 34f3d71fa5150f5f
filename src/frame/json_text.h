#pragma once
// JSON text in the exact forms the stores and the preferences file use: chosen separators,
// optional indentation, and non-ASCII characters as \u escapes.
#include <nlohmann/json.hpp>

#include <string>

namespace frame {

using Json = nlohmann::ordered_json;

struct JsonStyle {
    int indent = -1; ///< spaces per level; negative keeps everything on one line
    const char* item_separator = ", ";
    const char* key_separator = ": ";
    bool ensure_ascii = true;
    const char* line_break = "\n";
    /// Byte strings as the object {"__class__": "bytes", "__value__": [their byte values]}.
    bool tagged_bytes = false;
};

/// One line, items separated by ", " and keys by ": ", non-ASCII escaped.
inline constexpr JsonStyle kOneLine{};

std::string dump_json(const Json& value, const JsonStyle& style = kOneLine);

/// Appends `text` as a JSON string literal (with quotes); invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);

} // namespace frame
