// The main window's figures:
//   1. 50 simulated devices announced at once: time until every row is painted, and the UI
//      thread's event-loop latency meanwhile (a timer that measures its own lateness), p50/p99;
//   2. the idle window with the demo devices: CPU share of one core over an interval
//      (seconds as the first argument, default 60) and resident memory;
//   3. start to window shown and populated, against a true minimal Qt program (one window, one
//      label, Qt alone: minimal_qt_window beside this program) and against this program showing
//      one empty window (`bench_main_window_bench --minimal`, with all the Launcher's libraries),
//      all started the same way. Every run keeps its files in one scratch folder, removed at the end;
//   4. 100 and 1,000 devices announced at once, each in a window of its own (`--devices N IDLE`):
//      time until every row is shown after the first and after the last announcement, UI lateness,
//      resident memory and the idle load afterwards.
#include "bench_support.h"
#include "control/component_registry.h"
#include "frame/cmdline.h"
#include "lateness_probe.h"
#include "launcher/application.h"
#include "launcher/device_row.h"
#include "launcher/main_dialog.h"
#include "net/beacon_browser.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

/// Runs the event loop as the application's own would, sleeping while nothing is due (a loop
/// that spins would take a core from the threads that deliver the announcements).
void run_loop_until(const std::function<bool()>& done, double seconds) {
    const double end = now_seconds() + seconds;
    QTimer wake; // bounds each wait
    wake.start(10);
    while (!done() && now_seconds() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

/// The announcement of a Kestra 16 as the beacon browser hands it over; the last digits tell
/// the devices apart. Nothing connects to it.
net::ServiceInfo announcement(int k) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "210%010d", 100 + k);
    net::ServiceInfo info;
    info.ip = "127.0.0.1";
    info.port = 1;
    info.uuid = "bench-" + std::to_string(k);
    info.name = std::string("Kestra 16 ") + serial;
    info.type = net::CONTROL_SERVICE_TYPE;
    info.properties = {{"serial_number", serial},     {"mode", "app"},
                       {"device_name", "Kestra 16"},  {"hardware_version", "2"},
                       {"firmware_version", "2.4.0"}, {"connection_type", "usb"},
                       {"vendor_id", "0x4b4c"},       {"product_id", "0xa140"}};
    return info;
}

/// Calls `on_paint` as a window is about to paint: a window is shown once it has painted, not
/// when it was asked to show.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget* window, std::function<void()> on_paint) : m_on_paint(std::move(on_paint)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            m_on_paint();
        return false;
    }

private:
    std::function<void()> m_on_paint;
};

int minimal_program(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.resize(960, 640);
    bool painted = false;
    PaintWatch watch(&w, [&] {
        if (!std::exchange(painted, true))
            QTimer::singleShot(0, [] { // once this paint is done
                std::printf("shown rss %ld\n", rss_kb());
                std::fflush(stdout);
            });
    });
    w.show();
    QTimer::singleShot(200, &app, &QApplication::quit);
    return app.exec();
}

