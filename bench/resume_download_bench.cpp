// A 256 MiB download from the online-service simulator over HTTPS on 127.0.0.1 whose connection
// drops at 50 %, resumed by a second call as after a restart, against one uninterrupted fetch of
// the same file by the curl command-line tool: bytes moved and time side by side (targets: at
// most 1.05 times the file's size, at most 1.1 times curl's time).
#include "bench_support.h"
#include "toolkit/download.h"
#include "toolkit/sha512.h"
#include "vorn_simulator.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t file_size = 256ull << 20;
constexpr int rounds = 5;
const char* const file_path = "/software/panel/bench/1.0/big.bin";

// Adds up the body bytes of every logged request for the file, so a download split over two
// connections counts as one sum. The log has to be cleared before each measured fetch, or earlier
// traffic would be included.
std::uint64_t bytes_served(const vornsim::VornSimulator& sim) {
    std::uint64_t total = 0;
    for (const auto& r : sim.requests(file_path))
        total += r.body_bytes;
    return total;
}

} // namespace

int main() {
    benchsupport::ScratchRun run("kolvrane-resume-bench");
    const fs::path files = run.dir() / "files";
    const fs::path cache = run.dir() / "cache";
    fs::create_directories(files);
    benchsupport::write_random_file(files / "big.bin", file_size);

    vornsim::SimOptions options;
    options.client_id = "BenchClient";
    options.client_secret = "BenchSecret";
    options.stats_port = 0;
    vornsim::VornSimulator sim(options);
    sim.set_catalog(
        nlohmann::ordered_json::parse(R"({"bundles": {"bench": {"name": "Bench", "description": "",
        "versions": [{"version": "1.0", "components": [{"name": "Big", "slug": "panel-bench", "version": "1.0",
        "changes": "", "file": "big.bin"}]}]}}})"),
        files.string());
    // The simulator has to exist by now, since its certificate file and statistics address are
    // what the downloader is pointed at.
    auto& s = settingskit::settings();
    s.set(toolkit::download_ca_file_setting, sim.ca_file());
    s.set(toolkit::download_statistics_setting, sim.stats_url());
    // Taken from the source file, this digest is handed to both download calls and serves as the
    // reference for the check in round 0.
    const std::string digest = toolkit::file_sha512((files / "big.bin").string());
    toolkit::DownloadRetryPolicy one_request; // the drop ends the first call, the second resumes
    one_request.attempts = 1;
    toolkit::set_download_retry_policy(one_request);

    std::vector<double> ours, tool;
    std::uint64_t moved_ours = 0, moved_tool = 0;
    // The loop runs six times for five kept timings. Each round measures curl first, then the
    // interrupted download.
    for (int round = 0; round <= rounds; ++round) { // round 0 warms caches and connections up
        sim.clear_log();
        const double t_tool =
            benchsupport::curl_fetch(sim.url(file_path), sim.ca_file(), run.dir() / "curl.out", file_size);
        moved_tool = bytes_served(sim);

        // The curl count has been read by now; clearing here keeps its 256 MiB out of the next
        // sum.
        sim.clear_log();
        // Without an empty cache, a round could find the file of the previous one and have nothing
        // to download.
        fs::remove_all(cache);
        // Both calls of a round use the same address, while the query sets the rounds apart.
        const std::string url = sim.url(file_path) + "?round=" + std::to_string(round);
        // Armed before the clock starts, the drop comes after 134,217,728 bytes.
        sim.drop_file_after(file_path, file_size / 2);
        // One clock spans both calls, so the time includes the first half, the failure and the
        // resumption.
        const auto start = std::chrono::steady_clock::now();
        try {
            // This call is expected to throw. A normal return means nothing was interrupted, so
            // the figures would be meaningless and the run ends with 1.
            toolkit::download_file_cached(url, {}, cache.string(), digest, 600);
            std::fprintf(stderr, "the connection did not drop\n");
            return 1;
        } catch (const toolkit::DownloadError&) {
        }
        // Starting at -1 makes a progress callback that is not called fail the check for 100
        // below.
        int last = -1;
        const std::string path = toolkit::download_file_cached(
            url, [&](int p) { last = p; }, cache.string(), digest, 600);
        const double t_ours = benchsupport::seconds_since(start);
        moved_ours = bytes_served(sim);
        // The clock has already stopped, so these checks cost no measured time. The full hash is
        // compared in round 0; later rounds check size and final progress.
        if (fs::file_size(path) != file_size || last != 100 ||
            (round == 0 && toolkit::file_sha512(path) != digest)) {
            std::fprintf(stderr, "the resumed download is not the file\n");
            return 1;
        }
        if (round > 0) {
            tool.push_back(t_tool);
            ours.push_back(t_ours);
        }
    }
    const double best_ours = *std::min_element(ours.begin(), ours.end());
    const double best_tool = *std::min_element(tool.begin(), tool.end());
    const double mib = static_cast<double>(file_size) / (1 << 20);
    // The byte count is that of the last round, unlike the best-of-five times. Two halves of 128
    // MiB give 1.0; starting again from zero after the drop would give 1.5.
    const double moved_ratio = static_cast<double>(moved_ours) / static_cast<double>(file_size);
    const double time_ratio = best_ours / best_tool;
    std::printf("file: %.0f MiB over HTTPS from 127.0.0.1, best of %d rounds\n", mib, rounds);
    std::printf("%-34s %12s %14s\n", "", "time (s)", "bytes moved");
    std::printf("%-34s %12.3f %14llu\n", "dropped at 50 %, resumed (ours)", best_ours,
                static_cast<unsigned long long>(moved_ours));
    std::printf("%-34s %12.3f %14llu\n", "uninterrupted (curl tool)", best_tool,
                static_cast<unsigned long long>(moved_tool));
    // Missing a target adds a note to the line but leaves the exit code at 0.
    std::printf("bytes moved / file size: %.4f (target <= 1.05)%s\n", moved_ratio,
                moved_ratio <= 1.05 ? "" : "  ABOVE TARGET");
    std::printf("time ours / curl: %.3f (target <= 1.1)%s\n", time_ratio,
                time_ratio <= 1.1 ? "" : "  ABOVE TARGET");
    return 0;
}
