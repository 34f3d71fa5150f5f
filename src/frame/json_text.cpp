#include "frame/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "frame/text.h"

namespace frame {

namespace {

// Decodes one UTF-8 sequence at `i`; returns U+FFFD and advances one byte on malformed input.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
    // such as 0x80 matches no case and gives 0.
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            // Skips one byte, not the whole sequence, because the offending byte may start a valid
            // character: C3 41 yields U+FFFD and then "A".
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. C0 80 decodes to 0, which is
    // below 0x80, so this overlong form is rejected, as are surrogates and values past 0x10FFFF.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(len);
    return cp;
}

void append_u_escape(std::string& out, unsigned v) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    // Writes four hex digits, highest first, so v must fit in 16 bits; larger code points are
    // split by the caller.
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(v >> shift) & 0xF];
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void dump_value(std::string& out, const Json& v, const JsonStyle& style, int level) {
    auto newline = [&](int lvl) {
        out += style.line_break;
        out.append(static_cast<size_t>(style.indent * lvl), ' ');
    };
    switch (v.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
        const bool is_object = v.is_object();
        if (v.empty()) {
            out += is_object ? "{}" : "[]";
            return;
        }
        out += is_object ? '{' : '[';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out += style.item_separator;
            first = false;
            if (style.indent >= 0)
                newline(level + 1);
            if (is_object) {
                append_json_string(out, it.key(), style.ensure_ascii);
                out += style.key_separator;
            }
            dump_value(out, *it, style, level + 1);
        }
        if (style.indent >= 0)
            newline(level);
        out += is_object ? '}' : ']';
        return;
    }
    case Json::value_t::string:
        append_json_string(out, v.get_ref<const std::string&>(), style.ensure_ascii);
        return;
    case Json::value_t::number_float: {
        double d = v.get<double>();
        out += std::isfinite(d) ? real_text(d) : std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
        return;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        // Byte lists are long runs of small integers: no temporary text per number.
        char buffer[24];
        const auto end = v.is_number_unsigned()
                             ? std::to_chars(buffer, buffer + sizeof buffer, v.get<std::uint64_t>()).ptr
                             : std::to_chars(buffer, buffer + sizeof buffer, v.get<std::int64_t>()).ptr;
        out.append(buffer, end);
        return;
    }
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::binary:
        if (style.tagged_bytes) {
            const auto& bytes = v.get_binary();
            if (style.indent >= 0) { // rare: the general path keeps the layout rules in one place
                Json list = Json::array();
                for (std::uint8_t b : bytes)
                    list.push_back(b);
                dump_value(out, Json{{"__class__", "bytes"}, {"__value__", std::move(list)}}, style, level);
                return;
            }
            out += "{\"__class__\"";
            out += style.key_separator;
            out += "\"bytes\"";
            out += style.item_separator;
            out += "\"__value__\"";
            out += style.key_separator;
            out += '[';
            // Written in place in one pass: a device request's bytes are most of its text, and
            // an append per number and separator cost more than the exchange's own system calls.
            const std::string_view separator = style.item_separator;
            const std::size_t start = out.size();
            out.resize(start + bytes.size() * (separator.size() + 3));
            char* p = out.data() + start;
            for (std::size_t k = 0; k < bytes.size(); ++k) {
                if (k)
                    p = std::copy(separator.begin(), separator.end(), p);
                p = std::to_chars(p, p + 3, bytes[k]).ptr;
            }
            out.resize(static_cast<std::size_t>(p - out.data()));
            out += "]}";
            return;
        }
        out += v.dump();
        return;
    case Json::value_t::null:
        out += "null";
        return;
    default:
        out += v.dump();
    }
}

} // namespace

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        // Runs of printable ASCII without quotes or backslashes, nearly all of any text, are
        // copied as they are.
        size_t plain = i;
        while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7f && text[plain] != '"' &&
               text[plain] != '\\')
            ++plain;
        if (plain > i) {
            out.append(text.data() + i, plain - i);
            i = plain;
            continue;
        }
        char32_t cp = next_code_point(text, i);
        switch (cp) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        default:
            break;
        }
        if (cp < 0x20) {
            append_u_escape(out, cp);
        } else if (cp < 0x80 || !ensure_ascii) {
            append_utf8(out, cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, cp);
        } else {
            char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

std::string dump_json(const Json& value, const JsonStyle& style) {
    std::string out;
    dump_value(out, value, style, 0);
    return out;
}

} // namespace frame
