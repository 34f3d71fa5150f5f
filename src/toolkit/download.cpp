#include "toolkit/download.h"

#include "frame/locations.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "platform/folder_access.h"
#include "toolkit/download_activity.h"
#include "toolkit/http_client.h"
#include "toolkit/partial_download.h"
#include "toolkit/process.h"
#include "toolkit/sha512.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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

// A failure that another request may not meet: a dropped or stalled connection, a server error.
class TransientError : public DownloadError {
public:
    using DownloadError::DownloadError;
};

// The server's answer does not continue the bytes there: the next request asks for all of them.
class StartOver : public DownloadError {
public:
    using DownloadError::DownloadError;
};

bool transient_transfer_error(int code) {
    switch (code) {
    case 6:  // host not resolved: the network went away
    case 7:  // no connection
    case 16: // HTTP/2 framing
    case 18: // body shorter than announced: the connection dropped
    case 28: // stalled
    case 35: // handshake broken off
    case 52: // nothing received
    case 55: // send failed
    case 56: // receive failed (connection reset)
    case 92: // HTTP/2 stream
        return true;
    default:
        return false;
    }
}

std::mutex g_policy_mutex;
DownloadRetryPolicy& policy_slot() {
    static auto* p = new DownloadRetryPolicy;
    return *p;
}

// The If-Range value of an answer: a strong entity tag, else the modification time.
std::string validator_of(const HttpResponse& head) {
    if (auto tag = head.header("ETag"); tag && !tag->empty() && !tag->starts_with("W/"))
        return *tag;
    return head.header("Last-Modified").value_or("");
}

// "bytes FIRST-LAST/TOTAL" of a 206 answer: FIRST and TOTAL (empty when "*").
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>>
content_range(const HttpResponse& head) {
    auto text = head.header("Content-Range");
    if (!text || !text->starts_with("bytes "))
        return std::nullopt;
    unsigned long long first = 0, last = 0;
    char total[32] = {};
    if (std::sscanf(text->c_str() + 6, "%llu-%llu/%31s", &first, &last, total) != 3 || last < first)
        return std::nullopt;
    std::optional<std::uint64_t> whole;
    if (std::string(total) != "*") {
        char* end = nullptr;
        whole = std::strtoull(total, &end, 10);
        if (*end != 0 || *whole <= last)
            return std::nullopt;
    }
    return std::make_pair(static_cast<std::uint64_t>(first), whole);
}

// Whole percentages for the bytes in the file, reported when they change, after every 1024 bytes.
class ProgressReport {
public:
    explicit ProgressReport(const ProgressCallback& callback) : m_callback(callback) {}

    /// A new answer: `total` bytes in all (when known), of which `already` are in the file.
    void begin(std::optional<std::uint64_t> total, std::uint64_t already) {
        m_total = total;
        m_reported = already - already % progress_chunk;
        if (already > 0) // a resumed download shows where it resumes, not 0
            report(already);
    }
    void advance(std::uint64_t bytes) {
        while (m_reported + progress_chunk <= bytes) {
            m_reported += progress_chunk;
            report(m_reported);
        }
    }
    void finish(std::uint64_t bytes) {
        if (m_reported < bytes)
            report(bytes);
    }

private:
    void report(std::uint64_t bytes) {
        if (!m_callback)
            return;
        int percent =
            m_total ? static_cast<int>(*m_total ? std::min<std::uint64_t>(100 * bytes / *m_total, 100) : 100)
                    : m_unknown.at(bytes);
        // Only changes: the receiver typically queues a UI task per call.
        if (percent != m_last) {
            m_last = percent;
            m_callback(percent);
        }
    }

    const ProgressCallback& m_callback;
    std::optional<std::uint64_t> m_total;
    std::uint64_t m_reported = 0;
    int m_last = -1;
    UnknownLengthProgress m_unknown;
};

