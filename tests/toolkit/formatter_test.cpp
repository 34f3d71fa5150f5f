/*
 * Checks how JSON values are turned into Python-like text: plain() on one line, pretty() over
 * several. By default long texts, lists, objects and deep nesting are shortened, and pretty()
 * wraps that short form at 70 columns. With FORMATTER_FULL set nothing is cut, and pretty() puts
 * the items on lines of their own within 80 columns. Each test first makes its own FreshSettings,
 * since the output depends on that setting.
 */
#include "support/settings_fixture.h"
#include "toolkit/formatter.h"

#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;
using toolkit::plain;
using toolkit::pretty;

namespace {
// Depth 0 is the bare number and depth 2 is [[1]].
Json nested_lists(int depth) {
    Json v = 1;
    for (int k = 0; k < depth; ++k)
        v = Json::array({v});
    return v;
}
// The only quote is the last of 40 bytes, which is past any prefix that is shown.
std::vector<std::uint8_t> long_bytes_ending_in_quote() {
    std::vector<std::uint8_t> bytes(39, 'a');
    bytes.push_back('\'');
    return bytes;
}
// Newlines are not counted; the return measures the last line, which has none.
std::size_t longest_line(const std::string& text) {
    std::size_t longest = 0, start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        longest = std::max(longest, end - start);
    return std::max(longest, text.size() - start);
}
} // namespace

TEST(Formatter, AbbreviatesByTheLimitsTable) {
    testsupport::FreshSettings settings;
    struct Case {
        Json value;
        const char* expected;
    };
    // A text of 40 letters becomes 13 characters, three dots and 14 characters, 30 with the
    // quotes. Lists show six items, objects four. An object uses up a nesting level as well, so
    // six lists inside one lose their innermost value.
    const Case cases[] = {
        {"abc", "'abc'"},
        {"abcdefghijklmnopqrstuvwxyzAB", "'abcdefghijklmnopqrstuvwxyzAB'"}, // 30 quoted: kept
        {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", "'abcdefghijkl...BCDEFGHIJKLMN'"},
        {"it's", "\"it's\""},
        {"tab\there\n", "'tab\\there\\n'"},
        {Json::array({0, 1, 2, 3, 4, 5}), "[0, 1, 2, 3, 4, 5]"},
        {Json::array({0, 1, 2, 3, 4, 5, 6, 7}), "[0, 1, 2, 3, 4, 5, ...]"},
        {Json{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, "{'a': 1, 'b': 2, 'c': 3, 'd': 4}"},
        {Json{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}, "{'a': 1, 'b': 2, 'c': 3, 'd': 4, ...}"},
        {nested_lists(6), "[[[[[[1]]]]]]"},
        {nested_lists(7), "[[[[[[[...]]]]]]]"},
        {Json{{"k", nested_lists(6)}}, "{'k': [[[[[[...]]]]]]}"},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {Json{{"x", Json::object()}}, "{'x': {}}"},
        {true, "True"},
        {nullptr, "None"},
        {1.5, "1.5"},
        {12345678901234567890ull, "12345678901234567890"},
        {Json::binary({0, 'a', 255}), "b'\\x00a\\xff'"},
        {Json::binary(std::vector<std::uint8_t>(20, 0xff)), "b'\\xff\\xff\\xf...f\\xff\\xff\\xff'"},
        // The quote is chosen over the whole byte string, also where only its ends are shown.
        {Json::binary(long_bytes_ending_in_quote()), "b\"aaaaaaaaaaa...aaaaaaaaaaaa'\""},
        {"zero\u200bwidth", "'zero\\u200bwidth'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(plain(c.value), c.expected);
    }
}

TEST(Formatter, FullSettingShowsEverything) {
    testsupport::FreshSettings settings;
    settings->set("FORMATTER_FULL", true);
    Json big = Json::array();
    for (int k = 0; k < 30; ++k)
        big.push_back(k);
    EXPECT_EQ(plain(Json::array({0, 1, 2, 3, 4, 5, 6, 7})), "[0, 1, 2, 3, 4, 5, 6, 7]");
    EXPECT_EQ(plain(nested_lists(8)), "[[[[[[[[1]]]]]]]]");

    const std::string lines = pretty(Json{{"key", big}});
    // Items line up behind "{'key': [", which is nine characters wide.
    EXPECT_EQ(lines.substr(0, 24), "{'key': [0,\n         1,\n");
    EXPECT_EQ(lines.substr(lines.size() - 17), "28,\n         29]}");
    EXPECT_LE(longest_line(lines), 80u);
    EXPECT_EQ(pretty(Json::array({1, 2})), "[1, 2]"); // fits on one line
}

TEST(Formatter, PrettyWrapsTheAbbreviatedFormAt70Columns) {
    testsupport::FreshSettings settings;
    // Each text is 27 characters with its quotes and there are six, so nothing is shortened, yet
    // the 174 characters need several lines.
    Json words = Json::array();
    for (int k = 0; k < 6; ++k)
        words.push_back("word number " + std::to_string(k) + " of the list");
    const std::string wrapped = pretty(words);
    EXPECT_LE(longest_line(wrapped), 70u);
    EXPECT_NE(wrapped.find('\n'), std::string::npos);
    std::string joined = wrapped;
    // Each line break stands in place of one space, so putting the spaces back must give plain()
    // again.
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    EXPECT_EQ(joined, plain(words));

    // A word without spaces is cut hard at the width: 70, 70 and 10.
    EXPECT_EQ(toolkit::wrap_text(std::string(150, 'x'), 70),
              std::string(70, 'x') + "\n" + std::string(70, 'x') + "\n" + std::string(10, 'x'));
}
