#pragma once
// Small persistent maps shared per file: in memory, saved by `sync`, by the background writer
// every PERSISTENT_AUTOSAVE_INTERVAL seconds and at exit. A save writes "<file>.tmp" and then
// replaces the file, so a crash never leaves a half-written store.
//
// Entry reads and writes lock the map briefly; a save encodes the map under that lock and writes
// the text, so it always sees a consistent map and entry writes never wait for the disk.
#include "frame/storage_formats.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace frame {

enum class StorageMode { READ_ONLY = 0, CREATE = 1, NEW = 2 };

/// Who may read and write a storage file: every user (rw-rw-rw-, the shared stores of the
/// Launchers and control panels), or only the user who saved it (rw-------, the login tokens).
enum class FileAccess { Shared, OwnerOnly };

class PersistentDict {
public:
    using Json = nlohmann::ordered_json;
    /// A storage file larger than this is not read (no store comes near it).
    static constexpr std::uint64_t kMaxStoreBytes = 16u << 20;

    PersistentDict(std::string filename, StorageMode flag, StorageFormat format_,
                   FileAccess access = FileAccess::Shared);
    virtual ~PersistentDict() = default;
    PersistentDict(const PersistentDict&) = delete;
    PersistentDict& operator=(const PersistentDict&) = delete;

    Json get(const std::string& key, Json fallback = nullptr) const;
    void set(const std::string& key, Json value);
    /// True when the key was there.
    bool remove(const std::string& key);
    bool contains(const std::string& key) const;
    std::size_t size() const;
    std::vector<std::string> keys() const;
    /// A copy of the whole map.
    Json items() const;
    /// Changes the map in one step under its lock (read, change, store back).
    void update(const std::function<void(Json& map)>& change);

    /// Saves now; false when the save failed (it is logged, and the old file stays).
    bool sync();
    virtual void close();

    const std::string& filename() const { return m_filename; }
    StorageMode flag() const { return m_flag; }
    StorageFormat format() const { return m_format; }
    FileAccess access() const { return m_access; }
    /// The permission bits every save sets: 0666, or 0600 for an owner-only storage.
    unsigned mode() const { return m_access == FileAccess::OwnerOnly ? 0600 : 0666; }
    /// False for an owner-only storage whose file belongs to another user: this process neither
    /// reads it nor saves over it.
    bool usable() const { return m_usable; }

private:
    void load();

    std::string m_filename;
    StorageMode m_flag;
    StorageFormat m_format;
    FileAccess m_access;
    bool m_usable = true;
    mutable std::mutex m_map_mutex;
    Json m_map = Json::object();
    std::mutex m_save_mutex;
};

/// A storage whose own close hands it back to the manager through `closed`.
class NonClosableStorage : public PersistentDict {
public:
    using PersistentDict::PersistentDict;
    void close() override;
    /// Set by the manager: takes the storage out of its registry (and so saves it).
    std::function<void(const std::string&)> on_close;
};

using Storage = std::shared_ptr<NonClosableStorage>;

/// The process's one storage registry and its background writer.
class PersistentStorageManager {
public:
    static PersistentStorageManager& instance();
    ~PersistentStorageManager();

    /// The storage of `path` (made absolute); an open one keeps its first mode, format and access.
    Storage get_storage(const std::string& path, StorageMode flag = StorageMode::CREATE,
                        StorageFormat format_ = StorageFormat::JSON, FileAccess access = FileAccess::Shared);
    void sync_all();
    /// Has the writer save `storage` at once, off the calling thread: a window's edit never waits
    /// for the disk. Clean-up saves whatever is still waiting.
    void save_soon(const Storage& storage);
    void close_storage(const std::string& path);
    void close_all();
    /// Stops the writer, waits for it, then closes (and so saves) every storage. Harmless twice.
    void clean_up();
    /// One writer round: autosave when the interval has passed.
    void autosave_round();
    /// The clock of the autosave, in seconds (tests move it).
    void set_clock(std::function<double()> clock);

private:
    PersistentStorageManager();
    /// Saves what `save_soon` asked for.
    void save_pending();

    std::mutex m_registry_mutex;
    std::map<std::string, Storage> m_storages;
    std::function<double()> m_clock;
    double m_last_save;
    // The autosave writer: one round every 0.2 s until clean-up stops it.
    std::mutex m_writer_mutex;
    std::condition_variable m_writer_wake;
    bool m_writer_stop = false;
    std::vector<Storage> m_pending_saves;
    std::thread m_writer;
};

/// The running application's storages (slug folder of `DEVICE_SLUG`).
Storage get_slug_storage(StorageFormat format_ = StorageFormat::JSON);
Storage get_slug_named_storage(const std::string& name, StorageFormat format_ = StorageFormat::JSON);
Storage get_storage(const std::string& path, StorageMode flag = StorageMode::CREATE,
                    StorageFormat format_ = StorageFormat::JSON, FileAccess access = FileAccess::Shared);
std::string get_slug_base_path();
void clean_up();

} // namespace frame
