// Throughput of the UI-thread looper: one worker thread queues tasks with enqueue_task while
// the UI thread runs its event loop; prints the tasks per second delivered and whether they
// arrived in the order queued. Target: at least 200,000 tasks per second, in order.
#include "toolkit/ui_thread.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Round {
    double delivered_per_second = 0;
    double queued_per_second = 0;
    bool in_order = true;
};

Round run_round(QCoreApplication& app, long tasks) {
    long expected = 0;
    bool in_order = true;
    Clock::time_point start, queued, delivered;
    std::thread worker;
    QTimer::singleShot(0, [&] {
        start = Clock::now();
        worker = std::thread([&] {
            for (long n = 0; n < tasks; ++n)
                toolkit::ui_thread().enqueue_task([&, n] {
                    if (n != expected)
                        in_order = false;
                    expected = n + 1;
                    if (n == tasks - 1) {
                        delivered = Clock::now();
                        app.quit();
                    }
                });
            queued = Clock::now();
        });
    });
    app.exec();
    worker.join();
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    Round r;
    r.delivered_per_second = tasks / seconds(delivered - start);
    r.queued_per_second = tasks / seconds(queued - start);
    r.in_order = in_order && expected == tasks;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    toolkit::ui_thread(); // the looper belongs to this, the main thread
    const long tasks = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int rounds = 5;

    std::vector<Round> results;
    for (int k = 0; k < rounds; ++k)
        results.push_back(run_round(app, tasks));

    bool all_in_order = true;
    for (const Round& r : results) {
        std::printf("round: %ld tasks, delivered %.0f tasks/s, queued %.0f tasks/s, %s\n", tasks,
                    r.delivered_per_second, r.queued_per_second, r.in_order ? "in order" : "OUT OF ORDER");
        all_in_order = all_in_order && r.in_order;
    }
    std::sort(results.begin(), results.end(),
              [](const Round& a, const Round& b) { return a.delivered_per_second < b.delivered_per_second; });
    const double median = results[rounds / 2].delivered_per_second;
    std::printf("enqueue_task worker -> UI thread: median %.0f tasks/s delivered (target 200000), %s\n",
                median, all_in_order ? "all in order" : "ORDER VIOLATED");
    return all_in_order ? 0 : 1;
}
