#pragma once
// What a simulated device's flash holds, kept in a file so that it survives a restart of the
// simulator (a power cut): the CRC-32 of each part, whether the application can start and the
// firmware version it announces.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace devsim {

struct FlashContents {
    std::map<int, std::uint32_t> crcs; ///< data type -> CRC-32 of the part held
    bool startable = true;             ///< false from an accepted update code to a good final state
    std::string firmware;              ///< announced version; empty: the configuration's
};

class FlashStateFile {
public:
    /// Reads `path` when it exists; a file that cannot be read or parsed is logged and ignored
    /// (every device then starts as configured).
    explicit FlashStateFile(std::string path);

    std::optional<FlashContents> get(const std::string& serial) const;
    /// Stores the device's contents and rewrites the file whole (a fresh file renamed over it).
    void put(const std::string& serial, const FlashContents& contents);

private:
    std::string m_path;
    mutable std::mutex m_mutex;
    std::map<std::string, FlashContents> m_devices;
};

} // namespace devsim
