// The main window's responsiveness during an update: the UI thread's event-loop latency (a
// 10 ms timer that measures its own lateness), p50/p99/max, while the update process writes a
// firmware bundle into a simulated device and a 256 MiB component downloads over HTTPS from
// 127.0.0.1, both reporting progress to the window. A quiet second of the same window is the
// reference.
#include "bench_support.h"
#include "lateness_probe.h"
#include "control/component_registry.h"
#include "control/firmware.h"
#include "device_simulator.h"
#include "frame/cmdline.h"
#include "launcher/application.h"
#include "launcher/device_row.h"
#include "launcher/kit/console_dialog.h"
#include "launcher/main_dialog.h"
#include "net/beacon_browser.h"
#include "sim_firmware_bundle.h"
#include "toolkit/download.h"
#include "toolkit/sha512.h"
#include "vorn_simulator.h"

#include <QEventLoop>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
// 256 times 1,048,576, which is 268,435,456 bytes.
constexpr std::uint64_t kDownloadSize = 256ull << 20;
const std::string kSerial = "2100000000015";

// Seconds on the steady clock, which clock adjustments do not move. Only differences between two
// calls mean anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Runs the event loop until `done` holds, recording how late a 10 ms timer fires (ms, sorted).
std::vector<double> probe_until(const std::function<bool()>& done, double limit) {
    benchsupport::LatenessProbe probe(10);
    probe.start();
    const double end = now_seconds() + limit;
    // Must run on the UI thread, whose event loop it drives. Each call handles pending events for
    // about 5 ms at most, so the condition and the limit are checked often. Reaching the limit
    // ends the loop just like success does; a caller that cares has to test the condition again.
    while (!done() && now_seconds() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return probe.stop();
}

double pct(const std::vector<double>& v, double p) {
    return benchsupport::LatenessProbe::percentile(v, p);
}

void print(const char* what, const std::vector<double>& v) {
    // The values arrive in ascending order, so the last one is the maximum; an empty series prints
    // 0 for it.
    std::printf("%-44s p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  (%zu ticks)\n", what, pct(v, 0.5),
                pct(v, 0.99), v.empty() ? 0.0 : v.back(), v.size());
}

} // namespace

