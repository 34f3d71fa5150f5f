#pragma once
// One production run for a unit: check its identity, write its passport, run the tools of the
// flash-software rules, install the device's application and write the report.
#include "flash/flash_tool.h"
#include "flash/passport.h"
#include "flash/project_settings.h"
#include "frame/persistent_storage.h"
#include "sw_bundle/bundle_of_versions.h"
#include "update/install_policy.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flash {

class UIInterface;

/// Input that a run refuses; the text is shown to the operator as it is.
class FlasherInputError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// What a run takes from the main window and the system. The main window replaces the members
/// it serves in `flasher_services()`; tests put fakes in.
struct FlasherServices {
    using Bundles = std::vector<sw_bundle::BundleOfVersions>;
    using BundleMap = std::map<std::string, sw_bundle::BundleOfVersions>;

    /// Asks for the software of a serial number and hardware version; the answer may come
    /// later, on any thread, or never.
    std::function<void(const std::string& serial_number, const std::string& hardware_version,
                       std::function<void(Bundles)> answer)>
        request_software;
    /// Installs each bundle for its serial number through the update runner with `policy` (the
    /// station's install modes); one result per installed bundle.
    std::function<std::vector<bool>(BundleMap bundles, update::InstallPolicy policy)> install_bundles;
    /// The installed version folder of the flash software of a device slug; throws when none.
    std::function<std::filesystem::path(const std::string& device_slug)> flash_folder;
    platform::CommandRunner* runner = nullptr;
    /// Seconds since 1970.
    std::function<double()> clock;
    /// How often a run looks at its running steps.
    double poll_seconds = 0.3;

    /// Every member with its stand-alone behaviour: no software answer, no install (logged and
    /// failed), the Launcher's store, the flash-software component's folder, real programs.
    static FlasherServices standalone();
};

/// The process-wide services every new run copies.
FlasherServices& flasher_services();

/// The folder of the flash software for a device slug: "flashsoft_" and the slug.
std::string flashsoft_folder_name(const std::string& device_slug);
/// Its versions folder, which also holds the station settings.
std::filesystem::path flashsoft_versions_folder(const std::string& device_slug);
/// The folder of its installed version; frame::KolvraneError when none is installed.
std::filesystem::path flashsoft_installed_folder(const std::string& device_slug);

class DeviceFlasher {
public:
    using Result = std::pair<std::string, ProgrammingStatus>;

    /// Checks the input (FlasherInputError with the operator's message) and builds the
    /// passport. `ui` none: progress goes to the console.
    DeviceFlasher(std::string device_slug, std::string serial_number, std::string hardware_revision,
                  ProjectSettings settings, UIInterface* ui = nullptr,
                  FlasherServices services = flasher_services());
    ~DeviceFlasher();

    /// The whole run; call it on a worker thread.
    void execute();
    /// Ends the run: running programs are killed and no report is written.
    void stop_execution();
    /// Writes the report file; its path.
    std::filesystem::path dump_report();

    const Passport& passport() const { return m_passport; }
    std::vector<Result> results() const;
    /// One line per result: the display name and the status.
    std::string status_text() const;
    /// The report's file name.
    std::string report_name() const;

private:
    bool stopping() const;
    /// Runs the steps of one rule and waits for them; false when the run was stopped.
    bool run_rule(const Rule& rule, const ToolContext& context);
    void install_application();

    std::string m_slug;
    std::string m_serial;
    std::string m_hardware;
    ProjectSettings m_settings;
    UIInterface* m_ui;
    std::unique_ptr<UIInterface> m_console;
    FlasherServices m_services;
    Passport m_passport{};
    double m_birth = 0;

    struct Answer {
        std::mutex mutex;
        std::optional<sw_bundle::BundleOfVersions> bundle;
    };
    std::shared_ptr<Answer> m_answer = std::make_shared<Answer>();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::vector<Result> m_results;
    std::string m_log;
};

/// The report head's date: "Tue Dec  1 09:05:03 2026" in local time.
std::string report_date(double seconds_since_1970);

} // namespace flash
