#include "toolkit/formatter.h"

#include "frame/settings.h"
#include "frame/text.h"
#include "toolkit/utf8.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace toolkit {

using Json = nlohmann::ordered_json;

namespace {

constexpr char32_t kEscapedByteBase = 0xDC80; // see utf8.h

// False makes `quote` write an escape instead. Besides control characters this covers what a
// reader could not see or tell apart: the no-break space, the soft hyphen, zero-width and
// direction marks, surrogates and private-use code points.
bool printable(char32_t c) {
    if (c < 0x20 || c == 0x7F)
        return false;
    if (c < 0x7F)
        return true;
    return !(c <= 0xA0 || c == 0xAD || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
             (c >= 0x205F && c <= 0x206F) || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) ||
             c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB));
}

// Written digit by digit: the request log's byte strings escape most of their bytes, and a
// formatted print per byte cost more than the exchange it describes.
void append_hex(std::u32string& out, const char* prefix, unsigned value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const char* p = prefix; *p; ++p)
        out.push_back(static_cast<unsigned char>(*p));
    int shown = digits;
    while (shown < 8 && (value >> (4 * shown)) != 0)
        ++shown; // wider than asked when the value needs it, as a padded print is
    for (int k = shown - 1; k >= 0; --k)
        out.push_back(static_cast<char32_t>(kDigits[(value >> (4 * k)) & 0xf]));
}

void append_ascii(std::u32string& out, std::string_view text) {
    for (char c : text)
        out.push_back(static_cast<unsigned char>(c));
}

// Single quotes are the default; double quotes are used only when the text has a single quote and
// no double one. So it's becomes "it's" without an escape, while text with both kinds stays in
// single quotes and has its single quotes escaped.
std::u32string quote(std::u32string_view text) {
    const bool has_single = text.find(U'\'') != std::u32string_view::npos;
    const bool has_double = text.find(U'"') != std::u32string_view::npos;
    const char32_t q = has_single && !has_double ? U'"' : U'\'';
    std::u32string out(1, q);
    for (char32_t c : text) {
        if (c == q || c == U'\\') {
            out.push_back(U'\\');
            out.push_back(c);
        } else if (c == U'\t') {
            append_ascii(out, "\\t");
        } else if (c == U'\n') {
            append_ascii(out, "\\n");
        } else if (c == U'\r') {
            append_ascii(out, "\\r");
        } else if (c >= kEscapedByteBase && c < kEscapedByteBase + 0x100) {
            append_hex(out, "\\x", c - kEscapedByteBase, 2);
        } else if (printable(c)) {
            out.push_back(c);
        } else if (c < 0x100) {
            append_hex(out, "\\x", c, 2);
        } else if (c < 0x10000) {
            append_hex(out, "\\u", c, 4);
        } else {
            append_hex(out, "\\U", c, 8);
        }
    }
    out.push_back(q);
    return out;
}

char bytes_quote(const Json::binary_t& bytes) {
    const auto has = [&](std::uint8_t c) { return std::find(bytes.begin(), bytes.end(), c) != bytes.end(); };
    return has('\'') && !has('"') ? '"' : '\'';
}

// Must agree with `escape_bytes` case by case: `abbreviated_bytes` adds these sizes up to decide
// whether the quoted form fits, without building it.
std::size_t escaped_size(std::uint8_t b, char q) {
    if (b == q || b == '\\' || b == '\t' || b == '\n' || b == '\r')
        return 2;
    return b >= 0x20 && b < 0x7F ? 1 : 4;
}

void escape_bytes(std::u32string& out, const std::uint8_t* begin, const std::uint8_t* end, char q) {
    for (const std::uint8_t* p = begin; p != end; ++p) {
        const std::uint8_t b = *p;
        if (b == q || b == '\\') {
            out.push_back(U'\\');
            out.push_back(b);
        } else if (b == '\t') {
            append_ascii(out, "\\t");
        } else if (b == '\n') {
            append_ascii(out, "\\n");
        } else if (b == '\r') {
            append_ascii(out, "\\r");
        } else if (b >= 0x20 && b < 0x7F) {
            out.push_back(b);
        } else {
            append_hex(out, "\\x", b, 2);
        }
    }
}

