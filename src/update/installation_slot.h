#pragma once
// One installation at a time in the process: two workers that stop, replace and start the same
// service, or write the same device, would undo each other.
#include <optional>
#include <string>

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
};

/// Takes the slot for `what` ("The update of Kestra 16 software", ...); none when it is held,
/// with what holds it in `running`. Any thread.
std::optional<InstallationLease> try_begin_installation(const std::string& what,
                                                        std::string* running = nullptr);
/// What holds the slot; none when it is free. Any thread.
std::optional<std::string> installation_running();
/// The message for a request refused because `running` holds the slot.
std::string busy_message(const std::string& running);

} // namespace update
