/*
 * Checks how byte strings travel through JSON, which has no type for them: to_json writes a tagged
 * object holding a list of numbers, and from_json turns that back into a binary value. The tests
 * also cover refused input, deep nesting and unwritable numbers, and compare to_json with encoding
 * first and dumping afterwards.
 */
#include "toolkit/json_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using Json = nlohmann::ordered_json;
using toolkit::JsonError;

TEST(JsonBytes, ByteStringIsWrittenAsTaggedObjectAndReadBack) {
    Json bytes = toolkit::bytes_value(std::vector<std::uint8_t>{0, 255});
    EXPECT_EQ(toolkit::to_json(bytes), R"({"__class__": "bytes", "__value__": [0, 255]})");
    Json back = toolkit::from_json(R"({"__class__": "bytes", "__value__": [0, 255]})");
    ASSERT_TRUE(back.is_binary());
    // The cast to the container type compares the bytes alone and leaves the library's binary
    // subtype out of it.
    EXPECT_EQ(static_cast<const Json::binary_t::container_type&>(back.get_binary()),
              (Json::binary_t::container_type{0, 255}));
}

TEST(JsonBytes, NestedValuesRoundTripAndOtherObjectsAreKept) {
    // The length 4 is passed because the bytes include a zero, where a plain C string would end.
    // The object tagged "set" must come back as an ordinary object.
    Json message = {{"cmd", "write"},
                    {"payload", toolkit::bytes_value(std::string_view("\x01\x02\x00\xff", 4))},
                    {"list", Json::array({toolkit::bytes_value(std::string_view()), 3, "h\xc3\xa9"})},
                    {"other", {{"__class__", "set"}, {"__value__", {1}}}}};
    const std::string text = toolkit::to_json(message);
    EXPECT_NE(text.find("\\u00e9"), std::string::npos); // non-ASCII escaped
    EXPECT_EQ(toolkit::from_json(text), message);
}

TEST(JsonBytes, MalformedInputFailsClearly) {
    // An object tagged "bytes" whose list is missing or unusable is an error and is not passed on
    // as an ordinary object. 256 and -1 lie just outside the byte range.
    const char* bad[] = {
        R"({"__class__": "bytes"})",
        R"({"__class__": "bytes", "__value__": "abc"})",
        R"({"__class__": "bytes", "__value__": [256]})",
        R"({"__class__": "bytes", "__value__": [-1]})",
        R"({"__class__": "bytes", "__value__": [1.5]})",
        R"({"a": )",
        "",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(toolkit::from_json(text), JsonError);
    }
}

TEST(JsonBytes, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(toolkit::from_json(deep), JsonError);
    const std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_NO_THROW(toolkit::from_json(ok));
    // Brackets inside texts do not count.
    EXPECT_NO_THROW(toolkit::from_json("\"" + std::string(1000, '[') + "\\\"\""));
}

TEST(JsonBytes, ValuesJsonCannotHoldFail) {
    // The try block gives access to the message, which EXPECT_THROW would not; ADD_FAILURE is
    // reached only when nothing was thrown.
    try {
        toolkit::to_json(Json::array({std::nan("")}));
        ADD_FAILURE();
    } catch (const JsonError& e) {
        EXPECT_EQ(std::string(e.what()), "nan is not JSON serializable");
    }
}

TEST(JsonBytes, DirectWriterMatchesTheEncodedForm) {
    const Json value = {
        {"a", toolkit::bytes_value(std::vector<std::uint8_t>{0, 7, 255})},
        {"nested", Json::array({toolkit::bytes_value(std::string_view()), {{"k", 1.5}}, nullptr})},
        {"text", "h\xc3\xa9"}};
    for (const frame::JsonStyle& style :
         {frame::kOneLine, frame::JsonStyle{4, ",", ": "}, frame::JsonStyle{-1, ",", ":", false}})
        EXPECT_EQ(toolkit::to_json(value, style), frame::dump_json(toolkit::encode_bytes(value), style));
}