std::u32string quote_bytes(const Json::binary_t& bytes) {
    const char q = bytes_quote(bytes);
    std::u32string out = U"b";
    out.push_back(static_cast<char32_t>(q));
    escape_bytes(out, bytes.data(), bytes.data() + bytes.size(), q);
    out.push_back(static_cast<char32_t>(q));
    return out;
}

// The abbreviated quoted form without quoting the whole byte string: only its ends are kept.
std::u32string abbreviated_bytes(const Json::binary_t& bytes, int limit) {
    const char q = bytes_quote(bytes);
    // Counted only until past the limit: a long byte string is cut anyway.
    std::size_t total = 3;
    for (auto it = bytes.begin(); it != bytes.end() && static_cast<int>(total) <= limit; ++it)
        total += escaped_size(*it, q);
    if (static_cast<int>(total) <= limit)
        return quote_bytes(bytes);
    const std::size_t front = static_cast<std::size_t>(std::max(0, (limit - 3) / 2));
    const std::size_t back = static_cast<std::size_t>(std::max(0, limit - 3 - static_cast<int>(front)));
    const std::size_t n = bytes.size();
    std::u32string head = U"b";
    head.push_back(static_cast<char32_t>(q));
    escape_bytes(head, bytes.data(), bytes.data() + std::min(n, front), q);
    std::u32string tail;
    escape_bytes(tail, bytes.data() + (n - std::min(n, back)), bytes.data() + n, q);
    tail.push_back(static_cast<char32_t>(q));
    return head.substr(0, front) + U"..." + tail.substr(tail.size() - std::min(back, tail.size()));
}

std::u32string scalar_text(const Json& v) {
    std::u32string out;
    switch (v.type()) {
    case Json::value_t::null:
        append_ascii(out, "None");
        break;
    case Json::value_t::boolean:
        append_ascii(out, v.get<bool>() ? "True" : "False");
        break;
    case Json::value_t::number_integer:
        append_ascii(out, std::to_string(v.get<std::int64_t>()));
        break;
    // Kept apart from the signed case so that values above the signed 64-bit maximum print
    // unchanged.
    case Json::value_t::number_unsigned:
        append_ascii(out, std::to_string(v.get<std::uint64_t>()));
        break;
    case Json::value_t::number_float:
        append_ascii(out, frame::real_text(v.get<double>()));
        break;
    case Json::value_t::string:
        out = quote(utf8::decode(v.get_ref<const std::string&>()));
        break;
    case Json::value_t::binary:
        out = quote_bytes(v.get_binary());
        break;
    default:
        append_ascii(out, "<discarded>");
        break;
    }
    return out;
}

// Recurses without a limit on depth, item count or length; the result is a single line, since
// `quote` escapes line breaks inside strings.
std::u32string full(const Json& v) {
    if (v.is_array()) {
        std::u32string out = U"[";
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out += U", ";
            first = false;
            out += full(item);
        }
        return out + U"]";
    }
    if (v.is_object()) {
        std::u32string out = U"{";
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first)
                out += U", ";
            first = false;
            out += quote(utf8::decode(key));
            out += U": ";
            out += full(item);
        }
        return out + U"}";
    }
    return scalar_text(v);
}

// The middle of `s` replaced by "...", keeping `keep_front` and `keep_back` characters.
std::u32string cut_middle(const std::u32string& s, int limit) {
    if (static_cast<int>(s.size()) <= limit)
        return s;
    // Reached only when `s` is longer than `limit`, so `back` cannot exceed its size. A limit of
    // 40 keeps 18 + 19 characters around the dots; below 4 nothing but the dots is left.
    const std::size_t front = static_cast<std::size_t>(std::max(0, (limit - 3) / 2));
    const std::size_t back = static_cast<std::size_t>(std::max(0, limit - 3 - static_cast<int>(front)));
    return s.substr(0, front) + U"..." + s.substr(s.size() - back);
}

