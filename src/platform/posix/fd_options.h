#pragma once

namespace platform {

/// Writing to a descriptor whose reader is gone fails instead of raising SIGPIPE, where the
/// system offers that per descriptor (macOS); elsewhere nothing.
void disable_sigpipe(int fd);

} // namespace platform
