/*
 * Makes a write to a descriptor whose reader is gone fail with EPIPE instead of raising SIGPIPE.
 */
#include "platform/posix/fd_options.h"

#include <fcntl.h>

namespace platform {

void disable_sigpipe(int fd) {
    ::fcntl(fd, F_SETNOSIGPIPE, 1);
}

} // namespace platform
