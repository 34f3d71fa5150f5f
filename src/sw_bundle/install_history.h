#pragma once
// Every installation attempt of a component, kept in "install_history.json" beside the
// Launcher's main store: the newest records only, saved after each one. The folder is shared
// with every local user, so what is read back is checked record by record.
#include "frame/persistent_storage.h"
#include "sw_bundle/install_outcome.h"
#include "sw_bundle/update_ui.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dev {
class RemoteDevice;
}

namespace sw_bundle {

class SwControl;

struct InstallRecord {
    std::string time;           ///< UTC, ISO 8601 ("2026-03-01T10:15:00Z")
    std::string type;           ///< component type ("panel", "firmware", ...)
    std::string slug;           ///< component slug
    std::string version_before; ///< what was installed before the attempt; "" when nothing
    std::string version_after;  ///< the version attempted
    std::string device;         ///< serial number; "" when no device is involved
    std::string result;         ///< one of the kResult... texts
    std::string error;          ///< "" on success
    double duration = 0;        ///< seconds
    std::string code = {};      ///< the failure's code name (error_code_name); "" on success or when unknown

    nlohmann::ordered_json to_json() const;
    /// The record of `data`, or none when it is not a record's shape.
    static std::optional<InstallRecord> from_json(const nlohmann::ordered_json& data);
    bool failed() const { return result == "failed" || result == "untrusted" || result == "interrupted"; }
};

inline constexpr const char* kResultSuccess = "success";
inline constexpr const char* kResultFailed = "failed";
inline constexpr const char* kResultSkipped = "skipped";
inline constexpr const char* kResultUntrusted = "untrusted";
/// A firmware write that an earlier run began and never ended (the Launcher killed, the power gone).
inline constexpr const char* kResultInterrupted = "interrupted";

class InstallHistory {
public:
    static constexpr std::size_t kKept = 2000;
    static constexpr const char* kFileName = "install_history.json";

    /// The history in the running Launcher's folder.
    static InstallHistory launcher();
    /// The history kept in `path`; an open store of that file is shared.
    explicit InstallHistory(const std::string& path);

    /// Adds the record (the oldest beyond kKept go) and saves; failures are logged only. Any thread.
    void append(const InstallRecord& record);
    /// The stored records, newest first; records of the wrong shape are left out with a warning.
    std::vector<InstallRecord> records() const;
    /// The stored form of the valid records, oldest first: what a support archive carries.
    std::string exported() const;
    const std::string& path() const { return m_path; }

    /// An installation whose success can only be seen by the next process (it replaces this
    /// one): remembered now, settled by `settle_pending` in the next run.
    void set_pending(const InstallRecord& record);
    /// Appends the remembered attempt, as a success when `running_version` is the version it
    /// installed, else as a failure; nothing when none was remembered.
    void settle_pending(const std::string& running_version);
    void clear_pending();

private:
    std::string m_path;
    frame::Storage m_store;
};

/// Now, in UTC, ISO 8601 to the second.
std::string utc_now_iso();

/// The installed version of `component` as a record holds it ("" when none or unknown). The
/// firmware's is the device's.
std::string installed_version_text(SwControl& component, dev::RemoteDevice* device);

/// A record of `component` for `device`, its time now and its version before read now.
InstallRecord record_of(SwControl& component, dev::RemoteDevice* device, const std::string& result = {});

/// A progress target that passes everything on and keeps the last failure it reported, so
/// that a failed installation has an error text for its record.
class FailureCapture : public DriskUpdateI {
public:
    explicit FailureCapture(DriskUpdateI& target) : m_target(target) {}
    void reset_progress() override { m_target.reset_progress(); }
    void start_progress() override { m_target.start_progress(); }
    void set_progress(int percent) override { m_target.set_progress(percent); }
    void set_progress_label(const std::string& label) override;
    void show_info(const std::string& info) override;
    void update_complete(const std::string& status = {}) override { m_target.update_complete(status); }
    bool must_quit() override { return m_target.must_quit(); }
    void update_started(const std::string& status = {}) override { m_target.update_started(status); }
    void disable_info() override { m_target.disable_info(); }
    void enable_info() override { m_target.enable_info(); }
    /// The last line that reported a failure, without markup; "" when none did.
    std::string failure() const;

private:
    void note(const std::string& text);
    DriskUpdateI& m_target;
    mutable std::mutex m_mutex;
    std::string m_failure;
};

/// Times one installation attempt and appends its record when finished.
class InstallAttempt {
public:
    InstallAttempt(SwControl& component, dev::RemoteDevice* device);
    /// Appends the record: "success", or "failed" with `error` (a generic text when empty) and
    /// the failure's code.
    void finish(bool ok, std::string error = {}, InstallError code = InstallError::Unknown);

private:
    InstallRecord m_record;
    std::chrono::steady_clock::time_point m_start;
    bool m_finished = false;
};

} // namespace sw_bundle
