#include "flash/device_flasher.h"

#include "control/flashsoft.h"
#include "dev/device_catalog.h"
#include "flash/ui_interface.h"
#include "frame/log.h"
#include "platform/raw_file.h"
#include "toolkit/defer.h"

#include <QDateTime>

#include <chrono>
#include <cstdio>
#include <iostream>

namespace flash {

namespace fs = std::filesystem;

namespace {

// A station writes the firmware whatever the unit runs, and nothing of the computer's.
update::InstallPolicy station_policy() {
    return update::InstallPolicy::fixed({{"driver_usb", update::kNever},
                                         {"panel", update::kNever},
                                         {"driver_tb", update::kNever},
                                         {"firmware", update::kAlways}},
                                        update::kIfNewer);
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): the two bytes C3 A9 count as
// one.
std::size_t utf8_length(const std::string& text) {
    std::size_t n = 0;
    for (const unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

/// Digits, with at most one fraction part: "1", "1.2".
bool decimal_number(const std::string& text) {
    // Splitting at the first dot refuses "1." and ".5" because one part is empty, and "1.2.3"
    // because the second part, "2.3", holds a dot.
    const auto dot = text.find('.');
    if (dot == std::string::npos)
        return all_digits(text);
    return all_digits(text.substr(0, dot)) && all_digits(text.substr(dot + 1));
}

double system_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

std::string flashsoft_folder_name(const std::string& device_slug) {
    return "flashsoft_" + device_slug;
}

fs::path flashsoft_versions_folder(const std::string& device_slug) {
    return control::Flashsoft(flashsoft_folder_name(device_slug)).versions_folder;
}

fs::path flashsoft_installed_folder(const std::string& device_slug) {
    control::Flashsoft component(flashsoft_folder_name(device_slug));
    const toolkit::version installed = component.version_installed();
    // Version "0" stands for nothing installed, so it must not be turned into a folder path.
    if (installed == toolkit::version("0"))
        throw frame::KolvraneError("No flash software is installed for " + device_slug);
    return component.version_folder(installed);
}

FlasherServices FlasherServices::standalone() {
    FlasherServices s;
    s.request_software = [](const std::string&, const std::string&, std::function<void(Bundles)>) {
        frame::w("No software requests outside the main window: the run has no application bundle");
    };
    s.install_bundles = [](BundleMap, update::InstallPolicy) {
        frame::e("Installing the application needs the main window's update process, which is not available");
        return std::vector<bool>{false};
    };
    s.flash_folder = flashsoft_installed_folder;
    s.runner = &platform::system_command_runner();
    s.clock = system_seconds;
    return s;
}

FlasherServices& flasher_services() {
    // Built on first use and returned by reference, so a replaced member reaches flashers
    // constructed later; existing ones keep their own copy.
    static FlasherServices services = FlasherServices::standalone();
    return services;
}

std::string report_date(double seconds_since_1970) {
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime t = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds_since_1970));
    const QDate d = t.date();
    const QTime h = t.time();
    char text[64];
    // The name tables keep the text English whatever the locale. Qt counts weekdays from 1
    // (Monday) and months from 1, hence the two subtractions.
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", kDays[d.dayOfWeek() - 1],
                  kMonths[d.month() - 1], d.day(), h.hour(), h.minute(), h.second(), d.year());
    return text;
}

DeviceFlasher::DeviceFlasher(std::string device_slug, std::string serial_number,
                             std::string hardware_revision, ProjectSettings settings, UIInterface* ui,
                             FlasherServices services)
    : m_slug(std::move(device_slug)), m_serial(std::move(serial_number)),
      m_hardware(std::move(hardware_revision)), m_settings(std::move(settings)), m_ui(ui),
      m_services(std::move(services)) {
    // Counted in characters, so 13 non-ASCII characters get past this check and are refused by the
    // digit check with the other message.
    if (utf8_length(m_serial) != 13)
        throw FlasherInputError("Wrong serial number length.");
    // Stays null both for a serial with non-digits and for one the catalog does not know, so the
    // two cases share one message.
    const dev::DeviceInfo* info = nullptr;
    if (all_digits(m_serial)) {
        try {
            info = &dev::get_device_info(m_serial);
        } catch (const frame::LookupError&) {
        }
    }
    if (!info)
        throw FlasherInputError("Bad device serial number");
    if (info->slug != m_slug)
        throw FlasherInputError("Serial number does not match device type.");
    if (m_hardware.size() > 8 || !decimal_number(m_hardware))
        throw FlasherInputError("Invalid hardware version: " + m_hardware);
    if (!m_ui) {
        // m_console owns the fallback while m_ui is only a borrowed pointer; a UI passed in by the
        // caller must therefore outlive the flasher.
        m_console = std::make_unique<ConsoleUI>(std::cout);
        m_ui = m_console.get();
    }
    m_birth = m_services.clock();
    m_passport = make_passport(info->name, m_serial, m_hardware, static_cast<std::uint32_t>(m_birth));
}

// Defined here because the header only forward-declares UIInterface, and destroying m_console
// needs the complete type.
DeviceFlasher::~DeviceFlasher() = default;

void DeviceFlasher::stop_execution() {
    std::lock_guard lock(m_mutex);
    // Set under the mutex that run_rule() waits with, so the flag cannot change between its check
    // and its sleep and the wake-up cannot be missed.
    m_stop = true;
    m_wake.notify_all();
}

bool DeviceFlasher::stopping() const {
    std::lock_guard lock(m_mutex);
    return m_stop;
}

std::vector<DeviceFlasher::Result> DeviceFlasher::results() const {
    std::lock_guard lock(m_mutex);
    return m_results;
}

std::string DeviceFlasher::status_text() const {
    std::string out;
    // results() locks m_mutex and returns a copy, so callers must not already hold that
    // non-recursive mutex.
    for (const auto& [name, status] : results())
        out += name + ": " + status_name(status) + "\n";
    return out;
}

std::string DeviceFlasher::report_name() const {
    return m_slug + "_" + m_serial + "_" + m_hardware + ".txt";
}

void DeviceFlasher::execute() {
    try {
        // The callback captures copies of the shared Answer and the slug instead of `this`,
        // because the answer may arrive after the flasher is gone.
        auto answer = m_answer;
        const std::string slug = m_slug;
        m_services.request_software(m_serial, m_hardware, [answer, slug](FlasherServices::Bundles bundles) {
            for (auto& bundle : bundles)
                if (bundle.slug_str == slug) {
                    std::lock_guard lock(answer->mutex);
                    answer->bundle.emplace(std::move(bundle));
                }
        });
        const fs::path folder = m_services.flash_folder(m_slug);
        // Rules are read before the passport is written, so a malformed rules file ends the run
        // with the folder's passport untouched.
        const auto rules = read_rules(folder / kRulesFileName);
        write_passport(folder, m_passport);
        frame::i("Flashing", m_serial, "hardware", m_hardware, "with", rules.size(), "rules from",
                 folder.string());

        toolkit::register_defer_channel(kManualChannel);
        ToolContext context;
        context.settings = &m_settings;
        context.work_folder = folder.string();
        context.runner = m_services.runner;
        context.ui = m_ui;
        // Lets a finishing tool wake run_rule() before the next poll. A tool must not call this
        // while holding a lock that its status() needs, since run_rule() calls status() with
        // m_mutex held.
        context.on_end = [this] {
            std::lock_guard lock(m_mutex);
            m_wake.notify_all();
        };
        for (const Rule& rule : rules) {
            // The second stopping() catches a stop that arrives after the rule's tools have ended,
            // when run_rule() still returns true.
            if (stopping() || !run_rule(rule, context) || stopping()) {
                frame::w("Flash run of", m_serial, "stopped; no report");
                m_ui->set_progress(100, status_text() + "Stopped");
                return;
            }
        }
        // Progress -1 is sent while the run goes on; 100 marks its end, whether stopped, finished
        // or failed.
        m_ui->set_progress(-1, status_text());
        install_application();
        m_ui->set_progress(-1, status_text());
        // Comes after the install so that the APP result is part of the report.
        dump_report();
        m_ui->set_progress(100, status_text());
    } catch (const std::exception& e) {
        frame::e("Flash run of", m_serial, "failed:", e.what());
        m_ui->set_progress(100, status_text() + "FAILED: " + e.what());
    }
}

// Returns true even when a step failed: the failure is recorded in m_results and the following
// rules still run.
bool DeviceFlasher::run_rule(const Rule& rule, const ToolContext& context) {
    std::vector<std::unique_ptr<FlashTool>> tools;
    for (Step step : rule.steps) {
        // Cutting the arguments to one keeps the file name and drops an id from the rules:
        // ('a.bin', '12') with station id 34 becomes a.bin with 34. The rules check guarantees
        // that the file name is there.
        if (takes_probe_id(step.tool))
            if (const auto id = m_settings.programmer_id(step.label)) {
                // The station's probe for this label wins over one written in the rules.
                step.arguments.resize(1);
                step.arguments.emplace_back(*id);
            }
        tools.push_back(std::make_unique<FlashTool>(std::move(step), context));
    }
    // Starting waits until every tool is constructed, so an exception while building one leaves
    // none of them running.
    for (auto& tool : tools)
        tool->start();
    // Serves both as the end test, when empty, and as the progress text, one name per line.
    const auto running = [&tools] {
        std::string names;
        for (const auto& tool : tools)
            if (tool->status() == ProgrammingStatus::INPROGRESS)
                names += tool->display_name() + "\n";
        return names;
    };
    while (true) {
        {
            std::unique_lock lock(m_mutex);
            // Ends early on a stop or when no tool is running; otherwise the timeout lets the loop
            // refresh the progress text.
            m_wake.wait_for(lock, std::chrono::duration<double>(m_services.poll_seconds),
                            [&] { return m_stop || running().empty(); });
            if (m_stop) {
                // Released before stopping the tools, because on_end takes the same mutex and a
                // tool's end would block on it.
                lock.unlock();
                for (auto& tool : tools)
                    tool->stop();
                for (auto& tool : tools)
                    tool->wait(1.0);
                return false;
            }
        }
        const std::string names = running();
        if (names.empty())
            break;
        m_ui->set_progress(-1, names);
    }
    // Results follow the order of the steps in the rule, not the order in which they finished.
    for (auto& tool : tools) {
        const std::string text = tool->result();
        frame::i("Flash step", tool->display_name(), status_name(tool->status()));
        m_ui->show_logs(text);
        std::lock_guard lock(m_mutex);
        m_log += text;
        m_results.emplace_back(tool->display_name(), tool->status());
    }
    return true;
}

void DeviceFlasher::install_application() {
    std::optional<sw_bundle::BundleOfVersions> bundle;
    {
        std::lock_guard lock(m_answer->mutex);
        bundle.swap(m_answer->bundle);
    }
    if (!bundle) {
        frame::w("No application bundle arrived for", m_serial, "; the application is not installed");
        return;
    }
    FlasherServices::BundleMap bundles;
    bundles.emplace(m_serial, std::move(*bundle));
    bool ok = false;
    try {
        const auto installed = m_services.install_bundles(std::move(bundles), station_policy());
        ok = !installed.empty();
        for (const bool result : installed)
            ok = ok && result;
    } catch (const std::exception& e) {
        frame::e("Installing the application of", m_serial, "failed:", e.what());
    }
    std::lock_guard lock(m_mutex);
    m_results.emplace_back("APP", ok ? ProgrammingStatus::SUCCESS : ProgrammingStatus::FAILED);
}

fs::path DeviceFlasher::dump_report() {
    fs::path folder = m_settings.text("report_folder");
    if (folder.is_relative())
        folder = fs::current_path() / folder;
    fs::create_directories(folder);
    std::string text =
        report_date(m_services.clock()) + ", Result for " + m_serial + ", " + m_hardware + " \n\n";
    // Must stay outside the locked block below, since status_text() takes m_mutex itself.
    text += status_text();
    {
        std::lock_guard lock(m_mutex);
        text += m_log;
    }
    // The name depends only on slug, serial and hardware version, so another run of the same unit
    // replaces its report.
    const fs::path path = folder / report_name();
    const std::string error = platform::replace_file(path.string(), text, 0644);
    // Thrown into execute(), which then shows FAILED below the step results even if each step
    // succeeded.
    if (!error.empty())
        throw frame::KolvraneError("Cannot write the report " + path.string() + ": " + error);
    frame::i("Flash report written:", path.string());
    return path;
}

} // namespace flash
