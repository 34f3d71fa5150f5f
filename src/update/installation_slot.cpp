#include "update/installation_slot.h"

#include "frame/locations.h"
#include "frame/log.h"
#include "platform/named_ipc.h"
#include "platform/raw_file.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace update {

namespace {

constexpr std::size_t kMaxNote = 200;
constexpr const char* kSomeoneElse = "An installation in another program";

struct Slot {
    std::mutex mutex;
    std::optional<std::string> holder;
};

Slot& slot() {
    static Slot s;
    return s;
}

// The holder's words as written into the lock; any local user can write the file, so only a
// short line of printable text is taken.
std::string note_of(platform::RawFile& file) {
    std::string text;
    if (!file.read_from_start(text, kMaxNote))
        return kSomeoneElse;
    std::string clean;
    for (const char c : text) {
        if (c == '\n')
            break;
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            clean += c;
    }
    return clean.empty() ? kSomeoneElse : clean;
}

enum class Take { Taken, Held, Unavailable };

// The lock across processes. A probe of `installation_running` holds it for an instant, so a
// refusal is only believed after a short retry.
Take take_machine_lock(platform::RawFile& file, std::string* held_by, double retry_seconds) {
    const std::string path = installation_lock_path();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Never through a link or into a FIFO: the folder is shared with every local user.
    // A lock file made by another user without write rights for others still locks when read.
    if (!file.open_rw(path) && !file.open_read(path)) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            frame::w("Installation lock", path,
                     "cannot be opened: only this process is kept to one installation at a time");
        return Take::Unavailable;
    }
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(retry_seconds));
    if (platform::polled_timed_wait([&] { return file.try_lock(); }, span,
                                    [](auto d) { std::this_thread::sleep_for(d); }))
        return Take::Taken;
    if (held_by)
        *held_by = note_of(file);
    file.close();
    return Take::Held;
}

} // namespace

std::string installation_lock_path() {
    return frame::get_panel_base_path("installation.lock");
}

InstallationLease::InstallationLease(InstallationLease&& other) noexcept
    : m_held(other.m_held), m_file(std::move(other.m_file)) {
    other.m_held = false;
}

InstallationLease::~InstallationLease() {
    if (!m_held)
        return;
    std::lock_guard lock(slot().mutex);
    if (m_file)
        m_file->replace_contents(""); // the words go before the lock does
    m_file.reset();
    slot().holder.reset();
}

std::optional<InstallationLease> try_begin_installation(const std::string& what, std::string* running) {
    std::lock_guard lock(slot().mutex);
    if (slot().holder) {
        if (running)
            *running = *slot().holder;
        return std::nullopt;
    }
    auto file = std::make_unique<platform::RawFile>();
    std::string other;
    switch (take_machine_lock(*file, &other, 0.3)) {
    case Take::Held:
        if (running)
            *running = other;
        return std::nullopt;
    case Take::Taken:
        file->replace_contents(what.substr(0, kMaxNote) + "\n");
        break;
    case Take::Unavailable:
        file.reset();
        break;
    }
    slot().holder = what;
    InstallationLease lease;
    lease.m_held = true;
    lease.m_file = std::move(file);
    return lease;
}

std::optional<std::string> installation_running() {
    std::lock_guard lock(slot().mutex);
    if (slot().holder)
        return slot().holder;
    platform::RawFile file;
    std::string other;
    if (take_machine_lock(file, &other, 0) == Take::Held)
        return other;
    return std::nullopt; // the probe's lock goes with `file`
}

std::string busy_message(const std::string& running) {
    return running + " is running. Try again when it has finished.";
}

} // namespace update