/// Seconds from start until `program --mode` printed "shown"; `line` gets what it printed.
double time_to_shown(const std::string& program, const char* mode, std::string* line = nullptr) {
    int out[2];
    if (::pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    double seconds = -1;
    // A child that never gets there is given 30 seconds, then counted as failed.
    const auto deadline = start + std::chrono::seconds(30);
    auto readable = [&] {
        using std::chrono::milliseconds;
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{out[0], POLLIN, 0};
        return left.count() > 0 && ::poll(&wait, 1, static_cast<int>(left.count())) > 0;
    };
    if (!failed) {
        char buffer[256];
        for (ssize_t n; readable() && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.find("shown") != std::string::npos) {
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // the rest of the line (the minimal program's memory figure)
                while (text.find('\n', text.find("shown")) == std::string::npos && readable() &&
                       (n = ::read(out[0], buffer, sizeof buffer)) > 0)
                    text.append(buffer, static_cast<std::size_t>(n));
                break;
            }
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(out[0]);
    if (line)
        *line = text.substr(0, text.find('\n'));
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--minimal")
        return minimal_program(argc, argv);
    const bool populated_child = argc > 1 && std::string(argv[1]) == "--populated";
    // A window of its own for each size of the list: memory and idle load are this process's.
    const bool list_child = argc > 3 && std::string(argv[1]) == "--devices";
    const double idle_seconds = list_child                     ? std::atof(argv[3])
                                : argc > 1 && !populated_child ? std::atof(argv[1])
                                                               : 60.0;

    // Start to shown and populated, against the minimal program, timed first: from a parent that
    // has no window and no threads yet, so neither child competes with what the parent runs.
    // Fifteen starts each, taken in turns: a single start is at the mercy of whatever else the
    // machine does at that moment; the best and the median of each are reported.
    std::string minimal_line, bare_line;
    std::vector<double> minimal_starts, launcher_starts, bare_starts;
    // The children are ended once they are shown, before they could clean up: their scratch
    // folders go into this one (their temporary folder), removed with it.
    std::filesystem::path children_tmp;
    if (!populated_child && !list_child) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string bare = (std::filesystem::path(self).parent_path() / "minimal_qt_window").string();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "main_window_bench-starts-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return 1;
        children_tmp = pattern;
        const std::string parent_tmp = std::filesystem::temp_directory_path().string();
        ::setenv("TMPDIR", children_tmp.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        for (int k = 0; k < 15; ++k) {
            if (const double t = time_to_shown(bare, "--bare", &bare_line); t > 0)
                bare_starts.push_back(t);
            if (const double t = time_to_shown(self, "--minimal", &minimal_line); t > 0)
                minimal_starts.push_back(t);
            if (const double t = time_to_shown(self, "--populated"); t > 0)
                launcher_starts.push_back(t);
        }
        ::setenv("TMPDIR", parent_tmp.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(children_tmp, ec);
    }

    benchsupport::ScratchRun run("main_window_bench");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    launcher::Application app(argc, argv);
    settingskit::settings().set("CP_VERSION", "1.0.0");
    frame::parse_launcher_cmd_args({"bench_main_window_bench"});
    control::register_component_maker();
    net::BeaconBrowser::Options bo;
    bo.port = 25008 + (::getpid() % 1000);
    net::BeaconBrowser browser(bo);
    net::BeaconServiceListener keep;
    browser.register_service_handler(net::CONTROL_SERVICE_TYPE, &keep);
    browser.start();

    launcher::MainDialog::Options o;
    o.storage = frame::get_slug_storage(frame::StorageFormat::JSON);
    o.browser = &browser;
    o.timing.fetch_news = [] { return std::optional<std::string>("news"); };
    o.close_stores = false;
    o.monitor.timeout_interval = 1e9;
    const double started = now_seconds();
    auto* window = new launcher::MainDialog(std::move(o));
    // The rows the window's last paint showed: a row is there for the user once painted. A row
    // added to the shown list shows at a later turn of the event loop, so only those showing count.
    std::size_t rows_painted = 0;
    PaintWatch watch(window, [&] {
        const auto rows = window->device_rows();
        const auto showing = [](const auto* row) { return row->isVisible(); };
        rows_painted = static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), showing));
    });
    window->show();

    const int count = populated_child ? 3 : list_child ? std::atoi(argv[2]) : 50;

    // Event-loop latency probe: a 10 ms timer that records how late it fires.
    benchsupport::LatenessProbe probe(10);
    probe.start();

    const double announced = now_seconds();
    std::atomic<double> last_announced{0};
    // Every announcement at once, from a thread as the browser's notifier delivers them.
    std::thread([&] {
        for (int k = 0; k < count; ++k)
            window->add_service(announcement(k));
        last_announced = now_seconds();
    }).detach();
    run_loop_until([&] { return static_cast<int>(rows_painted) >= count; }, 60.0);
    const double all_rows = now_seconds() - announced;
    const double after_last = now_seconds() - last_announced.load();
    if (populated_child) {
        std::printf("shown %.3f\n", now_seconds() - started);
        std::fflush(stdout);
        return 0;
    }
    QEventLoop settle;
    QTimer::singleShot(1000, &settle, &QEventLoop::quit);
    settle.exec();
    const std::vector<double> lateness = probe.stop();
    auto pct = [&](double p) { return benchsupport::LatenessProbe::percentile(lateness, p); };
    if (list_child) {
        const long rss = rss_kb();
        const double cpu0 = cpu_seconds(), t0 = now_seconds();
        QEventLoop idle;
        QTimer::singleShot(static_cast<int>(idle_seconds * 1000), &idle, &QEventLoop::quit);
        idle.exec();
        const double cpu = (cpu_seconds() - cpu0) / (now_seconds() - t0) * 100.0;
        std::printf("%d devices: every row shown %.3f s after the first announcement, %.3f s after the last "
                    "(%zu rows); UI lateness p50 %.2f ms, p99 %.2f ms; RSS %ld kB; idle %.0f s: %.2f %% of "
                    "one core\n",
                    count, all_rows, after_last, window->device_rows().size(), pct(0.5), pct(0.99), rss,
                    idle_seconds, cpu);
        std::fflush(stdout);
        std::error_code ec;
        std::filesystem::remove_all(run.dir(), ec);
        std::_Exit(0);
    }
    std::printf("50 devices: every row shown (painted) after %.3f s (%zu rows); "
                "event-loop lateness p50 %.2f ms, p99 %.2f ms\n",
                all_rows, window->device_rows().size(), pct(0.5), pct(0.99));

    auto best = [](std::vector<double> v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf(
        "start to shown (15 starts each): true minimal Qt program (one window, one label) best %.3f s, "
        "median %.3f s; this program's empty window (all its libraries) best %.3f s, median %.3f s; "
        "main window with 3 demo devices best %.3f s, median %.3f s; ratio to the true minimal: best "
        "%.2f, medians %.2f; to the empty window: best %.2f, medians %.2f\n",
        best(bare_starts), median(bare_starts), best(minimal_starts), median(minimal_starts),
        best(launcher_starts), median(launcher_starts), ratio(best(launcher_starts), best(bare_starts)),
        ratio(median(launcher_starts), median(bare_starts)),
        ratio(best(launcher_starts), best(minimal_starts)),
        ratio(median(launcher_starts), median(minimal_starts)));

    // Idle: the window with its devices, nothing else happening.
    const double cpu0 = cpu_seconds(), t0 = now_seconds();
    QEventLoop idle;
    QTimer::singleShot(static_cast<int>(idle_seconds * 1000), &idle, &QEventLoop::quit);
    idle.exec();
    const double cpu = (cpu_seconds() - cpu0) / (now_seconds() - t0) * 100.0;
    std::printf("idle %.0f s with %zu devices: %.2f %% of one core, RSS %ld kB\n", idle_seconds,
                window->device_rows().size(), cpu, rss_kb());
    std::printf("true minimal Qt program: %s kB; this program's empty window: %s kB\n", bare_line.c_str(),
                minimal_line.c_str());
    std::fflush(stdout);
    // The long list beside a tenth of it, each in a window of its own. Targets at 1,000: every
    // row shown within 0.5 s of the last announcement, UI lateness p99 under 16 ms, RSS under
    // 100 MB.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const char* devices : {"100", "1000"}) {
        const std::string command = self + " --devices " + devices + " 10";
        if (std::FILE* child = ::popen(command.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, child))
                if (std::strstr(line, "devices:"))
                    std::fputs(line, stdout);
            ::pclose(child);
        }
    }
    std::fflush(stdout);
    // Ended without destructors (the window's threads): the scratch folder goes by hand.
    std::error_code ec;
    std::filesystem::remove_all(run.dir(), ec);
    std::_Exit(0);
}
