#include "sw_bundle/bundle_of_components.h"

#include "frame/errors.h"
#include "frame/log.h"

#include <functional>
#include <mutex>

namespace sw_bundle {

namespace {

struct MakerSlot {
    std::mutex mutex;
    ComponentMaker maker;
};

// The slot is built on first use, so a maker can be registered even while other static objects are
// still being set up.
MakerSlot& maker_slot() {
    static MakerSlot slot;
    return slot;
}

} // namespace

void set_component_maker(ComponentMaker maker) {
    std::lock_guard lock(maker_slot().mutex);
    maker_slot().maker = std::move(maker);
}

std::unique_ptr<SwControl> BundleOfComponents::create_component(const Json& record) {
    if (!record.is_object())
        throw ComponentRecordError("Component record is not an object: " + record.dump());
    for (const char* key : {"name", "slug", "version", "url", "hash_sha512", "changes"})
        if (!record.contains(key) || !record[key].is_string())
            throw ComponentRecordError(std::string("Component record without text \"") + key +
                                       "\": " + record.dump());
    // The slug splits at its first two dashes: "driver_usb-abc-2" gives type "driver_usb" and
    // target "abc", and the remainder is dropped. Without a dash there is no target, while
    // "driver_usb-" gives an empty one.
    const std::string slug = record["slug"].get<std::string>();
    const auto dash = slug.find('-');
    const std::string type = slug.substr(0, dash);
    std::optional<std::string> target;
    if (dash != std::string::npos) {
        const std::string rest = slug.substr(dash + 1);
        target = rest.substr(0, rest.find('-'));
    }
    // The maker is copied under the lock and called outside it, so a slow maker does not hold up
    // other threads and one that calls set_component_maker does not deadlock.
    ComponentMaker maker;
    {
        std::lock_guard lock(maker_slot().mutex);
        maker = maker_slot().maker;
    }
    if (!maker)
        throw ComponentRecordError("No component classes are registered for \"" + type + "\"");
    auto component = maker(type, target);
    component->load_description(record);
    return component;
}

BundleOfComponents::BundleOfComponents(const toolkit::version& v, const Json& records) : version(v) {
    if (!records.is_array())
        throw ComponentRecordError("Bundle version " + v.str() + ": \"components\" is not a list");
    for (const auto& record : records) {
        try {
            components.push_back(create_component(record));
        } catch (const frame::LookupError& e) {
            // A component type this system has no class for (a Windows driver here): expected.
            frame::i("Skipping a component of bundle version", v.str() + ":", e.what());
        } catch (const std::exception& e) {
            frame::e("Skipping a component of bundle version", v.str() + ":", frame::describe_exception(e));
        }
    }
}

Json BundleOfComponents::data() const {
    Json list = Json::array();
    for (const auto& c : components)
        list.push_back(c->data());
    return Json{{"version", version.str()}, {"components", std::move(list)}};
}

// Either match is enough and the order of components decides, so an earlier match by type wins
// over a later one by slug. The bundle keeps ownership of the returned pointer.
SwControl* BundleOfComponents::get_component(const std::optional<std::string>& slug_str,
                                             const std::optional<std::string>& type_str) const {
    for (const auto& c : components)
        if ((slug_str && c->slug_str == slug_str) || (type_str && c->type == type_str))
            return c.get();
    return nullptr;
}

bool BundleOfComponents::is_installed(dev::RemoteDevice* dev) const {
    // A version none of whose components exists on this system (a Windows driver on Linux) is
    // nothing that could be installed here, not installed already.
    if (components.empty())
        return false;
    for (const auto& c : components)
        if (!(c->version_installed(dev) == c->version))
            return false;
    return true;
}

bool BundleOfComponents::requires_admin() const {
    for (const auto& c : components)
        if (c->requires_admin())
            return true;
    return false;
}

std::string BundleOfComponents::to_string() const {
    return version.str();
}

std::string BundleOfComponents::to_long_string() const {
    std::string out = version.str() + " [";
    for (std::size_t k = 0; k < components.size(); ++k)
        out += (k ? ", " : "") + components[k]->to_string();
    return out + "]";
}

// Uses the version text alone; components take no part, just as in the comparison operators.
std::size_t BundleOfComponents::hash_value() const {
    return std::hash<std::string>()(version.str());
}

} // namespace sw_bundle
