#pragma once
// What one installation came to, as a value: a code that the console, the history and tests
// read, the technical detail, and whether the computer should restart. Components note their
// cause where it arises; the update runner turns it into the text a user reads.
#include <optional>
#include <string>

namespace sw_bundle {

enum class InstallError {
    None,
    DownloadFailed,      ///< the file could not be fetched
    DigestMismatch,      ///< the download differs from the SHA-512 the online service gave
    PackageUnreadable,   ///< the download is no archive or bundle that can be used
    NoDevice,            ///< the device for the component is not there
    DeviceUnreachable,   ///< the device did not answer
    BootModeTimeout,     ///< the device did not come back in boot mode
    FirmwareWriteFailed, ///< the boot loader did not take the firmware
    PreflightBlocked,    ///< a check before the firmware write failed
    InstallerFailed,     ///< the system or the component's installer refused
    NotOffered,          ///< not offered by the online service (an elevated resume dropped it)
    Stopped,             ///< the run was stopped before the component
    Busy,                ///< another installation was running
    Unknown,
};

struct InstallOutcome {
    InstallError code = InstallError::None;
    /// The technical detail, as logged (empty on success).
    std::string message;
    bool needs_reboot = false;

    bool ok() const { return code == InstallError::None; }
    static InstallOutcome success(bool reboot = false) { return {InstallError::None, {}, reboot}; }
    static InstallOutcome failure(InstallError code, std::string message) {
        return {code, std::move(message), false};
    }
};

/// The stored name of a code ("download_failed", ...); "" for None.
const char* error_code_name(InstallError code);
/// The code of a stored name; none for an unknown one.
std::optional<InstallError> error_code_of(const std::string& name);
/// The cause in plain words, with what the user can do next.
std::string cause_text(InstallError code);

} // namespace sw_bundle
