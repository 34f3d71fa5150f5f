/*
 * Checks the preferences store and the JSON writer through the text they produce. The store is
 * built with a path and an explicit platform and must be loaded before use; after that, the tests
 * compare what set leaves on disk with the exact expected text. The writer is also tried alone
 * with hand-made styles, since the one-line form on disk shows neither indentation nor raw
 * non-ASCII output.
 */
#include "frame/json_text.h"
#include "frame/preferences.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

using frame::Json;
using testsupport::read_file;

TEST(Preferences, LoadCreatesTheFileAndSetRewritesOneLine) {
    testsupport::TempDir dir;
    frame::Preferences prefs((dir / "a/b/preferences.json").string(), platform::Os::Linux);
    // Reading before load is an error, not a silent default.
    EXPECT_THROW(prefs.get("x"), frame::KolvraneError);
    try {
        prefs.set("x", 1);
    } catch (const frame::KolvraneError& e) {
        EXPECT_STREQ(e.what(), "Load the preferences first by calling load(file).");
    }
    prefs.load();
    // Neither a nor a/b existed, so load has to make the parent folders too.
    EXPECT_TRUE(std::filesystem::exists(prefs.path()));
    EXPECT_EQ(prefs.get("animations", true), true);
    prefs.set("zeta", "Grüße ✓");
    prefs.set("alpha", Json::array({1, 2.5, nullptr}));
    // A second set keeps the key's first position, so zeta still comes before alpha in the line
    // below.
    prefs.set("zeta", false);
    EXPECT_EQ(read_file(prefs.path()), R"({"zeta": false, "alpha": [1, 2.5, null]})");
    // The last character is U+1F3B8, beyond 16 bits, so it is written as the surrogate pair d83c
    // dfb8.
    prefs.set("name", "Grüße \xF0\x9F\x8E\xB8");
    EXPECT_EQ(read_file(prefs.path()),
              R"({"zeta": false, "alpha": [1, 2.5, null], "name": "Gr\u00fc\u00dfe \ud83c\udfb8"})");
}

TEST(Preferences, BrokenFileGivesDefaultsAndIsReplacedOnFirstSet) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "preferences.json", "{\"a\": 1,,");
    frame::Preferences prefs((dir / "preferences.json").string(), platform::Os::Linux);
    prefs.load();
    EXPECT_EQ(prefs.get("a", 7), 7);
    EXPECT_EQ(read_file(prefs.path()), "{\"a\": 1,,"); // left as it is until a set
    // Nothing of the broken text survives, not even the readable start with "a".
    prefs.set("b", "x");
    EXPECT_EQ(read_file(prefs.path()), R"({"b": "x"})");
}

TEST(Preferences, MacOsMakesTheFileOpenToEveryone) {
    testsupport::TempDir dir;
    frame::Preferences prefs((dir / "preferences.json").string(), platform::Os::MacOS);
    prefs.load();
    auto perms = std::filesystem::status(prefs.path()).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::all);
}

TEST(JsonText, IndentedFormAndEscapes) {
    // 3.0 must keep its ".0" to stay a real when read back, and 0x7f goes out raw because JSON
    // requires escapes only below 0x20.
    Json v = {{"a", Json::object()}, {"b", Json::array({1, "\t\x01\x7f"})}, {"c", 1e16}, {"d", 3.0}};
    frame::JsonStyle style{4, ",", ": ", true, "\n"};
    EXPECT_EQ(frame::dump_json(v, style),
              "{\n    \"a\": {},\n    \"b\": [\n        1,\n        \"\\t\\u0001\x7f\"\n    ],\n"
              "    \"c\": 1e+16,\n    \"d\": 3.0\n}");
    // Invalid UTF-8 is replaced, not passed on.
    EXPECT_EQ(frame::dump_json(Json("a\xff"), frame::kOneLine), "\"a\\ufffd\"");
    EXPECT_EQ(frame::dump_json(Json("é"), frame::JsonStyle{-1, ", ", ": ", false, "\n"}), "\"é\"");
}
