/*
 * Checks the preferences against real files, and dump_json against exact strings. A Preferences
 * object gets its path and platform when built but works only after load; from then on each set
 * rewrites the file at once, so the tests read it back straight away.
 */
#include "frame/json_text.h"
#include "frame/preferences.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using frame::Json;
using testsupport::read_file;

TEST(Preferences, LoadCreatesTheFileAndSetRewritesOneLine) {
    testsupport::TempDir dir;
    // The folders a and b don't exist yet; load has to create them along with the file.
    frame::Preferences prefs((dir / "a/b/preferences.json").string(), platform::Os::Linux);
    EXPECT_THROW(prefs.get("x"), frame::KolvraneError);
    try {
        prefs.set("x", 1);
    } catch (const frame::KolvraneError& e) {
        EXPECT_STREQ(e.what(), "Load the preferences first by calling load(file).");
    }
    prefs.load();
    EXPECT_TRUE(std::filesystem::exists(prefs.path()));
    EXPECT_EQ(prefs.get("animations", true), true);
    prefs.set("zeta", "Grüße ✓");
    prefs.set("alpha", Json::array({1, 2.5, nullptr}));
    // Setting a key again keeps its place, so zeta stays ahead of alpha.
    prefs.set("zeta", false);
    EXPECT_EQ(read_file(prefs.path()), R"({"zeta": false, "alpha": [1, 2.5, null]})");
    // U+1F3B8 doesn't fit in one four-digit escape, so it is written as the surrogate pair d83c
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
    // The first set writes only what is in memory, so nothing of the broken text survives, not
    // even the readable "a".
    prefs.set("b", "x");
    EXPECT_EQ(read_file(prefs.path()), R"({"b": "x"})");
}

TEST(Preferences, MacOsMakesTheFileOpenToEveryone) {
    testsupport::TempDir dir;
    // The platform is an argument, so the macOS rule can be tested on another system.
    frame::Preferences prefs((dir / "preferences.json").string(), platform::Os::MacOS);
    prefs.load();
    auto perms = std::filesystem::status(prefs.path()).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::all);
}

TEST(Preferences, APlantedLinkOrFifoIsNeitherReadNorWrittenThrough) {
    testsupport::TempDir dir;
    const auto victim = dir / "victim";
    testsupport::write_file(victim, R"({"secret": 1})");
    const auto linked = dir / "linked/preferences.json";
    std::filesystem::create_directories(linked.parent_path());
    std::filesystem::create_symlink(victim, linked);
    frame::Preferences through_link(linked.string(), platform::Os::Linux);
    through_link.load();
    // The link's target is valid JSON with this key, so null means it was not read.
    EXPECT_EQ(through_link.get("secret"), nullptr);
    through_link.set("a", 1);
    EXPECT_EQ(read_file(victim), R"({"secret": 1})");
    EXPECT_EQ(read_file(linked), R"({"a": 1})");
    EXPECT_FALSE(std::filesystem::is_symlink(linked));

    // A FIFO would hold the start for good (a writer comes after a deadline, so a failing run ends).
    const auto fifo = dir / "preferences.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    std::atomic<bool> loaded{false};
    std::thread rescue([&] {
        testsupport::wait_until([&] { return loaded.load(); }, 5.0);
        // Without O_NONBLOCK this open could itself wait for a reader that has already gone.
        if (!loaded)
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    });
    frame::Preferences prefs(fifo.string(), platform::Os::Linux);
    prefs.load();
    loaded = true;
    rescue.join();
    EXPECT_EQ(prefs.get("a", 7), 7);
}

TEST(JsonText, IndentedFormAndEscapes) {
    Json v = {{"a", Json::object()}, {"b", Json::array({1, "\t\x01\x7f"})}, {"c", 1e16}, {"d", 3.0}};
    frame::JsonStyle style{4, ",", ": ", true, "\n"};
    // Empty containers stay on one line, 3.0 keeps its fraction, and control characters are
    // escaped, but 0x7f passes through as it is.
    EXPECT_EQ(frame::dump_json(v, style),
              "{\n    \"a\": {},\n    \"b\": [\n        1,\n        \"\\t\\u0001\x7f\"\n    ],\n"
              "    \"c\": 1e+16,\n    \"d\": 3.0\n}");
    // Invalid UTF-8 is replaced, not passed on.
    EXPECT_EQ(frame::dump_json(Json("a\xff"), frame::kOneLine), "\"a\\ufffd\"");
    // With false as the fourth value, non-ASCII text is written as UTF-8 and not as escapes.
    EXPECT_EQ(frame::dump_json(Json("é"), frame::JsonStyle{-1, ", ", ": ", false, "\n"}), "\"é\"");
}
