#include "control/effects.h"

#include "control/system_seams.h"
#include "dev/device_catalog.h"
#include "frame/log.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

namespace control {

namespace {

// A newline goes in only once there is text: "a" and "b" become two lines, and an empty list gives
// an empty string.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += (out.empty() ? "" : "\n") + line;
    return out;
}

} // namespace

Effects::Effects(const std::string& package_slug)
    : SwControl("effects_" + checked_folder_name(package_slug, "Effects"), "panels") {}

toolkit::version Effects::version_installed(dev::RemoteDevice*) {
    return version_downloaded();
}

bool Effects::install(dev::RemoteDevice*, DriskUpdateI& ui) {
    // The installed version is the highest version folder: a new one counts only once its
    // plug-ins are in place, so a failure leaves the previous version installed and shown.
    const toolkit::version before = version_installed();
    if (!download_version(ui))
        return false;
    const auto s = seams();
    ui.set_progress_label(step_label("Installing"));
    const bool result = s->effects_add_remove(true, version_folder(version));
    if (!result) {
        const std::string errors = joined_lines(s->effects_errors());
        frame::e("Effects installation failed\n" + errors);
        note_failure(InstallError::InstallerFailed,
                     errors.empty() ? "the plug-ins were not installed" : errors);
        if (before != version) {
            std::error_code ec;
            fs::remove_all(version_folder(version), ec);
        }
    } else {
        remove_other_versions();
    }
    // The DAW package is checked whatever the result: a partial install may still need it.
    std::string slug = slug_str.value_or("");
    std::transform(slug.begin(), slug.end(), slug.begin(), [](unsigned char c) { return std::tolower(c); });
    if (slug.find(dev::daw_package_word) != std::string::npos && s->check_daw_mode()) {
        s->prepare_daw_mode();
        needs_reboot = true;
    }
    return result;
}

bool Effects::uninstall(DriskUpdateI& ui) {
    const toolkit::version installed = version_installed();
    if (!installed)
        return true;
    const auto s = seams();
    ui.show_info("Uninstalling " + installed.str());
    const std::string path = version_folder(installed);
    const bool result = s->effects_add_remove(false, path);
    ui.show_info(result ? std::string("Success") : joined_lines(s->effects_errors()));
    std::error_code ec;
    fs::remove_all(path, ec);
    return result;
}

} // namespace control
