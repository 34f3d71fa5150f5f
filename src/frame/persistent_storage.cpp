/*
 * Keeps JSON maps in memory and writes them back to their files on request, on a timer and at
 * shutdown. `get_storage` hands out one shared object per absolute path and reads its file at the
 * first opening. A single writer thread then serves the `save_soon` queue and the autosave
 * interval. A storage has a save lock, taken first, and a map lock inside it; the manager guards
 * its registry and its queue with two more and releases them before it saves. Clean-up stops the
 * thread first, then saves what is queued and closes the rest.
 */
#include "frame/persistent_storage.h"

#include "frame/errors.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/threads.h"
#include "platform/folder_access.h"
#include "platform/raw_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace frame {

// ---------------------------------------------------------------- one storage

PersistentDict::PersistentDict(std::string filename, StorageMode flag, StorageFormat format_,
                               FileAccess access)
    : m_filename(std::move(filename)), m_flag(flag), m_format(format_), m_access(access) {
    if (m_flag != StorageMode::NEW)
        load();
}

void PersistentDict::load() {
    // The folder is shared with every local user: a link, FIFO or huge file planted at the
    // name is left alone and the storage starts empty.
    platform::FileRead read = platform::read_regular_file(m_filename, kMaxStoreBytes);
    using platform::ReadStatus;
    if (read.status == ReadStatus::Denied && m_access == FileAccess::OwnerOnly) {
        // Another user's: it starts empty here and is never saved over.
        m_usable = false;
        w("File " + m_filename + " belongs to another user; it is left as it is.");
        return;
    }
    if (read.status == ReadStatus::Missing) {
        if (m_flag == StorageMode::CREATE)
            w("File " + m_filename + " doesn't exist but we are in 'create' mode.");
        else
            e("File " + m_filename + " doesn't exist.");
        return;
    }
    // Any other failed read, `Denied` on a shared storage included, leaves `m_usable` true, so a
    // later save replaces whatever has this name.
    if (!read.ok()) {
        e("Storage file " + m_filename + " is not read (" + read.error + "); it starts empty.");
        return;
    }
    auto decoded = decode_storage(read.data);
    read.data = std::string();
    if (decoded) {
        std::lock_guard lock(m_map_mutex);
        for (auto& [key, value] : decoded->entries.items())
            m_map[key] = std::move(value);
    }
    // An incomplete decode is reported here too, but the entries it did yield are already in the
    // map.
    if (!decoded || !decoded->complete)
        e("Unknown persistence file format " + m_filename);
}

// Returns a copy, so the caller can use it after the lock is gone. A key stored with null gives
// null, not the fallback, because presence alone decides.
PersistentDict::Json PersistentDict::get(const std::string& key, Json fallback) const {
    std::lock_guard lock(m_map_mutex);
    auto it = m_map.find(key);
    return it == m_map.end() ? fallback : *it;
}

void PersistentDict::set(const std::string& key, Json value) {
    std::lock_guard lock(m_map_mutex);
    m_map[key] = std::move(value);
}

bool PersistentDict::remove(const std::string& key) {
    std::lock_guard lock(m_map_mutex);
    return m_map.erase(key) > 0;
}

bool PersistentDict::contains(const std::string& key) const {
    std::lock_guard lock(m_map_mutex);
    return m_map.contains(key);
}

std::size_t PersistentDict::size() const {
    std::lock_guard lock(m_map_mutex);
    return m_map.size();
}

std::vector<std::string> PersistentDict::keys() const {
    std::lock_guard lock(m_map_mutex);
    std::vector<std::string> out;
    for (const auto& item : m_map.items())
        out.push_back(item.key());
    return out;
}

PersistentDict::Json PersistentDict::items() const {
    std::lock_guard lock(m_map_mutex);
    return m_map;
}

// `change` runs with the map lock held, so it must work only on the map it is given: calling
// `get`, `set` or `sync` of the same storage from inside it would lock a mutex its own thread
// already holds.
void PersistentDict::update(const std::function<void(Json&)>& change) {
    std::lock_guard lock(m_map_mutex);
    change(m_map);
}

