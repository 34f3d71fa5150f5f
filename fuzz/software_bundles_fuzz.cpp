// The software-updates answer into the bundle model; every bundle read survives its stored form.
#include "control/component_registry.h"
#include "fuzz_support.h"
#include "sw_bundle/bundle_of_versions.h"
#include "toolkit/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    // A static local is initialised once per process, so the maker is registered for the first
    // input only. The comma expression merely supplies a value to store.
    static const bool registered = (control::register_component_maker(), true);
    (void)registered;
    std::vector<sw_bundle::BundleOfVersions> bundles;
    try {
        bundles = sw_bundle::load_software_bundles(toolkit::read_json(fuzz::text(data, size)));
    } catch (const frame::KolvraneError&) {
        return 0;
    }
    for (const auto& bundle : bundles) {
        try {
            const auto stored = bundle.data();
            // Compares stored forms rather than bundle objects: data to bundle to data must give
            // equal JSON.
            if (sw_bundle::BundleOfVersions::from_data(stored).data() != stored)
                fuzz::fail("a bundle changes through its stored form");
        } catch (const frame::KolvraneError& e) {
            // The same exception type means a plain refusal above, but here the bundle was already
            // accepted, so it is a failure.
            fuzz::fail(std::string("an accepted bundle does not read back: ") + e.what());
        }
    }
    return 0;
}
