/*
 * Strips tags, decodes character references and cuts marked-up text while keeping its open tags.
 * unescape_html and remove_markup work through the text with helpers that return the length of the
 * construct at the front, where 0 means that the character is ordinary text. remove_markup finds
 * the tags first and decodes only the text between them. extract_html_substring has a simpler tag
 * rule of its own and decodes nothing.
 */
#include "toolkit/markup.h"

#include "toolkit/utf8.h"

#include <cctype>
#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>

namespace toolkit {

namespace {

// Built once, on first use, and shared afterwards. The keys are views of string literals, which
// last as long as the program. Case matters: "Dagger" and "dagger" are different characters.
const std::unordered_map<std::string_view, char32_t>& named_references() {
    static const std::unordered_map<std::string_view, char32_t> table = {
        {"amp", U'&'},      {"lt", U'<'},       {"gt", U'>'},       {"quot", U'"'},     {"apos", U'\''},
        {"nbsp", 0xA0},     {"iexcl", 0xA1},    {"cent", 0xA2},     {"pound", 0xA3},    {"curren", 0xA4},
        {"yen", 0xA5},      {"brvbar", 0xA6},   {"sect", 0xA7},     {"uml", 0xA8},      {"copy", 0xA9},
        {"ordf", 0xAA},     {"laquo", 0xAB},    {"not", 0xAC},      {"shy", 0xAD},      {"reg", 0xAE},
        {"macr", 0xAF},     {"deg", 0xB0},      {"plusmn", 0xB1},   {"sup2", 0xB2},     {"sup3", 0xB3},
        {"acute", 0xB4},    {"micro", 0xB5},    {"para", 0xB6},     {"middot", 0xB7},   {"cedil", 0xB8},
        {"sup1", 0xB9},     {"ordm", 0xBA},     {"raquo", 0xBB},    {"frac14", 0xBC},   {"frac12", 0xBD},
        {"frac34", 0xBE},   {"iquest", 0xBF},   {"Agrave", 0xC0},   {"Aacute", 0xC1},   {"Acirc", 0xC2},
        {"Atilde", 0xC3},   {"Auml", 0xC4},     {"Aring", 0xC5},    {"AElig", 0xC6},    {"Ccedil", 0xC7},
        {"Egrave", 0xC8},   {"Eacute", 0xC9},   {"Ecirc", 0xCA},    {"Euml", 0xCB},     {"Igrave", 0xCC},
        {"Iacute", 0xCD},   {"Icirc", 0xCE},    {"Iuml", 0xCF},     {"ETH", 0xD0},      {"Ntilde", 0xD1},
        {"Ograve", 0xD2},   {"Oacute", 0xD3},   {"Ocirc", 0xD4},    {"Otilde", 0xD5},   {"Ouml", 0xD6},
        {"times", 0xD7},    {"Oslash", 0xD8},   {"Ugrave", 0xD9},   {"Uacute", 0xDA},   {"Ucirc", 0xDB},
        {"Uuml", 0xDC},     {"Yacute", 0xDD},   {"THORN", 0xDE},    {"szlig", 0xDF},    {"agrave", 0xE0},
        {"aacute", 0xE1},   {"acirc", 0xE2},    {"atilde", 0xE3},   {"auml", 0xE4},     {"aring", 0xE5},
        {"aelig", 0xE6},    {"ccedil", 0xE7},   {"egrave", 0xE8},   {"eacute", 0xE9},   {"ecirc", 0xEA},
        {"euml", 0xEB},     {"igrave", 0xEC},   {"iacute", 0xED},   {"icirc", 0xEE},    {"iuml", 0xEF},
        {"eth", 0xF0},      {"ntilde", 0xF1},   {"ograve", 0xF2},   {"oacute", 0xF3},   {"ocirc", 0xF4},
        {"otilde", 0xF5},   {"ouml", 0xF6},     {"divide", 0xF7},   {"oslash", 0xF8},   {"ugrave", 0xF9},
        {"uacute", 0xFA},   {"ucirc", 0xFB},    {"uuml", 0xFC},     {"yacute", 0xFD},   {"thorn", 0xFE},
        {"yuml", 0xFF},     {"OElig", 0x152},   {"oelig", 0x153},   {"Scaron", 0x160},  {"scaron", 0x161},
        {"Yuml", 0x178},    {"fnof", 0x192},    {"circ", 0x2C6},    {"tilde", 0x2DC},   {"ensp", 0x2002},
        {"emsp", 0x2003},   {"thinsp", 0x2009}, {"zwnj", 0x200C},   {"zwj", 0x200D},    {"ndash", 0x2013},
        {"mdash", 0x2014},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"ldquo", 0x201C},
        {"rdquo", 0x201D},  {"bdquo", 0x201E},  {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},
        {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032},  {"lsaquo", 0x2039}, {"rsaquo", 0x203A},
        {"euro", 0x20AC},   {"trade", 0x2122},  {"larr", 0x2190},   {"uarr", 0x2191},   {"rarr", 0x2192},
        {"darr", 0x2193},   {"harr", 0x2194},   {"minus", 0x2212},  {"le", 0x2264},     {"ge", 0x2265},
        {"ne", 0x2260},     {"infin", 0x221E},  {"asymp", 0x2248},  {"Omega", 0x3A9},   {"mu", 0x3BC},
        {"alpha", 0x3B1},   {"beta", 0x3B2},    {"pi", 0x3C0},      {"check", 0x2713},
    };
    return table;
}

// The cast is needed because isalpha is undefined for negative values, which bytes of UTF-8 text
// have where char is signed.
bool is_alpha(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// The character reference at `text[0]` ("&..."): its character and length, or length 0.
std::size_t parse_reference(std::string_view text, char32_t& out) {
    // The name or number between '&' and ';' must have 1 to 32 characters. An '&' without a near
    // ';' therefore stays text, as in "a & b".
    const std::size_t semi = text.find(';');
    if (semi == std::string_view::npos || semi < 2 || semi > 33)
        return 0;
    std::string_view body = text.substr(1, semi - 1);
    if (body[0] == '#') {
        body.remove_prefix(1);
        int base = 10;
        if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
            base = 16;
            body.remove_prefix(1);
        }
        if (body.empty())
            return 0;
        unsigned long value = 0;
        auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, base);
        // Any character that is not a digit of the base makes the whole thing text, so "&#12a;" is
        // kept as written.
        if (end != body.data() + body.size())
            return 0;
        // A well-formed number that is no character (zero, a surrogate, above 0x10FFFF or
        // overflowing) still counts as a reference and gives U+FFFD. from_chars consumes all
        // digits even on overflow, so such a number passes the test above.
        const bool usable =
            ec == std::errc() && value != 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        out = usable ? static_cast<char32_t>(value) : 0xFFFD;
        return semi + 1;
    }
    auto it = named_references().find(body);
    if (it == named_references().end())
        return 0;
    out = it->second;
    return semi + 1;
}

