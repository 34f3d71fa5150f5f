#pragma once
// What an installation installs, as plain functions of a policy: the install modes per
// component type, which components of a version are due for a device, their order per system,
// and the administrator rights they need. The rows enable their buttons by the same functions
// that the update runner installs by, so a button that is enabled installs what it says.
#include "frame/persistent_storage.h"
#include "platform/os.h"
#include "sw_bundle/bundle_of_components.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dev {
class RemoteDevice;
}

namespace update {

/// "install_<type>_mode" values.
enum InstallMode : int { kNever = 0, kIfNewer = 1, kAlways = 2 };

struct InstallPolicy {
    platform::Os os = platform::current_os();
    /// The install mode of a component type; "If newer" for every type when empty. Values
    /// outside 0..2 count as "If newer".
    std::function<int(const std::string& type)> mode;

    int mode_of(const std::string& type) const;

    /// The modes of the main store ("install_<type>_mode", default 1), read at each decision.
    static InstallPolicy from_store(frame::Storage store, platform::Os os = platform::current_os());
    /// Fixed modes, `otherwise` for the types not named (the flash station's).
    static InstallPolicy fixed(std::map<std::string, int> modes, int otherwise,
                               platform::Os os = platform::current_os());
};

/// Whether a component is installed, and if not, why (in words for the console and history).
struct Decision {
    bool install = false;
    std::string skip_reason;
};

/// The manager server always; otherwise by its type's mode: never, always, or when the offered
/// version is greater than the installed one (the device's, for firmware). An installed version
/// that cannot be read counts as older.
Decision decide(sw_bundle::SwControl& component, dev::RemoteDevice* device, const InstallPolicy& policy);
bool should_be_installed(sw_bundle::SwControl& component, dev::RemoteDevice* device,
                         const InstallPolicy& policy);
/// Whether any component of `version` is due.
bool anything_due(sw_bundle::BundleOfComponents& version, dev::RemoteDevice* device,
                  const InstallPolicy& policy);

/// The due components in installation order: macOS installs the drivers (types "driver...")
/// first, every other system last; the rest in bundle order.
std::vector<sw_bundle::SwControl*> install_order(sw_bundle::BundleOfComponents& version,
                                                 dev::RemoteDevice* device, const InstallPolicy& policy);

/// "Install " and the type with its first letter upper case, the rest lower case.
std::string reason_of(const std::string& type);
/// One reason per due component that needs administrator rights.
std::vector<std::string> elevation_reasons(sw_bundle::BundleOfComponents& version, dev::RemoteDevice* device,
                                           const InstallPolicy& policy);

/// Windows only: the version holds a USB driver below 4.86.0 (the first one decides), whose
/// installation wants the how-to page.
bool how_to_page_due(const sw_bundle::BundleOfComponents& version, platform::Os os);

} // namespace update
