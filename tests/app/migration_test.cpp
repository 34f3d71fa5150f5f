/*
 * Checks the migration of old preferences and driver folders, the deletion of stored settings, and
 * the hand-over to a launcher that is already running. The migration tests build a folder tree in
 * a temporary directory, call app::migrate with an explicit system, and compare files and store
 * afterwards, so the macOS and Windows paths can be run on any host. The hand-over tests replace
 * the command runner, window list, focus and exit with fakes that record what was asked of them.
 */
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
// The order of the members matters: the store takes its path from shared, so shared must be
// constructed first, and it is also destroyed last.
struct Folders {
    testsupport::TempDir shared;
    fs::path slug_dir() const { return shared.path() / "kolvranelauncher"; }
    frame::PersistentDict store{(shared.path() / "persistence.JSON").string(), frame::StorageMode::NEW,
                                frame::StorageFormat::JSON};
};
} // namespace

// Both keys of the file are converted, which leaves nothing to keep, so the file itself must go.
// The inverted flag turns true into mode 0.
TEST(Migration, SerialNumbersBecomeDeviceNamesAndTheFileGoes) {
    Folders f;
    write_file(f.slug_dir() / "preferences.json",
               R"({"2910120000123": "Studio A", "dont_install_drv_tb_osx": true})");
    // The device already has a record, so the migration has to add the name to it; replacing the
    // record would lose "autorun".
    f.store.set("2910120000123", Json{{"autorun", true}});
    app::migrate(f.slug_dir().string(), f.store, Os::MacOS, f.shared.str());
    EXPECT_FALSE(fs::exists(f.slug_dir() / "preferences.json"));
    EXPECT_EQ(f.store.get("2910120000123"), (Json{{"autorun", true}, {"name", "Studio A"}}));
    EXPECT_EQ(f.store.get("install_driver_tb_mode"), 0);
}

// The file is also where today's preferences live: they stay, and a second start changes nothing.
TEST(Migration, TodaysPreferencesStayAndTheMigrationRunsOnce) {
    Folders f;
    const fs::path file = f.slug_dir() / "preferences.json";
    // Mixes keys to convert with keys to keep. "12345" looks like a serial number but is too
    // short, so it must stay in the file and get no record in the store. The flag is false here,
    // which gives mode 1.
    write_file(file, R"({"accept_remote_connections": false, "2910120000123": "Studio A", "12345": "short",)"
                     R"( "dont_install_drv_tb_osx": false, "restore_points": [{"firmware": "1.2"}]})");
    app::migrate(f.slug_dir().string(), f.store, Os::MacOS, f.shared.str());
    const std::string kept =
        R"({"accept_remote_connections": false, "12345": "short", "restore_points": [{"firmware": "1.2"}]})";
    // Compared as text, so the order of the remaining keys and the spacing after commas and colons
    // count too.
    EXPECT_EQ(testsupport::read_file(file), kept);
    EXPECT_EQ(f.store.get("2910120000123"), (Json{{"name", "Studio A"}}));
    EXPECT_FALSE(f.store.contains("12345"));
    EXPECT_EQ(f.store.get("install_driver_tb_mode"), 1);

    // The user changes the mode and renames the device; the next start leaves both alone.
    f.store.set("install_driver_tb_mode", 2);
    f.store.set("2910120000123", Json{{"name", "Booth"}});
    // The converted keys have left the file, so another start finds nothing to apply over the
    // user's newer values, whichever system is passed.
    for (Os os : {Os::MacOS, Os::Windows})
        app::migrate(f.slug_dir().string(), f.store, os, f.shared.str());
    EXPECT_EQ(testsupport::read_file(file), kept);
    EXPECT_EQ(f.store.get("install_driver_tb_mode"), 2);
    EXPECT_EQ(f.store.get("2910120000123"), (Json{{"name", "Booth"}}));
}

// The missing preferences file alone stops the migration: the old driver folder, which macOS would
// otherwise move, stays where it is.
TEST(Migration, NothingWithoutTheLegacyFile) {
    Folders f;
    fs::create_directories(f.shared.path() / "driver_tb_osx");
    app::migrate(f.slug_dir().string(), f.store, Os::MacOS, f.shared.str());
    EXPECT_TRUE(fs::exists(f.shared.path() / "driver_tb_osx"));
    EXPECT_EQ(f.store.size(), 0u);
}

