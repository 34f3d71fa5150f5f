// A settings catalogue file's content: parsed or refused with ImproperlyConfigured.
#include "frame/settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    try {
        settingskit::parse_catalog_value(fuzz::text(data, size));
    } catch (const settingskit::ImproperlyConfigured&) {
    }
    return 0;
}
