#pragma once
// Product data of the Windows drivers: the class GUIDs that each device type's USB driver
// ".inf" files name, and the messages of the driver setup programs' exit codes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace control {

using SlugGuids = std::vector<std::pair<std::string, std::string>>;

/// Device slug to the class GUID of its USB driver, in table order.
const SlugGuids& guids_usb();
/// The older driver generation's GUIDs of two of those slugs.
const SlugGuids& guids_usb2();

/// The message of a setup or uninstall program's exit code; none for a code not in the table.
std::optional<std::string> usb_error_message(int code);

} // namespace control
