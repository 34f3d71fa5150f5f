#include "platform/posix/socket_options.h"
#include "platform/socket_api.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

namespace {
// glibc's headers lack it; the kernel's value.
constexpr int kIpv6MulticastAll = 29;
} // namespace

int socket_send_flags() {
    return MSG_NOSIGNAL;
}

void socket_prepare(int) {}

// Without this a socket bound to the wildcard address receives every group that any socket of
// the machine joined, on any interface.
void socket_restrict_to_own_groups(SocketHandle handle, AddressFamily family) {
    const int off = 0;
    const int fd = static_cast<int>(handle);
    if (family == AddressFamily::V4)
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    else
        ::setsockopt(fd, IPPROTO_IPV6, kIpv6MulticastAll, &off, sizeof off);
}

} // namespace platform
