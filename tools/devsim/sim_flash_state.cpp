/*
 * Keeps a JSON file and an in-memory map of flash contents per serial number in step: the
 * constructor fills the map from the file once, get answers from the map alone, and put changes
 * the map and rewrites the file under the same lock.
 */
#include "sim_flash_state.h"

#include "frame/log.h"
#include "platform/raw_file.h"

#include <nlohmann/json.hpp>

namespace devsim {

using Json = nlohmann::ordered_json;

FlashStateFile::FlashStateFile(std::string path) : m_path(std::move(path)) {
    const auto read = platform::read_regular_file(m_path, 16u << 20);
    if (!read.ok())
        return; // none yet: every device starts as configured
    try {
        const Json json = Json::parse(read.data);
        for (const auto& [serial, device] : json.items()) {
            FlashContents c;
            c.startable = device.value("startable", true);
            c.firmware = device.value("firmware", std::string());
            // Held in a named object because items() only refers to it; looping over a temporary
            // would leave a dangling reference.
            const Json crcs = device.value("crcs", Json::object());
            for (const auto& [type, crc] : crcs.items())
                c.crcs[std::stoi(type)] = crc.get<std::uint32_t>();
            m_devices[serial] = std::move(c);
        }
    } catch (const std::exception& e) {
        frame::e("devsim: the flash state", m_path, "cannot be read; devices start as configured:", e.what());
        // Drops the devices read before the error too: a bad third entry also discards the first
        // two.
        m_devices.clear();
    }
}

std::optional<FlashContents> FlashStateFile::get(const std::string& serial) const {
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(serial);
    if (it == m_devices.end())
        return std::nullopt;
    return it->second;
}

void FlashStateFile::put(const std::string& serial, const FlashContents& contents) {
    std::lock_guard lock(m_mutex);
    m_devices[serial] = contents;
    Json json = Json::object();
    for (const auto& [s, c] : m_devices) {
        Json crcs = Json::object();
        for (const auto& [type, crc] : c.crcs)
            crcs[std::to_string(type)] = crc;
        json[s] = {{"crcs", crcs}, {"startable", c.startable}, {"firmware", c.firmware}};
    }
    // Still under the lock, so two concurrent puts cannot write their files in the wrong order.
    const std::string error = platform::replace_file(m_path, json.dump(1), 0644);
    if (!error.empty())
        frame::e("devsim: cannot write the flash state", m_path + ":", error);
}

} // namespace devsim
