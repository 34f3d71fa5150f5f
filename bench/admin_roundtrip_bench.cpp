// Admin service round trip on loopback: requests per second of "get_accept_remote_connections"
// (command frame out, answer frame back) for one client and for 20 clients at once.
// Target: at least 5,000 per second for one client.
#include "bench_support.h"
#include "frame/log.h"
#include "frame/preferences.h"
#include "frame/settings.h"
#include "net/admin_client.h"
#include "net/admin_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Length of each run in seconds. The warm-up takes as long as the two measured runs, so the whole
// program needs a little over nine seconds.
constexpr double kSeconds = 3.0;

// A service control without effect: autostart reads as off, and stop or restart calls leave the
// process alone.
class Control : public net::ServiceControl {
public:
    bool get_server_service_autostart() override { return false; }
    void set_server_service_autostart(bool) override {}
    void stop_server_service() override {}
    void self_restart_server_service() override {}
};

class Devices : public net::DeviceListener {
public:
    std::vector<ServedDevice> served_devices() const override { return {{"Bench", "1000000000000"}}; }
    std::vector<std::string> client_addresses() const override { return {}; }
    void disconnect_non_local_clients() override {}
};

struct Result {
    long requests = 0;
    long failures = 0;
    double seconds = 0;
};

// Starts `clients` clients, each with its own connection and thread, and lets them send requests
// one after another until the time is up. The server behind `announce` must already be running.
Result run(const net::ServiceInfo& announce, int clients) {
    std::vector<std::unique_ptr<net::AdminClient>> list;
    for (int i = 0; i < clients; ++i) {
        list.push_back(std::make_unique<net::AdminClient>(announce));
        list.back()->start();
    }
    // All clients are connected before the clock starts, so connection set-up is not part of the
    // rate.
    for (auto& c : list)
        while (!c->is_connected())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> go{false};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(kSeconds);
    std::vector<std::thread> threads;
    // The raw pointer is copied into the closure. `list` keeps ownership and outlives the threads,
    // which are joined below.
    for (auto& c : list)
        threads.emplace_back([&, client = c.get()] {
            while (Clock::now() < end) {
                auto answer = client->request(true, "get_accept_remote_connections");
                // A missing answer and an answer of another type than "result" both count as
                // failures.
                if (answer && answer->value("type", "") == "result")
                    ++done;
                else
                    ++failed;
            }
        });
    for (auto& t : threads)
        t.join();
    Result r;
    // Read after the joins, because a request begun just before `end` is still finished and
    // counted. The rate therefore divides by the real time, say 3.002 s, not by kSeconds.
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.requests = done;
    r.failures = failed;
    for (auto& c : list)
        c->stop();
    return r;
}

} // namespace

int main() {
    // Declared first and so destroyed last: the folder with the log goes away after the server and
    // the clients.
    benchsupport::ScratchRun scratch("kolvrane-admin-bench");

    Control control;
    Devices devices;
    net::BeaconServer beacon; // not started: nothing is announced
    net::AdminServer::AdminOptions options;
    options.server.addresses = [] {
        return std::vector<net::IpAddressInfo>{net::IpAddressInfo("127.0.0.1", "lo")};
    };
    net::AdminServer server(devices, beacon, control, "1.0.0", options);
    server.start();
    // The clients get the address straight from the server, since no beacon is sent. `at(0)`
    // throws if the server has nothing to announce.
    const net::ServiceInfo announce = server.get_beacon_announces().at(0);

    run(announce, 1); // warm-up
    const Result one = run(announce, 1);
    const Result twenty = run(announce, 20);
    server.stop();

    std::printf("admin round trip on 127.0.0.1 (get_accept_remote_connections, %.0f s each)\n", kSeconds);
    std::printf(" 1 client : %.0f requests/s (%ld answered, %ld failed)\n", one.requests / one.seconds,
                one.requests, one.failures);
    std::printf("20 clients: %.0f requests/s in total (%ld answered, %ld failed)\n",
                twenty.requests / twenty.seconds, twenty.requests, twenty.failures);
    // A missed target shows only in this line; the exit code stays 0.
    std::printf("target: >= 5000 requests/s for one client: %s\n",
                one.requests / one.seconds >= 5000 ? "met" : "MISSED");
    return 0;
}
