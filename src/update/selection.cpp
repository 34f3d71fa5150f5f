#include "update/selection.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>

namespace update {

bool is_serial_key(const std::string& key) {
    return key.size() == 13 &&
           std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

SelectionEntry::SelectionEntry(std::string key_, sw_bundle::BundleOfVersions bundle_)
    : key(std::move(key_)), bundle(std::move(bundle_)) {
    if (is_serial_key(key))
        serial = key;
}

SelectionEntry::SelectionEntry(std::string key_, std::optional<std::string> serial_,
                               sw_bundle::BundleOfVersions bundle_)
    : key(std::move(key_)), serial(std::move(serial_)), bundle(std::move(bundle_)) {}

SelectionEntry SelectionEntry::for_device(const std::string& serial, sw_bundle::BundleOfVersions bundle) {
    return SelectionEntry(serial, serial, std::move(bundle));
}

SelectionEntry SelectionEntry::without_device(const std::string& key, sw_bundle::BundleOfVersions bundle) {
    return SelectionEntry(key, std::nullopt, std::move(bundle));
}

SelectionEntry SelectionEntry::from_key(const std::string& key, sw_bundle::BundleOfVersions bundle) {
    return is_serial_key(key) ? for_device(key, std::move(bundle)) : without_device(key, std::move(bundle));
}

std::string no_device_key(const Selection& taken) {
    static std::mutex lock;
    static std::random_device source;
    std::lock_guard guard(lock);
    for (;;) {
        std::uint8_t bytes[8];
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(source() & 0xff);
        std::uint64_t value = 0;
        for (int k = 7; k >= 0; --k)
            value = (value << 8) | bytes[k];
        std::string key = "999" + std::to_string(value);
        // A key of 13 would be read as a serial number.
        if (key.size() != 13 &&
            std::none_of(taken.begin(), taken.end(), [&](const auto& e) { return e.key == key; }))
            return key;
    }
}

nlohmann::ordered_json selection_data(const Selection& selection) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& entry : selection)
        out[entry.key] = entry.bundle.data();
    return out;
}

} // namespace update
