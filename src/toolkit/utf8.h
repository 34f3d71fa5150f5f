#pragma once
// Code-point views of UTF-8 text, for functions that count or cut characters, not bytes.
// A byte that is not valid UTF-8 becomes U+DC80 + byte and turns back into that byte.
#include <string>
#include <string_view>

namespace toolkit::utf8 {

std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
void append(std::string& out, char32_t c);

/// Bytes of the character that begins at `text[0]` (1 for a stray byte).
std::size_t char_length(std::string_view text);

} // namespace toolkit::utf8