int main(int argc, char** argv) {
    benchsupport::ScratchRun run("update_process_bench");
    // Qt picks its platform plugin when the application object is built, so this has to come
    // before the next line. The window then needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    launcher::Application app(argc, argv);
    auto& s = settingskit::settings();
    s.set("CP_VERSION", "1.0.0");
    frame::parse_launcher_cmd_args({"bench_update_process_bench"});
    control::register_component_maker();

    // The files: a firmware bundle of two 512 KiB parts and the big download.
    const fs::path files = run.dir() / "files";
    fs::create_directories(files);
    std::vector<std::uint8_t> part(512 * 1024);
    // The cast keeps the low 8 bits: k = 9 gives 279, stored as 23. The pattern repeats every 256
    // bytes, and both bundle parts share it.
    for (std::size_t k = 0; k < part.size(); ++k)
        part[k] = static_cast<std::uint8_t>(k * 31);
    devsim::write_firmware_bundle((files / "kestra16-2.4.0.zip").string(), "2.4.0",
                                  {{"cpu.bin", 0, 12, part, std::nullopt, std::nullopt},
                                   {"imx1.bin", 5, "1.1", part, std::nullopt, std::nullopt}});
    benchsupport::write_random_file(files / "big.bin", kDownloadSize);
    vornsim::SimOptions vo;
    vo.client_id = "BenchClient";
    vo.client_secret = "BenchSecret";
    vornsim::VornSimulator vorn(vo);
    vorn.set_catalog(Json::parse(R"({"bundles": {
        "kestra16": {"name": "Kestra 16", "description": "Kestra 16", "device_code": "210", "versions": [
            {"version": "1.1.0", "components": [{"name": "Kestra 16 Firmware", "slug": "firmware-kestra16",
             "version": "2.4.0", "changes": "", "file": "kestra16-2.4.0.zip"}]}]},
        "big": {"name": "Big", "description": "", "versions": [{"version": "1.0", "components": [
            {"name": "Big", "slug": "panel-big", "version": "1.0", "changes": "", "file": "big.bin"}]}]}}})"),
                     files.string());
    // Both server addresses and both CA files come from the local simulator, and they are set
    // before the window, the update and the download are started.
    s.set("VORN_UM_SERVER", vorn.url());
    s.set("VORN_DFM_SERVER", vorn.url());
    s.set("VORN_CA_FILE", vorn.ca_file());
    s.set("DOWNLOAD_CA_FILE", vorn.ca_file());

    // The device on a beacon port of our own.
    net::BeaconBrowser::Options bo;
    // The port falls between 26008 and 27007; process 4321 gets 26329. Two runs side by side
    // collide only if their process ids differ by a multiple of 1000.
    bo.port = 26008 + (::getpid() % 1000);
    net::BeaconBrowser browser(bo);
    net::BeaconServiceListener keep;
    // The browser is handed a pointer to the listener, so the listener has to stay in scope while
    // the browser runs.
    browser.register_service_handler(net::CONTROL_SERVICE_TYPE, &keep);
    browser.start();
    devsim::SimConfig config;
    // The simulator has to use the browser's port, or the window would never get a device row.
    config.beacon_port = bo.port;
    devsim::DeviceConfig device = devsim::parse_device({{"serial_number", kSerial}});
    // Differs from the bundle's 2.4.0, so the wait near the end of main can tell that the new
    // firmware is running.
    device.firmware_version = "1.4.2";
    device.restart_delay = 0.2;
    config.devices = {device};
    devsim::DeviceSimulator sim(config);
    sim.start();
    // Firmware components created during the update get this bench's browser and these short
    // waits. The browser is captured by reference, which holds because it lives in main until the
    // process exits. A missing target becomes an empty string.
    control::register_component_class("Firmware", [&browser](const std::optional<std::string>& target) {
        control::FirmwareOptions o;
        o.boot_wait_seconds = 20;
        o.update.poll_interval = 0.01;
        o.update.failure_wait = 0;
        return std::make_unique<control::Firmware>(target.value_or(""), &browser, o);
    });

    launcher::MainDialog::Options o;
    o.storage = frame::get_slug_storage(frame::StorageFormat::JSON);
    o.browser = &browser;
    // A fixed text stands in for the news, so fetching it adds no network traffic to the
    // measurement.
    o.timing.fetch_news = [] { return std::optional<std::string>("news"); };
    o.close_stores = false;
    o.monitor.timeout_interval = 1e9;
    // Any pause at the end of the update would otherwise count towards the update time printed
    // below.
    o.update_end_pause_seconds = 0;
    auto* window = new launcher::MainDialog(std::move(o));
    window->show();
    // Waits up to 20 seconds for the simulated device to appear in the window; the latencies of
    // this start-up phase are thrown away.
    probe_until([&] { return !window->device_rows().empty(); }, 20);
    // The condition never holds, so this runs for the full second, which is room for about 100
    // ticks of the 10 ms timer.
    const auto quiet = probe_until([] { return false; }, 1.0);

    // The selection as the row makes it, with the catalogue's record.
    launcher::MainDialog::Selection selection;
    const std::string firmware_url = vorn.url("/software/firmware/kestra16/2.4.0/kestra16-2.4.0.zip");
    const Json records =
        Json::array({Json{{"name", "Kestra 16 Firmware"},
                          {"slug", "firmware-kestra16"},
                          {"version", "2.4.0"},
                          {"url", firmware_url},
                          {"hash_sha512", toolkit::file_sha512((files / "kestra16-2.4.0.zip").string())},
                          {"changes", ""}}});
    selection.emplace_back(
        kSerial, sw_bundle::BundleOfVersions::from_data(
                     Json{{"slug_str", "kestra16"},
                          {"name", "Kestra 16"},
                          {"description", "Kestra 16"},
                          {"versions", Json::array({Json{{"version", "1.1.0"}, {"components", records}}})},
                          {"changelist", ""}}));

    // Each thread stores its seconds before it sets its done flag, so whoever sees the flag also
    // sees the time. The results vector is not atomic and is read only after the join.
    std::atomic<bool> update_done{false}, download_done{false};
    std::atomic<double> update_seconds{0}, download_seconds{0};
    const double t0 = now_seconds();
    std::vector<bool> results;
    // The update runs on a thread of its own because the main thread has to keep the event loop
    // turning for the probe.
    std::thread updater([&] {
        window->update_process(selection, &results);
        update_seconds = now_seconds() - t0;
        update_done = true;
    });
    const std::string big_digest = toolkit::file_sha512((files / "big.bin").string());
    std::thread downloader([&] {
        // An exception leaving a thread function would end the process. Caught here, a failed
        // download is reported and still sets download_done, so the probe loop does not wait out
        // its 300 seconds.
        try {
            toolkit::download_file_cached(
                vorn.url("/software/panel/big/1.0/big.bin"), [window](int p) { window->set_progress(p); },
                (run.dir() / "cache").string(), big_digest, 600);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "download failed: %s\n", ex.what());
        }
        download_seconds = now_seconds() - t0;
        download_done = true;
    });
    const auto busy = probe_until([&] { return update_done && download_done; }, 300);
    // Joining comes after the probe because it blocks the UI thread, and no events would be
    // handled while either worker was still busy.
    updater.join();
    downloader.join();

    // The device restarts into its application after the update.
    probe_until([&] { return sim.device(kSerial).firmware_version() == "2.4.0"; }, 10);
    std::printf("firmware update %.2f s (%s, device now at %s), 256 MiB download %.2f s\n",
                update_seconds.load(), results.size() == 1 && results[0] ? "success" : "FAILED",
                sim.device(kSerial).firmware_version().c_str(), download_seconds.load());
    print("UI event-loop lateness, quiet window:", quiet);
    print("UI event-loop lateness, update + download:", busy);
    // _Exit need not flush stdio buffers, so the report is pushed out first. It also runs no
    // destructors, which is why the window made with new is never deleted.
    std::fflush(stdout);
    std::_Exit(0);
}
