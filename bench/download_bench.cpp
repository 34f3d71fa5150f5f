// Downloads a 256 MiB file from the local HTTPS server with `download_file` and with the curl
// command-line tool in the same run, and prints both times and their ratio (target: at most 1.1).
#include "frame/log.h"
#include "frame/settings.h"
#include "support/https_server.h"
#include "toolkit/download.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t file_size = 256ull << 20;
constexpr int rounds = 5;

void write_random_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
        for (auto& v : block) { // xorshift: incompressible and fast
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double with_download_file(const std::string& url) {
    int last = -1;
    auto start = std::chrono::steady_clock::now();
    std::string path = toolkit::download_file(
        url, [&](int p) { last = p; }, 600);
    double secs = seconds_since(start);
    bool complete = fs::file_size(path) == file_size && last == 100;
    fs::remove(path);
    if (!complete) {
        std::fprintf(stderr, "download_file: incomplete download\n");
        std::exit(1);
    }
    return secs;
}

double with_curl_tool(const std::string& url, const std::string& ca_file, const fs::path& out) {
    QProcess curl;
    QStringList arguments{"--silent",
                          "--show-error",
                          "--fail",
                          "--cacert",
                          QString::fromStdString(ca_file),
                          "--output",
                          QString::fromStdString(out.string()),
                          QString::fromStdString(url)};
    auto start = std::chrono::steady_clock::now();
    curl.start("curl", arguments);
    bool ok = curl.waitForStarted(10000) && curl.waitForFinished(600000);
    double secs = seconds_since(start);
    if (!ok || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0 ||
        fs::file_size(out) != file_size) {
        std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
        std::exit(1);
    }
    fs::remove(out);
    return secs;
}

} // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "kolvrane-download-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    fs::path dir = pattern;
    ::setenv("KOLVRANE_DATA_DIR", dir.c_str(), 1);
    auto& s = settingskit::settings();
    s.set("DEVICE_SLUG", "kolvranebench");
    s.set("LOGFILE", (dir / "bench.txt").string());
    s.set("NET_INTERFACES", nlohmann::ordered_json::array({"lo"}));
    frame::KolvraneLogger::set_console(nullptr);

    int status = 0;
    {
        testsupport::HttpsServer server;
        testsupport::HttpsServer statistics(false);
        s.set(toolkit::download_ca_file_setting, server.ca_file());
        s.set(toolkit::download_statistics_setting, statistics.url("/s"));
        write_random_file(dir / "big.bin", file_size);
        server.serve_file("/software/bench/1/big.bin", (dir / "big.bin").string());
        const std::string url = server.url("/software/bench/1/big.bin");

        std::vector<double> ours, tool;
        for (int round = 0; round <= rounds; ++round) { // round 0 warms caches and connections up
            double t_tool = with_curl_tool(url, server.ca_file(), dir / "curl.out");
            // Distinct URLs: a URL already downloaded in this process is not fetched again.
            double t_ours = with_download_file(url + "?round=" + std::to_string(round));
            if (round > 0) {
                tool.push_back(t_tool);
                ours.push_back(t_ours);
            }
        }
        double best_ours = *std::min_element(ours.begin(), ours.end());
        double best_tool = *std::min_element(tool.begin(), tool.end());
        double mib = static_cast<double>(file_size) / (1 << 20);
        std::printf("file: %.0f MiB over HTTPS from 127.0.0.1, best of %d rounds\n", mib, rounds);
        std::printf("download_file : %.3f s (%.0f MiB/s)\n", best_ours, mib / best_ours);
        std::printf("curl (tool)   : %.3f s (%.0f MiB/s)\n", best_tool, mib / best_tool);
        double ratio = best_ours / best_tool;
        std::printf("ratio download_file / curl: %.3f (target <= 1.1)%s\n", ratio,
                    ratio <= 1.1 ? "" : "  ABOVE TARGET");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
