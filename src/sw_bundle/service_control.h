#pragma once
// The device manager server as a system service: a Windows service or a launchd daemon. One
// class per system over the CommandRunner seam, so every system's command sequence runs in tests.
// Every operation needs administrator rights, which the caller holds.
#include "frame/errors.h"
#include "platform/command_runner.h"
#include "platform/os.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sw_bundle {

class ServiceControlError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    virtual void install_server_service(const std::string& folder, bool autostart = false) = 0;
    virtual void delete_server_service() = 0;
    virtual void start_server_service() = 0;
    virtual void stop_server_service() = 0;
    virtual bool is_server_service_installed() = 0;
    virtual void set_server_service_autostart(bool autostart = true) = 0;
    virtual bool get_server_service_autostart() = 0;
    /// Ends the calling process so that the service manager starts it again.
    virtual void self_restart_server_service() = 0;
};

/// Where the service's files are; the defaults come from the install locations.
struct ServicePaths {
    std::string server_versions_folder;
    std::string server_plist_path;
    std::string driver_daemon_plist_path;
};
ServicePaths default_service_paths();

/// How the Windows service control waits, polling "sc query", for the service to stop and to
/// disappear after "sc delete".
struct ServiceWait {
    double limit_seconds = 60.0;
    double interval_seconds = 0.25;
    /// Seconds on a steady clock; the real one when empty.
    std::function<double()> now;
    /// Sleeps that many seconds; a real sleep when empty.
    std::function<void(double)> sleep;
};

class WindowsServiceControl : public ServiceControl {
public:
    WindowsServiceControl(platform::CommandRunner& runner, std::function<void(int)> exit_process,
                          ServiceWait wait = {});
    void install_server_service(const std::string& folder, bool autostart = false) override;
    void delete_server_service() override;
    void start_server_service() override;
    void stop_server_service() override;
    bool is_server_service_installed() override;
    void set_server_service_autostart(bool autostart = true) override;
    bool get_server_service_autostart() override;
    void self_restart_server_service() override;
    bool is_server_service_running();

private:
    platform::CommandResult sc(const std::vector<std::string>& arguments);
    /// Polls `done` until it holds (true) or the wait's limit has passed (false).
    bool wait_until(const std::function<bool()>& done);
    platform::CommandRunner& m_runner;
    std::function<void(int)> m_exit;
    ServiceWait m_wait;
};

class MacServiceControl : public ServiceControl {
public:
    MacServiceControl(platform::CommandRunner& runner, ServicePaths paths, std::function<void()> become_root,
                      std::function<void(int)> exit_process);
    void install_server_service(const std::string& folder, bool autostart = false) override;
    void delete_server_service() override;
    void start_server_service() override;
    void stop_server_service() override;
    bool is_server_service_installed() override;
    void set_server_service_autostart(bool autostart = true) override;
    bool get_server_service_autostart() override;
    void self_restart_server_service() override;

private:
    void start_stop(bool start);
    platform::CommandRunner& m_runner;
    ServicePaths m_paths;
    std::function<void()> m_become_root;
    std::function<void(int)> m_exit;
};

/// Fails every operation with "Running on Unknown OS".
class UnknownOsServiceControl : public ServiceControl {
public:
    void install_server_service(const std::string&, bool) override { fail(); }
    void delete_server_service() override { fail(); }
    void start_server_service() override { fail(); }
    void stop_server_service() override { fail(); }
    bool is_server_service_installed() override { fail(); }
    void set_server_service_autostart(bool) override { fail(); }
    bool get_server_service_autostart() override { fail(); }
    void self_restart_server_service() override { fail(); }

private:
    [[noreturn]] static void fail() { throw ServiceControlError("Running on Unknown OS"); }
};

/// The service control of `os` with the real command runner and process.
std::unique_ptr<ServiceControl> make_service_control(platform::Os os = platform::current_os());

/// Sub-folders of `folder` that parse as dotted integer versions, highest first; "1.0.0" when
/// there is none or the folder cannot be read. Other entries are logged.
std::string latest_installed_server_version(const std::string& folder);

/// The launchd property list of the server, as the installation writes it.
std::string server_plist_text(const std::string& executable, bool autostart);

/// "RunAtLoad" of a property list text; false when missing or unreadable.
bool plist_run_at_load(const std::string& plist_text);
/// The property list with "RunAtLoad" set (written back from the parsed tree); empty when the
/// text is no property list or has no "RunAtLoad".
std::string plist_with_run_at_load(const std::string& plist_text, bool value);

} // namespace sw_bundle
