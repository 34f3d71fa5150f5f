/*
 * Compares read_json with the parser of the JSON library, which serves as the reference for
 * accepted texts. The helper same is stricter than the library's comparison, so a number read as
 * the wrong kind is noticed. Further tests list texts that must raise JsonError and cover the
 * optional third argument, which turns tagged byte lists into binary values.
 */
#include "toolkit/json_reader.h"

#include <gtest/gtest.h>

#include <string>

using Json = nlohmann::ordered_json;

namespace {
// Same value and same number kinds as the library's own parser.
bool same(const Json& a, const Json& b) {
    // The library's == treats 1 and 1.0 as equal, so the types have to be compared first.
    if (a.type() != b.type())
        return false;
    if (a.is_structured()) {
        if (a.size() != b.size())
            return false;
        if (a.is_object()) {
            // The sizes are equal here, so ib cannot run past the end. Walking both objects in
            // step also makes the order of the members count.
            auto ib = b.begin();
            for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib)
                if (ia.key() != ib.key() || !same(*ia, *ib))
                    return false;
            return true;
        }
        for (std::size_t k = 0; k < a.size(); ++k)
            if (!same(a[k], b[k]))
                return false;
        return true;
    }
    return a == b;
}
} // namespace

TEST(JsonReader, ReadsWhatTheLibraryReads) {
    // The long integers sit at the 64-bit edges: 18446744073709551615 still fits an unsigned
    // number, while one more, or one below the smallest signed value, becomes a double. The
    // repeated key "b" must end up as the library leaves it, and without the third argument a
    // tagged object stays an object.
    const char* texts[] = {
        "0",
        "-0",
        "17",
        "-17",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775809",
        "1.5",
        "-2.5e-3",
        "1E+2",
        "1e-400",
        "0.1e-330",
        "true",
        "false",
        "null",
        R"("")",
        R"("a\"b\\c\/d\b\f\n\r\t")",
        R"("\u00e9\u20ac\ud83d\ude00")",
        "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
        " [ ] ",
        "{}",
        R"([1, [2, [3, {}]], {"a": null}])",
        "\t{\"b\": 1, \"a\": [true, false], \"b\": 2}\r\n",
        R"({"__class__": "bytes", "__value__": [0, 255]})",
        R"({"__value__": [1, 2], "x": 1})",
    };
    for (const char* text : texts)
        EXPECT_TRUE(same(toolkit::read_json(text), Json::parse(text))) << text;
}

TEST(JsonReader, RefusesMalformedText) {
    const std::string texts[] = {
        "",
        " ",
        "[",
        "]",
        "[1,]",
        "[1 2]",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\":1,}",
        "{a:1}",
        "01",
        "1.",
        ".5",
        "-",
        "1e",
        "+1",
        "tru",
        "nul",
        "\"abc",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        std::string("\"a\x01\""),
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "1 2",
        "[1]x",
        "1e999",
        "0.1e368", // beyond a double, though it starts like a small number
        std::string(600, '[') + std::string(600, ']'),
    };
    for (const std::string& text : texts)
        EXPECT_THROW(toolkit::read_json(text), toolkit::JsonError) << text;
    EXPECT_NO_THROW(toolkit::read_json(std::string(512, '[') + std::string(512, ']')));
}

TEST(JsonReader, TaggedByteListsBecomeBytesOnlyInByteObjects) {
    // The list comes before its tag here, so the result must not depend on the order of the two
    // members.
    const Json bytes = toolkit::read_json(R"({"__value__": [1, 0, 255], "__class__": "bytes"})", 512, true);
    ASSERT_TRUE(bytes.is_binary());
    EXPECT_EQ(static_cast<const Json::binary_t::container_type&>(bytes.get_binary()),
              (Json::binary_t::container_type{1, 0, 255}));
    // Not a byte string: the list stays a list of numbers, as the library reads it.
    const char* others[] = {
        R"({"__value__": [1, 2]})",
        R"({"__class__": "other", "__value__": [1, 2]})",
        R"({"__class__": "bytes", "__value__": [1, 256]})",
        R"({"__class__": "bytes", "__value__": [1, -1, 01]})",
        R"({"__class__": "bytes", "__value__": [1, 2.5]})",
    };
    for (const char* text : others) {
        // The number 01 is malformed JSON, so this text must fail even though -1 has already ruled
        // out a byte string. It is handled apart because Json::parse would throw on it as well.
        if (std::string(text).find("01]") != std::string::npos) {
            EXPECT_THROW(toolkit::read_json(text, 512, true), toolkit::JsonError);
            continue;
        }
        EXPECT_TRUE(same(toolkit::read_json(text, 512, true), Json::parse(text))) << text;
    }
}
