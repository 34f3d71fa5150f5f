// The log viewer following a log that grows by 1,000 records per second while it hovers around
// the 1,000,000-byte trim. A timer on the UI thread measures its own lateness; the figures show
// whether the window stays responsive meanwhile.
//     bench_log_viewer_bench [seconds]
#include "bench_support.h"
#include "lateness_probe.h"
#include "frame/log.h"
#include "launcher/logs_panel.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const double seconds = argc > 1 ? std::atof(argv[1]) : 15.0;
    benchsupport::ScratchRun run("kolvrane-log-viewer-bench");
    QApplication app(argc, argv);

    const fs::path folder = run.dir() / "logs";
    fs::create_directories(folder);
    const std::string file = (folder / "kolvranelauncher.txt").string();
    {
        // Start just below the trim, with records of the usual shape.
        std::ofstream out(file, std::ios::binary);
        std::string record = "[D 15.12.2026 10:00:00.000] REQUEST 12 to https://127.0.0.1/software/updates/ "
                             "{\"os_type\":\"win64\",\"device_sn\":\"4100000000017\"}\n";
        for (std::size_t size = 0; size + record.size() < 990000; size += record.size())
            out << record;
    }
    frame::KolvraneLogger::open(file);

    launcher::LogsPanel panel(nullptr, folder.string(), launcher::LogsPanel::HideMap{});
    panel.resize(900, 600);
    panel.show();
    panel.show_log("kolvranelauncher.txt");
    panel.search_box()->setText("device_sn\":\"41+");

    // The writer: 1,000 records per second, in steps of one millisecond's worth.
    std::atomic<bool> writing{true};
    std::atomic<long> written{0};
    std::thread writer([&] {
        const auto start = std::chrono::steady_clock::now();
        while (writing) {
            const long due = static_cast<long>(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000.0);
            for (; written < due; ++written)
                frame::d("REQUEST", written.load(), "to https://127.0.0.1/software/updates/",
                         "{\"os_type\":\"win64\",\"device_sn\":\"4100000000017\",\"hw_version\":\"1.2\"}");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // The probe: a 5 ms timer that notes how late each of its ticks comes.
    constexpr int interval_ms = 5;
    benchsupport::LatenessProbe probe(interval_ms);
    probe.start();
    const int loads_before = panel.full_loads();
    QTimer::singleShot(static_cast<int>(seconds * 1000), &app, &QApplication::quit);
    app.exec();
    const std::vector<double> lateness = probe.stop();
    writing = false;
    writer.join();
    // The viewer catches up with the last record.
    panel.refresh();
    const bool follows =
        panel.right()->toPlainText().contains(QString("REQUEST %1 to").arg(written.load() - 1));

    std::printf("records written           : %ld in %.1f s (%.0f/s)\n", written.load(), seconds,
                static_cast<double>(written.load()) / seconds);
    std::printf("full reloads (trims)      : %d\n", panel.full_loads() - loads_before);
    std::printf("viewer shows the last one : %s\n", follows ? "yes" : "NO");
    std::printf("UI event-loop lateness ms : p50 %.2f  p99 %.2f  max %.2f  (%zu ticks of %lld ms)\n",
                benchsupport::LatenessProbe::percentile(lateness, 0.50),
                benchsupport::LatenessProbe::percentile(lateness, 0.99), lateness.empty() ? 0.0 : lateness.back(),
                lateness.size(), static_cast<long long>(interval_ms));
    return follows ? 0 : 1;
}
