#pragma once
// One installation at a time on the computer: two workers, or a window and the command-line
// tool, that stop, replace and start the same service, or write the same device, would undo each
// other. The slot is a mutex inside the process and, across processes, a lock on a file in the
// Launcher's folder, released by the system when its holder ends.
#include <memory>
#include <optional>
#include <string>

namespace platform {
class RawFile;
}

namespace update {

/// The slot, held for the lifetime of this object (moved, it goes with the move).
class InstallationLease {
public:
    InstallationLease(InstallationLease&& other) noexcept;
    InstallationLease& operator=(InstallationLease&&) = delete;
    ~InstallationLease();

private:
    friend std::optional<InstallationLease> try_begin_installation(const std::string&, std::string*);
    InstallationLease() = default;
    bool m_held = false;
    std::unique_ptr<platform::RawFile> m_file; // the lock across processes; none when it could not be made
};

/// "installation.lock" in the Launcher's folder: the lock, holding the holder's words.
std::string installation_lock_path();

/// Takes the slot for `what` ("The update of Kestra 16 software", ...); none when this or another
/// process holds it, with what holds it in `running`. Any thread.
std::optional<InstallationLease> try_begin_installation(const std::string& what,
                                                        std::string* running = nullptr);
/// What holds the slot, in this process or another; none when it is free. Any thread.
std::optional<std::string> installation_running();
/// The message for a request refused because `running` holds the slot.
std::string busy_message(const std::string& running);

} // namespace update
