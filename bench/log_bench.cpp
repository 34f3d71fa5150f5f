// Prints how many log records per second reach the file, for one thread and for four threads
// writing at once, beside a logger with the same guarantee (every record handed to the OS
// before the call returns: spdlog's file sink flushed at every record) and bare write(2) of the
// same lines. Medians of five rounds; trimming is part of our cost (about every 12,000 records).
#include "frame/log.h"
#include "frame/settings.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

double run(int threads, int per_thread, const std::function<void(int, int)>& record) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([=, &record] {
            for (int k = 0; k < per_thread; ++k)
                record(t, k);
        });
    for (auto& th : pool)
        th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return threads * per_thread / secs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double ours, anchor, bare;
};

Figures measure(int threads, int total, const std::function<void(int, int)>& ours,
                const std::function<void(int, int)>& anchor, const std::function<void(int, int)>& bare) {
    std::vector<double> a, b, c;
    for (int round = 0; round < 5; ++round) {
        a.push_back(run(threads, total / threads, ours));
        b.push_back(run(threads, total / threads, anchor));
        c.push_back(run(threads, total / threads, bare));
    }
    return {median(a), median(b), median(c)};
}

} // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "kolvrane-log-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    const fs::path dir = pattern;
    ::setenv("KOLVRANE_DATA_DIR", dir.c_str(), 1);
    auto& s = settingskit::settings();
    s.set("DEVICE_SLUG", "kolvranebench");
    s.set("LOGFILE", (dir / "bench.txt").string());
    frame::KolvraneLogger::set_console(nullptr);

    // The anchor writes the same record form to a file of its own, flushed at every record.
    // It is made anew (its file emptied) for each thread count, since it never cuts its file.
    std::shared_ptr<spdlog::logger> anchor_log;
    const auto new_anchor = [&] {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "anchor.txt").string(), true);
        anchor_log = std::make_shared<spdlog::logger>("anchor", sink);
        anchor_log->set_pattern("[%L %d.%m.%Y %H:%M:%S.%e] %v");
        anchor_log->set_level(spdlog::level::trace);
        anchor_log->flush_on(spdlog::level::trace);
    };
    new_anchor();

    const int bare_fd = ::open((dir / "bare.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::int64_t bare_size = 0;

    const auto ours = [](int t, int k) {
        frame::d("benchmark record", k, "from thread", t, "with a value of", 0.25 * k);
    };
    const auto anchor = [&](int t, int k) {
        anchor_log->debug("{} {} {} {} {} {}", "benchmark record", k, "from thread", t, "with a value of",
                          0.25 * k);
    };
    const auto bare = [&](int t, int k) {
        char line[128];
        const int n = std::snprintf(
            line, sizeof line,
            "[D 01.01.2027 00:00:00.000] benchmark record %d from thread %d with a value of %g\n", k, t,
            0.25 * k);
        if (::write(bare_fd, line, static_cast<size_t>(n)) != n)
            std::abort();
        // The bare form is cut like ours so that its file stays as small.
        if (__atomic_add_fetch(&bare_size, n, __ATOMIC_RELAXED) > 1000000) {
            __atomic_store_n(&bare_size, 0, __ATOMIC_RELAXED);
            (void)::ftruncate(bare_fd, 0);
        }
    };

    run(1, 20000, ours); // warm-up
    run(1, 20000, anchor);
    const int n = 200000;
    for (int threads : {1, 4}) {
        new_anchor();
        const Figures f = measure(threads, n, ours, anchor, bare);
        std::printf("log records/s, %d thread%s: ours %.0f, anchor (spdlog, flush every record) %.0f, "
                    "ratio %.2f; bare write(2) %.0f, ratio %.2f\n",
                    threads, threads == 1 ? " " : "s", f.ours, f.anchor, f.ours / f.anchor, f.bare,
                    f.ours / f.bare);
    }
    std::printf("log file size after run: %lld bytes (cap 1000000)\n",
                static_cast<long long>(fs::file_size(dir / "bench.txt")));
    ::close(bare_fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
