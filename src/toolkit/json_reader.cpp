/*
 * Builds an ordered_json value by recursive descent, straight from the characters of the text.
 * read_json makes a Reader for one call; document() reads a single value, read_value picks a
 * method by the first character, and lists and objects call it back for what they contain. All of
 * them share the cursor m_p: a reading method starts on the first character of its piece and
 * leaves the cursor just behind the last one, so callers skip the white space between pieces.
 * Malformed text ends in a JsonError, never in a partial value.
 */
#include "toolkit/json_reader.h"

#include "toolkit/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace toolkit {

namespace {

using Json = nlohmann::ordered_json;

// A strict reader of JSON text (RFC 8259): every message of the TCP protocols passes through it,
// thousands per firmware update, so it reads in one pass without a separate lexer and turns
// tagged byte-string objects into byte strings as they close.
class Reader {
public:
    // Keeps only pointers into the text, so the characters must stay in place until document()
    // returns. No terminating zero is needed, because the end is found by comparing with m_end.
    Reader(std::string_view text, int max_depth, bool tagged_bytes)
        : m_p(text.data()), m_end(text.data() + text.size()), m_max_depth(max_depth),
          m_tagged_bytes(tagged_bytes) {}

    // Works once per Reader, since nothing puts the cursor back to the start.
    Json document() {
        skip_space();
        Json value = read_value(0);
        skip_space();
        // "1 2" fails here, and so does "01": the 0 is a complete number and the 1 is left over.
        if (m_p != m_end)
            fail("unexpected text after the value");
        return value;
    }

private:
    // The offset counts bytes and is taken from where the cursor stands at the call, so a check
    // that should point at the offending byte has to fail before moving past it.
    [[noreturn]] void fail(const std::string& what) const {
        throw JsonError("Malformed JSON: " + what + " at offset " + std::to_string(m_offset()));
    }
    std::size_t m_offset() const { return static_cast<std::size_t>(m_p - m_start); }

    void skip_space() {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    // Moves the cursor only on a full match. The length is compared first, so a cut-off "tru" at
    // the end of the text is not read beyond m_end.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word)
            return false;
        m_p += word.size();
        return true;
    }

    // Expects the white space before the value to be skipped already. A container gets depth + 1,
    // so the outermost one is level 1, while a scalar adds no level.
    Json read_value(int depth) {
        if (m_p == m_end)
            fail("unexpected end of text");
        switch (*m_p) {
        case '{':
            return read_object(depth + 1);
        case '[':
            return read_array(depth + 1);
        case '"': {
            // The string is created inside the Json value and filled in place, so no finished
            // string has to be moved into it.
            Json s(Json::value_t::string);
            read_string(s.get_ref<std::string&>());
            return s;
        }
        case 't':
            if (literal("true"))
                return true;
            break;
        case 'f':
            if (literal("false"))
                return false;
            break;
        case 'n':
            if (literal("null"))
                return nullptr;
            break;
        default:
            if (*m_p == '-' || (*m_p >= '0' && *m_p <= '9'))
                return read_number();
        }
        // Misspelt words end up here too, as does the ']' after a trailing comma: in [1,] the
        // comma makes read_array ask for another value.
        fail("unexpected character");
    }

    // Called before a container reads its contents, so the limit also bounds the recursion. With a
    // limit of 2, [[1]] passes and [[[1]]] throws.
    void enter(int depth) const {
        if (depth > m_max_depth)
            throw JsonError("JSON nested deeper than " + std::to_string(m_max_depth) + " levels");
    }

    Json read_array(int depth) {
        enter(depth);
        ++m_p; // '['
        Json array = Json::array();
        skip_space();
        // The empty list needs its own test, because the loop below insists on a value before it
        // accepts ']'.
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
            return array;
        }
        while (true) {
            skip_space();
            array.push_back(read_value(depth));
            skip_space();
            if (m_p == m_end)
                fail("unexpected end of text in a list");
            if (*m_p == ',') {
                ++m_p;
                continue;
            }
            if (*m_p == ']') {
                ++m_p;
                return array;
            }
            fail("expected ',' or ']'");
        }
    }

