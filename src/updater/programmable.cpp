#include "updater/programmable.h"

#include <algorithm>

namespace updater {

std::vector<std::uint8_t> Programmable::get_data(std::size_t size, std::int64_t offset) const {
    std::vector<std::uint8_t> block(size, 0);
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= data.size())
        return block;
    const std::size_t start = static_cast<std::size_t>(offset);
    const std::size_t count = std::min(size, data.size() - start);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(start), count, block.begin());
    return block;
}

std::uint32_t crc32_from_stored(std::int64_t stored) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(stored) & 0xFFFFFFFFULL);
}

} // namespace updater
