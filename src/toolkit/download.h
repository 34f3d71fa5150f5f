#pragma once
// File downloads for the software installers: one download per URL at a time in the whole
// process, progress reports, a whole-operation time limit and a speed report afterwards.
#include "frame/errors.h"
#include "platform/os.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace toolkit {

class DownloadError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// Receives whole percentages (0 to 100).
using ProgressCallback = std::function<void(int percent)>;

inline constexpr double default_download_timeout = 18000.0;

/// Settings read by the downloads: the statistics endpoint (fallback
/// frame::endpoints::download_statistics) and an optional CA file that replaces the
/// platform's certificate store.
inline constexpr const char* download_statistics_setting = "DOWNLOAD_STATISTICS_SERVER";
inline constexpr const char* download_ca_file_setting = "DOWNLOAD_CA_FILE";

/// Downloads `url` into a new temporary file (not removed automatically) and returns its path.
/// `timeout` limits the whole operation, in seconds. Blocks; call on worker threads only.
/// A second caller for a URL that is being downloaded waits for that download and shares its
/// result. Throws DownloadError.
std::string download_file(const std::string& url, const ProgressCallback& on_progress = {},
                          double timeout = default_download_timeout);

/// Downloads through `cache_folder`: a file of the URL's name already there with the digest
/// `sha512` (any letter case) is returned without downloading; otherwise the download is written
/// straight into the folder under that name, leaving no copy elsewhere. The folder is made the
/// user's own (platform::FolderOwner::User). An empty `cache_folder` means no cache.
/// While it runs the file is "<name>.partial" with a record beside it; a failed download leaves
/// both, and the next call for the same URL and digest (also in a later process) asks the server
/// only for the rest. The caller checks the digest of the result, as before.
std::string download_file_cached(const std::string& url, const ProgressCallback& on_progress,
                                 const std::string& cache_folder, const std::string& sha512,
                                 double timeout = default_download_timeout);

/// How one download call meets a failure on the way (dropped or stalled connection, time-out,
/// HTTP 5xx): it asks again for the rest after a pause that doubles each time, `attempts`
/// requests in all. Other failures (HTTP 4xx, certificates) end the call at once.
struct DownloadRetryPolicy {
    int attempts = 5;
    std::chrono::milliseconds first_pause{1000};
    /// A connection that moves no byte for this long counts as dropped (whole seconds).
    std::chrono::milliseconds stall_timeout{30000};
    /// Waits between requests; empty: sleeps.
    std::function<void(std::chrono::milliseconds)> pause;
};
void set_download_retry_policy(DownloadRetryPolicy policy);
DownloadRetryPolicy download_retry_policy();

/// Called with true when the first of the running downloads starts and with false when the last
/// one ends; the network layer lengthens the beacon's expiry time meanwhile.
void set_download_activity_hook(std::function<void(bool active)> hook);

/// Progress of a download whose length is unknown, after every 1024-byte chunk: grows with the
/// size (about 50 at 1 MiB, 80 at 100 MiB) and never reaches 100.
class UnknownLengthProgress {
public:
    int at(std::uint64_t bytes);

private:
    std::uint64_t m_terms = 0;
    double m_harmonic = 0.0;
};

/// "a-b" for a URL ".../software/a/b/...", the component named in the speed report.
std::optional<std::string> statistics_component(const std::string& url);
/// The system tag of the speed report.
std::string statistics_system_tag(platform::Os os, bool windows_64bit);

namespace detail {
/// Callers now waiting for another caller's download of `url` (for tests).
int download_waiters(const std::string& url);
} // namespace detail

/// Drops the finished downloads of `url` (and their files), so that the next call fetches it
/// again: for a file that turned out to be unusable.
void forget_download(const std::string& url);

} // namespace toolkit