// Length of the tag or markup construct starting at `text[0]` ('<'), 0 when it is not one (a
// lone "<" is text). Quoted attribute values may hold ">".
std::size_t markup_length(std::string_view text) {
    if (text.size() < 2)
        return 0;
    // Comments are tested before other "<!" constructs, because they may contain '>' and end only
    // at "-->".
    if (text.substr(0, 4) == "<!--") {
        const std::size_t end = text.find("-->", 4);
        return end == std::string_view::npos ? 0 : end + 3;
    }
    const char c = text[1];
    if (c == '!' || c == '?') {
        const std::size_t end = text.find('>');
        return end == std::string_view::npos ? 0 : end + 1;
    }
    const bool end_tag = c == '/';
    // A letter must follow "<" or "</", so "a < b" and "<3" remain text.
    if (!(is_alpha(c) || (end_tag && text.size() > 2 && is_alpha(text[2]))))
        return 0;
    char quote = 0;
    for (std::size_t k = 1; k < text.size(); ++k) {
        const char ch = text[k];
        // In <a t=">"> the quote opens at index 5, the '>' at 6 is skipped, the quote closes at 7
        // and the '>' at 8 gives length 9. A quote opens only after '=' or a space, so the
        // apostrophe in <b don't> hides nothing. A tag that never closes gives 0.
        if (quote) {
            if (ch == quote)
                quote = 0;
        } else if (!end_tag && (ch == '"' || ch == '\'') && k > 1 &&
                   (text[k - 1] == '=' || text[k - 1] == ' ')) {
            quote = ch;
        } else if (ch == '>') {
            return k + 1;
        }
    }
    return 0;
}

