#include "control/flashsoft.h"

namespace control {

Flashsoft::Flashsoft(const std::string& folder_name)
    : SwControl(checked_folder_name(folder_name, "Flash software"), "_") {
    create_folders();
}

toolkit::version Flashsoft::version_installed(dev::RemoteDevice*) {
    return version_downloaded();
}

bool Flashsoft::install(dev::RemoteDevice*, DriskUpdateI& ui) {
    return download(ui);
}

} // namespace control
