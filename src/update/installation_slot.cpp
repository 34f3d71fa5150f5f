#include "update/installation_slot.h"

#include <mutex>

namespace update {

namespace {

struct Slot {
    std::mutex mutex;
    std::optional<std::string> holder;
};

Slot& slot() {
    static Slot s;
    return s;
}

} // namespace

InstallationLease::InstallationLease(InstallationLease&& other) noexcept : m_held(other.m_held) {
    other.m_held = false;
}

InstallationLease::~InstallationLease() {
    if (!m_held)
        return;
    std::lock_guard lock(slot().mutex);
    slot().holder.reset();
}

std::optional<InstallationLease> try_begin_installation(const std::string& what, std::string* running) {
    std::lock_guard lock(slot().mutex);
    if (slot().holder) {
        if (running)
            *running = *slot().holder;
        return std::nullopt;
    }
    slot().holder = what;
    InstallationLease lease;
    lease.m_held = true;
    return lease;
}

std::optional<std::string> installation_running() {
    std::lock_guard lock(slot().mutex);
    return slot().holder;
}

std::string busy_message(const std::string& running) {
    return running + " is running. Try again when it has finished.";
}

} // namespace update
