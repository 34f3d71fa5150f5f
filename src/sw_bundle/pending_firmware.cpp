/*
 * Keeps firmware updates that are under way in one JSON file, as a "devices" object keyed by
 * serial number. Changes go through change(), which opens the file, edits that object and saves
 * it. Reads go through all(), which parses the file, drops records that fail the checks and caches
 * the rest under the file's stamp. The cache is shared by the whole process and guarded by its own
 * lock; change() discards the entry of its path. A record's phase decides what may replace or
 * remove it: agree() and drop_agreed() leave a readable record of the write phase alone.
 */
#include "sw_bundle/pending_firmware.h"

#include "frame/errors.h"
#include "frame/file_stamp.h"
#include "frame/locations.h"
#include "frame/log.h"

#include <filesystem>
#include <map>
#include <mutex>

namespace sw_bundle {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kDevices = "devices";
// The fields a record must have as text. "phase" and "settled" are absent because from_json
// accepts a record without them.
constexpr const char* kFields[] = {"slug", "version", "file", "sha512", "time"};

// Thirteen decimal digits and nothing else, so an empty key or one with letters is refused.
bool serial_like(const std::string& text) {
    return text.size() == 13 && text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

// The serial is not among the fields: it is the key the record is stored under.
Json PendingFirmware::to_json() const {
    return Json{{"slug", slug}, {"version", version}, {"file", file},      {"sha512", sha512},
                {"time", time}, {"phase", phase},     {"settled", settled}};
}

// The result has an empty serial, which all() fills in from the record's key.
std::optional<PendingFirmware> PendingFirmware::from_json(const Json& data) {
    if (!data.is_object())
        return std::nullopt;
    for (const char* field : kFields) {
        const auto it = data.find(field);
        // Presence and type are settled before the reads below: on a const object operator[] must
        // not be given a missing key, and get<std::string>() throws for another type.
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
    // Without a phase the record keeps the default, kPhaseWrite. A phase that is present but is
    // neither known text refuses the whole record.
    if (phase != data.end()) {
        if (!phase->is_string() ||
            (*phase != PendingFirmware::kPhaseDownload && *phase != PendingFirmware::kPhaseWrite))
            return std::nullopt;
        r.phase = phase->get<std::string>();
    }
    const auto settled = data.find("settled");
    // Missing or not a boolean counts as false; unlike a bad phase, it does not cost the record.
    r.settled = settled != data.end() && settled->is_boolean() && settled->get<bool>();
    return r;
}

PendingFirmwareStore PendingFirmwareStore::launcher() {
    return PendingFirmwareStore(frame::get_panel_base_path(kFileName));
}

PendingFirmwareStore::PendingFirmwareStore(const std::string& path) : m_path(path) {}

namespace {

// What was last read of each store, and the file as it was then.
struct Cache {
    std::mutex lock;
    // Keyed by path, so separate store objects for the same path share what was read.
    std::map<std::string, std::pair<std::optional<frame::FileStamp>, std::vector<PendingFirmware>>> read;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
Cache& cache() {
    static Cache c;
    return c;
}

} // namespace

// Runs `edit` on the "devices" object and saves. The callers get no sign of a failure, which ends
// as a log line.
void PendingFirmwareStore::change(const std::function<void(Json& devices)>& edit) {
    try {
        // The Launcher's folder may not be there yet on a first run.
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(m_path).parent_path(), ec);
        // Another program may have written it since: the change is made to what is on disk.
        frame::PersistentDict dict(m_path, frame::StorageMode::CREATE, frame::StorageFormat::JSON);
        dict.update([&](Json& map) {
            // `edit` can rely on an object: a missing "devices" or one of another type is replaced
            // by an empty one.
            if (!map.contains(kDevices) || !map[kDevices].is_object())
                map[kDevices] = Json::object();
            edit(map[kDevices]);
        });
        dict.sync();
    } catch (const std::exception& ex) {
        frame::e("Pending firmware", m_path + ":", frame::describe_exception(ex));
    }
    // Dropped after a failure too, since the file may have been touched before the exception. The
    // next all() then parses it again, whatever its stamp.
    std::lock_guard lock(cache().lock);
    cache().read.erase(m_path);
}

void PendingFirmwareStore::put(const PendingFirmware& record) {
    change([&](Json& devices) { devices[record.serial] = record.to_json(); });
}

void PendingFirmwareStore::clear(const std::string& serial) {
    change([&](Json& devices) { devices.erase(serial); });
}

// The stored phase is forced to download, whatever `record` says. An earlier record that cannot be
// read does not count as a write and is replaced.
void PendingFirmwareStore::agree(const PendingFirmware& record) {
    change([&](Json& devices) {
        const auto earlier = devices.find(record.serial);
        if (earlier != devices.end()) {
            // The check runs inside the edit, on the content being changed, not on a cached read.
            const auto stored = PendingFirmware::from_json(*earlier);
            if (stored && stored->phase == PendingFirmware::kPhaseWrite)
                return;
        }
        PendingFirmware agreed = record;
        agreed.phase = PendingFirmware::kPhaseDownload;
        devices[record.serial] = agreed.to_json();
    });
}

void PendingFirmwareStore::drop_agreed(const std::string& serial) {
    change([&](Json& devices) {
        const auto earlier = devices.find(serial);
        if (earlier == devices.end())
            return;
        const auto stored = PendingFirmware::from_json(*earlier);
        // A record that cannot be read goes as well, as nothing could be resumed from it.
        if (!stored || stored->phase == PendingFirmware::kPhaseDownload)
            devices.erase(earlier);
    });
}

std::vector<PendingFirmware> PendingFirmwareStore::all() const {
    // The stamp is taken before the file is read. If a write falls in between, the newer content
    // is cached under the older stamp, and the next call sees a difference and reads again.
    const auto now = frame::file_stamp(m_path);
    {
        std::lock_guard lock(cache().lock);
        const auto it = cache().read.find(m_path);
        if (it != cache().read.end() && it->second.first == now && now)
            return it->second.second;
    }
    std::vector<PendingFirmware> out;
    if (!now) // no file: nothing pending
        return out;
    try {
        frame::PersistentDict dict(m_path, frame::StorageMode::READ_ONLY, frame::StorageFormat::JSON);
        const Json devices = dict.get(kDevices, Json::object());
        if (!devices.is_object())
            return out;
        for (const auto& [serial, data] : devices.items()) {
            auto record = PendingFirmware::from_json(data);
            // One bad record costs only itself; the others are still returned.
            if (!record || !serial_like(serial)) {
                frame::w("Pending firmware", m_path + ": a record of the wrong shape is ignored");
                continue;
            }
            record->serial = serial;
            out.push_back(std::move(*record));
        }
    } catch (const std::exception& ex) {
        frame::e("Pending firmware", m_path + ":", frame::describe_exception(ex));
        // Gives what was gathered so far and leaves the cache unset, so the next call tries the
        // file again.
        return out;
    }
    std::lock_guard lock(cache().lock);
    cache().read[m_path] = {now, out};
    return out;
}

// Works on the copy all() returns, so the caller's record is independent of the cache.
std::optional<PendingFirmware> PendingFirmwareStore::get(const std::string& serial) const {
    for (auto& record : all())
        if (record.serial == serial)
            return record;
    return std::nullopt;
}

} // namespace sw_bundle
