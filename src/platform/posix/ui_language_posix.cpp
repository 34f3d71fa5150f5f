// macOS and Linux: the locale the process was started with, from its environment.
#include "platform/ui_language.h"

#include <cstdlib>
#include <stdexcept>

namespace platform {

std::string user_ui_locale() {
    // The order the C library consults for the default locale of the messages.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string locale(value);
        // "en_US.UTF-8@euro" -> "en_US"; LANGUAGE may list several, take the first.
        locale = locale.substr(0, locale.find_first_of(".@:"));
        if (locale.empty() || locale == "C" || locale == "POSIX")
            throw std::runtime_error(std::string("no language in the locale ") + name + "=" + value);
        return locale;
    }
    throw std::runtime_error("no locale is set");
}

} // namespace platform
