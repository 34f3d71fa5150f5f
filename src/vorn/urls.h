#pragma once
// The online service's endpoints on its two base servers: accounts and tokens on the user
// manager (VORN_UM_SERVER), software, reports, logs and news on the device-feature manager
// (VORN_DFM_SERVER). The table is formed once from the settings, after the command line.
#include <array>
#include <string>

namespace vorn {

enum class URLs {
    LOGIN,
    LOGIN_EMAIL,
    LOGOUT,
    CURRENT_USER,
    SOFTWARE_UPDATES,
    CONFIRM_INSTALL,
    USERLOGS,
    NEWS
};

inline constexpr std::array all_urls = {
    URLs::LOGIN,           URLs::LOGIN_EMAIL, URLs::LOGOUT, URLs::CURRENT_USER, URLs::SOFTWARE_UPDATES,
    URLs::CONFIRM_INSTALL, URLs::USERLOGS,    URLs::NEWS};

/// Forms (again) the table from the two base-server settings; later changes of the settings
/// do not reach the table until this runs again. Start-up calls it after the command line.
void form_urls();

/// The entry's full address: its base server followed directly by its path. Forms the table on
/// first use when nobody has yet.
std::string url(URLs entry);

/// The entry's name ("LOGIN") and its path ("/o/token/").
const char* name(URLs entry);
const char* path(URLs entry);

} // namespace vorn
