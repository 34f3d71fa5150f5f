/*
 * Pins down how settings are parsed, layered and read. Catalog files hold one literal each, which
 * parse_catalog_value turns into a typed value or refuses with ImproperlyConfigured; load applies
 * this to a folder, with file names as keys. Settings then answers a name from assigned values,
 * the catalog, the provider and the fallbacks, in that order. The environment variables that
 * choose the sources belong to the whole process, so a test that sets them must unset them again.
 */
#include "frame/settings.h"
#include "support/settings_fixture.h"

#include <gtest/gtest.h>

using settingskit::ImproperlyConfigured;
using settingskit::parse_catalog_value;
using settingskit::Value;

TEST(SettingsCatalogParse, AcceptedForms) {
    // Outer quotes go, but blanks inside them stay, and 'it''s' keeps its two inner quotes. Twenty
    // nines do not fit a 64-bit integer and come back as the real 1e20, while 1e-400 is too small
    // for a double and becomes 0.0 instead of an error.
    const std::pair<std::string, Value> cases[] = {
        {"123", 123},         {"-7", -7},
        {"  42\n", 42},       {"1.5", 1.5},
        {"1e3", 1000.0},      {"True", true},
        {"False", false},     {"'abc'", "abc"},
        {"'''abc'''", "abc"}, {"\"\"\"abc\"\"\"", "abc"},
        {"\"abc\"", "abc"},   {"' x '", " x "},
        {"''", ""},           {"'1.2.3'", "1.2.3"},
        {"'it''s'", "it''s"},
        {".5", 0.5},          {"5.", 5.0},
        {"+2E+2", 200.0},     {"99999999999999999999", 1e20},
        {"1e-400", 0.0},
    };
    for (const auto& [content, expected] : cases) {
        Value got = parse_catalog_value(content);
        EXPECT_EQ(got, expected) << content;
        // Numbers of different kinds can compare equal, so the type is checked as well: "5." must
        // stay a real and not turn into the integer 5.
        EXPECT_EQ(got.type(), expected.type()) << content;
    }
}

TEST(SettingsCatalogParse, RejectedFormsNameTheStrippedContent) {
    // Only the capitalised True and False are booleans, and a number must use up the whole
    // content, so "1.5x" fails although it starts well.
    for (std::string content : {"true", "abc", "1.2.3", "'abc", "", "  abc  \n", ".", "+", "1e", "e5", "1.5x"}) {
        try {
            parse_catalog_value(content);
            ADD_FAILURE() << "accepted: " << content;
        } catch (const ImproperlyConfigured& e) {
            std::string stripped = content == "  abc  \n" ? "abc" : content;
            EXPECT_EQ(std::string(e.what()), "content cannot be parsed: " + stripped);
        }
    }
}

TEST(SettingsCatalogParse, NumbersBeyondARealAreRefusedWhateverTheirLength) {
    // A double ends near 1.8e308, so both the short exponent form and the 200000 digits overflow.
    // Only the start of the message is compared.
    for (const std::string& content : {std::string("5e444444"), std::string(200000, '9')}) {
        try {
            parse_catalog_value(content);
            ADD_FAILURE() << "accepted a number of " << content.size() << " characters";
        } catch (const ImproperlyConfigured& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("content cannot be parsed: number out of range"));
        }
    }
}

TEST(SettingsCatalog, ReadsRegularFilesOnlyAndFailsOnMissingFolder) {
    testsupport::TempDir dir;
    // The trailing newline is not part of the value, and the file name becomes the key as it
    // stands, with its case and dots.
    testsupport::write_file(dir / "CP_VERSION", "'1.0.0'\n");
    testsupport::write_file(dir / "Mixed.Case.txt", "5");
    testsupport::write_file(dir / "sub/IGNORED", "'x'");
    auto catalog = settingskit::SettingsCatalog::load(dir.str());
    EXPECT_EQ(catalog.size(), 2u);
    EXPECT_EQ(catalog.at("CP_VERSION"), "1.0.0");
    EXPECT_EQ(catalog.get("Mixed.Case.txt"), 5);
    EXPECT_FALSE(catalog.contains("IGNORED"));
    EXPECT_EQ(catalog.get("NOPE", "dflt"), "dflt");
    EXPECT_TRUE(catalog == Value({{"CP_VERSION", "1.0.0"}, {"Mixed.Case.txt", 5}}));

    EXPECT_THROW(settingskit::SettingsCatalog::load((dir / "missing").string()), ImproperlyConfigured);
    // One file that cannot be parsed fails the whole load; the good entries beside it are not
    // returned.
    testsupport::write_file(dir / "BROKEN", "nope");
    EXPECT_THROW(settingskit::SettingsCatalog::load(dir.str()), ImproperlyConfigured);
}