std::u32string abbreviated_text(std::u32string_view text, int limit) {
    // As the standard abbreviated form does: decide on the quoted form of the first `limit`
    // characters, then quote the kept ends of the text and cut the quoted form.
    std::u32string s = quote(text.substr(0, static_cast<std::size_t>(limit)));
    // Text longer than `limit` cannot return here by mistake: its first `limit` characters gain
    // two quotes and are already too long. With a limit of 30, 28 plain characters fit exactly and
    // 29 are cut.
    if (static_cast<int>(s.size()) <= limit)
        return s;
    const std::size_t front = static_cast<std::size_t>(std::max(0, (limit - 3) / 2));
    const std::size_t back = static_cast<std::size_t>(std::max(0, limit - 3 - static_cast<int>(front)));
    std::u32string ends(text.substr(0, front));
    ends += text.substr(text.size() - std::min(back, text.size()));
    // Short text can get here through its escapes, and then the two ends overlap and would repeat
    // characters. Ten line breaks with a limit of 15 quote to 22 characters; 6 + 6 exceeds 10, so
    // the text is taken whole.
    if (front + back > text.size())
        ends = std::u32string(text);
    s = quote(ends);
    return s.substr(0, front) + U"..." + s.substr(s.size() - std::min(back, s.size()));
}

// `level` counts down with each nesting step; at 0 a container that is not empty shrinks to dots,
// so [[1]] at level 1 gives [[...]]. Strings and numbers ignore the level and are held only by
// their own length limits.
std::u32string abbreviated(const Json& v, int level, const FormatterLimits& lim) {
    switch (v.type()) {
    case Json::value_t::string:
        return abbreviated_text(utf8::decode(v.get_ref<const std::string&>()), lim.max_string);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return cut_middle(scalar_text(v), lim.max_long);
    case Json::value_t::array: {
        if (level <= 0 && !v.empty())
            return U"[...]";
        std::u32string out = U"[";
        int shown = 0;
        for (const auto& item : v) {
            // Checked before the next item is written, so a list of exactly `max_list` items gets
            // no dots. With a maximum of 2, [1, 2, 3] gives [1, 2, ...].
            if (shown == lim.max_list) {
                out += U", ...";
                break;
            }
            if (shown++)
                out += U", ";
            out += abbreviated(item, level - 1, lim);
        }
        return out + U"]";
    }
    case Json::value_t::object: {
        if (v.empty())
            return U"{}";
        if (level <= 0)
            return U"{...}";
        std::u32string out = U"{";
        int shown = 0;
        for (const auto& [key, item] : v.items()) {
            if (shown == lim.max_map) {
                out += U", ...";
                break;
            }
            if (shown++)
                out += U", ";
            out += abbreviated_text(utf8::decode(key), lim.max_string);
            out += U": ";
            out += abbreviated(item, level - 1, lim);
        }
        return out + U"}";
    }
    case Json::value_t::binary:
        return abbreviated_bytes(v.get_binary(), lim.max_other);
    default:
        return cut_middle(scalar_text(v), lim.max_other);
    }
}

// Pretty printing: a value that does not fit in the room left goes over several lines, one
// item per line, indented under its opening bracket.
void pretty_into(std::u32string& out, const Json& v, std::size_t indent, std::size_t allowance, int width) {
    // Each nested level renders its value again to measure it, so the cost grows with depth as
    // well as size.
    std::u32string rep = full(v);
    // Signed arithmetic, because deep indentation can make the room negative. `allowance` is the
    // space needed after the value for commas and closing brackets.
    const long room = static_cast<long>(width) - static_cast<long>(indent) - static_cast<long>(allowance);
    // Scalars are written whole even when too wide; only containers with items can be broken up.
    if (static_cast<long>(rep.size()) <= room || v.empty() || !v.is_structured()) {
        out += rep;
        return;
    }
    const std::size_t inner = indent + 1;
    const std::u32string delimiter = U",\n" + std::u32string(inner, U' ');
    if (v.is_array()) {
        out += U'[';
        std::size_t k = 0;
        for (const auto& item : v) {
            const bool last = ++k == v.size();
            // The last item must leave room for this closing bracket and whatever follows it; the
            // others need one column for their comma.
            pretty_into(out, item, inner, last ? allowance + 1 : 1, width);
            if (!last)
                out += delimiter;
        }
        out += U']';
        return;
    }
    out += U'{';
    std::size_t k = 0;
    for (const auto& [key, item] : v.items()) {
        const bool last = ++k == v.size();
        std::u32string key_rep = quote(utf8::decode(key));
        out += key_rep;
        out += U": ";
        // The value starts after its key and the colon and space: key 'ab' at column 1 takes 4
        // columns, so the value is laid out from column 7.
        pretty_into(out, item, inner + key_rep.size() + 2, last ? allowance + 1 : 1, width);
        if (!last)
            out += delimiter;
    }
    out += U'}';
}

