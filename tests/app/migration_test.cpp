#include "app/bring_launcher.h"
#include "app/migration.h"
#include "frame/log.h"
#include "support/settings_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

using Json = nlohmann::ordered_json;
using platform::Os;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {
struct Folders {
    testsupport::TempDir shared;
    fs::path slug_dir() const { return shared.path() / "kolvranelauncher"; }
    frame::PersistentDict store{(shared.path() / "persistence.JSON").string(), frame::StorageMode::NEW,
                                frame::StorageFormat::JSON};
};
} // namespace

TEST(Migration, SerialNumbersBecomeDeviceNamesAndTheFileGoes) {
    Folders f;
    write_file(f.slug_dir() / "preferences.json",
               R"({"2910120000123": "Studio A", "12345": "short", "29101200001x3": "not digits",
                   "dont_install_drv_tb_osx": true})");
    f.store.set("2910120000123", Json{{"autorun", true}});
    app::migrate(f.slug_dir().string(), f.store, Os::MacOS, f.shared.str());
    EXPECT_FALSE(fs::exists(f.slug_dir() / "preferences.json"));
    EXPECT_EQ(f.store.get("2910120000123"), (Json{{"autorun", true}, {"name", "Studio A"}}));
    EXPECT_FALSE(f.store.contains("12345"));
    EXPECT_FALSE(f.store.contains("29101200001x3"));
    EXPECT_EQ(f.store.get("install_driver_tb_mode"), 0);
}

TEST(Migration, NothingWithoutTheLegacyFile) {
    Folders f;
    fs::create_directories(f.shared.path() / "driver_tb_osx");
    app::migrate(f.slug_dir().string(), f.store, Os::MacOS, f.shared.str());
    EXPECT_TRUE(fs::exists(f.shared.path() / "driver_tb_osx"));
    EXPECT_EQ(f.store.size(), 0u);
}

TEST(Migration, MacMovesTheThunderboltDriverFolderAndBrokenJsonCountsAsEmpty) {
    Folders f;
    write_file(f.slug_dir() / "preferences.json", "{broken");
    write_file(f.shared.path() / "driver_tb_osx/1.0/file", "x");
    app::migrate(f.slug_dir().string(), f.store, Os::MacOS, f.shared.str());
    EXPECT_TRUE(fs::exists(f.shared.path() / "driver_tb/1.0/file"));
    EXPECT_EQ(f.store.get("install_driver_tb_mode"), 1);
    EXPECT_TRUE(fs::exists(f.slug_dir() / "preferences.json")); // unreadable: left in place
}

TEST(Migration, WindowsMovesDriverPanelsPerDeviceSlug) {
    Folders f;
    write_file(f.slug_dir() / "preferences.json", "{}");
    write_file(f.shared.path() / "driver_kestra16/panels/4.40.0.0/a.inf", "a");
    write_file(f.shared.path() / "driver_kestra16/panels/4.47.0.0/b.inf", "b");
    write_file(f.shared.path() / "driver_ulma8/panels/2.0/c.inf", "c");
    write_file(f.shared.path() / "driver_nosuchdevice/panels/1.0/d.inf", "d");
    app::migrate(f.slug_dir().string(), f.store, Os::Windows, f.shared.str());
    EXPECT_TRUE(fs::exists(f.shared.path() / "kestra16/driver/4.40.0.0/a.inf"));
    EXPECT_TRUE(fs::exists(f.shared.path() / "kestra16/driver/4.47.0.65021/b.inf"));
    EXPECT_FALSE(fs::exists(f.shared.path() / "kestra16/driver/4.47.0.0"));
    EXPECT_TRUE(fs::exists(f.shared.path() / "ulma8/driver/2.0/c.inf"));
    EXPECT_FALSE(fs::exists(f.shared.path() / "driver_kestra16"));
    EXPECT_TRUE(fs::exists(f.shared.path() / "driver_nosuchdevice"));
    EXPECT_FALSE(f.store.contains("install_driver_tb_mode"));
}

TEST(Migration, ForgetDeletesOnlyFiles) {
    testsupport::TempDir dir;
    write_file(dir / "persistence.JSON", "{}");
    write_file(dir / "elevator.JSON", "{}");
    write_file(dir / "panels/1.0/keep", "x");
    app::forget_settings(dir.str());
    EXPECT_FALSE(fs::exists(dir / "persistence.JSON"));
    EXPECT_FALSE(fs::exists(dir / "elevator.JSON"));
    EXPECT_TRUE(fs::exists(dir / "panels/1.0/keep"));
}

namespace {
struct RecordingRunner : platform::CommandRunner {
    std::vector<std::vector<std::string>> calls;
    platform::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                                std::optional<double>) override {
        std::vector<std::string> call{program};
        call.insert(call.end(), args.begin(), args.end());
        calls.push_back(call);
        return {true, 0, "", ""};
    }
};
} // namespace

TEST(BringLauncher, ChoosesTheNewestLauncherWindow) {
    const std::vector<platform::TopWindow> windows = {
        {1, "Kolvrane Launcher", "Kolvrane_Launcher", 100},
        {2, "Kolvrane Launcher", "", 300},        // unreadable executable still counts
        {3, "Kolvrane Launcher", "notepad", 900}, // another program's window of that title
        {4, "Kolvrane Launcher - Admin", "kolvranelauncher", 200},
        {5, "Something else", "kolvranelauncher", 950},
    };
    auto chosen = app::choose_launcher_window(windows);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->handle, 2u);
    EXPECT_FALSE(app::choose_launcher_window({{5, "Something else", "kolvranelauncher", 950}}));
}

TEST(BringLauncher, PerSystemHandOver) {
    testsupport::FreshSettings s;
    RecordingRunner runner;
    int exits = 0;
    std::uintptr_t focused = 0;
    app::BringContext context;
    context.runner = &runner;
    context.exit = [&] { ++exits; };
    context.focus = [&](std::uintptr_t h) {
        focused = h;
        return true;
    };
    context.windows = [] {
        return std::vector<platform::TopWindow>{{7, "Kolvrane Launcher", "kolvranelauncher", 1}};
    };

    context.mark_held = [] { return false; };
    app::bring_launcher(context);
    EXPECT_EQ(exits, 0);

    context.mark_held = [] { return true; };
    context.os = Os::MacOS;
    app::bring_launcher(context);
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0], (std::vector<std::string>{
                                   "osascript", "-e", "tell application \"Kolvrane Launcher\" to activate"}));
    EXPECT_EQ(exits, 1);

    context.os = Os::Windows;
    app::bring_launcher(context);
    EXPECT_EQ(focused, 7u);
    EXPECT_EQ(exits, 2);

    context.windows = [] { return std::vector<platform::TopWindow>{}; };
    EXPECT_THROW(app::bring_launcher(context), frame::KolvraneError);
    EXPECT_EQ(exits, 2);
}
