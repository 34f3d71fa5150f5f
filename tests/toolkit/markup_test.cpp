/*
 * Checks the removal of tags from HTML text and the cutting of HTML at a visible character
 * position. Both tests run tables of inputs through one function each, with a trace that names the
 * failing row.
 */
#include "toolkit/markup.h"

#include <gtest/gtest.h>

using toolkit::extract_html_substring;
using toolkit::remove_markup;

TEST(Markup, RemoveMarkupPlainAndComplete) {
    struct Case {
        const char* html;
        const char* plain;
        const char* complete;
    };
    // The complete column also drops text inside tags, closed or not. Blanks collapse to one space
    // even across a tag, as in "b  <i> c". The expected literals are split after \xa9 because a
    // following A would be read as another hex digit.
    const Case cases[] = {
        {"<b>a</b> b", "a b", " b"},
        {"Title<br>lost", "Titlelost", "Title"},      // unclosed tag hides the rest
        {"Title<br/>kept", "Titlekept", "Titlekept"}, // self-closing tag does not
        {"a &amp; b &lt;c&gt; &#233;&#x41;",
         "a & b <c> \xc3\xa9"
         "A",
         "a & b <c> \xc3\xa9"
         "A"},
        {"x &unknown; y", "x &unknown; y", "x &unknown; y"},
        {"a   b  <i> c </i>", "a b c ", "a b "},
        {"<p class=\"x>y\">in</p>out", "inout", "out"},          // '>' inside a quoted value
        {"<!-- note --><!DOCTYPE html>a < b", "a < b", "a < b"}, // comments, lone '<'
        {"</b>after", "after", "after"},                         // stray end tag
        {"<b>open", "open", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(remove_markup(c.html), c.plain);
        EXPECT_EQ(remove_markup(c.html, true), c.complete);
    }
}

TEST(Markup, ExtractKeepsTheTagsOpenAtTheStart) {
    struct Case {
        const char* html;
        std::size_t start;
        const char* expected;
    };
    // The start counts visible characters: in the font row "hi there" loses its first four, which
    // leaves "here". The <br> is never closed, so it counts as open and is repeated too.
    const Case cases[] = {
        {"<b>ab</b>c", 1, "<b>b</b>c"},
        {"<b>ab</b>c", 0, "<b>ab</b>c"},
        {"<b>ab</b>c", 2, "c"},
        {"<i><b>ab</b>cd</i>", 3, "<i>d</i>"},
        {"<font color='red'>hi <br>there</font>", 4, "<font color='red'><br>here</font>"},
        {"<b>ab</b>c", 3, ""}, // beyond the visible text: only the open tags
        {"<i>ab", 9, "<i>"},
        {"\xc3\xa9t\xc3\xa9", 1, "t\xc3\xa9"}, // characters, not bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.html) + " @" + std::to_string(c.start));
        EXPECT_EQ(extract_html_substring(c.html, c.start), c.expected);
    }
}
