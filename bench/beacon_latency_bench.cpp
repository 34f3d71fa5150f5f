// Beacon detection latency on loopback: from sending the first datagram of a new service to
// the handler's add_service, for 200 services one after another. Prints the median and the 95th
// percentile. Target: 95th percentile at most 20 ms.
#include "frame/log.h"
#include "frame/settings.h"
#include "net/beacon_browser.h"
#include "net/socket.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kServices = 200;
// The first ten services are sent and awaited like the others, but their times are left out of the
// statistics.
constexpr int kWarmUp = 10;

// Records when each uuid was reported and lets main wait for one. The mutex guards the map, which
// the callback fills while main looks things up.
class Timestamps : public net::BeaconServiceListener {
public:
    void add_service(const net::ServiceInfo& s) override {
        // Read before taking the lock, so a wait for the mutex does not lengthen the measured
        // latency.
        const auto now = Clock::now();
        {
            std::lock_guard lock(m_mutex);
            // emplace keeps an existing entry, so a repeated report cannot replace the first time.
            m_added.emplace(s.uuid, now);
        }
        m_changed.notify_all();
    }
    // Waits up to 2 s for `uuid`. The predicate looks in the map first, so a service reported
    // before this call is found at once rather than missed. An empty result means it was not
    // detected.
    std::optional<Clock::time_point> wait(const std::string& uuid) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(2), [&] { return m_added.count(uuid) > 0; }))
            return std::nullopt;
        return m_added[uuid];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Clock::time_point> m_added;
};

} // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "kolvrane-beacon-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    const fs::path dir = pattern;
    ::setenv("KOLVRANE_DATA_DIR", dir.c_str(), 1);
    auto& s = settingskit::settings();
    s.set("DEVICE_SLUG", "kolvranebench");
    s.set("LOGFILE", (dir / "bench.txt").string());
    s.set("NET_INTERFACES", nlohmann::ordered_json::array({"lo"}));
    frame::KolvraneLogger::set_console(nullptr);

    const std::string type = "_kolvrane_bench_" + net::new_uuid().substr(0, 8) + "._tcp.local.";
    Timestamps stamps;
    net::BeaconBrowser browser;
    browser.register_service_handler(type, &stamps);
    browser.start();
    const auto ready_by = Clock::now() + std::chrono::seconds(5);
    // A datagram sent before the browser listens would be lost and counted as not detected. The
    // wait ends after 5 s in any case.
    while (browser.listening_addresses().empty() && Clock::now() < ready_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    net::Socket sender(net::AddressFamily::V4, net::SocketKind::Datagram);
    // The receiver is on this same machine, so multicast must be looped back. One hop keeps the
    // datagrams from passing a router.
    sender.set_multicast_loop(true);
    sender.set_multicast_hops(1);
    sender.set_multicast_interface_v4(net::make_address("127.0.0.1", 0));
    const auto group = net::make_address(net::kBeaconGroupV4, net::kBeaconPort);

    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < kWarmUp + kServices; ++i) {
        net::ServiceInfo service;
        service.ip = "127.0.0.1";
        service.port = 2020 + i % 32;
        // A new uuid makes each pass a new service for the browser, and it is the key that
        // `stamps` is asked for.
        service.uuid = net::new_uuid();
        service.name = "bench " + std::to_string(i);
        service.type = type;
        service.properties = {{"serial_number", std::to_string(1000000000000LL + i)}};
        service.interval_seconds = 0.333;
        // Built before the clock is read, so serialising is not part of the latency.
        const std::string datagram = service.to_datagram();
        const auto sent = Clock::now();
        sender.send_to(datagram.data(), datagram.size(), group);
        const auto added = stamps.wait(service.uuid);
        if (!added) {
            // Losses during warm-up count as well. A lost service adds no time to `ms`, so the
            // percentiles cover detected services only.
            ++lost;
            continue;
        }
        if (i >= kWarmUp)
            ms.push_back(std::chrono::duration<double, std::milli>(*added - sent).count());
    }
    browser.stop();
    std::sort(ms.begin(), ms.end());
    // pct and ms.back() below need at least one value.
    if (ms.empty()) {
        std::printf("no service detected\n");
        return 1;
    }
    // Picks from the sorted times by rank. With 200 values, 0.95 gives index 190 and 0.5 gives
    // index 100; the min keeps p = 1 inside the vector.
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
    std::printf("beacon detection latency, %zu new services on 127.0.0.1 (first datagram -> add_service)\n",
                ms.size());
    std::printf("median %.3f ms, 95th percentile %.3f ms, max %.3f ms, not detected %d\n", pct(0.5),
                pct(0.95), ms.back(), lost);
    std::printf("target: 95th percentile <= 20 ms: %s\n", pct(0.95) <= 20.0 ? "met" : "MISSED");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
