#pragma once
// DAW mode: on macOS the DAW plug-in package needs larger System V shared-memory limits than the
// system's defaults, kept in the kernel settings file.
#include "frame/errors.h"
#include "platform/os.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sw_bundle {

inline constexpr const char* kSysctlConf = "/etc/sysctl.conf";

/// The lines of a kernel settings file as an ordered map: "key=value" lines by key, every other
/// line (comment, empty, no "=") as a key without value. A key met again keeps its first place.
class SysctlConf {
public:
    /// A missing file reads as empty; another read error is logged and what was read is kept.
    static SysctlConf read(const std::string& path);
    static SysctlConf parse(const std::string& text);
    std::string text() const;
    void write(const std::string& path) const;

    std::optional<std::string> value(const std::string& key) const;
    /// Adds the key or raises its value to `minimum`; true when that changed something. A value
    /// that is not an integer throws.
    bool make_sure_int_at_least(const std::string& key, long long minimum);

private:
    void put(const std::string& key, std::optional<std::string> value);
    std::vector<std::pair<std::string, std::optional<std::string>>> m_entries;
};

/// The five minimums, in the order they are applied.
const std::vector<std::pair<std::string, long long>>& daw_mode_minimums();

/// True when the settings file must be prepared (macOS); always false on Windows.
bool check_daw_mode(platform::Os os = platform::current_os(), const std::string& path = kSysctlConf);
/// Raises the five values and writes the file only when something changed (macOS).
void prepare_daw_mode(platform::Os os = platform::current_os(), const std::string& path = kSysctlConf);

} // namespace sw_bundle
