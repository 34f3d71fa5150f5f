/*
 * Checks how plug-ins from a version folder are sorted by kind, copied into chosen folders and
 * removed again. The install tests write a small package into a temporary folder, run add_remove
 * with true and later, in most cases, with false on the same path, and look at the files. Scripted
 * dialogs stand in for the user and must be registered before the first install. System and
 * environment are passed in, so rules for macOS, Windows and Linux run on one host. The last part
 * uses real threads and a Qt application to check the hand-off from an installer thread to the UI
 * thread.
 */
#include "support/file_modes.h"
#include "support/settings_fixture.h"
#include "sw_bundle/effect_folders.h"
#include "toolkit/ui_thread.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

using namespace sw_bundle;
using platform::Os;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// Answers dialogs with folders below a root, or skips the 32-bit one; counts what it was asked.
struct ScriptedDialogs : FolderDialogPresenter {
    // Must be set before the first request; the chosen folders are built from it, such as
    // root/x64/VST3.
    fs::path root;
    bool skip_x32 = false;
    // In the order asked, so its size tells how many dialogs a user would have seen.
    std::vector<FolderDialogRequest> asked;
    FolderChoices invoke(const FolderDialogRequest& request) override {
        asked.push_back(request);
        FolderChoices out;
        for (const auto& field : request.fields) {
            // A request with a cancel button is taken as the 32-bit one. Skipping still answers
            // each field, with no folder as its value.
            if (skip_x32 && request.has_cancel)
                out.emplace_back(field.name, std::nullopt);
            else
                out.emplace_back(field.name, (root / (request.x64 ? "x64" : "x32") / field.name).string());
        }
        return out;
    }
};

