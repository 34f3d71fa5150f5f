// Admin service round trip on loopback: requests per second of "get_accept_remote_connections"
// (command frame out, answer frame back) for one client and for 20 clients at once, beside a
// minimal client on the same server (one thread that writes the frame and reads frames on a
// blocking socket until the answer is in, one request in flight as for the client). Medians of
// three rounds. Target: one client at least 0.8 of the minimal one.
#include "bench_support.h"
#include "frame/log.h"
#include "frame/preferences.h"
#include "frame/settings.h"
#include "net/admin_client.h"
#include "net/admin_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 2.0;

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

bool read_exactly(int fd, char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The anchor: the same command frame and the same answer, with nothing in between.
double minimal_client(const net::ServiceInfo& announce, long* status_messages = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(announce.port));
    ::inet_pton(AF_INET, announce.ip.c_str(), &to.sin_addr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        std::abort();
    const std::string payload =
        nlohmann::ordered_json::array({"get_accept_remote_connections", nlohmann::ordered_json::array(),
                                       nlohmann::ordered_json::object()})
            .dump();
    std::string frame(4, '\0');
    const auto length = static_cast<std::uint32_t>(payload.size() + 4);
    for (int k = 0; k < 4; ++k)
        frame[static_cast<std::size_t>(k)] = static_cast<char>(length >> (24 - 8 * k));
    frame += payload;
    long done = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(kSeconds);
    std::string answer;
    while (Clock::now() < end) {
        if (::send(fd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
            std::abort();
        // The service's status messages come in between: they are read past until the answer
        // is in. (Sending the next request on one instead would leave an answer owed in the
        // socket from then on, two requests in flight, and twice the rate of a round trip.)
        for (;;) {
            unsigned char header[4];
            if (!read_exactly(fd, reinterpret_cast<char*>(header), 4))
                std::abort();
            const std::uint32_t size = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                       (std::uint32_t(header[2]) << 8) | header[3];
            answer.resize(size - 4);
            if (!read_exactly(fd, answer.data(), answer.size()))
                std::abort();
            if (nlohmann::ordered_json::parse(answer).value("type", "") == "result")
                break;
            if (status_messages)
                ++*status_messages;
        }
        ++done;
    }
    const double rate = done / std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return rate;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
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
    const net::ServiceInfo announce = server.get_beacon_announces().at(0);

    run(announce, 1); // warm-up
    std::vector<double> ours, anchor;
    long failures = 0, status_messages = 0;
    for (int round = 0; round < 3; ++round) {
        const Result one = run(announce, 1);
        ours.push_back(one.requests / one.seconds);
        failures += one.failures;
        anchor.push_back(minimal_client(announce, &status_messages));
    }
    const Result twenty = run(announce, 20);
    server.stop();

    const double one_rate = median(ours), anchor_rate = median(anchor);
    std::printf("admin round trip on 127.0.0.1 (get_accept_remote_connections, %.0f s each)\n", kSeconds);
    std::printf(" 1 client : ours %.0f requests/s, anchor (minimal client) %.0f requests/s, ratio %.2f "
                "(%ld failed)\n",
                one_rate, anchor_rate, one_rate / anchor_rate, failures);
    std::printf("            (the minimal client read past %ld status messages of the service)\n",
                status_messages);
    std::printf("20 clients: %.0f requests/s in total (%ld answered, %ld failed)\n",
                twenty.requests / twenty.seconds, twenty.requests, twenty.failures);
    std::printf("target: >= 0.8 of the minimal client: %s\n",
                one_rate / anchor_rate >= 0.8 ? "met" : "MISSED");
    return 0;
}
