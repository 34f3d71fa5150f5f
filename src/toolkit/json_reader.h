#pragma once
// A strict, fast reader of JSON text into nlohmann::ordered_json (the types nlohmann's own
// parser gives: non-negative integers unsigned, negative ones signed, others real).
#include "toolkit/json_bytes.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace toolkit {

/// The value of `text`. JsonError for text that is not exactly one JSON value (invalid UTF-8 in
/// strings included) or that nests deeper than `max_depth`. With `tagged_bytes`, objects whose
/// "__class__" is "bytes" and whose "__value__" lists only integers 0 to 255 are read as byte
/// strings (others stay as they are, for decode_bytes to judge).
nlohmann::ordered_json read_json(std::string_view text, int max_depth = kMaxJsonDepth,
                                 bool tagged_bytes = false);

} // namespace toolkit
