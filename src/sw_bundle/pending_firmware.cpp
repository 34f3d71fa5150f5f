#include "sw_bundle/pending_firmware.h"

#include "frame/errors.h"
#include "frame/locations.h"
#include "frame/log.h"

namespace sw_bundle {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kDevices = "devices";
constexpr const char* kFields[] = {"slug", "version", "file", "sha512", "time"};

bool serial_like(const std::string& text) {
    return text.size() == 13 && text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

Json PendingFirmware::to_json() const {
    return Json{{"slug", slug}, {"version", version}, {"file", file},      {"sha512", sha512},
                {"time", time}, {"phase", phase},     {"settled", settled}};
}

std::optional<PendingFirmware> PendingFirmware::from_json(const Json& data) {
    if (!data.is_object())
        return std::nullopt;
    for (const char* field : kFields) {
        const auto it = data.find(field);
        if (it == data.end() || !it->is_string())
            return std::nullopt;
    }
    PendingFirmware r;
    r.slug = data["slug"].get<std::string>();
    r.version = data["version"].get<std::string>();
    r.file = data["file"].get<std::string>();
    r.sha512 = data["sha512"].get<std::string>();
    r.time = data["time"].get<std::string>();
    // Records of older runs have no phase: they were all written before the write.
    const auto phase = data.find("phase");
    if (phase != data.end()) {
        if (!phase->is_string() ||
            (*phase != PendingFirmware::kPhaseDownload && *phase != PendingFirmware::kPhaseWrite))
            return std::nullopt;
        r.phase = phase->get<std::string>();
    }
    const auto settled = data.find("settled");
    r.settled = settled != data.end() && settled->is_boolean() && settled->get<bool>();
    return r;
}

PendingFirmwareStore PendingFirmwareStore::launcher() {
    return PendingFirmwareStore(frame::get_panel_base_path(kFileName));
}

PendingFirmwareStore::PendingFirmwareStore(const std::string& path)
    : m_path(path), m_store(frame::get_storage(path)) {}

void PendingFirmwareStore::put(const PendingFirmware& record) {
    try {
        m_store->update([&](Json& map) {
            if (!map.contains(kDevices) || !map[kDevices].is_object())
                map[kDevices] = Json::object();
            map[kDevices][record.serial] = record.to_json();
        });
        m_store->sync();
    } catch (const std::exception& ex) {
        frame::e("Pending firmware", m_path + ":", frame::describe_exception(ex));
    }
}

void PendingFirmwareStore::clear(const std::string& serial) {
    try {
        m_store->update([&](Json& map) {
            if (map.contains(kDevices) && map[kDevices].is_object())
                map[kDevices].erase(serial);
        });
        m_store->sync();
    } catch (const std::exception& ex) {
        frame::e("Pending firmware", m_path + ":", frame::describe_exception(ex));
    }
}

std::vector<PendingFirmware> PendingFirmwareStore::all() const {
    std::vector<PendingFirmware> out;
    try {
        const Json devices = m_store->get(kDevices, Json::object());
        if (!devices.is_object())
            return out;
        for (const auto& [serial, data] : devices.items()) {
            auto record = PendingFirmware::from_json(data);
            if (!record || !serial_like(serial)) {
                frame::w("Pending firmware", m_path + ": a record of the wrong shape is ignored");
                continue;
            }
            record->serial = serial;
            out.push_back(std::move(*record));
        }
    } catch (const std::exception& ex) {
        frame::e("Pending firmware", m_path + ":", frame::describe_exception(ex));
    }
    return out;
}

std::optional<PendingFirmware> PendingFirmwareStore::get(const std::string& serial) const {
    for (auto& record : all())
        if (record.serial == serial)
            return record;
    return std::nullopt;
}

} // namespace sw_bundle
