// How many devices the manager-server simulator holds: 1,000 devices on loopback, started,
// each reached once over TCP, stopped, and started again at once on the same ports (their
// closed connections still in TIME_WAIT). Prints the times and how many devices served.
#include "bench_support.h"
#include "device_simulator.h"
#include "net/socket.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

namespace {

constexpr int kDevices = 1000;

struct Run {
    double start_seconds = 0;
    double stop_seconds = 0;
    std::size_t serving = 0;
    std::size_t ports = 0;
    std::size_t reached = 0;
};

Run run_once(const devsim::SimConfig& config) {
    Run r;
    auto start = std::chrono::steady_clock::now();
    devsim::DeviceSimulator sim(config);
    sim.start();
    r.start_seconds = benchsupport::seconds_since(start);
    std::set<int> ports;
    std::vector<net::Socket> clients;
    for (auto* device : sim.devices()) {
        if (!device->serving() || device->port() <= 0)
            continue;
        ++r.serving;
        ports.insert(device->port());
        try {
            net::Socket client(net::AddressFamily::V4, net::SocketKind::Stream);
            client.set_timeout(5.0);
            client.connect(net::make_address("127.0.0.1", device->port()));
            clients.push_back(std::move(client));
            ++r.reached;
        } catch (const net::SocketError&) {
        }
    }
    r.ports = ports.size();
    start = std::chrono::steady_clock::now();
    sim.stop();
    r.stop_seconds = benchsupport::seconds_since(start);
    return r;
}

} // namespace

int main() {
    benchsupport::ScratchRun scratch("kolvrane-devsim-capacity-bench");
    devsim::SimConfig config;
    config.beacon_port = 0;
    for (int k = 0; k < kDevices; ++k) {
        devsim::DeviceConfig d =
            devsim::parse_device({{"serial_number", std::to_string(4100000000000LL + k)}});
        config.devices.push_back(d);
    }
    for (int round = 0; round < 2; ++round) {
        const Run r = run_once(config);
        std::printf("devsim %s: %d devices, %zu serving on %zu ports, %zu reached over TCP; start %.2f s, "
                    "stop %.2f s\n",
                    round == 0 ? "first run " : "second run", kDevices, r.serving, r.ports, r.reached,
                    r.start_seconds, r.stop_seconds);
    }
    std::printf("target: >= 1000 devices, also right after an earlier run\n");
    return 0;
}
