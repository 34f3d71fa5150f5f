/*
 * Turns a storage map into JSON, CBOR or CSV bytes and reads such bytes back without being told
 * the form. Reading goes from the strictest form to the loosest: CBOR, then JSON, and CSV last,
 * because nearly any text could pass for it. CBOR input is first walked by a loop that keeps its
 * own stack, and only then given to the recursive library reader. Both library readers feed a
 * parser that stops at a fixed nesting depth. CSV keeps only text, so numbers and booleans come
 * back from it as strings.
 */
#include "frame/storage_formats.h"

#include "frame/errors.h"
#include "frame/json_text.h"
#include "frame/text.h"
#include "platform/os.h"

#include <cstdint>
#include <vector>

namespace frame {

namespace {

// Searches the whole tree for byte strings and throws at the first one, so encode_storage fails
// before any text is made.
void require_json_values(const nlohmann::ordered_json& v) {
    if (v.is_binary())
        throw KolvraneError("Object of type bytes is not JSON serializable");
    if (v.is_structured())
        for (const auto& item : v)
            require_json_values(item);
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b,c becomes "a""b,c".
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

// Strings go out bare and null as None. Reals pass through real_text, so 2.0 stays "2.0" and does
// not look like an integer.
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
        // A record starts with one empty field and each comma outside quotes adds another. A blank
        // line therefore has one field and fails the two-field rule.
        std::vector<std::string> fields(1);
        bool quoted = false;
        bool end_of_record = false;
        while (i < data.size() && !end_of_record) {
            char c = data[i++];
            if (quoted) {
                if (c == '"') {
                    // Inside quotes a doubled quote stands for one quote character; a single one
                    // ends the quoted part.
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
                // CR LF counts as one line end, otherwise the LF would start an empty record.
                if (c == '\r' && i < data.size() && data[i] == '\n')
                    ++i;
                end_of_record = true;
            } else {
                fields.back() += c;
            }
        }
        // An open quote at the end of the data also fails. Entries of earlier records stay in out,
        // which decode_storage uses for a partial result.
        if (quoted || fields.size() != 2)
            return false;
        // A repeated key overwrites the earlier value.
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
    // Reached only by a value outside the enum; encode_storage falls back to JSON for it too.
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

namespace {

// Store files are files any local user can write. Nesting deeper than any store of ours is
// refused while reading: the binary reader recurses once per level (and per tag), and so do
// our writers.
constexpr std::size_t kMaxStoreDepth = 100;

// Counts open objects and arrays on top of the library's tree builder. The readers take the parser
// as a template type, so they call these methods directly without virtual ones. A false return at
// level 101 stops the parse.
class DepthLimitedReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
    // The false makes the base record parse errors instead of throwing them, which is why callers
    // ask is_errored().
    explicit DepthLimitedReader(nlohmann::ordered_json& out) : Base(out, false) {}
    bool start_object(std::size_t n) { return ++m_depth <= kMaxStoreDepth && Base::start_object(n); }
    bool end_object() {
        --m_depth;
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return ++m_depth <= kMaxStoreDepth && Base::start_array(n); }
    bool end_array() {
        --m_depth;
        return Base::end_array();
    }

private:
    std::size_t m_depth = 0;
};

// Walks one CBOR item without recursion. The binary reader recurses once per chunk of an
// indefinite-length string, and a chunk may itself claim to be indefinite (which CBOR forbids),
// so a run of such chunks overflowed the stack; those and malformed heads are refused here.
bool cbor_item_is_well_formed(std::string_view data) {
    std::size_t pos = 0;
    // Reads an item's first byte and the argument after it. Info 24 to 27 means 1, 2, 4 or 8 more
    // bytes, high byte first: 0x19 0x01 0x00 gives major 0 and value 256. Info 31 marks an
    // indefinite length or a break, and 28 to 30 are refused.
    auto head = [&](unsigned& major, unsigned& info, std::uint64_t& value) {
        if (pos >= data.size())
            return false;
        const auto b = static_cast<unsigned char>(data[pos++]);
        major = b >> 5;
        info = b & 31u;
        value = info;
        if (info < 24 || info == 31)
            return true;
        if (info > 27)
            return false;
        const std::size_t n = std::size_t{1} << (info - 24);
        if (data.size() - pos < n)
            return false;
        value = 0;
        for (std::size_t i = 0; i < n; ++i)
            value = (value << 8) | static_cast<unsigned char>(data[pos++]);
        return true;
    };
    auto skip_bytes = [&](std::uint64_t n) {
        // Compared with the bytes left rather than as pos + n, which could overflow for a huge
        // claimed length.
        if (n > data.size() - pos)
            return false;
        pos += static_cast<std::size_t>(n);
        return true;
    };
    constexpr std::uint64_t kIndefinite = ~std::uint64_t{0};
    std::vector<std::uint64_t> open; // items still due per open container
    // Each round reads one item. For {"a": 1}, bytes A1 61 61 01, the map pushes 2, the key lowers
    // it to 1, the value to 0, and the emptied stack ends the loop.
    do {
        unsigned major = 0, info = 0;
        std::uint64_t value = 0;
        if (!head(major, info, value))
            return false;
        // A break may close only an indefinite container. The closed container is itself an item
        // of its parent, so control goes on to the counting loop below.
        if (major == 7 && info == 31) { // break
            if (open.empty() || open.back() != kIndefinite)
                return false;
            open.pop_back();
        } else {
            switch (major) {
            case 0:
            case 1:
                if (info == 31)
                    return false;
                break;
            case 2:
            case 3:
                if (info != 31) {
                    if (!skip_bytes(value))
                        return false;
                    break;
                }
                // An indefinite string is a run of definite chunks of the same major type up to
                // the byte 0xff, for example 5F 42 xx xx FF.
                for (;;) {
                    unsigned chunk_major = 0, chunk_info = 0;
                    std::uint64_t length = 0;
                    if (pos < data.size() && static_cast<unsigned char>(data[pos]) == 0xff) {
                        ++pos;
                        break;
                    }
                    if (!head(chunk_major, chunk_info, length) || chunk_major != major || chunk_info == 31 ||
                        !skip_bytes(length))
                        return false;
                }
                break;
            case 4:
            case 5:
                if (open.size() >= kMaxStoreDepth)
                    return false;
                // A map of n pairs owes 2n items, so A2 pushes 4. The doubled count is clamped
                // below the indefinite marker so that it cannot wrap. An empty container owes
                // nothing and counts as finished at once.
                if (info == 31)
                    open.push_back(kIndefinite);
                else if (value > 0)
                    open.push_back(major == 5 ? (value > kIndefinite / 2 - 1 ? kIndefinite - 1 : value * 2) : value);
                else
                    break;
                // In a do-while this jumps to the loop condition, which holds because the stack
                // has just grown. It skips the counting, as the container is not finished yet.
                continue; // the container's first item comes next
            case 6:
                return false; // our stores hold no tags
            default: // simple values and floats; their bytes were read with the head
                break;
            }
        }
        // One item done: count it against the containers it closes.
        while (!open.empty() && open.back() != kIndefinite && --open.back() == 0)
            open.pop_back();
    } while (!open.empty());
    // Bytes after the item are not looked at here; the strict flag in read_binary_form makes the
    // reader refuse them.
    return true;
}

std::optional<nlohmann::ordered_json> read_binary_form(std::string_view data) {
    if (!cbor_item_is_well_formed(data))
        return std::nullopt;
    nlohmann::ordered_json v;
    DepthLimitedReader sax(v);
    using Adapter = decltype(nlohmann::detail::input_adapter(data.begin(), data.end()));
    nlohmann::detail::binary_reader<nlohmann::ordered_json, Adapter, DepthLimitedReader> reader(
        nlohmann::detail::input_adapter(data.begin(), data.end()), nlohmann::detail::input_format_t::cbor);
    // Our stores hold no tags; skipping them would recurse once per tag, so a tag is refused.
    if (!reader.sax_parse(nlohmann::detail::input_format_t::cbor, &sax, true,
                          nlohmann::ordered_json::cbor_tag_handler_t::error) ||
        sax.is_errored())
        return std::nullopt;
    return v;
}

std::optional<nlohmann::ordered_json> read_text_form(std::string_view data) {
    nlohmann::ordered_json v;
    DepthLimitedReader sax(v);
    if (!nlohmann::ordered_json::sax_parse(data.begin(), data.end(), &sax) || sax.is_errored())
        return std::nullopt;
    return v;
}

} // namespace

std::optional<DecodedStorage> decode_storage(std::string_view data) {
    try {
        // The object test matters: a 12-byte text starting with "k" (0x6B) is a valid CBOR string
        // of 11 bytes, but not a map, so the next forms get their turn.
        if (auto v = read_binary_form(data); v && v->is_object())
            return DecodedStorage{std::move(*v), true};
    } catch (const nlohmann::json::exception&) {
    }
    try {
        if (auto v = read_text_form(data); v && v->is_object())
            return DecodedStorage{std::move(*v), true};
    } catch (const nlohmann::json::exception&) {
    }
    DecodedStorage csv;
    csv.complete = parse_csv(data, csv.entries);
    // A bad first record leaves no entries and means that no form fits. Empty input has no bad
    // record and gives an empty, complete map.
    if (!csv.complete && csv.entries.empty())
        return std::nullopt;
    return csv;
}

} // namespace frame
