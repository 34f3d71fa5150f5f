// Windows adapter: Win32 and standard headers only.
#include "platform/ui_language.h"

#include "platform/win/win_text.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace platform {

std::string user_ui_locale() {
    const LANGID language = GetUserDefaultUILanguage();
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const int n = LCIDToLocaleName(MAKELCID(language, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0);
    if (n <= 1)
        throw std::runtime_error("no locale name for the UI language " + std::to_string(language));
    return win::narrow(name, n - 1); // without the terminating zero
}

} // namespace platform
