// Downloads a 256 MiB file from the local HTTPS server with `download_file` and with the curl
// command-line tool in the same run, and prints both times and their ratio (target: at most 1.1).
#include "bench_support.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "support/https_server.h"
#include "toolkit/download.h"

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

// 256 MiB, that is 268,435,456 bytes. The same constant sizes the served file and checks both
// downloads.
constexpr std::uint64_t file_size = 256ull << 20;
constexpr int rounds = 5;

// Times one download_file call and returns the seconds. An incomplete result ends the program, so
// a short transfer can't pass for a fast one.
double with_download_file(const std::string& url) {
    // Stays -1 if progress is never reported, which then fails the check for 100.
    int last = -1;
    auto start = std::chrono::steady_clock::now();
    std::string path = toolkit::download_file(
        url, [&](int p) { last = p; }, 600);
    // The clock stops before the size check and the removal, so neither is part of the time.
    double secs = benchsupport::seconds_since(start);
    bool complete = fs::file_size(path) == file_size && last == 100;
    fs::remove(path);
    if (!complete) {
        std::fprintf(stderr, "download_file: incomplete download\n");
        std::exit(1);
    }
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
        // The servers live in this inner block, so they are gone before the folder with the served
        // file is removed.
        testsupport::HttpsServer server;
        testsupport::HttpsServer statistics(false);
        // Gives download_file, through its setting, the CA file that curl_fetch passes to curl as
        // an argument.
        s.set(toolkit::download_ca_file_setting, server.ca_file());
        s.set(toolkit::download_statistics_setting, statistics.url("/s"));
        benchsupport::write_random_file(dir / "big.bin", file_size);
        server.serve_file("/software/bench/1/big.bin", (dir / "big.bin").string());
        const std::string url = server.url("/software/bench/1/big.bin");

        std::vector<double> ours, tool;
        // Runs six passes, of which rounds 1 to 5 are kept. Both clients take turns within a
        // round, so a slow spell of the machine is likely to touch both.
        for (int round = 0; round <= rounds; ++round) { // round 0 warms caches and connections up
            double t_tool = benchsupport::curl_fetch(url, server.ca_file(), dir / "curl.out", file_size);
            // Distinct URLs: a URL already downloaded in this process is not fetched again.
            double t_ours = with_download_file(url + "?round=" + std::to_string(round));
            if (round > 0) {
                tool.push_back(t_tool);
                ours.push_back(t_ours);
            }
        }
        // The fastest round is the one least disturbed by other load. min_element needs a value
        // here, so `rounds` must be at least 1.
        double best_ours = *std::min_element(ours.begin(), ours.end());
        double best_tool = *std::min_element(tool.begin(), tool.end());
        double mib = static_cast<double>(file_size) / (1 << 20);
        std::printf("file: %.0f MiB over HTTPS from 127.0.0.1, best of %d rounds\n", mib, rounds);
        std::printf("download_file : %.3f s (%.0f MiB/s)\n", best_ours, mib / best_ours);
        std::printf("curl (tool)   : %.3f s (%.0f MiB/s)\n", best_tool, mib / best_tool);
        // Above 1 means that download_file was slower: 0.42 s against 0.40 s gives 1.05, which
        // meets the target.
        double ratio = best_ours / best_tool;
        std::printf("ratio download_file / curl: %.3f (target <= 1.1)%s\n", ratio,
                    ratio <= 1.1 ? "" : "  ABOVE TARGET");
    }
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up can't change the
    // outcome of the run.
    fs::remove_all(dir, ec);
    return status;
}
