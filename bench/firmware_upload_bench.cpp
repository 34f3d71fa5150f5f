// Writing a 1 MiB firmware part by the block method against the simulated boot loader on
// loopback, with 304-byte blocks (a Pellin 16) and with 48-byte blocks (a Brennaq): the whole
// update's time and the block transfer's exchange rate, against the same exchanges from a
// minimal client (bare socket, every frame built beforehand, answers read but not decoded) and
// from RemoteDevice with prebuilt arguments. Each figure is the best of a few rounds.
// Targets: the 304-byte update under 3 s; the protocol's exchange rate at least 0.8 of the
// minimal client's.
#include "bench_support.h"
#include "dev/remote_device.h"
#include "frame/log.h"
#include "frame/preferences.h"
#include "frame/settings.h"
#include "net/framing.h"
#include "sim_boot_loader.h"
#include "sim_device.h"
#include "sim_firmware_bundle.h"
#include "toolkit/json_bytes.h"
#include "updater/device_update_protocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

// 1,048,576 bytes, a multiple of neither block size, so the last block is always a partial one.
constexpr std::size_t kPartSize = 1 << 20;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Repeatable test data: the same seed gives the same bytes. The product alone would repeat every
// 256 bytes; `k >> 11` changes the pattern every 2 KiB. With seed 7, byte 0 is 7 and byte 2048 is
// 7 ^ 1 = 6.
std::vector<std::uint8_t> part_data(unsigned seed) {
    std::vector<std::uint8_t> data(kPartSize);
    for (std::size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<std::uint8_t>((k * 131 + seed) ^ (k >> 11));
    return data;
}

/// Times the block transfer: from the first block to the last percentage.
class TimingUI : public sw_bundle::DriskUpdateI {
public:
    void start_progress() override {}
    // -2 marks the start of the transfer and other negative values are ignored. Each percentage
    // overwrites m_last, so the time of the last one remains.
    void set_progress(int percent) override {
        if (percent == -2)
            m_first = Clock::now();
        else if (percent >= 0)
            m_last = Clock::now();
    }
    void set_progress_label(const std::string&) override {}
    void show_info(const std::string&) override {}
    // Only meaningful after an upload that reported both -2 and a percentage.
    double transfer_seconds() const { return std::chrono::duration<double>(m_last - m_first).count(); }

private:
    Clock::time_point m_first{}, m_last{};
};

// Keeps the configuration beside the simulator, because announcement() reads the serial number and
// the ids from it.
struct Device {
    devsim::DeviceConfig config;
    std::unique_ptr<devsim::SimDevice> sim;
};

// Starts a fresh simulated device in boot mode on loopback. Every measurement boots its own, so
// the boot loader's record holds that run alone. The caller stops it.
Device boot_device(const std::string& serial, net::BeaconServer& beacon) {
    Device d;
    d.config = devsim::parse_device({{"serial_number", serial}, {"mode", "boot"}});
    // Must be set before the simulator is built from the configuration below; it leaves the block
    // method as the one to measure.
    d.config.boot_loader.fast_upload = false;
    net::MultiInterfaceServerOptions options;
    options.addresses = [] { return std::vector<net::IpAddressInfo>{net::IpAddressInfo("127.0.0.1", "lo")}; };
    d.sim = std::make_unique<devsim::SimDevice>(d.config, "1.0.80", beacon, options);
    d.sim->start();
    return d;
}

// Builds by hand the service description a client would otherwise learn from a beacon. The device
// must be started, since the port is asked from it.
net::ServiceInfo announcement(const Device& d) {
    net::ServiceInfo info;
    info.ip = "127.0.0.1";
    info.port = d.sim->port();
    info.uuid = d.sim->uuid();
    info.name = "bench";
    info.type = net::CONTROL_SERVICE_TYPE;
    info.properties = {{"serial_number", d.config.serial_number},
                       {"mode", "boot"},
                       {"device_name", d.config.device_name},
                       {"hardware_version", "1"},
                       {"firmware_version", "1"},
                       {"connection_type", "usb"},
                       {"vendor_id", d.config.vendor_id},
                       {"product_id", d.config.boot_product_id}};
    return info;
}

// The defaults stand for "no run yet": any real time beats 1e9 s, and zero exchanges tell main
// that no run succeeded. per_second() is then 0.
struct Rate {
    double seconds = 1e9;
    long exchanges = 0;
    bool ok = true;
    double per_second() const { return exchanges / seconds; }
};

/// The boot loader's exchange sequence for one part as (command, arguments, keyword arguments).
struct Exchange {
    std::string command;
    Json args;
    Json kwargs;
};

// Lists the update command, one extra ready query, a ready and a send per block, and a closing
// ready. With 304-byte blocks, 1 MiB takes 3450 blocks, so 2 + 2 * 3450 + 1 = 6903 exchanges;
// 48-byte blocks take 21,846 blocks and 43,695 exchanges.
std::vector<Exchange> exchange_sequence(int block, const std::vector<std::uint8_t>& data) {
    const Json part_args = Json::array({1, data.size(), data.size(), devsim::crc32_of(data), "cpu.bin"});
    std::vector<Exchange> out;
    out.push_back({"get_cmd_update_code", part_args, {{"ext2", 0}, {"ext3", true}}});
    // Each ready query carries the block sent before it. Nothing has been sent yet at this point,
    // so the first two carry zeros.
    std::vector<std::uint8_t> previous(static_cast<std::size_t>(block), 0);
    out.push_back({"get_cmd_ready", Json::array({toolkit::bytes_value(previous)}), Json::object()});
    for (std::size_t address = 0, number = 0; address < data.size(); address += block, ++number) {
        out.push_back({"get_cmd_ready", Json::array({toolkit::bytes_value(previous)}), Json::object()});
        // Every chunk has the full block size. At 304 bytes the last one holds 80 bytes of data,
        // and the other 224 stay zero.
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(block), 0);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(address),
                    std::min<std::size_t>(block, data.size() - address), chunk.begin());
        // `ext2` is the block's number from 0 and `ext3` its byte offset, so the second 304-byte
        // block has 1 and 304.
        out.push_back({"get_cmd_send_data",
                       Json::array({toolkit::bytes_value(chunk)}),
                       {{"ext2", number}, {"ext3", address}}});
        previous = chunk;
    }
    out.push_back({"get_cmd_ready", Json::array({toolkit::bytes_value(previous)}), Json::object()});
    return out;
}

