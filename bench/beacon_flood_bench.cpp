// A flood of invented services from one sender: 10,000 new services from 127.0.0.2 within about
// a second, while a real device announces itself from 127.0.0.1 three times a second as a real
// beacon does. Prints the services kept, the delay until the real device is found, and the
// resident memory before, at the peak and after the flood expired; ours (a share per sender)
// against the anchor (one table for everybody, as before), each in a process of its own.
#include "frame/log.h"
#include "frame/settings.h"
#include "net/beacon_browser.h"
#include "net/socket.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFlood = 10000;

long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

class Watch : public net::BeaconServiceListener {
public:
    explicit Watch(std::string uuid) : m_uuid(std::move(uuid)) {}
    void add_service(const net::ServiceInfo& s) override {
        if (s.uuid == m_uuid && !m_found)
            m_found_at = Clock::now(), m_found = true;
    }
    std::atomic<bool> m_found{false};
    Clock::time_point m_found_at;

private:
    std::string m_uuid;
};

net::Socket sender_from(const std::string& source) {
    net::Socket s(net::AddressFamily::V4, net::SocketKind::Datagram);
    s.bind(net::make_address(source, 0));
    s.set_multicast_loop(true);
    s.set_multicast_hops(1);
    s.set_multicast_interface_v4(net::make_address("127.0.0.1", 0));
    return s;
}

net::ServiceInfo service(const std::string& type, const std::string& ip, int n) {
    net::ServiceInfo s;
    s.ip = ip;
    s.port = 2020;
    s.uuid = net::new_uuid();
    s.name = "bench " + std::to_string(n);
    s.type = type;
    s.properties = {{"serial_number", std::to_string(2100000000000LL + n)}, {"mode", "app"}};
    s.interval_seconds = 0.333;
    return s;
}

// One run; prints one line and writes the delay (seconds, -1 when never found) to `out`.
int run(const char* label, bool per_sender_share, int port, int out) {
    const std::string type = "_kolvrane_bench_" + net::new_uuid().substr(0, 8) + "._tcp.local.";
    net::BeaconBrowser::Options options;
    options.port = port;
    if (!per_sender_share)
        options.max_services_per_sender = options.max_services;
    net::BeaconBrowser browser(options);
    net::BeaconServiceListener sink;
    browser.register_service_handler(type, &sink);
    const net::ServiceInfo real = service(type, "127.0.0.1", kFlood);
    Watch watch(real.uuid);
    browser.register_service_handler(type, &watch);
    browser.start();
    const auto ready_by = Clock::now() + std::chrono::seconds(5);
    while (browser.listening_addresses().empty() && Clock::now() < ready_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    malloc_trim(0);
    const long before = rss_kb();

    const auto group = net::make_address(net::kBeaconGroupV4, port);
    net::Socket flooder = sender_from("127.0.0.2");
    net::Socket device = sender_from("127.0.0.1");
    const std::string real_datagram = real.to_datagram();
    const auto start = Clock::now();
    auto next_beat = start;
    Clock::time_point first_sent{};
    for (int n = 0; n < kFlood; ++n) {
        const std::string d =
            service(type, "10.2." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1), n)
                .to_datagram();
        flooder.send_to(d.data(), d.size(), group);
        if (n % 100 == 99)
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // about 10,000 a second
        if (n == kFlood / 2) {
            first_sent = Clock::now();
            next_beat = first_sent;
        }
        if (n >= kFlood / 2 && Clock::now() >= next_beat) {
            device.send_to(real_datagram.data(), real_datagram.size(), group);
            next_beat += std::chrono::milliseconds(333);
        }
    }
    const std::size_t kept = browser.found_services(type).size();
    // The real device goes on announcing itself until it is found (30 s at most).
    while (!watch.m_found && Clock::now() - first_sent < std::chrono::seconds(30)) {
        if (Clock::now() >= next_beat) {
            device.send_to(real_datagram.data(), real_datagram.size(), group);
            next_beat += std::chrono::milliseconds(333);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const long peak = rss_kb();
    // The flood stops; its services expire.
    browser.set_heartbeat_timeout(0.3);
    const auto gone_by = Clock::now() + std::chrono::seconds(10);
    while (browser.found_services(type).size() > 1 && Clock::now() < gone_by) {
        device.send_to(real_datagram.data(), real_datagram.size(), group);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    browser.stop();
    malloc_trim(0);
    const long after = rss_kb();
    const double delay =
        watch.m_found ? std::chrono::duration<double>(watch.m_found_at - first_sent).count() : -1.0;
    std::printf(
        "%-7s kept %5zu services at the end of the flood, real device found after %8.1f ms, RSS before "
        "%ld kB, peak %ld kB, after %ld kB\n",
        label, kept, delay * 1000, before, peak, after);
    std::fflush(stdout);
    const std::string text = std::to_string(delay);
    if (::write(out, text.data(), text.size()) < 0)
        return 1;
    return watch.m_found ? 0 : 1;
}

} // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "kolvrane-flood-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    const fs::path dir = pattern;
    ::setenv("KOLVRANE_DATA_DIR", dir.c_str(), 1);
    auto& s = settingskit::settings();
    s.set("DEVICE_SLUG", "kolvranebench");
    s.set("LOGFILE", (dir / "bench.txt").string());
    s.set("NET_INTERFACES", nlohmann::ordered_json::array({"lo"}));
    frame::KolvraneLogger::set_console(nullptr);
    // A port of its own: other programs on the machine use the beacon's.
    const int port = 30000 + static_cast<int>(::getpid() % 20000);

    std::printf("beacon flood: %d invented services from 127.0.0.2, a real device from 127.0.0.1\n", kFlood);
    std::fflush(stdout); // not printed again by the children
    int status = 0;
    double delays[2] = {-1, -1};
    for (const bool ours : {false, true}) {
        int fds[2];
        if (::pipe(fds) != 0)
            return 1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            ::_exit(run(ours ? "ours" : "anchor", ours, port, fds[1]));
        }
        ::close(fds[1]);
        char text[64] = {};
        if (::read(fds[0], text, sizeof text - 1) > 0)
            delays[ours] = std::atof(text);
        ::close(fds[0]);
        int code = 0;
        ::waitpid(child, &code, 0);
        status |= WIFEXITED(code) ? WEXITSTATUS(code) : 1;
    }
    if (delays[0] > 0 && delays[1] >= 0)
        std::printf("delay of the real device: ours %.1f ms, anchor %.1f ms, ratio %.5f\n", delays[1] * 1000,
                    delays[0] * 1000, delays[1] / delays[0]);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
