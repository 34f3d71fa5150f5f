// Prints what one installation record costs when the history is full (2,000 records): the
// append with its save beside an atomic save of the same file (written under a temporary name,
// flushed to disk, renamed over it), reading the records back, and the size of the file.
// Medians of five rounds of 20 appends.
#include "bench_support.h"
#include "frame/persistent_storage.h"
#include "frame/settings.h"
#include "sw_bundle/install_history.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The anchor: the same bytes saved the plain durable way.
void atomic_save(const std::string& path, const std::string& data) {
    const std::string tmp = path + ".anchor.tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::fsync(fd) != 0)
        std::abort();
    ::close(fd);
    fs::rename(tmp, path + ".anchor");
}

} // namespace

int main() {
    benchsupport::ScratchRun scratch("kolvrane-install-history-bench");
    const fs::path dir = scratch.dir();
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

    const int per_round = 20;
    std::vector<double> appends, anchors, reads;
    std::size_t read = 0;
    for (int round = 0; round < 5; ++round) {
        start = clock_type::now();
        for (int r = 0; r < per_round; ++r)
            history.append(record(static_cast<std::size_t>(round * per_round + r)));
        appends.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count() /
                          per_round);
        std::ifstream in(path, std::ios::binary);
        const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        start = clock_type::now();
        for (int r = 0; r < per_round; ++r)
            atomic_save(path, data);
        anchors.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count() /
                          per_round);
        start = clock_type::now();
        for (int r = 0; r < per_round; ++r)
            read = history.records().size();
        reads.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count() /
                        per_round);
    }
    const double append_ms = median(appends), anchor_ms = median(anchors), read_ms = median(reads);

    std::printf("open (load) of a full history: %.2f ms\n", open_ms);
    std::printf("append with save, history of %zu records: ours %.2f ms, anchor (atomic save of the "
                "same file) %.2f ms, ratio %.1fx; target < 2 ms: %s\n",
                read, append_ms, anchor_ms, append_ms / anchor_ms, append_ms < 2 ? "met" : "MISSED");
    std::printf("records() newest first, %zu records: %.2f ms\n", read, read_ms);
    std::printf("file size: %.0f KiB\n", static_cast<double>(fs::file_size(path)) / 1024.0);
    frame::PersistentStorageManager::instance().close_storage(path);
    return 0;
}
