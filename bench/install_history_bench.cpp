// Prints what one installation record costs when the history is full (2,000 records): the
// append with its save, reading the records back, and the size of the file.
#include "frame/persistent_storage.h"
#include "frame/settings.h"
#include "sw_bundle/install_history.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

int main() {
    const fs::path dir = fs::temp_directory_path() / "kolvrane-install-history-bench";
    fs::remove_all(dir);
    fs::create_directories(dir);
    settingskit::settings().set("DEVICE_SLUG", "kolvranebench");
    const std::string path = (dir / sw_bundle::InstallHistory::kFileName).string();
    auto start = clock_type::now();
    auto record = [](std::size_t k) {
        return sw_bundle::InstallRecord{"2026-03-01T10:15:00Z",
                                        "panel",
                                        "panel-kestra16",
                                        "1.0." + std::to_string(k),
                                        "1.0." + std::to_string(k + 1),
                                        "2100000000015",
                                        k % 5 ? "success" : "failed",
                                        k % 5 ? "" : "Download file is CORRUPT!",
                                        12.5,
                                        k % 5 ? "" : "digest_mismatch"};
    };
    // A full history as a previous run left it.
    nlohmann::ordered_json planted = nlohmann::ordered_json::array();
    for (std::size_t k = 0; k < sw_bundle::InstallHistory::kKept; ++k)
        planted.push_back(record(k).to_json());
    std::ofstream(path) << nlohmann::ordered_json{{"records", planted}}.dump(4);
    start = clock_type::now();
    sw_bundle::InstallHistory history(path);
    const double open_ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();

    const int rounds = 50;
    start = clock_type::now();
    for (int r = 0; r < rounds; ++r)
        history.append(record(static_cast<std::size_t>(r)));
    const double append_ms =
        std::chrono::duration<double, std::milli>(clock_type::now() - start).count() / rounds;
    start = clock_type::now();
    std::size_t read = 0;
    for (int r = 0; r < rounds; ++r)
        read += history.records().size();
    const double read_ms =
        std::chrono::duration<double, std::milli>(clock_type::now() - start).count() / rounds;

    std::printf("open (load) of a full history: %.2f ms\n", open_ms);
    std::printf("append with save, history of %zu records: %.2f ms\n", read / rounds, append_ms);
    std::printf("records() newest first, %zu records: %.2f ms\n", read / rounds, read_ms);
    std::printf("file size: %.0f KiB\n", static_cast<double>(fs::file_size(path)) / 1024.0);
    frame::PersistentStorageManager::instance().close_storage(path);
    fs::remove_all(dir);
    return 0;
}
