/*
 * Converts between UTF-8 bytes and code points without losing bytes that are not valid UTF-8. The
 * helper sequence judges one character at the front of a text; decode and char_length step over a
 * single byte where it fails. decode maps such a byte into the surrogate range, which well-formed
 * UTF-8 cannot hold, so append can recognise it and restore the byte.
 */
#include "toolkit/utf8.h"

namespace toolkit::utf8 {

namespace {
constexpr char32_t kEscapeBase = 0xDC80;

// Length and value of the sequence at the start of `s`; 0 when it is not well-formed.
std::size_t sequence(std::string_view s, char32_t& value) {
    // Reads s[0] unchecked, so callers must pass non-empty text.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > s.size())
        return 0;
    if (len == 1) {
        value = b0;
        return 1;
    }
    // Keeps the payload bits of the lead byte. For E2 82 AC, len is 3: 0xE2 & 0x0F = 2, then the
    // loop makes 0x82 and 0x20AC.
    char32_t v = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, such as C0 80 with value 0 below the two-byte minimum 0x80, and
    // surrogates, which would collide with the escapes.
    if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    value = v;
    return len;
}
} // namespace

std::size_t char_length(std::string_view text) {
    if (text.empty())
        return 0;
    char32_t ignored;
    std::size_t n = sequence(text, ignored);
    return n ? n : 1;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        std::size_t n = sequence(text, c);
        if (n == 0) {
            // Stray byte 0xFF becomes 0xDC80 + 0xFF = 0xDD7F; append subtracts the base again.
            c = kEscapeBase + static_cast<unsigned char>(text[0]);
            n = 1;
        }
        out.push_back(c);
        text.remove_prefix(n);
    }
    return out;
}

void append(std::string& out, char32_t c) {
    if (c >= kEscapeBase && c < kEscapeBase + 0x100) {
        out += static_cast<char>(c - kEscapeBase);
    } else if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text)
        append(out, c);
    return out;
}

} // namespace toolkit::utf8
