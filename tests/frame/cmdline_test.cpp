#include "frame/cmdline.h"
#include "frame/preferences.h"
#include "support/settings_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using frame::parse_options;
using Json = nlohmann::ordered_json;

TEST(CommandLine, PrefixesValuesAndUnknownArguments) {
    struct Case {
        std::vector<std::string> args;
        const char* setting;
        Json expected;
    };
    // A prefix is enough when a single option matches, so --loc and --nonet resolve. Unknown and
    // stray arguments cause no error, and -h does not stop the parse. A value may start with one
    // dash, as -5 does. After a bare -- nothing is read as an option, so NOCV stays false there.
    const Case cases[] = {
        {{"--localonly"}, "LOCALONLY", true},
        {{"--loc"}, "LOCALONLY", true},
        {{"--nocv"}, "NOCV", true},
        {{"--use-device", "123"}, "USE_DEVICE", "123"},
        {{"--use-dev=1610120000123"}, "USE_DEVICE", "1610120000123"},
        {{"--use-device="}, "USE_DEVICE", ""},
        {{"--vorn-um", "https://127.0.0.1:1"}, "VORN_UM_SERVER", "https://127.0.0.1:1"},
        {{"-h", "--bogus", "stray", "--nonet"}, "NONETWORK", true},
        {{"--kfx-mode", "-5"}, "KFX_MODE", "-5"},
        {{"--first-run", "--", "--nocv"}, "NOCV", false},
        {{}, "USE_DEVICE", nullptr},
        {{}, "SCAN", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_options(c.args, true);
        ASSERT_EQ(parsed.error, "") << c.args.size();
        EXPECT_EQ(parsed.values[c.setting], c.expected) << c.setting;
    }
}

TEST(CommandLine, ErrorsForAmbiguityMissingValuesAndFlagArguments) {
    // In the third case --nocv looks like an option, so it is not swallowed as the device value.
    // The ambiguity message lists every match, which makes its exact text depend on the launcher's
    // set of --no options.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--no"}, "ambiguous option: --no could match --noscan, --nocv, --nonetwork"},
        {{"--use-device"}, "argument --use-device: expected one argument"},
        {{"--use-device", "--nocv"}, "argument --use-device: expected one argument"},
        {{"--nocv=1"}, "argument --nocv: ignored explicit argument '1'"},
    };
    for (const auto& [args, error] : cases)
        EXPECT_EQ(parse_options(args, true).error, error);
    // The entries differ: the control panel has no "--log-requests" but has "--staging".
    EXPECT_FALSE(parse_options({"--log-requests"}, false).values.contains("LOG_VORN_REQUEST_RESPONSE"));
    EXPECT_EQ(parse_options({"--staging"}, false).values["STAGING"], true);
    EXPECT_FALSE(parse_options({"--staging"}, true).values.contains("STAGING"));
}

TEST(CommandLineDeathTest, MissingValuePrintsUsageAndExitsWithTwo) {
    testsupport::FreshSettings s;
    EXPECT_EXIT(
        frame::parse_launcher_cmd_args({"kolvrane-launcher", "--nocv", "--use-device"}),
        testing::ExitedWithCode(2),
        "usage: Kolvranelauncher Control Panel.*\n.*error: argument --use-device: expected one argument");
    EXPECT_EXIT(frame::parse_launcher_cmd_args({"kolvrane-launcher", "--no"}), testing::ExitedWithCode(2),
                "ambiguous option");
    // Worker threads run by then: no static destruction (an exit handler stands for it here).
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(3); });
            frame::parse_launcher_cmd_args({"kolvrane-launcher", "--use-device"});
        },
        testing::ExitedWithCode(2), "expected one argument");
}

TEST(LauncherCommandLine, OptionsAreFallbacksBelowTheCatalogue) {
    testsupport::FreshSettings s({{"NONETWORK", "True"}, {"LOCALONLY", "False"}, {"STAGING", "True"}});
    frame::parse_launcher_cmd_args({"kolvrane-launcher", "--localonly", "--noscan", "-h"});
    EXPECT_TRUE(s->flag("NONETWORK"));
    // The catalogue's False wins over --localonly, so an option does not override a value that is
    // already there.
    EXPECT_FALSE(s->flag("LOCALONLY"));
    EXPECT_FALSE(s->flag("STAGING"));
    EXPECT_FALSE(s->flag("SCAN"));
    EXPECT_EQ(s->text("BUILD_TYPE"), "PRODUCTION");
    EXPECT_EQ(s->text("VORN_UM_SERVER"), "https://accounts.kolvrane.example");
    EXPECT_EQ(s->text("VORN_DFM_SERVER"), "https://devices.kolvrane.example");
    EXPECT_FALSE(s->flag("LOG_IFACES"));
    EXPECT_FALSE(s->flag("NEW_LAUNCHER"));
    // The Launcher's slug names no device.
    EXPECT_FALSE(s->has("SUPPORTED_DEVICES"));
}

TEST(LauncherCommandLine, ProviderAndEnvironmentMoveValues) {
    testsupport::FreshSettings s({}, {{"VORN_UM_SERVER", "https://127.0.0.1:9"}});
    ::setenv("KOLVRANE_MANUFACTURING", "1", 1);
    // The variable has to be set before this call and is removed right after it, since the
    // environment is shared by all tests in the process.
    frame::parse_launcher_cmd_args({"kolvrane-launcher", "--vorn-dfm-server=https://127.0.0.1:8"});
    ::unsetenv("KOLVRANE_MANUFACTURING");
    EXPECT_EQ(s->text("VORN_UM_SERVER"), "https://127.0.0.1:9");
    EXPECT_EQ(s->text("VORN_DFM_SERVER"), "https://127.0.0.1:8");
    EXPECT_TRUE(s->flag("MANUFACTURING"));
    EXPECT_TRUE(s->flag("SCAN"));
}

TEST(PanelCommandLine, ChoosesServiceAddressesAndSetsAnimations) {
    testsupport::FreshSettings s;
    s->set("DEVICE_SLUG", "ulma8");
    frame::parse_cmd_args({"panel", "--staging-fw", "--use-vorn", "--alpha", "--no-animations"});
    EXPECT_TRUE(s->flag("STAGING"));
    EXPECT_EQ(s->text("CP_SERVER"), "https://portal-staging.kolvrane.example");
    EXPECT_EQ(s->text("FWU_SERVER"), "http://firmware-staging.kolvrane.example");
    // Staging addresses for the portal and firmware coexist with alpha addresses for the two VORN
    // servers, which differ just in their port.
    EXPECT_EQ(s->text("VORN_UM_SERVER"), "https://alpha.kolvrane.example:8080");
    EXPECT_EQ(s->text("VORN_DFM_SERVER"), "https://alpha.kolvrane.example:8081");
    EXPECT_EQ(preferences::get("animations"), false);
}