// One request: the rest of the file when some of it is there, else all of it.
void request(const std::string& url, Clock::time_point deadline, const DownloadRetryPolicy& policy,
             PartialFile& file, ProgressReport& progress, std::uint64_t& moved) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    HttpOptions options;
    options.ca_file = setting_text(download_ca_file_setting, "");
    options.connect_timeout = std::max(left / 2, std::chrono::milliseconds(1));
    options.timeout = std::max(left, std::chrono::milliseconds(1)); // a stalled server ends at the deadline
    options.stall_timeout = policy.stall_timeout;
    options.max_redirects = max_redirects;
    options.buffer_size = receive_buffer;
    const std::uint64_t offset = file.size();
    if (offset > 0) {
        options.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
        if (!file.validator().empty())
            options.headers.push_back("If-Range: " + file.validator());
    }

    HttpHandlers handlers;
    handlers.on_head = [&](const HttpResponse& head) {
        if (offset > 0 && head.status == 416)
            throw StartOver("The server has no bytes after " + std::to_string(offset));
        if (head.status >= 500)
            throw TransientError(http_error_text(head));
        if (!head.ok())
            throw DownloadError(http_error_text(head));
        const auto length = head.content_length();
        if (offset > 0 && head.status == 206) {
            auto range = content_range(head);
            if (!range || range->first != offset)
                throw StartOver("The server answered another range than asked");
            const auto total = range->second ? range->second
                               : length      ? std::optional(offset + *length)
                                             : std::nullopt;
            frame::i("Resuming the download at", offset, "bytes");
            progress.begin(total, offset);
            return;
        }
        if (offset > 0)
            frame::i("The server sends the whole file again; the", offset, "bytes there are dropped");
        file.restart(validator_of(head));
        progress.begin(length, 0);
    };
    handlers.on_body = [&](std::string_view chunk) {
        file.write(chunk);
        moved += chunk.size();
        progress.advance(file.size());
        if (Clock::now() >= deadline)
            throw DownloadError("Download Timeout");
    };
    HttpClient client;
    try {
        client.get(url, options, handlers);
    } catch (const HttpError& e) {
        if (e.timed_out() && Clock::now() + std::chrono::milliseconds(20) >= deadline)
            throw DownloadError("Download Timeout");
        if (transient_transfer_error(e.code()))
            throw TransientError(e.what());
        throw DownloadError(e.what());
    }
    progress.finish(file.size());
}

// Steps of one download: requests (a few when they fail on the way), speed log and report.
std::string fetch(const std::string& url, const ProgressCallback& on_progress, Clock::time_point start,
                  Clock::time_point deadline, PartialFile& file) {
    DownloadActivity activity;
    if (deadline - Clock::now() <= Clock::duration::zero())
        throw DownloadError("Downloading failed");
    const DownloadRetryPolicy policy = download_retry_policy();
    ProgressReport progress(on_progress);
    std::uint64_t moved = 0;
    std::chrono::milliseconds pause = policy.first_pause;
    bool started_over = false;
    for (int tries = 1;;) {
        try {
            request(url, deadline, policy, file, progress, moved);
            break;
        } catch (const StartOver& e) {
            // Once per call without a pause: the next request asks for the whole file.
            frame::w("Download of", url, ":", e.what(), "- starting over");
            if (std::exchange(started_over, true))
                throw DownloadError(e.what());
            file.restart("");
        } catch (const TransientError& e) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (tries >= policy.attempts || pause >= left)
                throw DownloadError(e.what());
            frame::w("Download of", url, "interrupted at", file.size(), "bytes:", e.what(), "- retrying in",
                     pause.count(), "ms");
            file.checkpoint();
            if (policy.pause)
                policy.pause(pause);
            else
                std::this_thread::sleep_for(pause);
            pause *= 2;
            ++tries;
        }
    }
    std::string path = file.complete();
    activity.end();

    double seconds = std::max(std::chrono::duration<double>(Clock::now() - start).count(), 1e-6);
    double speed = static_cast<double>(moved) / 1024.0 / seconds;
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
                     const std::optional<fs::path>& target, const std::string& sha512 = {}) {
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
        std::unique_ptr<PartialFile> file =
            target ? PartialFile::in_cache(*target, url, sha512) : PartialFile::scratch();
        std::string path = fetch(url, on_progress, start, deadline, *file);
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
    return download(url, on_progress, timeout, cached, sha512);
}

void set_download_retry_policy(DownloadRetryPolicy policy) {
    std::lock_guard lock(g_policy_mutex);
    policy.attempts = std::max(policy.attempts, 1);
    policy_slot() = std::move(policy);
}

DownloadRetryPolicy download_retry_policy() {
    std::lock_guard lock(g_policy_mutex);
    return policy_slot();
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
