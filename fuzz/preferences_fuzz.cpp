// The preferences file: loaded or replaced by an empty map, and a value can be set after either.
#include "frame/preferences.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string folder = fuzz::fresh_scratch();
    const std::string path = folder + "/preferences.json";
    fuzz::write_file(path, fuzz::text(data, size));
    frame::Preferences preferences(path, platform::Os::Linux);
    try {
        preferences.load();
        preferences.get("window");
        preferences.set("window", nlohmann::ordered_json::array({1, 2}));
        if (preferences.get("window") != nlohmann::ordered_json::array({1, 2}))
            fuzz::fail("a value set is not read back");
    } catch (const frame::KolvraneError&) {
    }
    return 0;
}
