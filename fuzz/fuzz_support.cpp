/*
 * Gives each fuzzing process one temporary folder and settings that point at loopback. The
 * folder's path is shared state: init sets it once, fresh_scratch builds on it, and the exit
 * handler deletes it. Targets that need files call fresh_scratch, which runs init itself, while
 * the others call init directly. Broken properties and failed set-up both end in fail, which
 * aborts.
 */
#include "fuzz_support.h"

#include "frame/log.h"
#include "frame/settings.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace fuzz {
namespace {
std::string g_root;
} // namespace

void init() {
    // A non-empty root marks the set-up as done, so calling this for every input is cheap.
    if (!g_root.empty())
        return;
    std::string pattern = (fs::temp_directory_path() / "kolvrane-fuzz-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data()))
        fail("cannot create a scratch folder");
    g_root = pattern;
    // Removed again when the run ends normally; a crash keeps it for a look.
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(g_root, ignored);
    });
    ::setenv("KOLVRANE_DATA_DIR", (g_root + "/data").c_str(), 1);
    ::unsetenv("SETTINGSKIT_CATALOG");
    ::unsetenv("SETTINGSKIT_MODULE");
    auto& s = settingskit::reload_settings();
    s.set("NET_INTERFACES", nlohmann::ordered_json::array({"lo"}));
    s.set("INTERNET_CHECK_HOST", "127.0.0.1");
    s.set("DOWNLOAD_STATISTICS_SERVER", "http://127.0.0.1:9/s");
    frame::KolvraneLogger::set_console(nullptr);
}

std::string fresh_scratch() {
    init();
    const std::string path = g_root + "/scratch";
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

void write_file(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    // Also catches a file that could not be opened.
    if (!out)
        fail("cannot write " + path);
}

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what.c_str());
    std::abort();
}

} // namespace fuzz
