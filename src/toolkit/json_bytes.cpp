#include "toolkit/json_bytes.h"

#include "frame/text.h"

#include <cmath>

namespace toolkit {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kClass = "__class__";
constexpr const char* kValue = "__value__";

bool is_bytes_object(const Json& v) {
    if (!v.is_object())
        return false;
    auto it = v.find(kClass);
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "bytes";
}

Json bytes_from_object(const Json& object) {
    auto it = object.find(kValue);
    if (it == object.end() || !it->is_array())
        throw JsonError("Byte string object without a \"__value__\" list");
    Json::binary_t bytes;
    bytes.reserve(it->size());
    for (const Json& b : *it) {
        if (!b.is_number_integer() && !b.is_number_unsigned())
            throw JsonError("Byte string value is not an integer: " + b.dump());
        const auto n = b.get<std::int64_t>();
        if (n < 0 || n > 255)
            throw JsonError("Byte string value out of range 0..255: " + std::to_string(n));
        bytes.push_back(static_cast<std::uint8_t>(n));
    }
    return Json::binary(std::move(bytes));
}

void decode_in_place(Json& v) {
    if (is_bytes_object(v)) {
        v = bytes_from_object(v);
        return;
    }
    if (v.is_structured())
        for (auto& item : v)
            decode_in_place(item);
}

// Nesting depth of JSON text, counted outside string literals.
int text_depth_exceeds(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (in_string) {
            if (c == '\\')
                ++k;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

} // namespace

Json bytes_value(std::vector<std::uint8_t> bytes) {
    return Json::binary(std::move(bytes));
}

Json bytes_value(std::string_view bytes) {
    return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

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

std::string to_json(const Json& value, const frame::JsonStyle& style) {
    return frame::dump_json(encode_bytes(value), style);
}

Json from_json(std::string_view text) {
    if (text_depth_exceeds(text, kMaxJsonDepth))
        throw JsonError("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    Json value;
    try {
        value = Json::parse(text);
    } catch (const nlohmann::json::exception& ex) {
        throw JsonError(std::string("Malformed JSON: ") + ex.what());
    }
    return decode_bytes(std::move(value));
}

} // namespace toolkit
