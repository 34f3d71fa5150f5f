#include "toolkit/download.h"

#include "frame/locations.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "platform/folder_access.h"
#include "platform/raw_file.h"
#include "toolkit/download_activity.h"
#include "toolkit/http_client.h"
#include "toolkit/process.h"
#include "toolkit/sha512.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace fs = std::filesystem;

namespace toolkit {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t progress_chunk = 1024;
constexpr int max_redirects = 10;
constexpr std::size_t receive_buffer = 256 * 1024;
constexpr auto statistics_timeout = std::chrono::seconds(3);

// One download of one URL; callers that asked for the URL meanwhile wait for it.
struct Attempt {
    bool done = false;
    bool failed = false;
    std::string path;
    std::string error;
    int waiters = 0;
};

// URL -> the running or the last successful download. Failed downloads leave no entry, so
// nobody waits on them and the next call tries again.
struct DownloadTable {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::shared_ptr<Attempt>> entries;
};

DownloadTable& table() {
    static auto* t = new DownloadTable; // outlives worker threads still running at exit
    return *t;
}

// The file a download is written into, removed unless the download completes: a new file in the
// system's temporary folder, or one beside the download's target that replaces the target when
// it is complete.
class TempFile {
public:
    explicit TempFile(const std::optional<fs::path>& target) : m_target(target) {
        std::random_device seed;
        std::mt19937_64 random(seed());
        const fs::path folder = target ? target->parent_path() : fs::temp_directory_path();
        for (int i = 0; i < 100 && !m_file.is_open(); ++i) {
            char suffix[40];
            std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
            m_path = target ? target->string() + ".part-" + suffix
                            : (folder / ("kolvrane-dl-" + std::string(suffix))).string();
            // Exclusive, with its final rights from the start: never an existing file or a link.
            m_file.create_new(m_path, 0644);
        }
        if (!m_file.is_open())
            throw DownloadError("Cannot create a download file in " + folder.string() + ": " +
                                std::strerror(errno));
    }
    ~TempFile() {
        m_file.close();
        if (!m_kept) {
            std::error_code ec;
            fs::remove(m_path, ec);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write(std::string_view data) {
        if (!m_file.write(data))
            throw DownloadError("Cannot write " + m_path + ": " + std::strerror(errno));
    }
    /// Closes the file and keeps it: under the target's name when there is a target.
    std::string keep() {
        m_file.close();
        if (m_target) {
            std::error_code ec;
            fs::rename(m_path, *m_target, ec);
            if (ec)
                throw DownloadError("Cannot store " + m_target->string() + ": " + ec.message());
            m_kept = true;
            return m_target->string();
        }
        m_kept = true;
        return m_path;
    }

private:
    std::optional<fs::path> m_target;
    std::string m_path;
    platform::RawFile m_file;
    bool m_kept = false;
};

std::string setting_text(const char* name, const std::string& fallback) {
    auto value = settingskit::settings().get_or(name, fallback);
    if (value.is_string())
        return value.get<std::string>();
    return value.is_null() ? std::string() : value.dump();
}

void send_speed_report(const std::string& url, double speed_kb) {
    try {
        auto component = statistics_component(url);
        if (!component)
            throw DownloadError("no \"/software/\" component in " + url);
        std::string address =
            setting_text(download_statistics_setting, frame::endpoints::download_statistics) +
            "?c=" + url_escape(url_unescape(*component)) +
            "&t=" + std::to_string(static_cast<long long>(std::floor(speed_kb))) +
            "&o=" + statistics_system_tag(platform::current_os(), is_windows_64bit());
        HttpOptions options;
        options.connect_timeout = statistics_timeout;
        options.timeout = statistics_timeout;
        options.ca_file = setting_text(download_ca_file_setting, "");
        HttpClient client;
        HttpResponse response = client.get(address, options);
        if (!response.ok())
            throw DownloadError("HTTP Error " + std::to_string(response.status) + ": " + response.reason);
        frame::i(address, response.body);
    } catch (const std::exception& e) {
        frame::e("Download statistics report failed:", e.what());
    }
}

std::string http_error_text(const HttpResponse& head) {
    std::string text = "HTTP Error " + std::to_string(head.status);
    if (!head.reason.empty())
        text += ": " + head.reason;
    return text;
}

// Steps of one download attempt: temporary file, transfer with progress, speed log and report.
std::string fetch(const std::string& url, const ProgressCallback& on_progress, Clock::time_point start,
                  Clock::time_point deadline, const std::optional<fs::path>& target) {
    TempFile file(target);
    DownloadActivity activity;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        throw DownloadError("Downloading failed");

    HttpOptions options;
    options.ca_file = setting_text(download_ca_file_setting, "");
    options.connect_timeout = std::max(left / 2, std::chrono::milliseconds(1));
    options.timeout = left; // a stalled server ends at the deadline too, not only after a chunk
    options.max_redirects = max_redirects;
    options.buffer_size = receive_buffer;

    std::optional<std::uint64_t> length;
    std::uint64_t received = 0;
    std::uint64_t reported = 0;
    int last_percent = -1;
    UnknownLengthProgress unknown;
    auto report = [&](std::uint64_t bytes) {
        if (!on_progress)
            return;
        int percent =
            length ? static_cast<int>(*length ? std::min<std::uint64_t>(100 * bytes / *length, 100) : 100)
                   : unknown.at(bytes);
        // Only changes: the receiver typically queues a UI task per call.
        if (percent != last_percent) {
            last_percent = percent;
            on_progress(percent);
        }
    };

    HttpHandlers handlers;
    handlers.on_head = [&](const HttpResponse& head) {
        if (!head.ok())
            throw DownloadError(http_error_text(head));
        length = head.content_length();
    };
    handlers.on_body = [&](std::string_view chunk) {
        file.write(chunk);
        received += chunk.size();
        while (reported + progress_chunk <= received) {
            reported += progress_chunk;
            report(reported);
        }
        if (Clock::now() >= deadline)
            throw DownloadError("Download Timeout");
    };
    HttpClient client;
    try {
        client.get(url, options, handlers);
    } catch (const HttpError& e) {
        if (e.timed_out() && Clock::now() + std::chrono::milliseconds(20) >= deadline)
            throw DownloadError("Download Timeout");
        throw DownloadError(e.what());
    }
    if (reported < received)
        report(received);
    std::string path = file.keep();
    activity.end();

    double seconds = std::max(std::chrono::duration<double>(Clock::now() - start).count(), 1e-6);
    double speed = static_cast<double>(received) / 1024.0 / seconds;
    frame::i("Download Speed:", frame::real_text(std::round(speed * 1000.0) / 1000.0), "KB/s");
    send_speed_report(url, speed);
    return path;
}

Clock::time_point deadline_after(double seconds) {
    // Beyond a year is "no limit" in practice; keeps the clock arithmetic in range.
    double capped = std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, 365.0 * 86400.0);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

// The cache's file name: the last segment of the URL's path. It comes from outside, so a name
// that could leave the cache folder is refused.
std::string cached_file_name(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    auto scheme = path.find("://");
    auto first = path.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    std::string name = first == std::string::npos ? std::string() : path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("\\:\0", 3)) != std::string::npos)
        throw DownloadError("No usable file name in URL: " + url);
    return name;
}

} // namespace

