/*
 * Gathers findings about the device, its control panel and the computer's power, and boils them
 * down to one refusal text or none. firmware_gate runs the probes in turn, taking those set in the
 * options and falling back on the functions here or the system's power source. The *_check
 * functions do no probing: they turn a finding into a level and a sentence. Only blocking results
 * reach the gate's caller; warnings and passes are dropped there.
 */
#include "update/firmware_gate.h"

#include "control/panel.h"
#include "dev/device_catalog.h"
#include "dev/remote_device.h"
#include "frame/log.h"
#include "frame/threads.h"

#include <chrono>
#include <cstring>
#include <future>
#include <vector>

namespace update {

namespace {
const char* const kBrand = "Kolvrane ";
} // namespace

bool device_answers(const std::shared_ptr<dev::RemoteDevice>& device, double timeout) {
    // The request may outlive the wait (the client has a time-out of its own): the thread keeps
    // the device and the promise alive until it returns.
    auto answered = std::make_shared<std::promise<bool>>();
    auto future = answered->get_future();
    frame::start_thread("Device_Check", [device, answered] {
        bool ok = false;
        try {
            device->start(); // connects unless connected; the installation does the same
            ok = device->request("get_firmware").has_value();
        } catch (const std::exception& ex) {
            frame::w("Device check of", device->serial, "failed:", ex.what());
        }
        // Reached after a caught failure too, so a refused connection ends the wait at once
        // instead of using up the timeout.
        answered->set_value(ok);
    }).detach();
    // get() is called only once the result is ready, since it would otherwise block past the
    // timeout. A late answer counts as none, and dropping a promise's future does not wait for the
    // thread.
    return future.wait_for(std::chrono::duration<double>(timeout)) == std::future_status::ready &&
           future.get();
}

bool panel_running(const std::string& serial) {
    try {
        return static_cast<bool>(control::Panel(serial).version_running());
    } catch (const std::exception& ex) {
        frame::w("Cannot tell whether a control panel of", serial, "runs:", ex.what());
        return false;
    }
}

std::string device_label(const std::string& serial) {
    std::string name;
    try {
        name = dev::get_device_info(serial).name;
    } catch (const std::exception&) {
        return "The device with serial " + serial;
    }
    // Matches at the start only: "Kolvrane Kestra 16" becomes "Kestra 16", while the brand further
    // inside a name stays.
    if (name.rfind(kBrand, 0) == 0)
        name.erase(0, std::strlen(kBrand));
    return name + " (serial " + serial + ")";
}

PreflightCheck power_check(const std::optional<platform::PowerStatus>& status) {
    // The empty status must be ruled out first because the battery test dereferences it. An
    // unknown source only warns, so it does not stop the write.
    if (!status || status->supply == platform::PowerSupply::Unknown)
        return {CheckLevel::Warning,
                "The power source of this computer is unknown. Keep it connected to mains power."};
    if (platform::runs_on_battery(*status))
        return {CheckLevel::Blocking, "This computer runs on battery. Connect it to mains power."};
    return {CheckLevel::Passed, "This computer runs on mains power."};
}

PreflightCheck answer_check(const std::string& serial, bool answers) {
    if (!answers)
        return {CheckLevel::Blocking, device_label(serial) + " does not answer. Check its cable and power."};
    return {CheckLevel::Passed, device_label(serial) + " answers."};
}

PreflightCheck panel_check(const std::string& serial, bool running) {
    if (running)
        return {CheckLevel::Blocking,
                "The control panel of " + device_label(serial) +
                    " is running and holds the device. Close it, then press Check again."};
    return {CheckLevel::Passed, "No control panel holds " + device_label(serial) + "."};
}

std::optional<std::string> firmware_gate(const std::string& serial,
                                         const std::shared_ptr<dev::RemoteDevice>& device,
                                         const FirmwarePreflightOptions& options) {
    std::vector<PreflightCheck> checks;
    // A device in its boot loader answers only the boot loader's requests: writing it is its repair.
    if (!device || device->mode == "app") {
        // A null device enters this branch on purpose and counts as not answering, which blocks.
        // The same test guards the dereference for the option's probe.
        const bool answers =
            device && (options.device_answers ? options.device_answers(*device, options.answer_timeout)
                                              : device_answers(device, options.answer_timeout));
        checks.push_back(answer_check(serial, answers));
    }
    checks.push_back(
        panel_check(serial, options.panel_running ? options.panel_running(serial) : panel_running(serial)));
    // Stays empty when the reading throws, which power_check turns into a warning rather than a
    // refusal.
    std::optional<platform::PowerStatus> power;
    try {
        power = options.power ? options.power() : platform::make_power_source()->status();
    } catch (const std::exception& ex) {
        frame::w("Cannot read the power source:", ex.what());
    }
    checks.push_back(power_check(power));
    std::string blocked;
    // All blocking texts are joined by single spaces, so a silent device on a battery-run computer
    // gets both sentences in one message.
    for (const auto& check : checks)
        if (check.level == CheckLevel::Blocking)
            blocked += (blocked.empty() ? "" : " ") + check.text;
    if (blocked.empty())
        return std::nullopt;
    return blocked;
}

} // namespace update