/// The minimal client: every frame of the sequence built before the clock starts, answers read
/// but not decoded.
Rate minimal_client(const std::string& serial, net::BeaconServer& beacon) {
    Device d = boot_device(serial, beacon);
    std::vector<std::string> frames;
    // The block size comes from the simulated boot loader, so the same code serves both devices.
    for (const Exchange& e : exchange_sequence(d.sim->boot_loader()->report_size(), part_data(7)))
        frames.push_back(toolkit::to_json(Json::array({e.command, e.args, e.kwargs})));

    net::Socket raw(net::AddressFamily::V4, net::SocketKind::Stream);
    // Without this, the system may hold small frames back while it waits for an acknowledgement,
    // and the rate would show that delay.
    raw.set_nodelay(true);
    raw.set_timeout(5.0);
    raw.connect(net::make_address("127.0.0.1", d.sim->port()));
    Rate r;
    const auto start = Clock::now();
    // Strictly one frame and then its answer, as in the other two clients, so the rates can be
    // compared. An empty answer fails the run but does not end the loop.
    for (const std::string& f : frames) {
        net::writefull(raw, f);
        if (net::readfull(raw).empty())
            r.ok = false;
    }
    r.seconds = seconds_since(start);
    r.exchanges = static_cast<long>(frames.size());
    raw.close();
    // The answers were not decoded, so the boot loader's record decides whether the sequence
    // worked: it must hold exactly the one entry {0, true}.
    r.ok = r.ok && d.sim->boot_loader()->record().written == std::vector<std::pair<int, bool>>{{0, true}};
    d.sim->stop();
    return r;
}

/// The same sequence through RemoteDevice::request with the arguments built beforehand: what
/// the client alone costs, without the protocol's own work.
Rate remote_device_client(const std::string& serial, net::BeaconServer& beacon) {
    Device d = boot_device(serial, beacon);
    // Built before the clock starts, so the loop below times the requests and not the making of
    // their arguments.
    const auto sequence = exchange_sequence(d.sim->boot_loader()->report_size(), part_data(11));
    dev::RemoteDevice device(announcement(d));
    device.start();
    Rate r;
    const auto start = Clock::now();
    for (const Exchange& e : sequence)
        if (!device.request(e.command, e.args, e.kwargs, true))
            r.ok = false;
    r.seconds = seconds_since(start);
    r.exchanges = static_cast<long>(sequence.size());
    // Having an answer to each request is not enough; the boot loader must also have recorded the
    // part as the single entry {0, true}.
    r.ok = r.ok && d.sim->boot_loader()->record().written == std::vector<std::pair<int, bool>>{{0, true}};
    device.stop();
    d.sim->stop();
    return r;
}

