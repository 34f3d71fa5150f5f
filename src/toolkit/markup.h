#pragma once
// Markup functions for dialog titles, logged messages and the news ticker.
#include <cstddef>
#include <string>
#include <string_view>

namespace toolkit {

/// The text of an HTML-like `text` without its markup; character references become their
/// characters. `completely` false keeps all text between tags; true keeps only text outside
/// every element (a start tag opens one, an end tag closes one; "<br>" without "/" therefore
/// hides what follows). Every run of spaces becomes one space.
std::string remove_markup(std::string_view text, bool completely = false);

/// The markup from visible character number `start` (from 0; tags not counted) to the end,
/// preceded by every tag open at that point in the order opened. An end tag closes the most
/// recently opened tag; any other tag counts as opened. Beyond the visible text: only the
/// open tags.
std::string extract_html_substring(std::string_view html, std::size_t start);

/// `text` with character references ("&amp;", "&#233;", "&#x1F600;") turned into characters;
/// unknown ones are kept as written.
std::string unescape_html(std::string_view text);

} // namespace toolkit
