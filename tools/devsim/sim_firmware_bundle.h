#pragma once
// Firmware bundles as the packaging tools write them (a ZIP archive with "bundle_info" and one
// member per part), for the demo, the tests and the benchmarks, and the CRC-32 the boot loader
// checks parts by.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

std::uint32_t crc32_of(const std::uint8_t* data, std::size_t size);
std::uint32_t crc32_of(const std::vector<std::uint8_t>& data);

struct BundlePart {
    std::string name; ///< archive member
    int type = 0;     ///< data type
    nlohmann::ordered_json rev = 1;
    std::vector<std::uint8_t> data;
    std::optional<std::int64_t> size;  ///< "size"; the data's length when absent
    std::optional<std::int64_t> crc32; ///< "crc32"; the data's CRC-32 when absent
};

/// The "bundle_info" object listing `parts` in order.
nlohmann::ordered_json bundle_info(const std::string& bundle_id, const std::vector<BundlePart>& parts);

/// A ZIP file of (member name, contents) pairs, in order. frame::KolvraneError on failure.
void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members);

/// A complete bundle: "bundle_info" followed by every part's member.
void write_firmware_bundle(const std::string& path, const std::string& bundle_id,
                           const std::vector<BundlePart>& parts);

} // namespace devsim
