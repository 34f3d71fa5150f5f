#pragma once
// Reading a firmware bundle: a ZIP archive with the member "bundle_info" (JSON: "bundle_id" and
// "bundle_objects") and one member per programmable part, flashed in the order listed.
#include "frame/errors.h"
#include "updater/programmable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace updater {

/// A bundle that cannot be used; the text says why.
class BundleError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// What a bundle may hold; larger members are refused before they are read whole.
struct BundleLimits {
    std::int64_t max_part_size = 64LL << 20;   ///< bytes of one part
    std::int64_t max_total_size = 256LL << 20; ///< bytes of all parts together
    std::int64_t max_info_size = 1LL << 20;    ///< bytes of "bundle_info"
};

struct FirmwareBundle {
    std::string bundle_id;
    std::vector<Programmable> parts;

    /// BundleError for a file that is no ZIP, lacks "bundle_info", holds malformed or
    /// incomplete JSON there, misses a listed member or exceeds a limit.
    static FirmwareBundle read(const std::string& path, const BundleLimits& limits = {});
};

} // namespace updater