// total_seconds covers the whole upload_bundle call, `transfer` only the block phase that TimingUI
// saw.
struct Update {
    double total_seconds = 1e9;
    Rate transfer;
};

// Runs the real update protocol on the bundle against a fresh device, with TimingUI in place of a
// user interface.
Update launcher_update(const std::string& serial, net::BeaconServer& beacon, const fs::path& bundle) {
    Device d = boot_device(serial, beacon);
    dev::RemoteDevice device(announcement(d));
    device.start();
    TimingUI ui;
    updater::DeviceUpdateProtocol protocol(device, ui);
    Update u;
    const auto start = Clock::now();
    u.transfer.ok = protocol.upload_bundle(bundle.string());
    u.total_seconds = seconds_since(start);
    u.transfer.seconds = ui.transfer_seconds();
    // Two exchanges per block, a ready and a send: 3450 blocks count as 6900. The few exchanges
    // around the blocks are left out, which hardly matters at this size.
    u.transfer.exchanges = 2L * d.sim->boot_loader()->record().blocks;
    device.stop();
    d.sim->stop();
    return u;
}

} // namespace

int main() {
    // Destroyed last, after the beacon declared below, so the folder outlives what uses it.
    benchsupport::ScratchRun scratch("kolvrane-firmware-bench");
    const fs::path& dir = scratch.dir();

    const fs::path bundle = dir / "firmware.zip";
    // Written once, before any clock starts; every round of both devices reads the same bundle.
    devsim::write_firmware_bundle(bundle.string(), "9.9.9", {{"cpu.bin", 0, 1, part_data(3), {}, {}}});

    net::BeaconServer beacon; // not started: nothing leaves the machine
    std::printf("1 MiB firmware part, block method, simulated boot loader on 127.0.0.1, best of %d\n",
                kRounds);
    bool all_met = true;
    // The serial number selects the simulated device and with it the block size. The labels are
    // also compared below, so the text for 304 bytes must match there.
    for (const auto& [serial, label] :
         {std::pair{"4100000000017", "304-byte blocks"}, std::pair{"3600000000019", " 48-byte blocks"}}) {
        Rate minimal, client;
        Update best;
        // The three clients take turns in each round, so changing load on the machine falls on all
        // of them. Failed runs are never kept as best.
        for (int round = 0; round < kRounds; ++round) {
            const Rate m = minimal_client(serial, beacon);
            if (m.ok && m.seconds < minimal.seconds)
                minimal = m;
            const Rate c = remote_device_client(serial, beacon);
            if (c.ok && c.seconds < client.seconds)
                client = c;
            const Update u = launcher_update(serial, beacon, bundle);
            // The choice goes by transfer time. The total printed later belongs to that same run
            // and need not be the shortest total of all rounds.
            if (u.transfer.ok && u.transfer.seconds < best.transfer.seconds)
                best = u;
        }
        // Zero exchanges mean that no round succeeded for that client. Stopping here also keeps
        // the ratios below from dividing by a zero rate.
        if (minimal.exchanges == 0 || client.exchanges == 0 || best.transfer.exchanges == 0) {
            std::printf("%s: FAILED (a run did not complete)\n", label);
            all_met = false;
            continue;
        }
        // Rates are compared rather than times, because the two count slightly different numbers
        // of exchanges. 6000/s against 8000/s gives 0.75, which misses the target.
        const double ratio = best.transfer.per_second() / minimal.per_second();
        std::printf("%s: update %.2f s (block transfer %.2f s, %ld exchanges, %.0f/s)\n", label,
                    best.total_seconds, best.transfer.seconds, best.transfer.exchanges,
                    best.transfer.per_second());
        std::printf(
            "%s: minimal client %.0f/s; RemoteDevice with prebuilt arguments %.0f/s (%.2f of minimal)\n",
            label, minimal.per_second(), client.per_second(), client.per_second() / minimal.per_second());
        std::printf("%s: protocol/minimal ratio %.2f (target >= 0.8: %s); protocol/RemoteDevice %.2f\n",
                    label, ratio, ratio >= 0.8 ? "met" : "MISSED",
                    best.transfer.per_second() / client.per_second());
        // The limit of 3 s applies to the large blocks only; 48-byte blocks need more than six
        // times as many exchanges.
        if (std::string(label) == "304-byte blocks")
            std::printf("%s: update time target < 3 s: %s\n", label,
                        best.total_seconds < 3 ? "met" : "MISSED");
    }
    // The exit code is 1 only if some client had no successful round. Missed targets appear in the
    // output alone.
    return all_met ? 0 : 1;
}