bool PersistentDict::sync() {
    // Saves of one storage share one temporary name, so they must run one at a time. Entry access
    // takes only the map lock and is not held up by this one.
    std::lock_guard save_lock(m_save_mutex);
    // A storage that may not be written reports success, so true does not prove that a file was
    // written.
    if (m_flag == StorageMode::READ_ONLY || !m_usable)
        return true;
    const std::string tmp = m_filename + ".tmp";
    try {
        std::string data;
        try {
            // Encoded under the map's lock rather than copied first: a copy of a large map (the
            // installation history) cost more than its encoding, and neither waits for the disk.
            std::lock_guard lock(m_map_mutex);
            data = encode_storage(m_map, m_format);
        } catch (const std::exception& ex) {
            // Logged here, then rethrown so that the outer handler makes the save return false.
            e(describe_exception(ex));
            throw;
        }
        {
            // Always a fresh file of our own with its rights set while it is open: never one that
            // somebody else made (a planted link would have an elevated instance write, or change
            // the rights of, whatever it points at), and no rights changed by name after the
            // rename, when the name may already point elsewhere.
            platform::RawFile file;
            std::error_code ec;
            // Clears the leftover of an interrupted save; a name that does not exist is no error
            // here.
            fs::remove(tmp, ec);
            const bool opened = file.create_new(tmp, mode());
            // An elevated instance saves the user's tokens for the user.
            if (opened && m_access == FileAccess::OwnerOnly && !platform::hand_to_invoking_user(tmp))
                throw KolvraneError("cannot hand " + tmp + " to its user: " + std::strerror(errno));
            // The content follows only after the hand-over has worked, so the tokens never go into
            // a file that could not be given to its user.
            if (!opened || !file.replace_contents(data))
                throw KolvraneError("cannot write " + tmp + ": " + std::strerror(errno));
        }
        // Reached only with a fully written file, since each failure above throws. Both names lie
        // in one folder, so the rename stays within it.
        fs::rename(tmp, m_filename);
        return true;
    } catch (const std::exception& ex) {
        e("Exception occurred while storing persistence: " + std::string(ex.what()));
        std::error_code ec;
        fs::remove(tmp, ec);
        return false;
    }
}

void PersistentDict::close() {
    sync();
}

// ---------------------------------------------------------------- manager

