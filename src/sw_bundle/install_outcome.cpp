/*
 * One constant table ties an error code to the name kept in records and to the sentence a user
 * reads. A code goes out as a name through error_code_name and comes back through error_code_of,
 * while cause_text serves display. None has no row, so both directions handle it as the empty
 * name. Nothing here changes at run time, so the lookups need no lock.
 */
#include "sw_bundle/install_outcome.h"

#include <iterator>

namespace sw_bundle {

namespace {

// The name is what records store, so renaming one makes error_code_of return nothing for records
// written earlier. The cause takes no part in a lookup and can be reworded freely.
struct Entry {
    InstallError code;
    const char* name;
    const char* cause;
};

// A code added to InstallError needs a row here. Without one its name comes out as "", which reads
// back as None, that is, as success.
const Entry kEntries[] = {
    {InstallError::DownloadFailed, "download_failed",
     "The download did not complete. Check the internet connection and try again."},
    {InstallError::DigestMismatch, "digest_mismatch",
     "The download does not match its SHA-512 from the online service. Try again; if it fails again, "
     "contact support."},
    {InstallError::PackageUnreadable, "package_unreadable",
     "The downloaded package cannot be read. Try again; if it fails again, contact support."},
    {InstallError::NoDevice, "no_device",
     "The device is not connected. Connect it, wait until it is shown, and try again."},
    {InstallError::DeviceUnreachable, "device_unreachable",
     "The device does not answer. Check its cable and the manager server, then try again."},
    {InstallError::BootModeTimeout, "boot_mode_timeout",
     "The device did not restart in its update mode. Switch it off and on, then try again."},
    {InstallError::FirmwareWriteFailed, "firmware_write_failed",
     "The firmware could not be written. Keep the device connected and try again; it keeps working "
     "in its update mode until the firmware is written."},
    {InstallError::PreflightBlocked, "preflight_blocked",
     "A check before the firmware update failed. Fix what it names and try again."},
    {InstallError::InstallerFailed, "installer_failed",
     "The installation was refused by the system. Restart the computer and try again; if it fails "
     "again, contact support."},
    {InstallError::NotOffered, "not_offered",
     "The online service does not offer this version any more. Refresh with F5 and choose again."},
    {InstallError::Stopped, "stopped", "The update was stopped before this part. Start it again."},
    {InstallError::Busy, "busy", "Another installation is running. Try again when it has finished."},
    {InstallError::Unknown, "unknown",
     "The installation failed. Try again; if it fails again, send the log to support."},
};

// Null for a code without a row, which both callers turn into "".
const Entry* entry_of(InstallError code) {
    for (const auto& e : kEntries)
        if (e.code == code)
            return &e;
    return nullptr;
}

} // namespace

// The pointer refers to a string literal, so it stays valid for the life of the program.
const char* error_code_name(InstallError code) {
    const Entry* e = entry_of(code);
    return e ? e->name : "";
}

std::optional<InstallError> error_code_of(const std::string& name) {
    // None has no row to match, so its empty name is answered before the scan.
    if (name.empty())
        return InstallError::None;
    for (const auto& e : kEntries)
        if (name == e.name)
            return e.code;
    // An unlisted name is told apart from "unknown", which has a row and gives
    // InstallError::Unknown.
    return std::nullopt;
}

std::string cause_text(InstallError code) {
    const Entry* e = entry_of(code);
    return e ? e->cause : "";
}

} // namespace sw_bundle
