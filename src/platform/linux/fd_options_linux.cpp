#include "platform/posix/fd_options.h"

namespace platform {

// Our FIFOs are always opened for reading too, so a write never meets a missing reader.
void disable_sigpipe(int) {}

} // namespace platform