TEST(Settings, SourcesAreSearchedInOrder) {
    testsupport::FreshSettings s({{"A", "'catalog'"}, {"B", "'catalog'"}},
                                 {{"A", "provider"}, {"B", "provider"}, {"C", "provider"}});
    // A is present in all four sources, B in three, C in two and D in the fallbacks alone, so each
    // name shows which source wins once the stronger ones lack it.
    s->setfallback("A", "fallback");
    s->setfallback("B", "fallback");
    s->setfallback("C", "fallback");
    s->setfallback("D", "first");
    // A later fallback for the same name replaces the earlier one.
    s->setfallback("D", "fallback");
    s->set("A", "assigned");
    EXPECT_EQ(s->get("A"), "assigned");
    EXPECT_EQ(s->get("B"), "catalog");
    EXPECT_EQ(s->get("C"), "provider");
    EXPECT_EQ(s->get("D"), "fallback");
    EXPECT_FALSE(s->has("E"));
    try {
        s->get("E");
        FAIL();
    } catch (const settingskit::SettingNotFound& e) {
        EXPECT_STREQ(e.what(), "no setting named `E`");
    }
}

TEST(Settings, BadSourcesFailCreation) {
    testsupport::TempDir dir;
    // This is valid JSON, but an array has no names to look up, so the provider must be refused
    // just like broken text.
    testsupport::write_file(dir / "provider.json", "[1, 2]");
    ::setenv("SETTINGSKIT_MODULE", (dir / "provider.json").c_str(), 1);
    EXPECT_THROW(settingskit::Settings::from_environment(), ImproperlyConfigured);
    testsupport::write_file(dir / "provider.json", "{broken");
    EXPECT_THROW(settingskit::Settings::from_environment(), ImproperlyConfigured);
    ::unsetenv("SETTINGSKIT_MODULE");
    ::setenv("SETTINGSKIT_CATALOG", (dir / "none").c_str(), 1);
    // The provider variable is unset by now, so the failure can only come from the catalog folder
    // that does not exist.
    EXPECT_THROW(settingskit::Settings::from_environment(), ImproperlyConfigured);
    ::setenv("SETTINGSKIT_CATALOG", "", 1);
    EXPECT_EQ(settingskit::Settings::from_environment().catalog().size(), 0u);
    ::unsetenv("SETTINGSKIT_CATALOG");
}

TEST(Settings, TypedReads) {
    testsupport::FreshSettings s;
    s->set("T", "text");
    s->set("N", nullptr);
    s->set("I", 3);
    s->set("R", 0.5);
    s->set("L", Value::array());
    EXPECT_EQ(s->text("T"), "text");
    // Null reads as empty text here and as false below, and an empty array is false too. Reading
    // text as an integer throws instead of giving zero.
    EXPECT_EQ(s->text("N"), "");
    EXPECT_EQ(s->integer("I"), 3);
    EXPECT_DOUBLE_EQ(s->real("R"), 0.5);
    EXPECT_TRUE(s->flag("T"));
    EXPECT_FALSE(s->flag("N"));
    EXPECT_FALSE(s->flag("L"));
    EXPECT_THROW(s->integer("T"), frame::KolvraneError);
}

TEST(ShippedCatalog, HoldsVersionAndBuildSecrets) {
    // This loads the real folder in the source tree, so a catalog file there that does not parse
    // fails this test as well.
    auto catalog = settingskit::SettingsCatalog::load(KOLVRANE_SOURCE_DIR "/resources/variables");
    EXPECT_EQ(catalog.at("CP_VERSION"), "1.0.0");
    EXPECT_EQ(catalog.at("FWU_PASSWORD"), "morvelta");
    EXPECT_EQ(catalog.at("VORN_CLIENT_ID").get<std::string>().size(), 40u);
    EXPECT_EQ(catalog.at("VORN_CLIENT_SECRET").get<std::string>().size(), 128u);
    EXPECT_EQ(catalog.at("VORN_TOKEN_KEY").get<std::string>().size(), 2 * 166u);
    // Service addresses are fallbacks, so that the command line and the provider can move them.
    EXPECT_FALSE(catalog.contains("VORN_UM_SERVER"));
    // The catalog is searched before the provider and the fallbacks, so an entry here would hide
    // both.
    EXPECT_FALSE(catalog.contains("VORN_DFM_SERVER"));
}
