// Every test program starts here: its own data folder, no catalogue or provider from the
// developer's environment, the network layer kept on loopback, and a quiet console.
#include "app/resume_seal.h"
#include "control/component_registry.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // A death-test child runs this again: it reuses its parent's folder and leaves it alone.
    static std::optional<testsupport::TempDir> owned;
    if (!std::getenv("KOLVRANE_TEST_DATA_DIR")) {
        owned.emplace();
        ::setenv("KOLVRANE_TEST_DATA_DIR", owned->str().c_str(), 1);
    }
    ::setenv("KOLVRANE_DATA_DIR", std::getenv("KOLVRANE_TEST_DATA_DIR"), 1);
    // Temporary files of one test program stay apart from those of programs running beside it.
    const std::string tmp = std::string(std::getenv("KOLVRANE_TEST_DATA_DIR")) + "/tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // The secrets of elevated relaunches stay in the test's folder too.
    app::ResumeSeal::set_private_folder(std::string(std::getenv("KOLVRANE_TEST_DATA_DIR")) + "/private");
    ::unsetenv("SETTINGSKIT_CATALOG");
    ::unsetenv("SETTINGSKIT_MODULE");
    ::unsetenv("KOLVRANE_MANUFACTURING");
    auto& s = settingskit::reload_settings();
    s.set("DEVICE_SLUG", "kolvranelauncher");
    s.set("NET_INTERFACES", nlohmann::ordered_json::array({"lo"}));
    s.set("INTERNET_CHECK_HOST", "127.0.0.1");
    s.set("DOWNLOAD_STATISTICS_SERVER", "http://127.0.0.1:9/s");
    frame::KolvraneLogger::set_console(nullptr);
    control::register_component_maker();
    return RUN_ALL_TESTS();
}