// The view of a 32-bit process on 64-bit Windows: CommonProgramFiles leads to the x86 folder, and
// only CommonProgramW6432 leads to the 64-bit one. HOME is not set.
EnvLookup windows_env() {
    return [](const std::string& name) -> std::optional<std::string> {
        static const std::map<std::string, std::string> vars = {
            {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
            {"CommonProgramW6432", "C:\\Program Files\\Common Files"},
            {"CommonProgramFiles", "C:\\Program Files (x86)\\Common Files"}};
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
}

// Answers come from `dialogs` for as long as the fixture lives. The presenter is registered by
// address, so one fixture at a time can be in use.
struct EffectsFixture {
    testsupport::FreshSettings settings;
    testsupport::TempDir dir;
    ScriptedDialogs dialogs;
    EffectsFixture() {
        dialogs.root = dir / "installed";
        set_folder_dialog_presenter(&dialogs);
    }
    // Runs before the members are destroyed, so the registered pointer never outlives the dialogs.
    ~EffectsFixture() { set_folder_dialog_presenter(nullptr); }
};

} // namespace

TEST(EffectFolders, TypesAndDefaultFolders) {
    // .vst and .dll are both VST2; the kind comes from the extension, not from the system.
    const std::pair<const char*, AudioEffectTypes> cases[] = {{"Verb.component", AudioEffectTypes::AU},
                                                              {"Verb.aaxplugin", AudioEffectTypes::AAX},
                                                              {"Verb.vst", AudioEffectTypes::VST2},
                                                              {"verb.dll", AudioEffectTypes::VST2},
                                                              {"Verb.vst3", AudioEffectTypes::VST3}};
    for (auto [name, type] : cases)
        EXPECT_EQ(effect_type_of(name), type) << name;
    // The message gives the extension without its dot.
    try {
        effect_type_of("readme.txt");
        FAIL();
    } catch (const frame::KolvraneError& e) {
        EXPECT_STREQ(e.what(), "Unknown Audio effects type: txt");
    }
    EXPECT_EQ(default_effect_fields(Os::MacOS, false, windows_env()).size(), 4u);
    auto win64 = default_effect_fields(Os::Windows, false, windows_env());
    ASSERT_EQ(win64.size(), 3u);
    // Must come from CommonProgramW6432; taking CommonProgramFiles would give the x86 folder in
    // this environment.
    EXPECT_EQ(win64[0].default_folder, "C:\\Program Files\\Common Files\\Avid\\Audio\\Plug-Ins");
    EXPECT_EQ(win64[1].default_folder, "C:\\Program Files\\Common Files\\Steinberg\\VstPlugins");
    // The second argument selects the 32-bit folders, and index 2 is VST3.
    EXPECT_EQ(default_effect_fields(Os::Windows, true, windows_env())[2].default_folder,
              "C:\\Program Files (x86)\\Common Files\\VST3");
    const auto home = [](const std::string& name) -> std::optional<std::string> {
        return name == "HOME" ? std::optional<std::string>("/home/ana") : std::nullopt;
    };
    auto linux_fields = default_effect_fields(Os::Linux, false, home);
    ASSERT_EQ(linux_fields.size(), 2u);
    EXPECT_EQ(linux_fields[0].name, "VST");
    EXPECT_EQ(linux_fields[0].default_folder, "/home/ana/.vst");
    EXPECT_EQ(linux_fields[1].default_folder, "/home/ana/.vst3");
    // Without HOME there is no user folder to build on, so the system-wide one is used.
    EXPECT_EQ(default_effect_fields(Os::Linux, false, [](const std::string&) { return std::nullopt; })[1]
                  .default_folder,
              "/usr/local/lib/vst3");
}

TEST(EffectFolders, LinuxPackageInstallsIntoTheChosenPlugInFolders) {
    EffectsFixture f;
    const fs::path v1 = f.dir / "effects_harrowverb/2.0.0";
    // A .vst3 is a folder here; the file deep inside shows that the whole tree is copied.
    write_file(v1 / "Harrow Reverb.vst3/Contents/moduleinfo.json", "{}");
    write_file(v1 / "harrowverb.so", "so");
    // The environment is of no consequence in this test, since the scripted dialogs choose the
    // folders.
    EffectFolders folders(Os::Linux, false, windows_env());
    EXPECT_TRUE(folders.add_remove(true, v1.string())) << testing::PrintToString(folders.errors());
    EXPECT_TRUE(fs::exists(f.dir / "installed/x64/VST3/Harrow Reverb.vst3/Contents/moduleinfo.json"));
    EXPECT_TRUE(fs::exists(f.dir / "installed/x64/VST/harrowverb.so"));
    // A single dialog covers both kinds, with one field for each.
    ASSERT_EQ(f.dialogs.asked.size(), 1u);
    EXPECT_EQ(f.dialogs.asked[0].fields.size(), 2u);
    EXPECT_TRUE(folders.add_remove(false, v1.string()));
    EXPECT_FALSE(fs::exists(f.dir / "installed/x64/VST3/Harrow Reverb.vst3"));
}

TEST(EffectFolders, MacPackageInstallsOnceAskedAndReplacesOldCopies) {
    EffectsFixture f;
    const fs::path v1 = f.dir / "effects_vellum/1.0";
    write_file(v1 / "Vellum.vst3/Contents/plugin.bin", "new");
    // A relative link inside the plug-in, which has to arrive as a link and not as a copy of its
    // target.
    fs::create_symlink("plugin.bin", v1 / "Vellum.vst3/Contents/current");
    write_file(v1 / "Vellum.component/Contents/au.bin", "au");
    // An older copy with a file the new one lacks. It must vanish, which shows that the old folder
    // is replaced and not merged into.
    write_file(f.dir / "installed/x64/VST3/Vellum.vst3/Contents/stale.bin", "old");

    EffectFolders folders(Os::MacOS, false, windows_env());
    EXPECT_TRUE(folders.add_remove(true, v1.string()));
    EXPECT_TRUE(fs::exists(f.dir / "installed/x64/VST3/Vellum.vst3/Contents/plugin.bin"));
    EXPECT_FALSE(fs::exists(f.dir / "installed/x64/VST3/Vellum.vst3/Contents/stale.bin"));
    EXPECT_TRUE(fs::is_symlink(f.dir / "installed/x64/VST3/Vellum.vst3/Contents/current"));
    EXPECT_TRUE(fs::exists(f.dir / "installed/x64/AU/Vellum.component/Contents/au.bin"));

    // A second package in the same run reuses the choice.
    const fs::path v2 = f.dir / "effects_tamsaeq/2.0";
    // The first package had no AAX plug-in, yet no new question is needed: the one dialog asked
    // for all four macOS kinds at once.
    write_file(v2 / "Tamsa.aaxplugin/x", "x");
    EXPECT_TRUE(folders.add_remove(true, v2.string()));
    EXPECT_EQ(f.dialogs.asked.size(), 1u);
    ASSERT_EQ(f.dialogs.asked[0].fields.size(), 4u);
    EXPECT_EQ(f.dialogs.asked[0].caption, kNormalCaption);

    EXPECT_TRUE(folders.add_remove(false, v1.string()));
    EXPECT_FALSE(fs::exists(f.dir / "installed/x64/VST3/Vellum.vst3"));
    // A package folder that does not exist is reported as a failure.
    EXPECT_FALSE(folders.add_remove(true, (f.dir / "missing").string()));
}

TEST(EffectFolders, PlugInFoldersMadeHereAreWritableByTheirMakerOnly) {
    // Set before any folder is made. With a mask of 0 new folders would get 0777, so the 0755
    // found below can only come from the installing code.
    testsupport::ScopedFileMask mask; // as the Launcher runs
    EffectsFixture f;
    fs::create_directories(f.dir / "installed");
    fs::permissions(f.dir / "installed", fs::perms(0775)); // a system folder: left as it is
    const fs::path v1 = f.dir / "effects_vellum/1.0";
    write_file(v1 / "Vellum.vst3/Contents/plugin.bin", "new");
    EffectFolders folders(Os::MacOS, false, windows_env());
    EXPECT_TRUE(folders.add_remove(true, v1.string()));
    // The folder that was there before keeps its group write right; only x64 and VST3, made during
    // the install, get 0755.
    EXPECT_EQ(testsupport::mode_of(f.dir / "installed"), 0775u);
    EXPECT_EQ(testsupport::mode_of(f.dir / "installed/x64"), 0755u);
    EXPECT_EQ(testsupport::mode_of(f.dir / "installed/x64/VST3"), 0755u);
}

TEST(EffectFolders, WindowsSkippedX32StillSucceedsAndDllsGoTwice) {
    EffectsFixture f;
    f.dialogs.skip_x32 = true;
    const fs::path v = f.dir / "effects_harrowverb/3.1";
    write_file(v / "x32/Harrow32.dll", "32");
    write_file(v / "x64/Harrow.dll", "64");
    EffectFolders folders(Os::Windows, true, windows_env());
    EXPECT_TRUE(folders.add_remove(true, v.string()));
    // The 32-bit dialog comes first and can be cancelled, the 64-bit one second. An assertion,
    // because both entries are read by index.
    ASSERT_EQ(f.dialogs.asked.size(), 2u);
    EXPECT_TRUE(f.dialogs.asked[0].has_cancel);
    EXPECT_EQ(f.dialogs.asked[0].caption, kX32Caption);
    EXPECT_EQ(f.dialogs.asked[1].fields.size(), 3u);
    // Skipping leaves no trace, not even an empty folder.
    EXPECT_FALSE(fs::exists(f.dir / "installed/x32"));
    EXPECT_EQ(testsupport::read_file(f.dir / "installed/x64/VST/Harrow.dll"), "64");

    EXPECT_TRUE(folders.add_remove(false, v.string()));
    EXPECT_FALSE(fs::exists(f.dir / "installed/x64/VST/Harrow.dll"));
    EXPECT_FALSE(fs::exists(v / "x64/Harrow.dll"));  // the version folder's copy goes too
    EXPECT_TRUE(fs::exists(v / "x32/Harrow32.dll")); // skipped: untouched

    // The x32 part is walked first and fails on notes.txt, so Fine.dll in x64 is never reached.
    // The earlier skip does not hide the unknown type.
    write_file(f.dir / "bad/x32/notes.txt", "?");
    write_file(f.dir / "bad/x64/Fine.dll", "x");
    EXPECT_FALSE(folders.add_remove(true, (f.dir / "bad").string()));
    ASSERT_FALSE(folders.errors().empty());
    EXPECT_EQ(folders.errors().back(), "Unknown Audio effects type: txt");
    EXPECT_FALSE(fs::exists(f.dir / "installed/x64/VST/Fine.dll")); // the walk stopped
    EXPECT_FALSE(folders.add_remove(true, (f.dir / "no_x32").string()));
}

TEST(EffectFolders, RecentFoldersKeepFiveMostRecentFirst) {
    testsupport::FreshSettings s;
    testsupport::TempDir dir;
    RecentFolders recent(frame::get_storage((dir / "recent_kfx_folders_x64.json").string()));
    FolderField vst{"VST", "/default/vst"};
    // Before any use the default folder is the only entry.
    EXPECT_EQ(recent.folders(vst), std::vector<std::string>{"/default/vst"});
    recent.use(vst, "/a");
    EXPECT_EQ(recent.folders(vst), (std::vector<std::string>{"/a", "/default/vst"}));
    // After /e the list is e, d, c, b, a and the default has dropped out. Using /b again moves it
    // to the front without a duplicate: b, e, d, c, a. Then /f pushes out /a.
    for (const char* folder : {"/b", "/c", "/d", "/e", "/b", "/f"})
        recent.use(vst, folder);
    EXPECT_EQ(recent.folders(vst), (std::vector<std::string>{"/f", "/b", "/e", "/d", "/c"}));
    // Read back from disk while `recent` is still alive, so each use must have been saved by then.
    // The key is "folders_" plus the field's name.
    auto saved = nlohmann::ordered_json::parse(testsupport::read_file(dir / "recent_kfx_folders_x64.json"));
    EXPECT_EQ(saved["folders_VST"].size(), 5u);
}

namespace {

// Qt keeps references to argc and argv for the life of the application, hence the statics. The
// application is made once, on the first call, and is not deleted.
QCoreApplication& qt_app() {
    static int argc = 1;
    static char name[] = "test_sw_bundle";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs the hand-off on an installer thread while the UI thread pumps (or not); the result, or
// none when the installer thread was still waiting after ten seconds.
std::optional<bool> hand_off_from_worker(std::function<bool()> work, double start_limit, bool pump) {
    // Shared and captured by value, because a detached worker may still write to them after this
    // function has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([=] {
        *result = wait_for_ui_result(work, start_limit, 10.0);
        *done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The calling thread plays the UI thread: the worker's task can run only while events are
    // processed here, and without pumping it stays in the queue.
    while (!*done && std::chrono::steady_clock::now() < deadline) {
        if (pump)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        else
            std::this_thread::yield();
    }
    if (!*done) {
        worker.detach(); // stuck for good: the test fails below
        return std::nullopt;
    }
    // The result is stored before `done` is set, so it is final here and the join is short.
    worker.join();
    return result->load();
}

} // namespace

TEST(EffectFolders, HandOffToTheUiThreadNeverHangsTheInstaller) {
    // Comes first, since the application has to exist before events can be processed on this
    // thread.
    qt_app();
    ASSERT_TRUE(toolkit::ui_thread().on_ui_thread());
    // Atomic because the work may run on a thread other than the one that reads them.
    std::atomic<int> ran{0};
    std::atomic<bool> on_ui{false};
    auto work = [&] {
        ++ran;
        on_ui = toolkit::ui_thread().on_ui_thread();
        return true;
    };
    EXPECT_EQ(hand_off_from_worker(work, 10.0, true), std::optional<bool>(true));
    // The work was started from the worker, yet it ran on the UI thread.
    EXPECT_TRUE(on_ui);

    // A UI task that fails answers false at once instead of never.
    EXPECT_EQ(hand_off_from_worker([]() -> bool { throw std::runtime_error("dialog broke"); }, 10.0, true),
              std::optional<bool>(false));

    // An event loop that no longer runs: the installer gives up, and the late task does nothing.
    EXPECT_EQ(hand_off_from_worker(work, 0.05, false), std::optional<bool>(false));
    // The abandoned task is still queued. Pumping now gives it its chance to run while the
    // variables it refers to still exist.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (toolkit::ui_thread().pending() > 0 && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Without an empty queue the count below would prove nothing, as the late task might simply
    // not have been reached.
    EXPECT_EQ(toolkit::ui_thread().pending(), 0u);
    // The one run is from the first call. The second used a different task, and the third gave up
    // after 0.05 seconds, so its task must not call the work when it is finally reached.
    EXPECT_EQ(ran, 1);
}
