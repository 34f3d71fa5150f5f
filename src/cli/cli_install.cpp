// `install` and `update`: the selection made from the online service's offers, the same install
// policy, order, preflight and one-installation rule as the window, through the update runner.
// Nothing asks a question: rights that are missing end the run before anything is installed,
// and a firmware write needs --yes.
#include "cli/cli_commands.h"

#include "dev/device_catalog.h"
#include "dev/remote_device.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "platform/os.h"
#include "sw_bundle/software_requests.h"
#include "sw_bundle/sw_control.h"
#include "toolkit/markup.h"
#include "toolkit/process.h"
#include "update/firmware_gate.h"
#include "update/update_runner.h"
#include "vorn/urls.h"

#include <algorithm>

namespace cli {

namespace {

// The runner's console lines without markup, on standard error.
class ConsoleProgress : public sw_bundle::DriskUpdateI {
public:
    explicit ConsoleProgress(Output& out) : m_out(out) {}
    void start_progress() override { m_last = -1; }
    void set_progress(int percent) override {
        // Every tenth is enough for a log that a script keeps.
        if (percent / 10 == m_last / 10 && percent != 100)
            return;
        if (percent == m_last)
            return;
        m_last = percent;
        m_out.progress("  " + (m_label.empty() ? std::string("progress") : m_label) + " " +
                       std::to_string(percent) + "%");
    }
    void set_progress_label(const std::string& label) override {
        const std::string text = plain(label);
        if (text.empty() || text == m_label)
            return;
        m_label = text;
        m_out.progress("  " + text);
    }
    void show_info(const std::string& info) override {
        std::string text = info;
        for (std::size_t at; (at = text.find("<br>")) != std::string::npos;)
            text.replace(at, 4, "\n");
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = text.find('\n', start);
            const std::string line = plain(text.substr(start, end == std::string::npos ? end : end - start));
            if (!line.empty())
                m_out.progress(line);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }

private:
    static std::string plain(const std::string& markup) {
        std::string text = toolkit::remove_markup(markup);
        // The console's indents are no-break spaces.
        for (std::size_t at; (at = text.find("\xC2\xA0")) != std::string::npos;)
            text.replace(at, 2, " ");
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string::npos)
            return {};
        const auto last = text.find_last_not_of(" \t");
        return text.substr(first, last - first + 1);
    }
    Output& m_out;
    int m_last = -1;
    std::string m_label;
};

struct Planned {
    update::SelectionEntry entry;
    std::shared_ptr<dev::RemoteDevice> device;
};

std::string slug_of_device(const std::string& serial) {
    try {
        return dev::get_device_info(serial).slug;
    } catch (const std::exception&) {
        return {};
    }
}

// One version of `bundle` as the window's selection holds it: a copy with only that version and
// the change list towards it.
std::optional<Planned> plan_entry(const sw_bundle::BundleOfVersions& bundle,
                                  const std::optional<toolkit::version>& version,
                                  std::shared_ptr<dev::RemoteDevice> device, const update::Selection& taken,
                                  std::string* error) {
    auto copy = bundle.copy();
    toolkit::version chosen;
    try {
        chosen = version ? copy.get_bc_version(*version).version : copy.get_latest_bc_version().version;
    } catch (const std::exception&) {
        *error = bundle.slug_str + " " + (version ? version->str() : std::string()) + " is not offered";
        return std::nullopt;
    }
    copy.save_changelist(chosen, device.get());
    std::erase_if(copy.versions, [&](const auto& bc) { return bc.version != chosen; });
    if (device)
        return Planned{update::SelectionEntry::for_device(device->serial, std::move(copy)), device};
    return Planned{update::SelectionEntry::without_device(update::no_device_key(taken), std::move(copy)),
                   nullptr};
}

std::string component_label(const update::ComponentResult& c) {
    return (c.name.empty() ? c.type : c.name) + " " + c.version;
}

Json component_json(const update::ComponentResult& c) {
    Json j = Json::object();
    j["name"] = c.name;
    j["type"] = c.type;
    j["version"] = c.version;
    if (c.skipped) {
        j["result"] = "skipped";
        j["reason"] = c.skip_reason;
    } else if (c.outcome.ok()) {
        j["result"] = "installed";
    } else {
        j["result"] = "failed";
        j["code"] = sw_bundle::error_code_name(c.outcome.code);
        j["cause"] = sw_bundle::cause_text(c.outcome.code);
        j["reason"] = c.outcome.message;
    }
    return j;
}

// Everything `install` and `update` share once the entries are chosen.
int run_plan(Session& session, Output& out, std::vector<Planned> plan, bool failed_before) {
    const auto policy = update::InstallPolicy::from_store(session.store());
    // Only entries with something due are run: a script sees "nothing to do" as its own status.
    std::erase_if(plan, [&](Planned& p) {
        auto& version = p.entry.bundle.versions.front();
        if (update::anything_due(version, p.device.get(), policy))
            return false;
        out.line((p.device ? p.device->serial + " " : std::string()) + p.entry.bundle.slug_str + " " +
                 version.version.str() + ": nothing to do (current, or not chosen by the install modes)");
        return true;
    });
    if (plan.empty()) {
        out.doc()["results"] = Json::array();
        return failed_before ? kFailed : kNothingToDo;
    }
    std::vector<std::string> reasons;
    bool firmware = false;
    for (auto& p : plan) {
        auto& version = p.entry.bundle.versions.front();
        for (auto& reason : update::elevation_reasons(version, p.device.get(), policy))
            reasons.push_back(std::move(reason));
        for (auto* component : update::install_order(version, p.device.get(), policy))
            firmware = firmware || component->type.value_or("") == "firmware";
    }
    if (!reasons.empty() && !toolkit::current_process_has_admin()) {
        std::sort(reasons.begin(), reasons.end());
        reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
        std::string joined;
        for (const auto& r : reasons)
            joined += (joined.empty() ? "" : ", ") + r;
        out.error("administrator rights are needed (" + joined +
                  "): run the command elevated; nothing was installed");
        out.doc()["rights_needed"] = reasons;
        out.doc()["results"] = Json::array();
        return kRightsNeeded;
    }
    if (firmware && !session.args().yes) {
        out.error(
            "firmware would be written: unplug the peripherals, keep the computer on mains power and add "
            "--yes; nothing was installed");
        out.doc()["results"] = Json::array();
        return kUsage;
    }
    update::Selection selection;
    for (auto& p : plan)
        selection.push_back(std::move(p.entry));

    update::RunnerServices services;
    services.policy = policy;
    const double wait = session.args().timeout;
    services.find_device = [&session, wait](const std::string& serial) {
        return session.find_device(serial, wait);
    };
    services.confirm_install = [&session](const std::string& slug, const std::string& version,
                                          const dev::RemoteDevice* device) {
        std::optional<std::string> serial;
        if (device)
            serial = device->serial;
        const auto reply =
            session.ask(vorn::URLs::CONFIRM_INSTALL,
                        sw_bundle::confirm_install_fields(platform::current_os(), toolkit::is_windows_64bit(),
                                                          slug, version, serial));
        if (!reply.ok)
            frame::w("Could not confirm install", slug + " " + version, reply.error);
    };
    // The window's last checks before a write, without its questions: a failed check fails the write.
    services.firmware_gate = [](const std::string& serial, dev::RemoteDevice& device) {
        return update::firmware_gate(serial, device.weak_from_this().lock(),
                                     update::FirmwarePreflightOptions{});
    };
    update::UpdateRunner runner(std::move(services));
    ConsoleProgress progress(out);
    // The window shows these words when it finds the slot taken.
    const auto result = runner.run(selection, progress, {}, "An update from kolvrane-cli");

    if (result.refused) {
        out.error(update::busy_message(*result.refused));
        out.doc()["refused"] = *result.refused;
        out.doc()["results"] = Json::array();
        return kFailed;
    }
    Json bundles = Json::array();
    bool installed = false;
    for (const auto& b : result.bundles) {
        const std::string who = update::is_serial_key(b.key) ? b.key + " " : std::string();
        Json j = Json::object();
        j["device"] = update::is_serial_key(b.key) ? Json(b.key) : Json(nullptr);
        j["slug"] = b.slug;
        j["version"] = b.version;
        j["ok"] = b.ok && !b.device_missing;
        j["installed"] = b.installed;
        j["device_missing"] = b.device_missing;
        j["reboot"] = b.reboot;
        Json components = Json::array();
        if (b.device_missing)
            out.line(who + b.slug + ": FAILED: device not found");
        for (const auto& c : b.components) {
            if (c.skipped)
                out.line(who + component_label(c) + ": skipped: " + c.skip_reason);
            else if (c.outcome.ok())
                out.line(who + component_label(c) + ": installed");
            else
                out.line(who + component_label(c) + ": FAILED: " + sw_bundle::cause_text(c.outcome.code) +
                         (c.outcome.message.empty() ? std::string() : " (" + c.outcome.message + ")"));
            components.push_back(component_json(c));
        }
        j["components"] = components;
        installed = installed || b.installed;
        bundles.push_back(std::move(j));
    }
    out.doc()["results"] = bundles;
    out.doc()["reboot"] = result.reboot();
    if (result.reboot())
        out.line("restart the computer to finish the installation");
    if (!result.all_ok() || failed_before)
        return kFailed;
    return installed ? kDone : kNothingToDo;
}

} // namespace