// An unreadable file must not hold up the folder move. It is renamed with its content intact, and
// no driver mode is derived from it.
TEST(Migration, MacMovesTheThunderboltDriverFolderAndBrokenFilesAreSetAsideOnce) {
    Folders f;
    const fs::path file = f.slug_dir() / "preferences.json";
    write_file(file, "{broken");
    write_file(f.shared.path() / "driver_tb_osx/1.0/file", "x");
    app::migrate(f.slug_dir().string(), f.store, Os::MacOS, f.shared.str());
    EXPECT_TRUE(fs::exists(f.shared.path() / "driver_tb/1.0/file"));
    EXPECT_FALSE(f.store.contains("install_driver_tb_mode"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(testsupport::read_file(f.slug_dir() / "preferences.json.broken"), "{broken");

    // Not an object, and the empty file that the preferences create.
    const std::pair<std::string, bool> cases[] = {{"[1, 2]", true}, {"", false}, {" \n", false}};
    // "[1, 2]" is valid JSON but not a map, so it is set aside like a broken file. Empty and blank
    // files count as having no preferences yet and stay in place.
    for (const auto& [content, set_aside] : cases) {
        write_file(file, content);
        app::migrate(f.slug_dir().string(), f.store, Os::MacOS, f.shared.str());
        EXPECT_EQ(fs::exists(file), !set_aside) << content;
        EXPECT_EQ(f.store.size(), 0u);
    }
    // The list has replaced the earlier "{broken", so only the latest rejected file is kept, and
    // the two blank files did not overwrite it.
    EXPECT_EQ(testsupport::read_file(f.slug_dir() / "preferences.json.broken"), "[1, 2]");
}

TEST(Migration, WindowsMovesDriverPanelsPerDeviceSlug) {
    Folders f;
    // An empty map is enough to let the migration run; the folders do not depend on its content.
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
    // A folder whose slug belongs to no known device is left untouched, since there is no device
    // folder to move it to.
    EXPECT_TRUE(fs::exists(f.shared.path() / "driver_nosuchdevice"));
    EXPECT_FALSE(f.store.contains("install_driver_tb_mode"));
}

TEST(Migration, ForgetDeletesOnlyFilesAndEmptiesTheOpenStore) {
    testsupport::TempDir dir;
    write_file(dir / "persistence.JSON", R"({"launcher_flags": "--use-device"})");
    write_file(dir / "elevator.JSON", "{}");
    write_file(dir / "panels/1.0/keep", "x");
    frame::PersistentDict store((dir / "persistence.JSON").string(), frame::StorageMode::CREATE,
                                frame::StorageFormat::JSON);
    // Proves that the flag was really loaded from the file; without this, the final check would
    // also pass for a store that had been empty all along.
    ASSERT_EQ(store.get("launcher_flags"), "--use-device");
    app::forget_settings(dir.str(), &store);
    EXPECT_FALSE(fs::exists(dir / "persistence.JSON"));
    EXPECT_FALSE(fs::exists(dir / "elevator.JSON"));
    EXPECT_TRUE(fs::exists(dir / "panels/1.0/keep"));
    // The save at exit must not bring the flags back.
    ASSERT_TRUE(store.sync());
    // Opens a second store on the same path, so the check sees what sync left on disk and not the
    // first store's memory.
    EXPECT_FALSE(frame::PersistentDict((dir / "persistence.JSON").string(), frame::StorageMode::CREATE,
                                       frame::StorageFormat::JSON)
                     .contains("launcher_flags"));
}

namespace {
// Stores the program and its arguments as one list per call and reports success without starting a
// process.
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

// Windows 3 and 5 carry the highest last values, 900 and 950, yet must lose: one has a foreign
// executable, the other a foreign title. Of the rest, window 2 wins with 300.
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
    // A matching executable does not make up for a wrong title, so the result is empty.
    EXPECT_FALSE(app::choose_launcher_window({{5, "Something else", "kolvranelauncher", 950}}));
}

TEST(BringLauncher, PerSystemHandOver) {
    testsupport::FreshSettings s;
    RecordingRunner runner;
    // The counter runs through all the steps below, so each expected value includes the earlier
    // exits. The fake exit returns, which lets the test go on after a hand-over.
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

    // With the mark not held, no other launcher is running, so this start must carry on without
    // exiting.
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
    // With no window to focus the call throws before it reaches exit, so the count stays at 2.
    EXPECT_THROW(app::bring_launcher(context), frame::KolvraneError);
    EXPECT_EQ(exits, 2);
}
