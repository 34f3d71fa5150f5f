// CPU use of the beacon browser while 300 services are announced three times a second on
// loopback. The announcer runs in a child process, so the figure is the browser's alone
// (getrusage of this process over a measured window). Target: at most 5 % of one core.
#include "frame/log.h"
#include "frame/settings.h"
#include "net/beacon_browser.h"
#include "net/beacon_server.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kServices = 300;
constexpr double kMeasureSeconds = 10.0;

// Called once in each process after the fork. The slugs differ, so parent and child write separate
// log files in the folder they share.
void setup(const fs::path& dir, const char* slug) {
    ::setenv("KOLVRANE_DATA_DIR", dir.c_str(), 1);
    auto& s = settingskit::settings();
    s.set("DEVICE_SLUG", slug);
    s.set("LOGFILE", (dir / (std::string(slug) + ".txt")).string());
    s.set("NET_INTERFACES", nlohmann::ordered_json::array({"lo"}));
    frame::KolvraneLogger::set_console(nullptr);
}

// The child's whole life: announce kServices services for `seconds`, then exit. It never returns
// into main, so the measuring code runs in the parent alone.
[[noreturn]] void announce(const fs::path& dir, const std::string& type, double seconds) {
    setup(dir, "kolvranebenchannouncer");
    net::BeaconServer server; // 0.333 s interval
    for (int i = 0; i < kServices; ++i) {
        net::ServiceInfo s;
        s.ip = "127.0.0.1";
        // Ports repeat every 32 services (2020 to 2051, so i = 33 gets 2021). It is the fresh uuid
        // that keeps the services apart.
        s.port = 2020 + i % 32;
        s.uuid = net::new_uuid();
        s.name = "bench device " + std::to_string(i);
        s.type = type;
        s.properties = {{"serial_number", std::to_string(1000000000000LL + i)},
                        {"mode", "app"},
                        {"device_name", "Bench"},
                        {"hardware_version", "1.0"},
                        {"firmware_version", "2.3.4"},
                        {"connection_type", "usb"},
                        {"vendor_id", "0x2b5a"},
                        {"product_id", "0x0001"}};
        s.interval_seconds = 0.333;
        server.add_announce(s);
    }
    server.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    server.stop();
    // Ends the child without running static destructors or flushing stdio buffers copied from the
    // parent.
    std::_Exit(0);
}

// User plus system time of all threads of this process, so the browser's own threads are included.
// The child's time is not.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Counts the browser's callbacks. The counters are atomic because main polls them while the
// browser runs.
class Counter : public net::BeaconServiceListener {
public:
    void add_service(const net::ServiceInfo&) override { ++added; }
    void remove_service(const net::ServiceInfo&) override { ++removed; }
    std::atomic<int> added{0};
    std::atomic<int> removed{0};
};

} // namespace

int main() {
    // mkdtemp replaces the X characters in place, so afterwards `pattern` holds the name of the
    // folder it made.
    std::string pattern = (fs::temp_directory_path() / "kolvrane-beacon-cpu-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    const fs::path dir = pattern;
    // The process id in the type keeps the announcements of two runs at the same time apart.
    const std::string type = "_kolvrane_bench_" + std::to_string(::getpid()) + "._tcp.local.";

    // Before any thread exists: the child only announces.
    const pid_t child = ::fork();
    // 18 s in all: up to 8 s for the browser to find the services plus the 10 s window. If the
    // child stopped earlier, part of the window would measure an idle browser.
    if (child == 0)
        announce(dir, type, kMeasureSeconds + 8.0);
    if (child < 0)
        return 1;

    setup(dir, "kolvranebench");
    Counter counter;
    net::BeaconBrowser browser;
    browser.register_service_handler(type, &counter);
    browser.start();
    const auto ready_by = Clock::now() + std::chrono::seconds(8);
    // The window opens once every service is known, so the cost of discovering them is left out.
    // After 8 s it opens anyway, with fewer services.
    while (counter.added < kServices && Clock::now() < ready_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int found_before = counter.added;

    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kMeasureSeconds));
    // Taken before browser.stop(), so that shutting down does not count as browser load.
    const double cpu1 = cpu_seconds();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();

    browser.stop();
    // The child still has its log in `dir`, so it must have ended before the folder is removed.
    int status = 0;
    ::waitpid(child, &status, 0);

    // For example, 0.4 s of CPU time in a 10 s window is 4 %. Several busy threads could give more
    // than 100 %.
    const double percent = 100.0 * (cpu1 - cpu0) / wall;
    std::printf(
        "beacon browser CPU with %d services announced 3 times a second (%d datagrams/s) on 127.0.0.1\n",
        kServices, kServices * 3);
    std::printf("services found: %d, removed during the window: %d\n", found_before, counter.removed.load());
    std::printf("CPU: %.3f s over %.1f s = %.2f %% of one core (target <= 5 %%): %s\n", cpu1 - cpu0, wall,
                percent, percent <= 5.0 ? "met" : "MISSED");
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The exit code tells whether all 300 services were found in time, since the figure means
    // little otherwise. A missed CPU target is only printed.
    return found_before == kServices ? 0 : 1;
}
