#pragma once
// What the network benchmarks set up alike: a data folder of their own (removed at the end), the
// settings of a loopback-only run, and the log in a file of that folder instead of the console.
#include "frame/log.h"
#include "frame/preferences.h"
#include "frame/settings.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace benchsupport {

class ScratchRun {
public:
    explicit ScratchRun(const std::string& name) {
        std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a folder for " + name);
        m_dir = pattern;
        ::setenv("KOLVRANE_DATA_DIR", m_dir.c_str(), 1);
        auto& s = settingskit::settings();
        s.set("DEVICE_SLUG", "kolvranebench");
        s.set("LOGFILE", (m_dir / "bench.txt").string());
        s.set("NET_INTERFACES", nlohmann::ordered_json::array({"lo"}));
        frame::KolvraneLogger::set_console(nullptr);
        preferences::load();
    }
    ~ScratchRun() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    ScratchRun(const ScratchRun&) = delete;
    ScratchRun& operator=(const ScratchRun&) = delete;

    const std::filesystem::path& dir() const { return m_dir; }

private:
    std::filesystem::path m_dir;
};

} // namespace benchsupport
