// kolvrane-devsim: the device-manager-server simulator as a program. Announces the configured
// devices and its admin service on the loopback interface (unless the configuration names other
// interfaces), serves them until interrupted.
#include "device_simulator.h"
#include "frame/log.h"
#include "frame/settings.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void usage(std::FILE* out) {
    std::fputs("usage: kolvrane-devsim --config FILE [--log FILE] [--state FILE]\n"
               "Serves the devices of FILE (JSON: \"devices\", \"server_version\", \"admin\",\n"
               "\"beacon_port\", \"interfaces\"; see tools/devsim/devices.json) until interrupted.\n"
               "--state keeps each device's flash (parts, startable application, firmware version)\n"
               "in FILE across restarts of the simulator.\n",
               out);
}

} // namespace

int main(int argc, char** argv) {
    std::string config_file;
    std::string log_file;
    std::string state_file;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if ((a == "--config" || a == "--log" || a == "--state") && k + 1 < args.size()) {
            (a == "--config" ? config_file : a == "--log" ? log_file : state_file) = args[++k];
            continue;
        }
        std::fprintf(stderr, "kolvrane-devsim: unexpected argument \"%s\"\n", a.c_str());
        usage(stderr);
        return 2;
    }
    if (config_file.empty()) {
        usage(stderr);
        return 2;
    }
    devsim::SimConfig config;
    try {
        config = devsim::load_config(config_file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kolvrane-devsim: %s\n", e.what());
        return 2;
    }
    config.state_file = state_file;
    if (!log_file.empty())
        frame::KolvraneLogger::open(log_file);
    settingskit::settings().set("NET_INTERFACES", config.interfaces);
    // The preferences (accept remote connections) are the manager server's own.
    if (!settingskit::settings().has("DEVICE_SLUG"))
        settingskit::settings().set("DEVICE_SLUG", "managerserver");

    // Signals are taken by this thread alone, so block them before the server threads start.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    devsim::DeviceSimulator simulator(config);
    try {
        simulator.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kolvrane-devsim: cannot start: %s\n", e.what());
        return 1;
    }
    for (devsim::SimDevice* d : simulator.devices())
        std::printf("device %s %s (%s) mode %s port %d\n", d->serial().c_str(),
                    d->config().device_name.c_str(), d->product_id().c_str(), d->mode().c_str(), d->port());
    if (auto* admin = simulator.admin())
        std::printf("admin port %d\n", admin->port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    simulator.stop();
    return 0;
}
