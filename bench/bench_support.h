#pragma once
// What the network benchmarks set up alike: a data folder of their own (removed at the end), the
// settings of a loopback-only run, and the log in a file of that folder instead of the console.
#include "frame/log.h"
#include "frame/preferences.h"
#include "frame/settings.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchsupport {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Seconds that the curl command-line tool takes to fetch `url` into `out` (removed afterwards);
/// ends the program when it fails or the file has not `size` bytes.
inline double curl_fetch(const std::string& url, const std::string& ca_file, const std::filesystem::path& out,
                         std::uint64_t size) {
    QProcess curl;
    const QStringList arguments{"--silent",
                                "--show-error",
                                "--fail",
                                "--cacert",
                                QString::fromStdString(ca_file),
                                "--output",
                                QString::fromStdString(out.string()),
                                QString::fromStdString(url)};
    const auto start = std::chrono::steady_clock::now();
    curl.start("curl", arguments);
    const bool ok = curl.waitForStarted(10000) && curl.waitForFinished(600000);
    const double secs = seconds_since(start);
    std::error_code ec;
    if (!ok || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0 ||
        std::filesystem::file_size(out, ec) != size) {
        std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
        std::exit(1);
    }
    std::filesystem::remove(out, ec);
    return secs;
}

/// `size` bytes of xorshift output: incompressible and quick to make.
inline void write_random_file(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
}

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
