/*
 * Turns a component type name and an optional target slug into a control object. Two types are
 * built directly; the others are converted to a class name and looked up in a table that also says
 * on which systems each class is offered. Classes can be added, replaced or removed while the
 * program runs, so a mutex guards each access to the table. `register_component_maker` must run
 * before the bundle code can create components through this table.
 */
#include "control/component_registry.h"

#include "control/driver_tb.h"
#include "control/driver_usb.h"
#include "control/effects.h"
#include "control/firmware.h"
#include "control/flashsoft.h"
#include "control/launcher.h"
#include "control/panel.h"
#include "control/server.h"
#include "control/system_seams.h"
#include "sw_bundle/bundle_of_components.h"

#include <cctype>
#include <mutex>
#include <vector>

namespace control {

namespace {

enum class Systems { All, Windows, WindowsAndMac };

struct ClassEntry {
    std::string name;
    Systems systems;
    ComponentFactory factory;
};

// A class that needs its target slug.
template <class T> ComponentFactory with_target(const char* what) {
    // Captures only the pointer, so `what` must outlive the factory; the string literals in the
    // table do.
    return [what](const std::optional<std::string>& target) -> std::unique_ptr<SwControl> {
        if (!target || target->empty())
            throw frame::LookupError(std::string(what) + " component without a target slug");
        return std::make_unique<T>(*target);
    };
}

// The DriverTb entry passes the optional target through unchanged, so unlike its neighbours it
// does not reject a missing slug here.
struct ClassTable {
    std::mutex mutex;
    // One line per component class.
    std::vector<ClassEntry> entries = {
        {"Panel", Systems::All, with_target<Panel>("Panel")},
        {"Effects", Systems::All, with_target<Effects>("Effects")},
        {"Firmware", Systems::All, with_target<Firmware>("Firmware")},
        {"Flashsoft", Systems::All, with_target<Flashsoft>("Flashsoft")},
        {"DriverTb", Systems::WindowsAndMac,
         [](const std::optional<std::string>& target) { return std::make_unique<DriverTb>(target); }},
        {"DriverUsb", Systems::Windows, with_target<DriverUsb>("DriverUsb")},
    };
};

ClassTable& table() {
    // Built on first use, so registrations made during static initialisation already find the
    // built-in entries.
    static ClassTable t;
    return t;
}

bool offered(Systems systems, platform::Os os) {
    switch (systems) {
    case Systems::All:
        return true;
    case Systems::Windows:
        return os == platform::Os::Windows;
    case Systems::WindowsAndMac:
        return os == platform::Os::Windows || os == platform::Os::MacOS;
    }
    // Reached only by a value outside the enumeration.
    return false;
}

} // namespace

// "driver_tb" becomes "DriverTb" and "FIRMWARE" becomes "Firmware". Underscores only start a new
// word, so doubled or trailing ones vanish.
std::string class_name_of_type(const std::string& type) {
    std::string out;
    bool start = true;
    for (char c : type) {
        if (c == '_') {
            start = true;
            continue;
        }
        // Capitalised: the first letter upper case, the rest lower case.
        out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                     : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        start = false;
    }
    return out;
}

// Returns a copy, so the factory runs after the lock is released and may itself use the registry
// without blocking. A class that exists but is not offered on `os` gives the same empty result as
// an unknown one.
ComponentFactory find_component_class(const std::string& class_name, platform::Os os) {
    ClassTable& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& entry : t.entries)
        if (entry.name == class_name && offered(entry.systems, os))
            return entry.factory;
    return {};
}

void register_component_class(const std::string& class_name, ComponentFactory factory) {
    ClassTable& t = table();
    std::lock_guard lock(t.mutex);
    for (auto& entry : t.entries)
        if (entry.name == class_name) {
            // Replacing a built-in class also lifts its system limit: a new "DriverUsb" is then
            // found on macOS as well.
            entry = {class_name, Systems::All, std::move(factory)};
            return;
        }
    t.entries.push_back({class_name, Systems::All, std::move(factory)});
}

// Removes built-in classes too, and nothing brings them back except a new registration. An unknown
// name changes nothing.
void unregister_component_class(const std::string& class_name) {
    ClassTable& t = table();
    std::lock_guard lock(t.mutex);
    std::erase_if(t.entries, [&](const ClassEntry& entry) { return entry.name == class_name; });
}

std::unique_ptr<SwControl> make_component(const std::string& type, const std::optional<std::string>& target,
                                          platform::Os os) {
    // These two come before the table, so a registered class cannot take their place, and they
    // ignore `target`.
    if (type == "kolvranelauncher")
        return std::make_unique<Launcher>();
    if (type == "managerserver")
        return std::make_unique<Server>();
    const ComponentFactory factory = find_component_class(class_name_of_type(type), os);
    if (!factory)
        throw frame::LookupError("No component class for the type \"" + type + "\" on this system");
    return factory(target);
}

void register_component_maker() {
    sw_bundle::set_component_maker([](const std::string& type, const std::optional<std::string>& target) {
        // The system is read at each call, so a later change of the seams takes effect without
        // registering again.
        return make_component(type, target, seams()->os);
    });
}

} // namespace control
