#pragma once
// A bundle of the software catalogue: its versions, each a set of components, and the change
// list shown before moving from the installed version to another.
#include "sw_bundle/bundle_of_components.h"

#include <string>
#include <vector>

namespace sw_bundle {

class BundleError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

class BundleOfVersions {
public:
    /// From a bundle object ("name", "description", "versions"; other keys ignored). Each
    /// version that fails to build is logged and skipped; the rest sorted ascending.
    BundleOfVersions(std::string slug_str, const Json& bundle);
    /// From the serialised form (`data()`); the stored change list is ignored.
    static BundleOfVersions from_data(const Json& data);
    BundleOfVersions(BundleOfVersions&&) noexcept = default;
    BundleOfVersions& operator=(BundleOfVersions&&) noexcept = default;

    std::string slug_str;
    std::string display_name;
    std::string description;
    std::vector<BundleOfComponents> versions;
    std::string changelist;

    /// {"slug_str", "name", "description", "versions", "changelist"}.
    Json data() const;
    /// A new bundle from `data()`: new components, the change list back to its start.
    BundleOfVersions copy() const;

    /// BundleError "Bundle Version specified does not exist" when there is no such version.
    BundleOfComponents& get_bc_version(const toolkit::version& v);
    const BundleOfComponents& get_bc_version(const toolkit::version& v) const;
    /// The highest version; BundleError when there is none.
    BundleOfComponents& get_latest_bc_version();
    const BundleOfComponents& get_latest_bc_version() const;
    toolkit::version version_latest() const;
    /// The highest version all of whose components are installed; the zero version if none.
    toolkit::version version_installed(dev::RemoteDevice* dev = nullptr) const;
    /// The change list of a move from the installed version to `target_version`.
    void save_changelist(const toolkit::version& target_version, dev::RemoteDevice* dev = nullptr);

    /// Display name, " - " and the latest version; BundleError without versions.
    std::string to_string() const;

    /// The change list before any move was worked out.
    static std::string initial_changelist(const std::string& description);
};

/// The bundles of a software-updates answer ({"software_bundles": {slug: bundle}}), in its
/// order; a bundle that fails to build is logged and left out. BundleError when the answer has
/// no "software_bundles" object.
std::vector<BundleOfVersions> load_software_bundles(const Json& answer);

} // namespace sw_bundle
