#pragma once
// The three saved forms of a storage map and the loader that recognises them.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace frame {

enum class StorageFormat { JSON = 0, BINARY = 1, CSV = 2 };

/// The upper-case name, which is also the extension of slug storages ("persistence.JSON").
const char* format_name(StorageFormat format);

/// The map in `format`; throws when a value cannot be held (a byte string in JSON).
std::string encode_storage(const nlohmann::ordered_json& map, StorageFormat format);

struct DecodedStorage {
    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    bool complete = true; ///< false when a form was recognised only partly (a bad CSV record)
};

/// Tries the binary form, then JSON, then CSV. Empty when no form reads the data; a CSV whose
/// record breaks the two-field rule gives the entries before it and `complete` false.
std::optional<DecodedStorage> decode_storage(std::string_view data);

/// CSV records of key and text value, fields quoted only when needed, CR LF after each.
std::string encode_csv(const nlohmann::ordered_json& map);

} // namespace frame
