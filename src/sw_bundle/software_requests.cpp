/*
 * Builds the JSON field sets for the software query and for the installation report. Both use the
 * same bitness suffix, so on Windows the report's os_type equals that of the second query.
 */
#include "sw_bundle/software_requests.h"

#include "dev/device_catalog.h"

namespace sw_bundle {

namespace {
std::string bitness(bool windows_64bit) {
    return windows_64bit ? "64" : "32";
}
} // namespace

std::string os_tag(platform::Os os) {
    return os == platform::Os::MacOS ? "osx" : "win";
}

std::string made_up_serial(const std::string& device_slug) {
    const dev::DeviceInfo* info = device_slug.empty() ? nullptr : dev::get_device_info_by_slug(device_slug);
    // An empty slug skips the catalogue and ends in the same error as an unknown one.
    if (!info)
        throw frame::LookupError("Unknown device slug " + device_slug);
    return info->id_code + "0000000000";
}

std::vector<nlohmann::ordered_json> software_updates_fields(platform::Os os, bool windows_64bit,
                                                            const std::optional<std::string>& device_sn,
                                                            const std::optional<std::string>& hw_version) {
    nlohmann::ordered_json fields{{"os_type", os_tag(os)}};
    if (device_sn)
        fields["device_sn"] = *device_sn;
    if (hw_version)
        fields["hw_version"] = *hw_version;
    // The list takes a copy before os_type is overwritten, so 64-bit Windows gives "win" first and
    // "win64" second, with the same device_sn and hw_version in both.
    std::vector<nlohmann::ordered_json> out{fields};
    if (os == platform::Os::Windows) {
        fields["os_type"] = os_tag(os) + bitness(windows_64bit);
        out.push_back(fields);
    }
    return out;
}

nlohmann::ordered_json confirm_install_fields(platform::Os os, bool windows_64bit,
                                              const std::string& bundle_slug,
                                              const std::string& bundle_version,
                                              const std::optional<std::string>& device_sn) {
    nlohmann::ordered_json fields{
        {"os_type", os == platform::Os::MacOS ? std::string("osx") : "win" + bitness(windows_64bit)},
        {"bundle_slug", bundle_slug},
        {"bundle_version", bundle_version}};
    // Without a serial the key is left out, not sent as empty text.
    if (device_sn)
        fields["device_sn"] = *device_sn;
    return fields;
}

} // namespace sw_bundle
