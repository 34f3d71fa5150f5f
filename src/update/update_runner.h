#pragma once
// Runs installations below every window: a selection is installed entry by entry, each due
// component once and in the order of the policy, with its outcome as a value. Every path that
// installs (the update button, a row, a first install, the elevated resume, the add-drivers
// procedure, the automatic server installation, the flash station) comes through here, one
// installation at a time in the process.
#include "sw_bundle/install_outcome.h"
#include "sw_bundle/update_ui.h"
#include "update/install_policy.h"
#include "update/installation_slot.h"
#include "update/selection.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace update {

struct ComponentResult {
    std::string name;
    std::string type;
    std::string version;
    bool skipped = false;
    std::string skip_reason;
    sw_bundle::InstallOutcome outcome;
};

struct BundleResult {
    std::string key;
    std::string slug;
    std::string version;
    /// The entry's device was not found: nothing was tried, and it is no failure.
    bool device_missing = false;
    /// Every due component succeeded (also when none was due).
    bool ok = false;
    /// Something was installed.
    bool installed = false;
    bool reboot = false;
    /// The how-to page is due for this bundle (a device's old USB driver on Windows).
    bool howto = false;
    std::vector<ComponentResult> components;
};

struct RunResult {
    /// What held the installation slot when this run was refused; none when it ran.
    std::optional<std::string> refused;
    std::vector<BundleResult> bundles;

    bool all_ok() const;
    bool reboot() const;
    bool howto() const;
    /// One success per bundle that was tried, in installation order.
    std::vector<bool> successes() const;
};

struct RunnerServices {
    InstallPolicy policy;
    /// The device of a serial number, waiting a while for it to be announced; none when it does
    /// not come. Called on the runner's thread.
    std::function<std::shared_ptr<dev::RemoteDevice>(const std::string& serial)> find_device;
    /// Tells the online service of a bundle installed in full; best effort (failures logged).
    std::function<void(const std::string& slug, const std::string& version, const dev::RemoteDevice* device)>
        confirm_install;
    /// Asked before a device's firmware is written: why it must not be, or none to go on.
    std::function<std::optional<std::string>(const std::string& serial, dev::RemoteDevice& device)>
        firmware_gate;
};

class UpdateRunner {
public:
    explicit UpdateRunner(RunnerServices services);

    /// Worker thread: installs `selection` in order, reporting into `progress`. Refused, with
    /// nothing done and the reason shown, while another installation holds the slot. `stop`
    /// ends the run between components (a component being installed finishes).
    RunResult run(Selection& selection, sw_bundle::DriskUpdateI& progress, std::stop_token stop = {},
                  const std::string& what = "An update");

    /// One bundle (its latest version) for `device`; the caller holds the slot.
    BundleResult install_bundle(sw_bundle::BundleOfVersions& bundle, dev::RemoteDevice* device,
                                sw_bundle::DriskUpdateI& progress, std::stop_token stop = {});
    /// One component, its outcome recorded in the history and, when `report`, shown as SUCCESS
    /// or FAILED with its cause; the caller holds the slot.
    ComponentResult install_component(sw_bundle::SwControl& component, dev::RemoteDevice* device,
                                      sw_bundle::DriskUpdateI& progress, bool report = true);

    const RunnerServices& services() const { return m_services; }

private:
    RunnerServices m_services;
};

/// The console line under a FAILED one: the cause in plain words and what to do.
std::string cause_line(const sw_bundle::InstallOutcome& outcome);

} // namespace update
