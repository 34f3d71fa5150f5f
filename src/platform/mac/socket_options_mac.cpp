#include "platform/posix/socket_options.h"
#include "platform/socket_api.h"

#include <sys/socket.h>

namespace platform {

int socket_send_flags() {
    return 0;
}

void socket_prepare(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

// Sockets here only receive the groups they joined themselves.
void socket_restrict_to_own_groups(SocketHandle, AddressFamily) {}

} // namespace platform
