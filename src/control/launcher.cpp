#include "control/launcher.h"

#include "control/system_seams.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

namespace control {

namespace {

const char* const kLauncherSlug = "kolvranelauncher";

std::string checked_process() {
    if (settingskit::settings().text("DEVICE_SLUG") != kLauncherSlug)
        throw NotImplementedError("Launcher Control from another process Not Implemented");
    return kLauncherSlug;
}

// The first file of the folder, in name order, with the extension `ext` (any letter case).
std::optional<fs::path> first_with_extension(const fs::path& folder, const std::string& ext) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file(ec) && frame::ascii_lower(entry.path().extension().string()) == ext)
            found.push_back(entry.path());
    if (found.empty())
        return std::nullopt;
    return *std::min_element(found.begin(), found.end());
}

} // namespace

Launcher::Launcher() : SwControl(checked_process(), "panels") {
    try {
        create_folders();
    } catch (const std::exception& e) {
        // Another user's folder: this Launcher still runs, it only cannot download into it.
        frame::w("The Launcher's versions folder is not usable:", e.what());
    }
}

toolkit::version Launcher::version_installed(dev::RemoteDevice*) {
    return toolkit::version(settingskit::settings().text("CP_VERSION"));
}

bool Launcher::install(dev::RemoteDevice*, DriskUpdateI&) {
    // The package runs with administrator rights: its folder must be the user's alone first
    // (what somebody else put there is removed).
    try {
        platform::folder_access().make_owner_only(versions_folder, platform::FolderOwner::User);
    } catch (const std::exception& e) {
        frame::e("Launcher installation stopped:", e.what());
        return false;
    }
    const toolkit::version downloaded = version_downloaded();
    if (!downloaded || downloaded == version_installed())
        return true;
    const auto s = seams();
    const fs::path package_folder = version_folder(downloaded);
    std::string program;
    std::vector<std::string> arguments;
    switch (s->os) {
    case platform::Os::Windows:
        if (auto package = first_with_extension(package_folder, ".msi")) {
            program = (fs::path(s->var("windir")) / "System32" / "msiexec.exe").string();
            arguments = {"/i", package->string(), "/passive", "/promptrestart"};
        }
        break;
    case platform::Os::MacOS:
        if (auto package = first_with_extension(package_folder, ".pkg")) {
            program = "/usr/sbin/installer";
            arguments = {"-pkg", package->string(), "-target", "/"};
        }
        break;
    case platform::Os::Linux:
        frame::w("No Launcher installer on this system; version", downloaded.str(), "stays downloaded");
        return false;
    }
    const std::string error = program.empty() ? "No installer package in " + package_folder.string()
                                              : s->starter->replace_process(program, arguments);
    // Replacing the process does not come back when it works.
    frame::e("Launcher installation failed:", error);
    std::error_code ec;
    fs::remove_all(package_folder, ec);
    return false;
}

} // namespace control