int UnknownLengthProgress::at(std::uint64_t bytes) {
    // N = bytes / 1024 rounded half to even, plus one; the sum grows term by term.
    std::uint64_t whole = bytes / 1024, rest = bytes % 1024;
    if (rest > 512 || (rest == 512 && whole % 2 == 1))
        ++whole;
    std::uint64_t n = whole + 1;
    if (n < m_terms) { // asked about an earlier size: start over
        m_terms = 0;
        m_harmonic = 0.0;
    }
    while (m_terms < n) {
        ++m_terms;
        m_harmonic += 1.0 / static_cast<double>(m_terms);
    }
    // 10 * sum(1 / (1.5 x)) = 10 * H(N) / 1.5; dividing once keeps whole values exact.
    return static_cast<int>(std::floor(m_harmonic * 10.0 / 1.5));
}

std::optional<std::string> statistics_component(const std::string& url) {
    static const std::string marker = "/software/";
    auto at = url.find(marker);
    if (at == std::string::npos)
        return std::nullopt;
    std::string rest = url.substr(at + marker.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string out;
    size_t pos = 0;
    for (int taken = 0; taken < 2 && pos <= rest.size(); ++taken) {
        size_t slash = rest.find('/', pos);
        std::string segment = rest.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (taken > 0)
            out += "-";
        out += segment;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::string statistics_system_tag(platform::Os os, bool windows_64bit) {
    if (os == platform::Os::MacOS)
        return "osx";
    return windows_64bit ? "win64" : "win32";
}

namespace {

// One download at a time per URL and destination: a caller that asks while it runs waits for it
// and shares its result.
std::string download(const std::string& url, const ProgressCallback& on_progress, double timeout,
                     const std::optional<fs::path>& target) {
    frame::i("Downloading", url);
    Clock::time_point start = Clock::now();
    Clock::time_point deadline = deadline_after(timeout);
    const std::string key = target ? url + '\n' + target->string() : url;
    DownloadTable& t = table();
    auto attempt = std::make_shared<Attempt>();
    {
        std::unique_lock lock(t.mutex);
        auto it = t.entries.find(key);
        if (it != t.entries.end() && !it->second->done) {
            std::shared_ptr<Attempt> other = it->second;
            ++other->waiters;
            bool ended = t.changed.wait_until(lock, deadline, [&] { return other->done; });
            --other->waiters;
            if (!ended)
                throw DownloadError("Download Timeout");
            if (other->failed)
                throw DownloadError(other->error);
            return other->path;
        }
        if (it != t.entries.end() && !it->second->failed) {
            std::error_code ec;
            if (fs::exists(it->second->path, ec))
                return it->second->path;
        }
        t.entries[key] = attempt;
    }

    auto finish = [&](bool failed, const std::string& path_or_error) {
        {
            std::lock_guard lock(t.mutex);
            attempt->done = true;
            attempt->failed = failed;
            (failed ? attempt->error : attempt->path) = path_or_error;
            auto it = t.entries.find(key);
            if (failed && it != t.entries.end() && it->second == attempt)
                t.entries.erase(it);
        }
        t.changed.notify_all();
    };
    try {
        std::string path = fetch(url, on_progress, start, deadline, target);
        finish(false, path);
        return path;
    } catch (const std::exception& e) {
        finish(true, e.what());
        throw;
    } catch (...) {
        finish(true, "Downloading failed");
        throw;
    }
}

} // namespace

std::string download_file(const std::string& url, const ProgressCallback& on_progress, double timeout) {
    return download(url, on_progress, timeout, std::nullopt);
}

std::string download_file_cached(const std::string& url, const ProgressCallback& on_progress,
                                 const std::string& cache_folder, const std::string& sha512, double timeout) {
    frame::i("Downloading", url);
    if (cache_folder.empty())
        return download_file(url, on_progress, timeout);

    std::string name = cached_file_name(url);
    // The user's own folder, also when an elevated instance makes it; what is taken from it is
    // checked again by whoever installs it.
    platform::folder_access().make_owner_only(cache_folder, platform::FolderOwner::User);
    fs::path cached = fs::path(cache_folder) / name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(cached, ec))) {
        if (fs::is_regular_file(fs::symlink_status(cached, ec)) &&
            digest_equals(file_sha512(cached.string()), sha512))
            return cached.string();
        fs::remove(cached);
    }
    // Straight into the cache: no copy is left anywhere else.
    return download(url, on_progress, timeout, cached);
}

void forget_download(const std::string& url) {
    DownloadTable& t = table();
    std::lock_guard lock(t.mutex);
    for (auto it = t.entries.begin(); it != t.entries.end();) {
        const bool this_url = it->first == url || it->first.starts_with(url + '\n');
        if (!this_url || !it->second->done) { // a transfer in progress is left to its callers
            ++it;
            continue;
        }
        std::error_code ec;
        if (!it->second->failed)
            fs::remove(it->second->path, ec);
        it = t.entries.erase(it);
    }
}

int detail::download_waiters(const std::string& url) {
    DownloadTable& t = table();
    std::lock_guard lock(t.mutex);
    int waiters = 0;
    for (const auto& [key, attempt] : t.entries)
        if (key == url || key.starts_with(url + '\n'))
            waiters += attempt->waiters;
    return waiters;
}

} // namespace toolkit