    Json read_object(int depth) {
        enter(depth);
        ++m_p; // '{'
        Json object = Json::object();
        skip_space();
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
            return object;
        }
        std::string key;
        while (true) {
            skip_space();
            if (m_p == m_end || *m_p != '"')
                fail("expected a member name");
            // read_string appends, and one buffer serves all names of the object, so the previous
            // name has to go first.
            key.clear();
            read_string(key);
            skip_space();
            if (m_p == m_end || *m_p != ':')
                fail("expected ':'");
            ++m_p;
            skip_space();
            // "__class__" may come after "__value__", so the list is read as bytes on trial and
            // close_tagged settles the matter at the closing brace. With assignment through
            // object[key], a repeated name keeps its first position and takes the last value.
            if (m_tagged_bytes && key == "__value__" && m_p != m_end && *m_p == '[')
                object[key] = read_byte_list(depth);
            else
                object[key] = read_value(depth);
            skip_space();
            if (m_p == m_end)
                fail("unexpected end of text in an object");
            if (*m_p == ',') {
                ++m_p;
                continue;
            }
            if (*m_p == '}') {
                ++m_p;
                return m_tagged_bytes ? close_tagged(std::move(object)) : object;
            }
            fail("expected ',' or '}'");
        }
    }

    // A byte-string object becomes its byte string; a byte list read ahead in any other object
    // goes back to being a list of numbers.
    static Json close_tagged(Json object) {
        auto value = object.find("__value__");
        // A list that read_byte_list gave up on, such as [1, 300], is not binary, so its object
        // passes unchanged even when its class is "bytes".
        if (value == object.end() || !value->is_binary())
            return object;
        auto cls = object.find("__class__");
        // The byte string takes the place of the whole object; members other than these two are
        // dropped.
        if (cls != object.end() && cls->is_string() && cls->get_ref<const std::string&>() == "bytes")
            return std::move(*value);
        Json list = Json::array();
        // Widened so that the elements get the same unsigned number type that read_number gives.
        for (std::uint8_t b : value->get_binary())
            list.push_back(static_cast<std::uint64_t>(b));
        *value = std::move(list);
        return object;
    }

    // The list of a byte-string object read straight into bytes; anything but integers 0..255
    // reads it again as an ordinary list.
    Json read_byte_list(int depth) {
        // Kept so that giving up can rewind to the bracket; the bytes collected until then are
        // thrown away.
        const char* start = m_p;
        Json::binary_t bytes;
        ++m_p; // '['
        skip_space();
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
            return Json::binary(std::move(bytes));
        }
        while (m_p != m_end) {
            skip_space();
            unsigned v = 0;
            const char* digits = m_p;
            // Four digits are enough to see that a number is too long, and few enough that v
            // cannot overflow (at most 9999).
            while (m_p != m_end && *m_p >= '0' && *m_p <= '9' && m_p - digits < 4)
                v = v * 10 + static_cast<unsigned>(*m_p++ - '0');
            const std::size_t n = static_cast<std::size_t>(m_p - digits);
            // No digits at all covers a minus sign, a string, a nested list and a trailing comma.
            // 256 fails by its value, 1000 by its length and 007 by its leading zero; the ordinary
            // reading then decides whether that is a valid list or an error.
            if (n == 0 || n > 3 || v > 255 || (n > 1 && *digits == '0'))
                break;
            bytes.push_back(static_cast<std::uint8_t>(v));
            skip_space();
            if (m_p != m_end && *m_p == ',') {
                ++m_p;
                continue;
            }
            if (m_p != m_end && *m_p == ']') {
                ++m_p;
                return Json::binary(std::move(bytes));
            }
            // Reached by 1.5, for example: the digits give 1, but neither a comma nor a bracket
            // follows.
            break;
        }
        m_p = start;
        return read_value(depth);
    }

    Json read_number() {
        const char* start = m_p;
        if (*m_p == '-')
            ++m_p;
        if (m_p == m_end || !(*m_p >= '0' && *m_p <= '9'))
            fail("malformed number");
        // A leading zero stands alone, so 012 ends after the 0 and the caller meets a 1 where it
        // wants a separator or the end.
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (m_p != m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        bool integer = true;
        if (m_p != m_end && *m_p == '.') {
            integer = false;
            ++m_p;
            if (m_p == m_end || !(*m_p >= '0' && *m_p <= '9'))
                fail("malformed number");
            while (m_p != m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            integer = false;
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p == m_end || !(*m_p >= '0' && *m_p <= '9'))
                fail("malformed number");
            while (m_p != m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        if (integer) {
            // Non-negative integers are unsigned, negative ones signed; too large ones become reals.
            if (*start == '-') {
                std::int64_t v = 0;
                auto r = std::from_chars(start, m_p, v);
                if (r.ec == std::errc() && r.ptr == m_p)
                    return v;
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(start, m_p, v);
                if (r.ec == std::errc() && r.ptr == m_p)
                    return v;
            }
        }
        // Integers beyond 64 bits arrive here as well: 18446744073709551615 still fits the
        // unsigned type, one more becomes a double, so large values can lose digits.
        double d = 0;
        auto r = std::from_chars(start, m_p, d);
        if (r.ptr != m_p)
            fail("malformed number");
        if (r.ec == std::errc::result_out_of_range) {
            // Too small to tell from zero is (nearly) zero; too large is an error. The text alone
            // does not tell which ("0.1e368" is large), the value does.
            const double v = std::strtod(std::string(start, m_p).c_str(), nullptr);
            // 1e400 comes back as infinity and fails; 1e-400 comes back as 0 and is accepted.
            if (!std::isfinite(v))
                fail("number out of range");
            return v;
        }
        if (r.ec != std::errc() || !std::isfinite(d))
            fail("malformed number");
        return d;
    }

    unsigned hex4() {
        if (m_end - m_p < 4)
            fail("short \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k, ++m_p) {
            const char c = *m_p;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return v;
    }

    // Length of the valid UTF-8 sequence at m_p (first byte >= 0x80), or 0.
    std::size_t utf8_sequence() const {
        const auto* s = reinterpret_cast<const unsigned char*>(m_p);
        const std::size_t left = static_cast<std::size_t>(m_end - m_p);
        // Checks the bound before it reads the byte, so a sequence cut off by the end of the text
        // counts as invalid.
        auto cont = [&](std::size_t k) { return k < left && (s[k] & 0xC0) == 0x80; };
        const unsigned char c = s[0];
        // Bytes 0x80 to 0xBF cannot start a sequence, and 0xC0 and 0xC1 could only start overlong
        // ones; they match no range and give 0.
        if (c >= 0xC2 && c <= 0xDF)
            return cont(1) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2))
                return 0;
            if ((c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] > 0x9F))
                return 0; // overlong, or a surrogate
            return 3;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3))
                return 0;
            // A second byte below 0x90 after 0xF0 is overlong; one above 0x8F after 0xF4 would go
            // past U+10FFFF.
            if ((c == 0xF0 && s[1] < 0x90) || (c == 0xF4 && s[1] > 0x8F))
                return 0;
            return 4;
        }
        return 0;
    }

    void read_string(std::string& out) {
        ++m_p; // opening quote
        while (true) {
            const char* run = m_p;
            // Plain ASCII is gathered as a run and appended in one go; the loop stops at each byte
            // that needs a decision.
            while (m_p != m_end && *m_p != '"' && *m_p != '\\' && static_cast<unsigned char>(*m_p) >= 0x20 &&
                   static_cast<unsigned char>(*m_p) < 0x80)
                ++m_p;
            out.append(run, m_p);
            if (m_p == m_end)
                fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                ++m_p;
                return;
            }
            if (c < 0x20)
                fail("control character in a string");
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence();
                if (!n)
                    fail("invalid UTF-8 in a string");
                out.append(m_p, n);
                m_p += n;
                continue;
            }
            // Backslash escape.
            ++m_p;
            if (m_p == m_end)
                fail("unterminated string");
            const char e = *m_p++;
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                        fail("lone surrogate in a \\u escape");
                    m_p += 2;
                    const std::uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        fail("bad surrogate pair in a \\u escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    fail("lone surrogate in a \\u escape");
                }
                utf8::append(out, static_cast<char32_t>(cp)); // never a lone surrogate here
                break;
            }
            default:
                fail("bad escape in a string");
            }
        }
    }

    const char* m_p;
    const char* m_end;
    // Has to stay declared after m_p, because members are initialised in declaration order and
    // this one copies the initial cursor.
    const char* m_start = m_p;
    int m_max_depth;
    bool m_tagged_bytes;
};

} // namespace

nlohmann::ordered_json read_json(std::string_view text, int max_depth, bool tagged_bytes) {
    return Reader(text, max_depth, tagged_bytes).document();
}

} // namespace toolkit
