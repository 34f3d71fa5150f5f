#pragma once
// The logs as they leave this computer: a ZIP archive of every ".txt" file of the log folder
// (Save and the support upload) and the upload itself. Logs of any program of the maker may
// carry secrets, so every file is cleaned on its way into the archive.
#include "net/service_info.h"

#include <string>
#include <vector>

namespace launcher {

/// `text` with passwords, tokens, client secrets, authorisation headers and the secret values
/// of the settings (client secret, token scrambling key, firmware password) replaced by
/// "********". Bytes that are not UTF-8 pass through unchanged.
std::string scrub_secrets(const std::string& text);

/// A file of an archive that is not in the log folder: its name and content.
struct ArchiveExtra {
    std::string name;
    std::string data;
};

/// Writes a deflate ZIP archive at `destination` holding every ".txt" file of `log_folder`
/// (in the folder's order) under its bare name, then the `extras`, each cleaned by
/// scrub_secrets. Throws frame::KolvraneError on failure; a partial archive is removed.
void write_logs_zip(const std::string& log_folder, const std::string& destination,
                    const std::vector<ArchiveExtra>& extras = {});

/// The installation history as the support archive carries it ("install_history.json").
ArchiveExtra history_extra(const std::string& history_path = {});

/// The "serial_number" of every found service that has one, each once, in the order found.
std::vector<std::string> announced_serials(const std::vector<net::ServiceInfo>& found);

/// Posts `archive` as the multipart field "archive" ("logs.zip", "application/zip") with the
/// field "serials" (joined by ",") to the support endpoint, without the account's
/// authorisation. True only when the answer is exactly "ok"; failures are logged.
bool upload_logs(const std::string& url, const std::string& archive, const std::vector<std::string>& serials);

} // namespace launcher
