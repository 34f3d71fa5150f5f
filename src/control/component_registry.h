#pragma once
// The component types of the software catalogue and the classes that serve them. A record's
// type picks its class: "kolvranelauncher" and "managerserver" directly, every other type by
// class name ("driver_usb" gives "DriverUsb") among the classes offered on the running system.
#include "control/sw_control.h"
#include "platform/os.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace control {

/// Makes a component from the record's target slug (none when the slug has no "-").
using ComponentFactory = std::function<std::unique_ptr<SwControl>(const std::optional<std::string>& target)>;

/// "driver_usb" -> "DriverUsb": split at "_", each part capitalised, joined.
std::string class_name_of_type(const std::string& type);

/// The factory of a component class on `os`; empty when the class does not exist there.
ComponentFactory find_component_class(const std::string& class_name, platform::Os os);

/// Adds a class (or replaces one of the same name) for every system.
void register_component_class(const std::string& class_name, ComponentFactory factory);

/// Takes a class out of the table (tests).
void unregister_component_class(const std::string& class_name);

/// A new component of `type` for `target`; frame::LookupError for a type without a class on
/// `os`; the class's own error for a target it refuses.
std::unique_ptr<SwControl> make_component(const std::string& type, const std::optional<std::string>& target,
                                          platform::Os os);

/// Hands `make_component` on the seams' system to the bundle model. Start-up calls it before any
/// bundle is read.
void register_component_maker();

} // namespace control
