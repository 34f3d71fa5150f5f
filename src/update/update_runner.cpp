#include "update/update_runner.h"

#include "dev/remote_device.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "sw_bundle/install_history.h"
#include "sw_bundle/pending_firmware.h"
#include "sw_bundle/sw_control.h"
#include "update/firmware_gate.h"

#include <QString>

#include <algorithm>

namespace update {

using sw_bundle::InstallError;
using sw_bundle::InstallOutcome;

namespace {

std::string escaped(const std::string& text) {
    return QString::fromStdString(text).toHtmlEscaped().toStdString();
}

void record_skipped(sw_bundle::SwControl& component, dev::RemoteDevice* device, const InstallPolicy& policy,
                    const std::string& reason) {
    try {
        auto record = sw_bundle::record_of(component, device, sw_bundle::kResultSkipped);
        record.error = policy.mode_of(component.type.value_or("")) == kNever
                           ? "Install mode \"Never\""
                           : "Install mode \"If newer\": " + reason;
        sw_bundle::InstallHistory::launcher().append(record);
    } catch (const std::exception& ex) {
        frame::e("Install history not written:", ex.what());
    }
}

} // namespace

bool RunResult::all_ok() const {
    return !refused && std::all_of(bundles.begin(), bundles.end(),
                                   [](const BundleResult& b) { return b.device_missing || b.ok; });
}

bool RunResult::reboot() const {
    return std::any_of(bundles.begin(), bundles.end(), [](const BundleResult& b) { return b.reboot; });
}

bool RunResult::howto() const {
    return std::any_of(bundles.begin(), bundles.end(), [](const BundleResult& b) { return b.howto; });
}

std::vector<bool> RunResult::successes() const {
    std::vector<bool> out;
    for (const auto& b : bundles)
        if (!b.device_missing)
            out.push_back(b.ok);
    return out;
}

std::string cause_line(const InstallOutcome& outcome) {
    const std::string cause = sw_bundle::cause_text(outcome.code);
    // The general words say what to do; the component's own reason says what happened (a
    // plug-in folder that is a file is no matter for a restart).
    if (outcome.message.empty() || outcome.message == cause)
        return "&nbsp;&nbsp;&nbsp;" + escaped(cause);
    return "&nbsp;&nbsp;&nbsp;" + escaped(cause) + "<br>&nbsp;&nbsp;&nbsp;(" + escaped(outcome.message) + ")";
}

UpdateRunner::UpdateRunner(RunnerServices services) : m_services(std::move(services)) {}

RunResult UpdateRunner::run(Selection& selection, sw_bundle::DriskUpdateI& progress, std::stop_token stop,
                            const std::string& what) {
    RunResult result;
    std::string running;
    auto lease = try_begin_installation(what, &running);
    if (!lease) {
        frame::w(what, "refused:", running, "is running");
        progress.show_info(escaped(busy_message(running)));
        result.refused = running;
        return result;
    }
    for (auto& entry : selection) {
        if (stop.stop_requested())
            break;
        std::shared_ptr<dev::RemoteDevice> device;
        if (entry.serial) {
            device = m_services.find_device ? m_services.find_device(*entry.serial) : nullptr;
            if (!device) {
                progress.show_info("Could not update " + escaped(entry.key) + "<br>Device not found");
                BundleResult missing;
                missing.key = entry.key;
                missing.slug = entry.bundle.slug_str;
                missing.device_missing = true;
                result.bundles.push_back(std::move(missing));
                continue;
            }
        }
        auto outcome = install_bundle(entry.bundle, device.get(), progress, stop);
        outcome.key = entry.key;
        result.bundles.push_back(std::move(outcome));
    }
    if (!result.all_ok()) {
        progress.show_info(" ");
        progress.show_info("Warning: some things failed to install.");
    }
    return result;
}

BundleResult UpdateRunner::install_bundle(sw_bundle::BundleOfVersions& bundle, dev::RemoteDevice* device,
                                          sw_bundle::DriskUpdateI& progress, std::stop_token stop) {
    BundleResult result;
    result.slug = bundle.slug_str;
    sw_bundle::BundleOfComponents* version = nullptr;
    try {
        version = &bundle.get_latest_bc_version();
    } catch (const std::exception& ex) {
        frame::e("Bundle", bundle.slug_str, "holds no version to install:", ex.what());
        progress.show_info(" <br>Some components failed.");
        return result;
    }
    result.version = version->version.to_string();
    progress.show_info(" Installing <b>" + escaped(bundle.description + " " + result.version) + "</b>");
    const auto order = install_order(*version, device, m_services.policy);
    for (auto& component : version->components) {
        if (!component || std::find(order.begin(), order.end(), component.get()) != order.end())
            continue;
        const Decision decision = decide(*component, device, m_services.policy);
        ComponentResult skipped;
        skipped.name = component->display_name.value_or("");
        skipped.type = component->type.value_or("");
        skipped.version = component->version.str();
        skipped.skipped = true;
        skipped.skip_reason = decision.skip_reason;
        progress.show_info("<b>" + escaped(skipped.name) + "</b>: Skipped: " + escaped(decision.skip_reason));
        record_skipped(*component, device, m_services.policy, decision.skip_reason);
        result.components.push_back(std::move(skipped));
    }
    bool ok = true;
    for (sw_bundle::SwControl* component : order) {
        ComponentResult done;
        if (stop.stop_requested()) {
            done.name = component->display_name.value_or("");
            done.type = component->type.value_or("");
            done.version = component->version.str();
            done.outcome = InstallOutcome::failure(InstallError::Stopped, "the update was stopped");
            progress.show_info("<b>" + escaped(done.name) + "</b>: not installed, the update was stopped");
        } else {
            std::optional<std::string> blocked;
            const bool firmware = component->type.value_or("") == "firmware" && device;
            if (firmware) {
                // Agreed to: an update cut off from here on (the Launcher killed, the device
                // gone during its checks) resumes once the device is back.
                sw_bundle::PendingFirmware agreed;
                agreed.serial = device->serial;
                agreed.slug = component->slug_str.value_or("");
                agreed.version = component->version.str();
                agreed.sha512 = component->hash_sha512.value_or("");
                agreed.time = sw_bundle::utc_now_iso();
                sw_bundle::PendingFirmwareStore::launcher().agree(agreed);
            }
            if (firmware && m_services.firmware_gate)
                blocked = m_services.firmware_gate(device->serial, *device);
            if (blocked) {
                // A device that did not answer gets its update when it is back; any other check
                // (a panel holds it, battery power) is the user's to settle.
                if (blocked->find(answer_check(device->serial, false).text) == std::string::npos)
                    sw_bundle::PendingFirmwareStore::launcher().drop_agreed(device->serial);
                done.name = component->display_name.value_or("");
                done.type = "firmware";
                done.version = component->version.str();
                done.outcome = InstallOutcome::failure(InstallError::PreflightBlocked, *blocked);
                frame::w("Firmware of", device->serial, "not written:", *blocked);
                sw_bundle::InstallAttempt attempt(*component, device);
                attempt.finish(false, *blocked, InstallError::PreflightBlocked);
                progress.show_info("<b>" + escaped(done.name) + "</b>: FAILED");
                progress.show_info("&nbsp;&nbsp;&nbsp;" + escaped(*blocked));
            } else {
                done = install_component(*component, device, progress);
            }
        }
        if (done.outcome.ok()) {
            result.installed = true;
            result.reboot = result.reboot || done.outcome.needs_reboot;
        } else {
            ok = false;
        }
        result.components.push_back(std::move(done));
    }
    result.ok = ok;
    if (device && how_to_page_due(*version, m_services.policy.os))
        result.howto = true;
    if (ok && result.installed) {
        // Only what was installed is reported: a run with nothing due tells the service nothing.
        if (m_services.confirm_install)
            m_services.confirm_install(bundle.slug_str, result.version, device);
        progress.show_info(" <br>All components installed successfully.<br>");
    } else if (ok) {
        progress.show_info(" <br>Nothing to install: every component is current or not chosen by its install "
                           "mode.<br>");
    } else {
        progress.show_info(" <br>Some components failed.");
    }
    return result;
}

ComponentResult UpdateRunner::install_component(sw_bundle::SwControl& component, dev::RemoteDevice* device,
                                                sw_bundle::DriskUpdateI& progress, bool report) {
    ComponentResult result;
    result.name = component.display_name.value_or("");
    result.type = component.type.value_or("");
    result.version = component.version.str();
    sw_bundle::InstallAttempt attempt(component, device);
    sw_bundle::FailureCapture ui(progress);
    component.take_failure(); // a cause left from an earlier attempt is not this one's
    bool ok = false;
    std::string error;
    try {
        ok = component.install(device, ui);
    } catch (const std::exception& ex) {
        error = ex.what();
        frame::e("Installing", result.name, "failed:", frame::describe_exception(ex));
    } catch (...) {
        error = "unknown error";
        frame::e("Installing", result.name, "failed with an unknown error");
    }
    const auto noted = component.take_failure();
    if (ok) {
        result.outcome = InstallOutcome::success(component.needs_reboot);
    } else if (noted) {
        result.outcome = *noted;
        if (result.outcome.message.empty())
            result.outcome.message = error.empty() ? ui.failure() : error;
    } else {
        const InstallError code = error.empty() ? InstallError::InstallerFailed : InstallError::Unknown;
        result.outcome = InstallOutcome::failure(code, error.empty() ? ui.failure() : error);
    }
    attempt.finish(ok, result.outcome.message, result.outcome.code);
    if (!report)
        return result;
    progress.show_info("<b>" + escaped(result.name) + "</b>: " + (ok ? "SUCCESS" : "FAILED"));
    if (!ok)
        progress.show_info(cause_line(result.outcome));
    return result;
}

} // namespace update
