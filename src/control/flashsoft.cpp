/*
 * Keeps the software purely as downloaded versions: installing is the download, and the installed
 * version is the downloaded one. An unusable folder is only logged, so construction still
 * succeeds.
 */
#include "control/flashsoft.h"

#include "frame/log.h"

namespace control {

Flashsoft::Flashsoft(const std::string& folder_name)
    : SwControl(checked_folder_name(folder_name, "Flash software"), "_") {
    try {
        create_folders();
    } catch (const std::exception& e) {
        frame::w("The flash software's versions folder is not usable:", e.what());
    }
}

toolkit::version Flashsoft::version_installed(dev::RemoteDevice*) {
    return version_downloaded();
}

bool Flashsoft::install(dev::RemoteDevice*, DriskUpdateI& ui) {
    return download(ui);
}

} // namespace control
