#include "launcher/firmware_preflight.h"

#include "control/panel.h"
#include "dev/device_catalog.h"
#include "dev/remote_device.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/threads.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/kit/seams.h"
#include "launcher/server_monitor.h"
#include "toolkit/markup.h"
#include "toolkit/ui_thread.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <utility>

namespace launcher {

namespace fs = std::filesystem;

namespace {

std::optional<std::uintmax_t> default_free_space(const std::string& folder) {
    // The cache folder may not exist yet: its nearest existing parent is on the same file system.
    std::error_code ec;
    fs::path p = folder;
    while (!p.empty() && !fs::exists(p, ec)) {
        if (p == p.parent_path())
            break;
        p = p.parent_path();
    }
    const auto info = fs::space(p.empty() ? fs::path(".") : p, ec);
    if (ec)
        return std::nullopt;
    return info.available;
}

std::optional<toolkit::version> monitor_version() {
    if (ServerMonitor* monitor = ServerMonitor::current())
        if (const auto running = monitor->version_running())
            return running;
    return std::nullopt;
}

std::optional<toolkit::version> announced_version(const dev::RemoteDevice& device) {
    const auto& properties = device.info().properties;
    const auto it = properties.find("server_version");
    if (it == properties.end() || !toolkit::version::valid(it->second))
        return std::nullopt;
    return toolkit::version(it->second);
}

void add_once(PreflightOutcome& outcome, PreflightCheck check) {
    if (std::find(outcome.checks.begin(), outcome.checks.end(), check) == outcome.checks.end())
        outcome.checks.push_back(std::move(check));
}

void log_outcome(const PreflightOutcome& outcome) {
    for (const auto& check : outcome.checks) {
        if (check.level == CheckLevel::Passed)
            frame::i("Firmware check passed:", check.text);
        else if (check.level == CheckLevel::Warning)
            frame::w("Firmware check warns:", check.text);
        else
            frame::w("Firmware check failed:", check.text);
    }
}

/// The firmware warning between its checks and its buttons (UI thread).
struct WarningState {
    bool checking = false;
    bool blocked = false;
    bool ok_pending = false; ///< OK was pressed while the checks ran
};

/// Runs the checks on a worker and hands the outcome to `done` on the UI thread.
void start_checks(PreflightPlan plan, FirmwarePreflightOptions options,
                  std::function<void(const PreflightOutcome&)> done) {
    frame::start_thread("Firmware_Checks", [plan = std::move(plan), options = std::move(options),
                                            done = std::move(done)] {
        PreflightOutcome outcome;
        try {
            outcome = run_preflight(plan, options);
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
            outcome.checks.push_back({CheckLevel::Blocking, std::string("The checks failed: ") + ex.what()});
        }
        log_outcome(outcome);
        toolkit::ui_thread().enqueue_task([done, outcome] { done(outcome); });
    }).detach();
}

/// The plan with the devices found now (UI thread).
PreflightPlan
refreshed(PreflightPlan plan,
          const std::function<std::shared_ptr<dev::RemoteDevice>(const std::string&)>& find_device) {
    if (find_device)
        for (auto& target : plan.targets)
            target.device = find_device(target.serial);
    return plan;
}

} // namespace

bool PreflightOutcome::blocked() const {
    return std::any_of(checks.begin(), checks.end(),
                       [](const PreflightCheck& c) { return c.level == CheckLevel::Blocking; });
}

std::string PreflightOutcome::html() const {
    std::string out;
    for (const CheckLevel level : {CheckLevel::Blocking, CheckLevel::Warning, CheckLevel::Passed})
        for (const auto& check : checks) {
            if (check.level != level)
                continue;
            const char* mark = level == CheckLevel::Blocking  ? "<b style=\"color:#e0533f;\">Stop</b>"
                               : level == CheckLevel::Warning ? "<b style=\"color:#e6a23c;\">Note</b>"
                                                              : "<b style=\"color:#5cb85c;\">OK</b>";
            out += std::string("<tr><td style=\"padding:2px 8px 2px 0;\">") + mark +
                   "</td><td style=\"padding:2px 0;\">" +
                   QString::fromStdString(check.text).toHtmlEscaped().toStdString() + "</td></tr>";
        }
    return "<table>" + out + "</table>";
}

std::string size_text(std::uintmax_t bytes) {
    char text[32];
    const double mb = static_cast<double>(bytes) / (1 << 20);
    if (mb < 1024)
        std::snprintf(text, sizeof text, "%.0f MB", mb);
    else
        std::snprintf(text, sizeof text, "%.1f GB", mb / 1024);
    return text;
}

PreflightCheck server_version_check(const std::optional<toolkit::version>& version) {
    if (!version || !*version)
        return {CheckLevel::Warning, "The version of the device manager server is unknown."};
    if (*version < toolkit::version(kFirmwareServerMinimum))
        return {CheckLevel::Blocking, "The device manager server " + version->str() +
                                          " is too old to write firmware (" + kFirmwareServerMinimum +
                                          " or newer is needed). Update the server first."};
    return {CheckLevel::Passed, "The device manager server " + version->str() + " can write the firmware."};
}

PreflightCheck space_check(std::optional<std::uintmax_t> available, std::uintmax_t downloads,
                           std::uintmax_t margin, const std::string& folder) {
    if (!available)
        return {CheckLevel::Warning, "The free space for the downloads in " + folder + " is unknown."};
    if (*available < downloads + margin)
        return {CheckLevel::Warning, "Only " + size_text(*available) + " are free for the downloads in " +
                                         folder + "; about " + size_text(downloads + margin) +
                                         " are advised."};
    return {CheckLevel::Passed, size_text(*available) + " free for the downloads."};
}

PreflightOutcome run_preflight(const PreflightPlan& plan, const FirmwarePreflightOptions& options) {
    PreflightOutcome outcome;
    std::optional<toolkit::version> server;
    bool server_asked = false;
    for (const auto& target : plan.targets) {
        if (!target.device) {
            outcome.checks.push_back(answer_check(target.serial, false));
        } else {
            const bool answers = options.device_answers
                                     ? options.device_answers(*target.device, options.answer_timeout)
                                     : update::device_answers(target.device, options.answer_timeout);
            outcome.checks.push_back(answer_check(target.serial, answers));
        }
        const bool running = options.panel_running ? options.panel_running(target.serial)
                                                   : update::panel_running(target.serial);
        outcome.checks.push_back(panel_check(target.serial, running));
        auto version = target.device ? announced_version(*target.device) : std::nullopt;
        if (!version) {
            if (!server_asked) {
                server = options.server_version ? options.server_version() : monitor_version();
                server_asked = true;
            }
            version = server;
        }
        add_once(outcome, server_version_check(version));
    }
    std::optional<platform::PowerStatus> power;
    try {
        power = options.power ? options.power() : platform::make_power_source()->status();
    } catch (const std::exception& ex) {
        frame::w("Cannot read the power source:", ex.what());
    }
    outcome.checks.push_back(power_check(power));
    const auto available =
        options.free_space ? options.free_space(plan.cache_folder) : default_free_space(plan.cache_folder);
    outcome.checks.push_back(space_check(
        available, options.download_estimate * static_cast<std::uintmax_t>(std::max(plan.downloads, 0)),
        options.space_margin, plan.cache_folder));
    return outcome;
}

void show_firmware_warning(
    kit::Dialog& owner, const QString& text, kit::MessageOptions options, PreflightPlan plan,
    FirmwarePreflightOptions preflight,
    std::function<std::shared_ptr<dev::RemoteDevice>(const std::string&)> find_device) {
    if (const auto answer = kit::Answers::instance().next_answer()) {
        frame::i("Answered ahead:", *answer ? "OK" : "Cancel", toolkit::remove_markup(text.toStdString()));
        if (!*answer) {
            if (options.on_cancel)
                options.on_cancel();
            return;
        }
        QPointer<kit::Dialog> guard(&owner);
        start_checks(
            refreshed(std::move(plan), find_device), preflight,
            [guard, on_ok = options.on_ok, on_cancel = options.on_cancel](const PreflightOutcome& outcome) {
                if (!guard)
                    return;
                if (outcome.blocked()) {
                    frame::e("The firmware update is not started: a check failed");
                    if (on_cancel)
                        on_cancel();
                } else if (on_ok) {
                    on_ok();
                }
            });
        return;
    }
    options.prepare = [plan = std::move(plan), preflight = std::move(preflight),
                       find_device = std::move(find_device),
                       on_ok = options.on_ok](kit::MessageDialog& dialog) {
        // The style sheet gives the warning room for its checks.
        dialog.setProperty("preflight", true);
        QLabel* note = dialog.add_note("preflight_checks");
        QPushButton* again = dialog.add_button("Check again", "check_again_btn");
        QPointer<kit::MessageDialog> guard(&dialog);
        auto state = std::make_shared<WarningState>();
        // OK starts the update only once the checks passed: pressed while they run, it waits
        // for them; a failed check disables it.
        auto proceed = [guard, on_ok] {
            if (!guard)
                return;
            guard->close();
            if (on_ok)
                on_ok();
        };
        QObject::disconnect(dialog.ok_btn(), &QPushButton::clicked, &dialog, nullptr);
        QObject::connect(dialog.ok_btn(), &QPushButton::clicked, &dialog, [guard, note, state, proceed] {
            if (!state->checking) {
                if (!state->blocked)
                    proceed();
                return;
            }
            frame::i("OK pressed while checking: the update starts when the checks pass");
            state->ok_pending = true;
            guard->ok_btn()->setEnabled(false);
            note->setText("<i>Checking… The update starts when the checks pass.</i>");
        });
        auto run = [guard, note, again, state, proceed, plan, preflight, find_device] {
            if (!guard)
                return;
            frame::i("Checking before the firmware update");
            state->checking = true;
            again->setEnabled(false);
            note->setText("<i>Checking…</i>");
            start_checks(refreshed(plan, find_device), preflight,
                         [guard, note, again, state, proceed](const PreflightOutcome& outcome) {
                             if (!guard)
                                 return;
                             state->checking = false;
                             state->blocked = outcome.blocked();
                             note->setText(QString::fromStdString(outcome.html()));
                             guard->ok_btn()->setEnabled(!state->blocked);
                             again->setEnabled(true);
                             const bool pending = std::exchange(state->ok_pending, false);
                             if (pending && state->blocked)
                                 frame::w("The firmware update waits: a check failed");
                             else if (pending)
                                 proceed();
                         });
        };
        QObject::connect(again, &QPushButton::clicked, &dialog, run);
        run();
    };
    owner.show_message("q", text, std::move(options));
}

} // namespace launcher
