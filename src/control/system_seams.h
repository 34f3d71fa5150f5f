#pragma once
// What the components ask of the operating system, in one place: the system whose logic runs,
// commands, the process table, detached starts, the registry, the environment, the manager
// server's service control and the effect-folder installer. The process uses the real ones;
// tests put fakes in with ScopedSeams and run every system's logic here.
#include "frame/locations.h"
#include "platform/command_runner.h"
#include "platform/os.h"
#include "platform/process_starter.h"
#include "platform/process_table.h"
#include "platform/registry.h"
#include "sw_bundle/service_control.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace control {

struct SystemSeams {
    platform::Os os = platform::current_os();
    platform::CommandRunner* runner = nullptr;
    platform::ProcessTable* processes = nullptr;
    platform::ProcessStarter* starter = nullptr;
    platform::Registry* registry = nullptr;
    frame::EnvLookup env;
    /// The folder of the running executable (where "deelevator.exe" ships).
    std::string application_folder;
    std::function<std::unique_ptr<sw_bundle::ServiceControl>()> service_control;
    /// Adds or removes the plug-ins of a version folder (on the UI thread; the caller waits).
    std::function<bool(bool add, const std::string& version_folder)> effects_add_remove;
    /// The error texts the effect-folder installer collected.
    std::function<std::vector<std::string>()> effects_errors;
    std::function<bool()> check_daw_mode;
    std::function<void()> prepare_daw_mode;

    /// An environment variable, empty when unset.
    std::string var(const std::string& name) const;
};

/// The real system.
SystemSeams native_seams();

/// The seams in use now.
std::shared_ptr<const SystemSeams> seams();

/// Puts other seams in place for the life of the object.
class ScopedSeams {
public:
    explicit ScopedSeams(SystemSeams replacement);
    ~ScopedSeams();
    ScopedSeams(const ScopedSeams&) = delete;
    ScopedSeams& operator=(const ScopedSeams&) = delete;

private:
    std::shared_ptr<const SystemSeams> m_previous;
};

} // namespace control
