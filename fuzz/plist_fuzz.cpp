// Property lists as the service control and the driver installer read them.
#include "control/driver_osx.h"
#include "fuzz_support.h"
#include "sw_bundle/service_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    const std::string text(fuzz::text(data, size));
    control::plist_string(text, "CFBundleShortVersionString");
    const bool run = sw_bundle::plist_run_at_load(text);
    // Asks for the opposite of what was read: if run is true, the new text must read back as
    // false. An empty result means there is no rewritten text to check.
    const std::string flipped = sw_bundle::plist_with_run_at_load(text, !run);
    if (!flipped.empty() && sw_bundle::plist_run_at_load(flipped) == run)
        fuzz::fail("RunAtLoad was written but reads back unchanged");
    return 0;
}
