#pragma once
// The few socket details where Linux and macOS differ.

namespace platform {

/// Flags for every send: keeps a write to a closed peer from raising SIGPIPE where the system
/// does that per call (Linux).
int socket_send_flags();

/// Settings for every new socket: SIGPIPE off where the system does that per socket (macOS).
void socket_prepare(int fd);

} // namespace platform