bool formatter_full() {
    try {
        return settingskit::truthy(settingskit::settings().get_or("FORMATTER_FULL", false));
    } catch (...) {
        return false; // a formatter for log lines must not fail over a broken setting
    }
}

} // namespace

std::string repr_text(std::string_view text) {
    return utf8::encode(quote(utf8::decode(text)));
}

std::string repr_full(const Json& value) {
    return utf8::encode(full(value));
}

std::string repr_abbreviated(const Json& value, const FormatterLimits& limits) {
    return utf8::encode(abbreviated(value, limits.max_level, limits));
}

std::string repr_pretty(const Json& value, int width) {
    std::u32string out;
    pretty_into(out, value, 0, 0, width);
    return utf8::encode(out);
}

std::string wrap_text(std::string_view text, int width) {
    // Chunks alternate between runs of spaces and runs of other characters.
    std::u32string all = utf8::decode(text);
    // Existing line breaks become spaces too, so the input's own lines are not kept.
    for (char32_t& c : all)
        if (c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f')
            c = U' ';
    std::vector<std::u32string> chunks;
    for (std::size_t i = 0; i < all.size();) {
        const bool space = all[i] == U' ';
        std::size_t j = i;
        while (j < all.size() && (all[j] == U' ') == space)
            ++j;
        chunks.push_back(all.substr(i, j - i));
        i = j;
    }
    auto blank = [](const std::u32string& s) { return s.find_first_not_of(U' ') == std::u32string::npos; };
    // At least 1, since a width of 0 would take nothing from the chunks and the loop would not
    // end.
    const std::size_t w = static_cast<std::size_t>(std::max(1, width));
    std::vector<std::u32string> lines;
    std::size_t next = 0;
    while (next < chunks.size()) {
        // Spaces at a break are dropped, but those that open the text stay as its indentation.
        if (blank(chunks[next]) && !lines.empty())
            ++next;
        std::u32string line;
        while (next < chunks.size() && line.size() + chunks[next].size() <= w)
            line += chunks[next++];
        // A chunk wider than a whole line is split to fill the current one; one that merely does
        // not fit moves on whole. At width 10, "abc defghijklmnop" becomes "abc defghi" and
        // "jklmnop".
        if (next < chunks.size() && chunks[next].size() > w) {
            const std::size_t room = w - line.size();
            line += chunks[next].substr(0, room);
            chunks[next].erase(0, room);
        }
        if (!line.empty() && line.back() == U' ') {
            const std::size_t end = line.find_last_not_of(U' ');
            line.erase(end == std::u32string::npos ? 0 : end + 1);
        }
        if (!line.empty())
            lines.push_back(std::move(line));
    }
    std::u32string out;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k)
            out += U'\n';
        out += lines[k];
    }
    return utf8::encode(out);
}

std::string plain(const Json& value) {
    return formatter_full() ? repr_full(value) : repr_abbreviated(value);
}

// The complete form breaks by structure; the shortened one is wrapped at spaces, which may fall
// inside a quoted string.
std::string pretty(const Json& value) {
    return formatter_full() ? repr_pretty(value, 80) : wrap_text(repr_abbreviated(value), 70);
}

} // namespace toolkit
