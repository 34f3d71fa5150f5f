// Request/answer exchanges per second between RemoteDevice and the simulated manager server
// on loopback: "get_echo" with a 304-byte payload sent as a byte list and echoed back. The same
// exchange from a minimal client (bare socket, prebuilt frame, answer read but not decoded)
// in the same run gives the reference; medians of rounds taken in turns.
// Targets: RemoteDevice at least 0.95 of the minimal client and at least 3,000 exchanges/s.
#include "bench_support.h"
#include "dev/remote_device.h"
#include "device_simulator.h"
#include "frame/log.h"
#include "frame/preferences.h"
#include "frame/settings.h"
#include "net/framing.h"
#include "toolkit/json_bytes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

constexpr double kSeconds = 2.0;
constexpr int kRounds = 3;

struct Rate {
    long exchanges = 0;
    long failures = 0;
    double per_second = 0;
};

Rate measure(const std::function<bool()>& exchange) {
    for (int k = 0; k < 200; ++k) // warm-up
        exchange();
    Rate r;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(kSeconds);
    while (Clock::now() < end)
        (exchange() ? r.exchanges : r.failures)++;
    r.per_second = r.exchanges / std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

Rate median(std::vector<Rate> rounds) {
    std::sort(rounds.begin(), rounds.end(),
              [](const Rate& a, const Rate& b) { return a.per_second < b.per_second; });
    return rounds[rounds.size() / 2];
}

} // namespace

int main() {
    benchsupport::ScratchRun scratch("kolvrane-device-bench");

    net::BeaconServer beacon; // not started: nothing leaves the machine
    net::MultiInterfaceServerOptions options;
    options.addresses = [] { return std::vector<net::IpAddressInfo>{net::IpAddressInfo("127.0.0.1", "lo")}; };
    devsim::DeviceConfig config = devsim::parse_device({{"serial_number", "4100000000017"}});
    devsim::SimDevice simulated(config, "1.0.80", beacon, options);
    simulated.start();

    net::ServiceInfo info;
    info.ip = "127.0.0.1";
    info.port = simulated.port();
    info.uuid = simulated.uuid();
    info.name = "bench";
    info.type = net::CONTROL_SERVICE_TYPE;
    info.properties = {{"serial_number", config.serial_number},
                       {"mode", "app"},
                       {"device_name", config.device_name},
                       {"hardware_version", "1"},
                       {"firmware_version", "1"},
                       {"connection_type", "usb"},
                       {"vendor_id", config.vendor_id},
                       {"product_id", config.product_id}};

    std::vector<std::uint8_t> payload(304);
    for (std::size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<std::uint8_t>(k * 7);
    const Json args = Json::array({toolkit::bytes_value(payload)});

    // Minimal client: one connection, the command text built once.
    net::Socket raw(net::AddressFamily::V4, net::SocketKind::Stream);
    raw.set_nodelay(true);
    raw.set_timeout(5.0);
    raw.connect(net::make_address("127.0.0.1", simulated.port()));
    const std::string command = toolkit::to_json(Json::array({"get_echo", args, Json::object()}));
    dev::RemoteDevice device(info);
    device.start();
    // Three rounds each, taken in turns, and the medians compared: one round is at the mercy of
    // whatever else the machine does meanwhile.
    std::vector<Rate> minimal_rounds, client_rounds;
    for (int round = 0; round < kRounds; ++round) {
        minimal_rounds.push_back(measure([&] {
            net::writefull(raw, command);
            return !net::readfull(raw).empty();
        }));
        client_rounds.push_back(measure([&] {
            auto answer = device.request("get_echo", args);
            return answer && answer->is_binary() && answer->get_binary().size() == payload.size();
        }));
    }
    raw.close();
    device.stop();
    simulated.stop();
    const Rate minimal = median(minimal_rounds), client = median(client_rounds);

    const double ratio = client.per_second / minimal.per_second;
    std::printf("device exchanges on 127.0.0.1 (get_echo, 304-byte payload as a byte list, medians of %d "
                "rounds of %.0f s each, in turns)\n",
                kRounds, kSeconds);
    std::printf("minimal client: %8.0f exchanges/s (%ld, %ld failed)\n", minimal.per_second,
                minimal.exchanges, minimal.failures);
    std::printf("RemoteDevice  : %8.0f exchanges/s (%ld, %ld failed)\n", client.per_second, client.exchanges,
                client.failures);
    std::printf("ratio %.2f (target >= 0.95): %s; rate target >= 3000/s: %s\n", ratio,
                ratio >= 0.95 ? "met" : "MISSED", client.per_second >= 3000 ? "met" : "MISSED");
    return 0;
}
