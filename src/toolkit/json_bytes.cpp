/*
 * Converts between JSON values holding byte strings and their tagged-object form, as value trees
 * and as text. Writing first walks the value to refuse what JSON cannot hold, then lets the text
 * writer emit the tagged form directly, without an encoded copy. Reading parses the text and then
 * replaces tagged objects in place. Both directions recurse through nested lists and maps and
 * report failures as JsonError.
 */
#include "toolkit/json_bytes.h"

#include "toolkit/json_reader.h"

#include "frame/text.h"

#include <cmath>

namespace toolkit {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kClass = "__class__";
constexpr const char* kValue = "__value__";

// The type is checked before get_ref, which throws when the value is not a string. An object with
// another class stays an ordinary object.
bool is_bytes_object(const Json& v) {
    if (!v.is_object())
        return false;
    auto it = v.find(kClass);
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "bytes";
}

// An empty list gives an empty byte string, and further keys of the object are dropped.
Json bytes_from_object(const Json& object) {
    auto it = object.find(kValue);
    if (it == object.end() || !it->is_array())
        throw JsonError("Byte string object without a \"__value__\" list");
    Json::binary_t bytes;
    bytes.reserve(it->size());
    for (const Json& b : *it) {
        if (!b.is_number_integer() && !b.is_number_unsigned())
            throw JsonError("Byte string value is not an integer: " + b.dump());
        // Unsigned values above the signed 64-bit range wrap to negative numbers, so the range
        // check refuses them as well.
        const auto n = b.get<std::int64_t>();
        if (n < 0 || n > 255)
            throw JsonError("Byte string value out of range 0..255: " + std::to_string(n));
        bytes.push_back(static_cast<std::uint8_t>(n));
    }
    return Json::binary(std::move(bytes));
}

// The tag is tested before descending, so a tagged object is converted as a whole and its number
// list is not visited.
void decode_in_place(Json& v) {
    if (is_bytes_object(v)) {
        v = bytes_from_object(v);
        return;
    }
    if (v.is_structured())
        for (auto& item : v)
            decode_in_place(item);
}

} // namespace

Json bytes_value(std::vector<std::uint8_t> bytes) {
    return Json::binary(std::move(bytes));
}

// Each char is converted modulo 256, so the byte 0xFF is stored as 255 even where char is signed.
Json bytes_value(std::string_view bytes) {
    return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The bytes "AB" become {"__class__": "bytes", "__value__": [65, 66]}. Lists and maps are rebuilt
// item by item in their order.
Json encode_bytes(const Json& value) {
    switch (value.type()) {
    case Json::value_t::binary: {
        Json list = Json::array();
        for (std::uint8_t b : value.get_binary())
            list.push_back(b);
        return Json{{kClass, "bytes"}, {kValue, std::move(list)}};
    }
    case Json::value_t::number_float:
        if (!std::isfinite(value.get<double>()))
            throw JsonError(frame::real_text(value.get<double>()) + " is not JSON serializable");
        return value;
    case Json::value_t::discarded:
        throw JsonError("<discarded> is not JSON serializable");
    case Json::value_t::array: {
        Json out = Json::array();
        for (const Json& item : value)
            out.push_back(encode_bytes(item));
        return out;
    }
    case Json::value_t::object: {
        Json out = Json::object();
        for (const auto& [key, item] : value.items())
            out[key] = encode_bytes(item);
        return out;
    }
    default:
        return value;
    }
}

Json decode_bytes(Json value) {
    decode_in_place(value);
    return value;
}

namespace {
// What encode_bytes refuses, without building the encoded copy.
void check_serializable(const Json& value) {
    // Must refuse the same values as encode_bytes, so a change to one belongs in both. Byte
    // strings pass, as to_json has them written in tagged form.
    switch (value.type()) {
    case Json::value_t::number_float:
        if (!std::isfinite(value.get<double>()))
            throw JsonError(frame::real_text(value.get<double>()) + " is not JSON serializable");
        return;
    case Json::value_t::discarded:
        throw JsonError("<discarded> is not JSON serializable");
    case Json::value_t::array:
    case Json::value_t::object:
        for (const Json& item : value)
            check_serializable(item);
        return;
    default:
        return;
    }
}
} // namespace

std::string to_json(const Json& value, const frame::JsonStyle& style) {
    check_serializable(value);
    // The caller's style is copied so that tagged_bytes is on whatever the caller had set.
    frame::JsonStyle tagged = style;
    tagged.tagged_bytes = true;
    return frame::dump_json(value, tagged);
}

Json from_json(std::string_view text) {
    return decode_bytes(read_json(text, kMaxJsonDepth, true));
}

} // namespace toolkit