// Touches only the plain space; tabs, line breaks and no-break spaces stay. A run at the start or
// end shrinks to one space and is not trimmed.
void collapse_spaces(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!(c == ' ' && !out.empty() && out.back() == ' '))
            out += c;
    text.swap(out);
}

} // namespace

std::string unescape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        // Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
        std::size_t n = text[0] == '&' ? parse_reference(text, c) : 0;
        if (n) {
            utf8::append(out, c);
        } else {
            n = 1;
            out += text[0];
        }
        text.remove_prefix(n);
    }
    return out;
}

std::string remove_markup(std::string_view text, bool completely) {
    std::string kept;
    int depth = 0;
    std::size_t i = 0;
    std::size_t data_start = 0;
    // Emits the text since the last tag, judged by the depth that held for it. Because decoding
    // happens here, after the tags are found, "&lt;b&gt;" comes out as the text "<b>" and is not
    // removed.
    auto flush = [&](std::size_t end) {
        if (!completely || depth == 0)
            kept += unescape_html(text.substr(data_start, end - data_start));
    };
    while (i < text.size()) {
        const std::size_t n = text[i] == '<' ? markup_length(text.substr(i)) : 0;
        if (n == 0) {
            ++i;
            continue;
        }
        // Must run before depth changes: with completely set, "a<b>x</b>c" emits "a" at depth 0,
        // drops "x" at depth 1 and emits "c", giving "ac".
        flush(i);
        std::string_view tag = text.substr(i, n);
        // A length other than 0 from markup_length covers at least three characters, so tag[1]
        // exists.
        if (tag[1] == '/') {
            depth = depth > 0 ? depth - 1 : 0; // a stray end tag does not hide later text
        } else if (tag[1] != '!' && tag[1] != '?') {
            const bool self_closing = tag.size() >= 3 && tag[tag.size() - 2] == '/';
            if (!self_closing)
                ++depth;
        }
        i += n;
        data_start = i;
    }
    flush(text.size());
    // Done last, because removing a tag can bring two spaces together: "a <b> c" first becomes "a
    // c".
    collapse_spaces(kept);
    return kept;
}

std::string extract_html_substring(std::string_view html, std::size_t start) {
    // The tags open at the current position, outermost first, as views into html; joined() copies
    // them into the result.
    std::vector<std::string_view> open;
    auto joined = [&] {
        std::string out;
        for (std::string_view tag : open)
            out += tag;
        return out;
    };
    std::size_t visible = 0;
    std::size_t i = 0;
    while (i < html.size()) {
        if (html[i] == '<') {
            // Here every '<' starts a tag that runs to the next '>', even one inside quotes, or to
            // the end of the text if there is none.
            const std::size_t close = html.find('>', i);
            const std::size_t end = close == std::string_view::npos ? html.size() : close + 1;
            std::string_view tag = html.substr(i, end - i);
            if (tag.size() >= 2 && tag[1] == '/') {
                if (!open.empty())
                    open.pop_back();
            } else {
                open.push_back(tag);
            }
            i = end;
            continue;
        }
        // Tested only on a text character, when all tags before it are already in open, so none is
        // given twice. "<b>Hello</b>" from 2 gives "<b>llo</b>", and "ab<i>c" from 2 gives "<i>c".
        if (visible == start)
            return joined() + std::string(html.substr(i));
        ++visible;
        // Steps over a whole UTF-8 character, so start counts characters and not bytes.
        i += utf8::char_length(html.substr(i));
    }
    return joined();
}

} // namespace toolkit
