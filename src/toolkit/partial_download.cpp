#include "toolkit/partial_download.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "toolkit/download.h"
#include "toolkit/sha512.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace fs = std::filesystem;

namespace toolkit {

namespace {

// A larger file is not read at all, so that a foreign file in the folder cannot fill the memory
// while it is parsed.
constexpr std::uintmax_t max_record_size = 64 * 1024;

// Partial files this process writes now: two downloads never append to the same one.
struct Claims {
    std::mutex mutex;
    std::set<fs::path> paths;
};

Claims& claims() {
    static auto* c = new Claims; // outlives worker threads still running at exit
    return *c;
}

// A symbolic link is not followed and so counts as not regular, whatever it points to. A missing
// path or a failed query gives false too.
bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The record of `partial`, when it is one this code wrote; the bytes come from a shared folder.
std::optional<nlohmann::json> read_record(const fs::path& record) {
    const auto read = platform::read_regular_file(record.string(), max_record_size);
    if (!read.ok())
        return std::nullopt;
    auto json = nlohmann::json::parse(read.data, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    for (const char* key : {"url", "sha512", "validator"})
        if (!json.contains(key) || !json[key].is_string())
            return std::nullopt;
    return json;
}

} // namespace

// A private or empty file is deleted, a resumable one with bytes stays and gets its final count.
// The claim goes last, so no other download of this process can take the path while it is still
// being deleted or recorded.
PartialFile::~PartialFile() {
    m_file.close();
    if (!m_completed && !m_path.empty() && (!m_resumable || m_size == 0)) {
        remove_quietly(m_path); // nothing worth resuming
        if (m_resumable)
            remove_quietly(m_record);
    } else if (!m_completed) {
        checkpoint();
    }
    // Only the holder of the claim erases it; a private file must leave the other download's claim
    // in place.
    if (m_claimed) {
        Claims& c = claims();
        std::lock_guard lock(c.mutex);
        c.paths.erase(m_path);
    }
}

void PartialFile::open_private(const fs::path& folder, const std::string& prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    // A name that is already taken makes the creation fail, and the next round draws another one,
    // up to 100 times.
    for (int i = 0; i < 100 && !m_file.is_open(); ++i) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        m_path = folder / (prefix + suffix);
        // Exclusive, with its final rights from the start: never an existing file or a link.
        m_file.create_new(m_path.string(), 0644);
    }
    if (!m_file.is_open())
        throw DownloadError("Cannot create a download file in " + folder.string() + ": " +
                            std::strerror(errno));
}

std::unique_ptr<PartialFile> PartialFile::scratch() {
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<PartialFile> file(new PartialFile);
    file->open_private(fs::temp_directory_path(), "kolvrane-dl-");
    return file;
}

std::unique_ptr<PartialFile> PartialFile::in_cache(const fs::path& target, const std::string& url,
                                                   const std::string& sha512) {
    std::unique_ptr<PartialFile> file(new PartialFile);
    file->m_target = target;
    file->m_url = url;
    file->m_sha512 = sha512;
    // The suffix is appended, not swapped for the extension: "a.zip" becomes "a.zip.partial".
    const fs::path partial = target.string() + partial_suffix;
    {
        Claims& c = claims();
        std::lock_guard lock(c.mutex);
        // Testing and claiming are one step under the lock: insert reports false when the path was
        // already in the set. If anything below throws, the destructor gives the claim back.
        file->m_claimed = c.paths.insert(partial).second;
    }
    // The target stays set, so complete() still renames this file onto it, and the shared folder
    // keeps that rename within one directory. Without m_resumable no record is written.
    if (!file->m_claimed) {
        file->open_private(target.parent_path(), target.filename().string() + ".part-");
        return file;
    }
    file->m_path = partial;
    file->m_record = target.string() + partial_record_suffix;
    file->m_resumable = true;
    // Both leftovers must go first, because create_new accepts no existing file. The record is
    // then written before the first byte, so an attempt cut short can already be recognised by the
    // next one.
    if (!file->open_partial()) {
        remove_quietly(file->m_path);
        remove_quietly(file->m_record);
        if (!file->m_file.create_new(file->m_path.string(), 0644))
            throw DownloadError("Cannot create " + file->m_path.string() + ": " + std::strerror(errno));
        file->m_size = 0;
        file->m_validator.clear();
        file->save_record();
    }
    return file;
}

// Opens the partial file left by an earlier attempt for this URL and digest; false when there is
// none to use.
bool PartialFile::open_partial() {
    if (!regular_file(m_path))
        return false;
    auto record = read_record(m_record);
    if (!record) {
        frame::w("Discarding the partial download", m_path.string(), "without a readable record");
        return false;
    }
    if ((*record)["url"] != m_url || !digest_equals((*record)["sha512"].get<std::string>(), m_sha512)) {
        frame::i("Discarding the partial download", m_path.string(), "of another file");
        return false;
    }
    if (!m_file.open_rw(m_path.string()))
        return false;
    // The file's size decides where to resume, not the record's "bytes": with 1000 recorded and
    // 1500 on disk, the next request starts at 1500.
    const std::int64_t size = m_file.size();
    if (size < 0) {
        m_file.close();
        return false;
    }
    m_size = static_cast<std::uint64_t>(size);
    m_validator = (*record)["validator"].get<std::string>();
    return true;
}

void PartialFile::save_record() {
    if (!m_resumable)
        return;
    nlohmann::json record = {
        {"url", m_url}, {"sha512", m_sha512}, {"bytes", m_size}, {"validator", m_validator}};
    const std::string error = platform::replace_file(m_record.string(), record.dump(), 0644);
    if (!error.empty())
        throw DownloadError("Cannot write " + m_record.string() + ": " + error);
}

void PartialFile::restart(const std::string& validator) {
    if (!m_file.replace_contents(""))
        throw DownloadError("Cannot empty " + m_path.string() + ": " + std::strerror(errno));
    m_size = 0;
    m_validator = validator;
    // Before any byte of the new answer: the record always names the answer the bytes came from.
    save_record();
}

// The count moves only after a successful write, so a failed one leaves it at the last whole
// piece.
void PartialFile::write(std::string_view data) {
    if (!m_file.write(data))
        throw DownloadError("Cannot write " + m_path.string() + ": " + std::strerror(errno));
    m_size += data.size();
}

// The destructor calls this, and an exception escaping from there would end the process.
void PartialFile::checkpoint() {
    try {
        save_record();
    } catch (const std::exception& e) {
        frame::e(e.what());
    }
}

std::string PartialFile::complete() {
    m_file.close();
    if (m_target.empty()) {
        m_completed = true;
        return m_path.string();
    }
    std::error_code ec;
    fs::rename(m_path, m_target, ec);
    if (ec)
        throw DownloadError("Cannot store " + m_target.string() + ": " + ec.message());
    // Set only after the rename worked: if it fails, the destructor still treats the download as
    // unfinished and keeps a resumable file that has bytes.
    m_completed = true;
    // Removed after the rename, so a process that ends in between leaves just a stray record,
    // which pruning or the next attempt clears away.
    if (m_resumable)
        remove_quietly(m_record);
    return m_target.string();
}

int prune_partial_downloads(const std::vector<fs::path>& folders, std::chrono::hours max_age,
                            std::uint64_t max_total) {
    struct Found {
        fs::path path;
        fs::file_time_type written;
        std::uint64_t size;
    };
    const std::string suffix = partial_suffix, record_suffix = partial_record_suffix;
    const auto now = fs::file_time_type::clock::now();
    std::vector<Found> kept;
    int removed = 0;
    auto remove_partial = [&](const fs::path& path) {
        remove_quietly(path);
        remove_quietly(path.string() + ".json");
        ++removed;
        frame::i("Removed the partial download", path.string());
    };
    for (const auto& folder : folders) {
        std::error_code ec;
        // With an error code given, a folder that is missing or cannot be opened yields an empty
        // loop.
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            std::error_code e2;
            if (name.ends_with(record_suffix)) {
                // Cuts the five characters of ".json": "a.zip.partial.json" belongs to
                // "a.zip.partial". The record goes only if nothing at all, not even a dangling
                // link, has that name.
                const fs::path partial = entry.path().string().substr(0, entry.path().string().size() - 5);
                if (!fs::exists(fs::symlink_status(partial, e2)))
                    remove_quietly(entry.path());
                continue;
            }
            if (!name.ends_with(suffix))
                continue;
            if (!regular_file(entry.path())) {
                remove_partial(entry.path());
                continue;
            }
            const auto written = fs::last_write_time(entry.path(), e2);
            const auto size = fs::file_size(entry.path(), e2);
            if (e2)
                continue;
            if (now - written > max_age)
                remove_partial(entry.path());
            else
                kept.push_back({entry.path(), written, size});
        }
    }
    // The newest stay: they are the likeliest to be resumed.
    std::sort(kept.begin(), kept.end(), [](const Found& a, const Found& b) { return a.written > b.written; });
    std::uint64_t total = 0;
    for (const auto& found : kept) {
        // Removed files stay in the sum, so once the limit is passed every older file goes as
        // well. With a limit of 100 and sizes 60, 50 and 10 from the newest, the sums are 60, 110
        // and 120: only the first stays.
        total += found.size;
        if (total > max_total)
            remove_partial(found.path);
    }
    return removed;
}

} // namespace toolkit