int cmd_install(Session& session, Output& out) {
    const auto& args = session.args();
    const std::string& operand = args.operands.front();
    const auto at = operand.find('@');
    const std::string slug = operand.substr(0, at);
    std::optional<toolkit::version> version;
    if (at != std::string::npos) {
        const std::string text = operand.substr(at + 1);
        if (!toolkit::version::valid(text)) {
            out.error("not a version: " + text);
            return kUsage;
        }
        version = toolkit::version(text);
    }
    if (slug == "kolvranelauncher") {
        out.error("the Launcher installs its own new versions at its start; it is not installed from here");
        return kUsage;
    }
    const bool for_device = is_device_slug(slug);
    if (!for_device && args.device) {
        out.error(slug + " is no device's software: --device does not apply");
        return kUsage;
    }
    session.listen();
    std::shared_ptr<dev::RemoteDevice> device;
    if (for_device) {
        if (args.device) {
            device = session.find_device(*args.device, args.timeout);
            if (!device) {
                out.error("device " + *args.device + " not found");
                return kFailed;
            }
            if (slug_of_device(device->serial) != slug) {
                out.error(slug + " is not the software of device " + device->serial);
                return kUsage;
            }
        } else {
            std::vector<std::shared_ptr<dev::RemoteDevice>> of_type;
            for (const auto& d : session.devices())
                if (slug_of_device(d->serial) == slug)
                    of_type.push_back(d);
            if (of_type.size() != 1) {
                out.error(of_type.empty() ? "no device of " + slug + " heard"
                                          : "more than one device of " + slug + ": name one with --device");
                return of_type.empty() ? kFailed : kUsage;
            }
            device = of_type.front();
        }
    }
    std::string error;
    const auto offered = session.offers(device.get(), &error);
    if (!offered) {
        out.error("the online service did not answer: " + error);
        return kUnreachable;
    }
    const auto bundle =
        std::find_if(offered->begin(), offered->end(), [&](const auto& b) { return b.slug_str == slug; });
    if (bundle == offered->end()) {
        out.error(slug + " is not offered" + (device ? " for device " + device->serial : std::string()));
        return kFailed;
    }
    std::vector<Planned> plan;
    update::Selection none;
    auto entry = plan_entry(*bundle, version, device, none, &error);
    if (!entry) {
        out.error(error);
        return kFailed;
    }
    plan.push_back(std::move(*entry));
    return run_plan(session, out, std::move(plan), false);
}

