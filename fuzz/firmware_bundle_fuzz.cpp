// Firmware bundle files (a ZIP with "bundle_info"): read within the limits, or BundleError.
#include "fuzz_support.h"
#include "updater/firmware_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // No separate init call is needed, because fresh_scratch makes it.
    const std::string path = fuzz::fresh_scratch() + "/bundle.zip";
    fuzz::write_file(path, fuzz::text(data, size));
    updater::BundleLimits limits;
    // The limits are 1 MiB per part, 4 MiB in total and 64 KiB for the info. Five parts of 1 MiB
    // each respect the first limit but break the second, which the sum below checks.
    limits.max_part_size = 1 << 20;
    limits.max_total_size = 4 << 20;
    limits.max_info_size = 64 << 10;
    try {
        const auto bundle = updater::FirmwareBundle::read(path, limits);
        std::int64_t total = 0;
        for (const auto& part : bundle.parts)
            total += std::int64_t(part.data.size());
        if (total > limits.max_total_size)
            fuzz::fail("a bundle over its size limit was read");
    } catch (const updater::BundleError&) {
    }
    return 0;
}
