// CPU use of the beacon browser while 300 and 3,000 services are announced three times a second
// on loopback, beside a bare UDP socket on the group that only receives the same datagrams. The
// announcer runs in a child process, so the figures are the receiver's alone (getrusage of this
// process over a measured window). Target: the browser at most 2x the bare socket.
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
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMeasureSeconds = 5.0;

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

[[noreturn]] void announce(const fs::path& dir, const std::string& type, int services, double seconds) {
    setup(dir, "kolvranebenchannouncer");
    net::BeaconServer server; // 0.333 s interval
    for (int i = 0; i < services; ++i) {
        net::ServiceInfo s;
        s.ip = "127.0.0.1";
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

// The anchor: a socket joined to the group on loopback that reads every datagram and nothing else.
double bare_socket_cpu_percent() {
    net::Socket s(net::AddressFamily::V4, net::SocketKind::Datagram);
    s.set_reuse(platform::ReuseMode::Shared);
    s.bind(net::make_address("0.0.0.0", net::beacon_port()));
    s.join_group_v4(net::make_address(net::kBeaconGroupV4, 0), net::make_address("127.0.0.1", 0));
    s.set_receive_buffer(4 << 20);
    s.set_timeout(0.1);
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread reader([&] {
        std::vector<char> buffer(net::kMaxDatagramSize + 1);
        while (!stop) {
            try {
                if (s.receive_from(buffer.data(), buffer.size()))
                    ++received;
            } catch (const net::SocketTimeout&) {
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kMeasureSeconds));
    const double cpu1 = cpu_seconds();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    reader.join();
    return 100.0 * (cpu1 - cpu0) / wall;
}

bool measure(const fs::path& dir, int services) {
    const std::string type =
        "_kolvrane_bench_" + std::to_string(::getpid()) + "_" + std::to_string(services) + "._tcp.local.";
    const pid_t child = ::fork();
    if (child == 0)
        announce(dir, type, services, 2 * kMeasureSeconds + 12.0);
    if (child < 0)
        return false;

    Counter counter;
    net::BeaconBrowser::Options options;
    // One announcing host here: its share is the whole table.
    options.max_services_per_sender = options.max_services;
    net::BeaconBrowser browser(options);
    browser.register_service_handler(type, &counter);
    browser.start();
    const auto ready_by = Clock::now() + std::chrono::seconds(8);
    while (counter.added < services && Clock::now() < ready_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int found_before = counter.added;

    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kMeasureSeconds));
    const double cpu1 = cpu_seconds();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const int removed = counter.removed;
    browser.stop();
    browser.unregister_service_handler(&counter);

    const double ours = 100.0 * (cpu1 - cpu0) / wall;
    const double anchor = bare_socket_cpu_percent();
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);

    std::printf("beacon browser CPU, %d services announced 3 times a second (%d datagrams/s) on 127.0.0.1: "
                "ours %.2f %%, anchor (bare socket on the group) %.2f %% of one core, ratio %.1fx "
                "(target <= 2x): %s; found %d, removed during the window %d\n",
                services, services * 3, ours, anchor, ours / anchor, ours <= 2 * anchor ? "met" : "MISSED",
                found_before, removed);
    return found_before == services;
}

} // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "kolvrane-beacon-cpu-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    const fs::path dir = pattern;
    setup(dir, "kolvranebench");
    bool all = true;
    for (int services : {300, 3000})
        all = measure(dir, services) && all;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return all ? 0 : 1;
}
