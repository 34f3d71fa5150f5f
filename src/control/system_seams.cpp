/*
 * Keeps one process-wide, read-only set of operating-system services, which callers fetch with
 * seams(). It begins as native_seams(), built on first use; a ScopedSeams swaps in another set and
 * puts the earlier one back when it ends. The mutex guards the pointer, not the calls made through
 * the set.
 */
#include "control/system_seams.h"

#include "sw_bundle/daw_mode.h"
#include "sw_bundle/effect_folders.h"

#include <filesystem>
#include <mutex>

namespace control {

namespace {

std::mutex& seams_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const SystemSeams>& current() {
    static std::shared_ptr<const SystemSeams> s = std::make_shared<const SystemSeams>(native_seams());
    return s;
}

} // namespace

std::string SystemSeams::var(const std::string& name) const {
    return env ? env(name).value_or("") : std::string();
}

SystemSeams native_seams() {
    SystemSeams s;
    s.os = platform::current_os();
    s.runner = &platform::system_command_runner();
    s.processes = &platform::system_process_table();
    s.starter = &platform::system_process_starter();
    s.registry = &platform::system_registry();
    s.env = frame::process_environment();
    s.application_folder = std::filesystem::path(platform::executable_path()).parent_path().string();
    // The lambdas below capture this copy, because `s` is a local they would outlive.
    const platform::Os os = s.os;
    s.service_control = [os] { return sw_bundle::make_service_control(os); };
    s.effects_add_remove = [](bool add, const std::string& folder) {
        return sw_bundle::add_remove_effects_slug(add, folder);
    };
    s.effects_errors = [] { return sw_bundle::effect_folders().errors(); };
    s.check_daw_mode = [os] { return sw_bundle::check_daw_mode(os); };
    s.prepare_daw_mode = [os] { sw_bundle::prepare_daw_mode(os); };
    return s;
}

// Returned by value: a caller holding the pointer keeps its set alive even if a ScopedSeams
// replaces it meanwhile.
std::shared_ptr<const SystemSeams> seams() {
    std::lock_guard lock(seams_mutex());
    return current();
}

ScopedSeams::ScopedSeams(SystemSeams replacement) {
    auto made = std::make_shared<const SystemSeams>(std::move(replacement));
    std::lock_guard lock(seams_mutex());
    m_previous = current();
    current() = std::move(made);
}

// Nested objects must end in reverse order of creation, or an outdated set is put back.
ScopedSeams::~ScopedSeams() {
    std::lock_guard lock(seams_mutex());
    current() = std::move(m_previous);
}

} // namespace control
