#pragma once
// JSON with byte strings: a byte string (a binary value of nlohmann::ordered_json) travels as
// the object {"__class__": "bytes", "__value__": [its byte values]}. Every TCP protocol of the
// system encodes and decodes its messages with this rule.
#include "frame/errors.h"
#include "frame/json_text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace toolkit {

/// Malformed JSON text, a malformed byte-string object, or a value JSON cannot hold.
class JsonError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// Deepest nesting accepted when reading; deeper input is refused rather than risking the stack.
inline constexpr int kMaxJsonDepth = 512;

/// A byte string value.
nlohmann::ordered_json bytes_value(std::vector<std::uint8_t> bytes);
nlohmann::ordered_json bytes_value(std::string_view bytes);

/// `value` with every byte string replaced by its tagged object. A number JSON cannot hold
/// (NaN, infinity) fails with "<text> is not JSON serializable".
nlohmann::ordered_json encode_bytes(const nlohmann::ordered_json& value);

/// `value` with every object whose "__class__" is "bytes" replaced by the byte string of its
/// "__value__" (integers 0 to 255); other objects are kept. JsonError when such an object is
/// malformed.
nlohmann::ordered_json decode_bytes(nlohmann::ordered_json value);

/// JSON text of `value` with byte strings encoded (items ", ", keys ": ", non-ASCII escaped).
std::string to_json(const nlohmann::ordered_json& value, const frame::JsonStyle& style = frame::kOneLine);

/// The value of JSON `text` with byte strings decoded. JsonError for malformed text.
nlohmann::ordered_json from_json(std::string_view text);

} // namespace toolkit