namespace {
// This clock does not jump when the system time is set. Its origin is arbitrary, so only
// differences mean anything.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

void NonClosableStorage::close() {
    // Without a handler, closing does nothing, not even a save. With one, `filename()` is the same
    // absolute path that serves as registry key, so `close_storage` finds the entry.
    if (!on_close)
        return;
    try {
        on_close(filename());
    } catch (const std::exception& ex) {
        e("Closing storage " + filename() + " failed:", describe_exception(ex));
    }
}

PersistentStorageManager& PersistentStorageManager::instance() {
    // Never destroyed: storages are saved by the exit handler, which may run after statics go.
    static auto* manager = [] {
        auto* m = new PersistentStorageManager();
        register_exit_handler("storage clean-up", [m] { m->clean_up(); });
        return m;
    }();
    return *manager;
}

PersistentStorageManager::PersistentStorageManager()
    : m_clock(steady_seconds), m_last_save(steady_seconds()) {
    settingskit::settings().setfallback("PERSISTENT_AUTOSAVE_INTERVAL", 60);
    m_writer = start_thread("PersistentStorageManager Looper", [this] {
        std::unique_lock lock(m_writer_mutex);
        while (!m_writer_stop) {
            // Saving runs without the writer lock, so `save_soon` can queue more in the meantime.
            lock.unlock();
            try {
                save_pending();
                autosave_round();
            } catch (const std::exception& ex) {
                e("Autosave failed:", describe_exception(ex));
            }
            lock.lock();
            // The predicate is tested before sleeping, so a storage queued during the round above
            // is served at once, although its notification found nobody waiting.
            m_writer_wake.wait_for(lock, std::chrono::milliseconds(200),
                                   [this] { return m_writer_stop || !m_pending_saves.empty(); });
        }
    });
}

PersistentStorageManager::~PersistentStorageManager() {
    clean_up();
}

void PersistentStorageManager::set_clock(std::function<double()> clock) {
    std::lock_guard lock(m_registry_mutex);
    m_clock = std::move(clock);
    // Restarted on the new clock, whose zero may lie elsewhere than the old one's.
    m_last_save = m_clock();
}

void PersistentStorageManager::autosave_round() {
    double now;
    double due;
    {
        std::lock_guard lock(m_registry_mutex);
        now = m_clock();
        // Read anew in each round, so a changed interval takes effect without a restart. With a
        // last save at 100 and an interval of 60, a round at 160.0 does nothing and one at 160.2
        // saves.
        due = m_last_save + settingskit::settings().get_or("PERSISTENT_AUTOSAVE_INTERVAL", 60).get<double>();
    }
    if (now <= due)
        return;
    sync_all();
    std::lock_guard lock(m_registry_mutex);
    m_last_save = now;
}

Storage PersistentStorageManager::get_storage(const std::string& path, StorageMode flag,
                                              StorageFormat format_, FileAccess access) {
    // Spellings such as "/a/./b" and "/a/b" meet in one key. This works on the text alone, so
    // links are not resolved.
    const std::string absolute = fs::absolute(path).lexically_normal().string();
    // Held while the file is read as well, so two threads asking for one path cannot both create a
    // storage for it.
    std::lock_guard lock(m_registry_mutex);
    if (auto it = m_storages.find(absolute); it != m_storages.end())
        return it->second;
    auto storage = std::make_shared<NonClosableStorage>(absolute, flag, format_, access);
    storage->on_close = [this](const std::string& name) { close_storage(name); };
    m_storages.emplace(absolute, storage);
    i("New storage opened in: " + absolute);
    return storage;
}

void PersistentStorageManager::sync_all() {
    // The copied pointers keep the storages alive while they are saved without the registry lock.
    std::vector<Storage> all;
    {
        std::lock_guard lock(m_registry_mutex);
        for (const auto& [path, storage] : m_storages)
            all.push_back(storage);
    }
    for (const auto& storage : all)
        storage->sync();
}

void PersistentStorageManager::save_soon(const Storage& storage) {
    if (!storage)
        return;
    {
        std::lock_guard lock(m_writer_mutex);
        // A storage waits in the queue at most once, since one save covers all edits made before
        // it.
        if (std::find(m_pending_saves.begin(), m_pending_saves.end(), storage) == m_pending_saves.end())
            m_pending_saves.push_back(storage);
    }
    m_writer_wake.notify_all();
}

void PersistentStorageManager::save_pending() {
    std::vector<Storage> pending;
    {
        std::lock_guard lock(m_writer_mutex);
        // Emptied before saving, so an edit during the save queues its storage again instead of
        // being lost.
        pending.swap(m_pending_saves);
    }
    for (const auto& storage : pending)
        storage->sync();
}

void PersistentStorageManager::close_storage(const std::string& path) {
    Storage storage;
    {
        std::lock_guard lock(m_registry_mutex);
        auto it = m_storages.find(path);
        if (it == m_storages.end())
            return;
        // This pointer keeps the storage alive for the save after the registry has dropped it.
        storage = it->second;
        m_storages.erase(it);
    }
    storage->sync();
    i("Storage closed: " + path);
}

void PersistentStorageManager::close_all() {
    // The paths are copied because `close_storage` takes the registry lock itself and erases from
    // the map being walked.
    std::vector<std::string> paths;
    {
        std::lock_guard lock(m_registry_mutex);
        for (const auto& [path, storage] : m_storages)
            paths.push_back(path);
    }
    for (const auto& path : paths)
        close_storage(path);
}

void PersistentStorageManager::clean_up() {
    {
        std::lock_guard lock(m_writer_mutex);
        // Changed under the lock so that the writer cannot miss it between testing the predicate
        // and going to sleep.
        m_writer_stop = true;
    }
    m_writer_wake.notify_all();
    // A thread cannot join itself, and after a first clean-up there is nothing left to join.
    if (m_writer.joinable() && m_writer.get_id() != std::this_thread::get_id())
        m_writer.join();
    save_pending();
    close_all();
}

// ---------------------------------------------------------------- shortcuts

std::string get_slug_base_path() {
    return frame::get_panel_base_path();
}

Storage get_slug_storage(StorageFormat format_) {
    return get_slug_named_storage("persistence", format_);
}

Storage get_slug_named_storage(const std::string& name, StorageFormat format_) {
    const std::string file = name + "." + format_name(format_);
    return PersistentStorageManager::instance().get_storage(frame::get_panel_base_path(file),
                                                            StorageMode::CREATE, format_);
}

Storage get_storage(const std::string& path, StorageMode flag, StorageFormat format_, FileAccess access) {
    return PersistentStorageManager::instance().get_storage(path, flag, format_, access);
}

void clean_up() {
    PersistentStorageManager::instance().clean_up();
}

} // namespace frame
