#pragma once
// Firmware updates that have begun and not ended, one record per device, kept beside the
// installation history: written as the update's file is fetched, again before the device is sent
// into its boot loader, and cleared once it took the firmware, so that a device left in its boot
// loader (the Launcher killed, the power gone, the connection lost) is repaired from the very
// file that was verified for it, and an update cut off before the write resumes. The folder
// is shared with every local user: what is read back is checked before it is used.
#include "frame/persistent_storage.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sw_bundle {

struct PendingFirmware {
    std::string serial;
    std::string slug;    ///< the component's ("firmware-kestra16")
    std::string version; ///< the version being written
    std::string file;    ///< the verified bundle in the component's versions folder
    std::string sha512;  ///< of that file, as the online service gave it
    std::string time;    ///< UTC, ISO 8601, when the write began
    /// kPhaseDownload: the update was agreed to and its file is being fetched (no file yet);
    /// kPhaseWrite: the verified file is being written (from just before the device restarts).
    std::string phase = kPhaseWrite;
    static constexpr const char* kPhaseDownload = "download";
    static constexpr const char* kPhaseWrite = "write";
    /// The interruption has its history record already.
    bool settled = false;

    nlohmann::ordered_json to_json() const;
    /// None for data of another shape.
    static std::optional<PendingFirmware> from_json(const nlohmann::ordered_json& data);
};

/// The window and the command-line tool both write it: every change reads the file afresh, and a
/// read parses it again only when it changed since it was last read.
class PendingFirmwareStore {
public:
    static constexpr const char* kFileName = "pending_firmware.json";
    /// The store beside the running Launcher's history.
    static PendingFirmwareStore launcher();
    explicit PendingFirmwareStore(const std::string& path);

    /// Any thread; failures are logged only.
    void put(const PendingFirmware& record);
    void clear(const std::string& serial);
    /// The update of `record` (phase download) was agreed to: recorded, unless a write of the
    /// device was cut off before (its record and file are what repairs it).
    void agree(const PendingFirmware& record);
    /// The agreed update ended with a failure the user is shown (or the user closed the
    /// Launcher): nothing is left to resume. A record of a write that was cut off stays.
    void drop_agreed(const std::string& serial);
    std::optional<PendingFirmware> get(const std::string& serial) const;
    /// The records of the right shape.
    std::vector<PendingFirmware> all() const;

private:
    void change(const std::function<void(nlohmann::ordered_json& devices)>& edit);
    std::string m_path;
};

} // namespace sw_bundle
