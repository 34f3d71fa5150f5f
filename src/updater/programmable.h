#pragma once
// One programmable part of a firmware bundle (CPU code, boot loader, FPGA data...): its data as
// the bundle holds it (encrypted; the device decrypts it) and what the device checks it by.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace updater {

struct Programmable {
    std::string name;                ///< "obj_name": the archive member holding the data
    int type_ = 0;                   ///< "obj_type": the data type
    nlohmann::ordered_json revision; ///< "rev", passed on unchanged
    std::uint32_t data_crc32 = 0;    ///< "crc32" reduced to 32 bits unsigned
    std::vector<std::uint8_t> data;
    std::int64_t file_size = 0; ///< length of `data`
    std::int64_t data_size = 0; ///< "size": the part's size in the device
    bool encrypted = true;

    /// `size` bytes of `data` from `offset`, zero-filled past the end (all zeros at or beyond it).
    std::vector<std::uint8_t> get_data(std::size_t size, std::int64_t offset) const;
};

/// A stored CRC (possibly negative, possibly wider) as the unsigned 32-bit value it stands for.
std::uint32_t crc32_from_stored(std::int64_t stored);

} // namespace updater
