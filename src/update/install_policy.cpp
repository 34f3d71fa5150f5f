/*
 * Settles for each component whether it is due, and builds the installation order and the
 * administrator reasons on that same answer. decide asks the policy for the mode of the
 * component's type and compares versions only when the mode is "If newer". The mode function is
 * called anew at each decision, so with a store-backed policy two calls can differ if the setting
 * changes in between. Bundles may hold null components, which every loop here skips.
 */
#include "update/install_policy.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "sw_bundle/sw_control.h"

#include <cctype>

namespace update {

using Json = nlohmann::ordered_json;

int InstallPolicy::mode_of(const std::string& type) const {
    if (!mode)
        return kIfNewer;
    const int value = mode(type);
    // Catches stray values from any mode function, fixed ones included: 7 or -1 becomes 1.
    return value >= kNever && value <= kAlways ? value : kIfNewer;
}

InstallPolicy InstallPolicy::from_store(frame::Storage store, platform::Os os) {
    InstallPolicy policy;
    policy.os = os;
    // The store is captured by value, so the policy can outlive the caller's variable.
    policy.mode = [store](const std::string& type) {
        try {
            const Json mode = store->get("install_" + type + "_mode", 1);
            // The type is tested before get<int>(), which throws for a string. A stored 2.0 or
            // true is no JSON integer and so gives 1.
            if (mode.is_number_integer() && mode.get<int>() >= kNever && mode.get<int>() <= kAlways)
                return mode.get<int>();
            frame::w("Install mode of", type, "is not 0, 1 or 2:", mode.dump(), "- 1 used");
        } catch (const std::exception& ex) {
            frame::e("Install mode of", type, "unreadable:", ex.what());
        }
        // The cast keeps the lambda's return type at int in both returns; a bare enumerator would
        // not compile.
        return int(kIfNewer);
    };
    return policy;
}

InstallPolicy InstallPolicy::fixed(std::map<std::string, int> modes, int otherwise, platform::Os os) {
    InstallPolicy policy;
    policy.os = os;
    policy.mode = [modes = std::move(modes), otherwise](const std::string& type) {
        const auto it = modes.find(type);
        return it == modes.end() ? otherwise : it->second;
    };
    return policy;
}

Decision decide(sw_bundle::SwControl& component, dev::RemoteDevice* device, const InstallPolicy& policy) {
    const std::string type = component.type.value_or("");
    // Comes before the mode is read, so even "Never" cannot hold this type back.
    if (type == "managerserver")
        return {true, {}};
    const int mode = policy.mode_of(type);
    if (mode == kNever)
        return {false, "install mode is \"Never\""};
    if (mode == kAlways)
        return {true, {}};
    try {
        // Only firmware is asked of the device; other types get a null pointer.
        const toolkit::version installed = component.version_installed(type == "firmware" ? device : nullptr);
        // Pieces compare as numbers: 1.10 offered over 1.9 is due, 4.86.0 over 4.86 is equal and
        // skipped.
        if (component.version > installed)
            return {true, {}};
        return {false, component.version == installed ? "installed version is current"
                                                      : "installed version " + installed.str() + " is newer"};
    } catch (const std::exception& ex) {
        frame::w("Installed version of", component.display_name.value_or("?"), "unknown:", ex.what());
        return {true, {}};
    }
}

bool should_be_installed(sw_bundle::SwControl& component, dev::RemoteDevice* device,
                         const InstallPolicy& policy) {
    return decide(component, device, policy).install;
}

bool anything_due(sw_bundle::BundleOfComponents& version, dev::RemoteDevice* device,
                  const InstallPolicy& policy) {
    for (auto& component : version.components)
        if (component && should_be_installed(*component, device, policy))
            return true;
    return false;
}

std::vector<sw_bundle::SwControl*> install_order(sw_bundle::BundleOfComponents& version,
                                                 dev::RemoteDevice* device, const InstallPolicy& policy) {
    // Two lists keep the bundle order within each group. From firmware, driver_usb, managerserver,
    // macOS gets driver_usb, firmware, managerserver; other systems get firmware, managerserver,
    // driver_usb. The pointers still belong to the bundle, which must outlive the result.
    std::vector<sw_bundle::SwControl*> drivers, others;
    for (auto& component : version.components) {
        if (!component || !should_be_installed(*component, device, policy))
            continue;
        if (component->type.value_or("").rfind("driver", 0) == 0)
            drivers.push_back(component.get());
        else
            others.push_back(component.get());
    }
    // macOS wants its drivers in place before anything uses them; Windows installs them last
    // because their installers may ask for a reboot.
    if (policy.os == platform::Os::MacOS) {
        drivers.insert(drivers.end(), others.begin(), others.end());
        return drivers;
    }
    others.insert(others.end(), drivers.begin(), drivers.end());
    return others;
}

std::string reason_of(const std::string& type) {
    std::string text = type;
    // "driver_usb" gives "Install Driver_usb". The casts matter because toupper and tolower are
    // undefined for negative char values.
    for (std::size_t k = 0; k < text.size(); ++k)
        text[k] = static_cast<char>(k == 0 ? std::toupper(static_cast<unsigned char>(text[k]))
                                           : std::tolower(static_cast<unsigned char>(text[k])));
    return "Install " + text;
}

std::vector<std::string> elevation_reasons(sw_bundle::BundleOfComponents& version, dev::RemoteDevice* device,
                                           const InstallPolicy& policy) {
    std::vector<std::string> reasons;
    for (auto& component : version.components) {
        if (!component)
            continue;
        // The try sits inside the loop, so one component whose rights cannot be determined is
        // logged and left out while the others are still listed.
        try {
            if (should_be_installed(*component, device, policy) && component->requires_admin())
                reasons.push_back(reason_of(component->type.value_or("")));
        } catch (const std::exception& ex) {
            frame::e("Rights needed by", component->display_name.value_or("?"), "unknown:", ex.what());
        }
    }
    return reasons;
}

bool how_to_page_due(const sw_bundle::BundleOfComponents& version, platform::Os os) {
    if (os != platform::Os::Windows)
        return false;
    for (const auto& component : version.components)
        if (component && component->type.value_or("") == "driver_usb")
            return component->version < toolkit::version("4.86.0");
    return false;
}

} // namespace update
