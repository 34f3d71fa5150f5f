#pragma once
// One version of a bundle: the components that make it up, in the order of the answer.
#include "sw_bundle/sw_control.h"

#include <functional>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sw_bundle {

using Json = nlohmann::ordered_json;

/// Makes the component of a record's type ("driver_usb") for its target slug (none when the
/// record's slug has no "-"). The component classes sit above the bundle model, so their table
/// is handed in at start-up; it throws for a type without a class or a refused target.
using ComponentMaker = std::function<std::unique_ptr<SwControl>(const std::string& type,
                                                                const std::optional<std::string>& target)>;

/// Replaces the maker that `BundleOfComponents::create_component` uses.
void set_component_maker(ComponentMaker maker);

class BundleOfComponents {
public:
    /// Creates each component of the records; one that fails is logged and skipped.
    BundleOfComponents(const toolkit::version& version, const Json& components);
    BundleOfComponents(BundleOfComponents&&) noexcept = default;
    BundleOfComponents& operator=(BundleOfComponents&&) noexcept = default;

    toolkit::version version;
    std::vector<std::unique_ptr<SwControl>> components;

    /// The class of the record's type, given the record. Throws for a missing key, an unknown
    /// type or a refused target.
    static std::unique_ptr<SwControl> create_component(const Json& record);

    /// {"version": text, "components": [records]}.
    Json data() const;
    /// The first component with this slug (when given) or this type (when given).
    SwControl* get_component(const std::optional<std::string>& slug_str,
                             const std::optional<std::string>& type_str = std::nullopt) const;
    /// Every component installed at exactly its version.
    bool is_installed(dev::RemoteDevice* dev = nullptr) const;
    bool requires_admin() const;

    /// The version.
    std::string to_string() const;
    /// The version with each component's "name: version".
    std::string to_long_string() const;
    std::size_t hash_value() const;

    friend bool operator==(const BundleOfComponents& a, const BundleOfComponents& b) {
        return a.version == b.version;
    }
    friend bool operator<(const BundleOfComponents& a, const BundleOfComponents& b) {
        return a.version < b.version;
    }
};

} // namespace sw_bundle
