#pragma once
// The form fields of the software-updates query and of the installation report, as the main
// window sends them to the online service.
#include "platform/os.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace sw_bundle {

/// "osx" on macOS, "win" elsewhere.
std::string os_tag(platform::Os os);

/// A device known only by its slug: its catalogue id code followed by ten zeros.
/// frame::LookupError for a slug without a catalogue row.
std::string made_up_serial(const std::string& device_slug);

/// The query's fields: "os_type", then "device_sn" and "hw_version" when given. On Windows two
/// queries, the second with the bitness ("win64" or "win32").
std::vector<nlohmann::ordered_json>
software_updates_fields(platform::Os os, bool windows_64bit, const std::optional<std::string>& device_sn = {},
                        const std::optional<std::string>& hw_version = {});

/// The report of a whole bundle version installed: "os_type" ("osx" on macOS, else "win" with
/// the bitness), "bundle_slug", "bundle_version" and "device_sn" when installed for a device.
nlohmann::ordered_json confirm_install_fields(platform::Os os, bool windows_64bit,
                                              const std::string& bundle_slug,
                                              const std::string& bundle_version,
                                              const std::optional<std::string>& device_sn = {});

} // namespace sw_bundle
