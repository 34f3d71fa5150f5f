// Prints how many log records per second reach the file, for one thread and for four threads
// writing at once. Trimming is part of the cost and happens about every 12,000 records.
#include "frame/log.h"
#include "frame/settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

double run(int threads, int per_thread) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([=] {
            for (int k = 0; k < per_thread; ++k)
                frame::d("benchmark record", k, "from thread", t, "with a value of", 0.25 * k);
        });
    for (auto& th : pool)
        th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return threads * per_thread / secs;
}

} // namespace

int main() {
    auto dir = std::filesystem::temp_directory_path() / "kolvrane-log-bench";
    std::filesystem::create_directories(dir);
    ::setenv("KOLVRANE_DATA_DIR", dir.c_str(), 1);
    auto& s = settingskit::settings();
    s.set("DEVICE_SLUG", "kolvranebench");
    s.set("LOGFILE", (dir / "bench.txt").string());
    frame::KolvraneLogger::set_console(nullptr);
    run(1, 20000); // warm-up
    const int n = 200000;
    std::printf("log records/s, 1 thread : %.0f\n", run(1, n));
    std::printf("log records/s, 4 threads: %.0f (total)\n", run(4, n / 4));
    std::printf("log file size after run : %lld bytes (cap 1000000)\n",
                static_cast<long long>(std::filesystem::file_size(dir / "bench.txt")));
    std::filesystem::remove_all(dir);
    return 0;
}