int cmd_update(Session& session, Output& out) {
    const auto& args = session.args();
    session.listen();
    std::vector<std::shared_ptr<dev::RemoteDevice>> targets;
    bool failed = false;
    if (args.all) {
        for (const auto& d : session.devices())
            if (!slug_of_device(d->serial).empty())
                targets.push_back(d);
    } else {
        for (const auto& serial : args.operands) {
            auto device = session.find_device(serial, args.timeout);
            if (!device) {
                out.error("device " + serial + " not found");
                failed = true;
                continue;
            }
            targets.push_back(device);
        }
    }
    std::vector<Planned> plan;
    update::Selection taken;
    int answered = 0;
    std::string error;
    for (const auto& device : targets) {
        const auto offered = session.offers(device.get(), &error);
        if (!offered) {
            out.error("no offer for device " + device->serial + ": " + error);
            continue;
        }
        ++answered;
        const std::string slug = slug_of_device(device->serial);
        const auto bundle =
            std::find_if(offered->begin(), offered->end(), [&](const auto& b) { return b.slug_str == slug; });
        if (bundle == offered->end() || bundle->versions.empty()) {
            out.line(device->serial + ": nothing offered");
            continue;
        }
        auto entry = plan_entry(*bundle, std::nullopt, device, taken, &error);
        if (!entry) {
            out.error(error);
            failed = true;
            continue;
        }
        plan.push_back(std::move(*entry));
    }
    if (!targets.empty() && answered == 0) {
        out.error("the online service did not answer: " + error);
        return kUnreachable;
    }
    return run_plan(session, out, std::move(plan), failed || answered < static_cast<int>(targets.size()));
}

} // namespace cli
