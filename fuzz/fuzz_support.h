#pragma once
// What every fuzz target shares: a private data folder, a quiet log, and small file helpers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

/// Once per process: a scratch data folder, settings on loopback, no console output.
void init();
/// A private folder of this process, emptied on each call.
std::string fresh_scratch();
void write_file(const std::string& path, std::string_view data);
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
/// Stops the run with a message: the property the target checks does not hold.
[[noreturn]] void fail(const std::string& what);

} // namespace fuzz
