#include "frame/storage_formats.h"

#include "frame/errors.h"
#include "frame/json_text.h"
#include "frame/text.h"
#include "platform/os.h"

namespace frame {

namespace {

void require_json_values(const nlohmann::ordered_json& v) {
    if (v.is_binary())
        throw KolvraneError("Object of type bytes is not JSON serializable");
    if (v.is_structured())
        for (const auto& item : v)
            require_json_values(item);
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string value_text(const nlohmann::ordered_json& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return "None";
    if (v.is_boolean())
        return v.get<bool>() ? "True" : "False";
    if (v.is_number_float())
        return real_text(v.get<double>());
    return dump_json(v, kOneLine);
}

// Reads CSV records; false at the first record that does not have exactly two fields.
bool parse_csv(std::string_view data, nlohmann::ordered_json& out) {
    size_t i = 0;
    while (i < data.size()) {
        std::vector<std::string> fields(1);
        bool quoted = false;
        bool end_of_record = false;
        while (i < data.size() && !end_of_record) {
            char c = data[i++];
            if (quoted) {
                if (c == '"') {
                    if (i < data.size() && data[i] == '"') {
                        fields.back() += '"';
                        ++i;
                    } else {
                        quoted = false;
                    }
                } else {
                    fields.back() += c;
                }
            } else if (c == '"') {
                quoted = true;
            } else if (c == ',') {
                fields.emplace_back();
            } else if (c == '\r' || c == '\n') {
                if (c == '\r' && i < data.size() && data[i] == '\n')
                    ++i;
                end_of_record = true;
            } else {
                fields.back() += c;
            }
        }
        if (quoted || fields.size() != 2)
            return false;
        out[fields[0]] = fields[1];
    }
    return true;
}

} // namespace

const char* format_name(StorageFormat format) {
    switch (format) {
    case StorageFormat::JSON:
        return "JSON";
    case StorageFormat::BINARY:
        return "BINARY";
    case StorageFormat::CSV:
        return "CSV";
    }
    return "JSON";
}

std::string encode_csv(const nlohmann::ordered_json& map) {
    std::string out;
    for (const auto& [key, value] : map.items())
        out += csv_field(key) + "," + csv_field(value_text(value)) + "\r\n";
    return out;
}

std::string encode_storage(const nlohmann::ordered_json& map, StorageFormat format) {
    switch (format) {
    case StorageFormat::BINARY: {
        auto bytes = nlohmann::ordered_json::to_cbor(map);
        return std::string(bytes.begin(), bytes.end());
    }
    case StorageFormat::CSV:
        return encode_csv(map);
    case StorageFormat::JSON:
    default: {
        require_json_values(map);
        JsonStyle style{4, ",", ": ", true, platform::text_line_end(platform::current_os())};
        return dump_json(map, style);
    }
    }
}

std::optional<DecodedStorage> decode_storage(std::string_view data) {
    try {
        auto v = nlohmann::ordered_json::from_cbor(data.begin(), data.end(), true, true,
                                                   nlohmann::ordered_json::cbor_tag_handler_t::ignore);
        if (v.is_object())
            return DecodedStorage{std::move(v), true};
    } catch (const nlohmann::json::exception&) {
    }
    try {
        auto v = nlohmann::ordered_json::parse(data.begin(), data.end());
        if (v.is_object())
            return DecodedStorage{std::move(v), true};
    } catch (const nlohmann::json::exception&) {
    }
    DecodedStorage csv;
    csv.complete = parse_csv(data, csv.entries);
    if (!csv.complete && csv.entries.empty())
        return std::nullopt;
    return csv;
}

} // namespace frame
