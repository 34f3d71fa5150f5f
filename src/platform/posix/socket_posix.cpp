/*
 * Maps the socket interface onto BSD socket calls, with results reported as a SocketResult instead
 * of through errno. Outgoing addresses pass through to_native before a call and incoming ones
 * through from_native after it, which is where ports change byte order. Descriptors from
 * socket_open and socket_accept get the same preparation and belong to the caller until
 * socket_close. A non-blocking connect takes three steps: socket_connect reports WouldBlock,
 * socket_poll waits until the socket is writable, and socket_pending_error tells how it ended.
 */
#include "platform/posix/socket_options.h"
#include "platform/socket_api.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

int fd_of(SocketHandle handle) {
    return static_cast<int>(handle);
}

// Must run directly after the failed call, before anything else can change errno. EINPROGRESS
// counts as WouldBlock because a non-blocking connect that has only started is not a failure.
SocketResult failure() {
    const int code = errno;
    SocketResult r;
    r.code = code;
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS)
        r.status = SocketStatus::WouldBlock;
    else if (code == EINTR)
        r.status = SocketStatus::Interrupted;
    else
        r.status = SocketStatus::Failed;
    return r;
}

// Leaves status at its default, so that default has to mean success. The value is a descriptor, a
// byte count or another number, depending on the caller.
SocketResult done(long long value = 0) {
    SocketResult r;
    r.value = value;
    return r;
}

SocketResult check(int rc) {
    return rc < 0 ? failure() : done(rc);
}

SocketResult set_int(SocketHandle handle, int level, int name, int value) {
    return check(::setsockopt(fd_of(handle), level, name, &value, sizeof value));
}

// Returns the length of the structure for the family, not of the whole storage, since bind,
// connect and sendto expect the matching size. A family other than V4 is written as IPv6.
socklen_t to_native(const SocketAddress& a, sockaddr_storage& out) {
    // Clears padding and fields that are not set below, so no stack contents reach the system.
    std::memset(&out, 0, sizeof out);
    if (a.family == AddressFamily::V4) {
        auto* s = reinterpret_cast<sockaddr_in*>(&out);
        s->sin_family = AF_INET;
        // Network order puts the high byte first: port 8080 is 0x1F90 and is stored as 1F 90. The
        // address bytes are already in that order and are copied unchanged.
        s->sin_port = htons(a.port);
        std::memcpy(&s->sin_addr, a.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    s->sin6_flowinfo = htonl(a.flowinfo);
    s->sin6_scope_id = a.scope_id;
    std::memcpy(&s->sin6_addr, a.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

// A family other than the two handled here, such as zeroed storage that the system did not fill,
// gives a default SocketAddress.
SocketAddress from_native(const sockaddr_storage& in) {
    SocketAddress a;
    if (in.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
        a.family = AddressFamily::V4;
        a.port = ntohs(s->sin_port);
        std::memcpy(a.bytes.data(), &s->sin_addr, 4);
    } else if (in.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
        a.family = AddressFamily::V6;
        a.port = ntohs(s->sin6_port);
        a.flowinfo = ntohl(s->sin6_flowinfo);
        a.scope_id = s->sin6_scope_id;
        std::memcpy(a.bytes.data(), &s->sin6_addr, 16);
    }
    return a;
}

} // namespace

std::string socket_error_text(int code) {
    return "[Errno " + std::to_string(code) + "] " + std::strerror(code);
}

// Timeouts and unreachable hosts are not in this list, so callers see them as other errors.
bool socket_error_is_disconnect(int code) {
    return code == ECONNREFUSED || code == ECONNRESET || code == ENOTCONN || code == EPIPE ||
           code == ECONNABORTED;
}

SocketResult socket_open(AddressFamily family, SocketKind kind) {
    const int domain = family == AddressFamily::V4 ? AF_INET : AF_INET6;
    const int type = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    // The descriptor is marked close-on-exec below, so that a program started by exec does not
    // inherit it and keep the connection or port in use.
    const int fd = ::socket(domain, type, 0);
    if (fd < 0)
        return failure();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    socket_prepare(fd);
    return done(fd);
}

void socket_close(SocketHandle handle) {
    if (handle != kInvalidSocket)
        ::close(fd_of(handle));
}

SocketResult socket_shutdown(SocketHandle handle, ShutdownHow how) {
    const int h = how == ShutdownHow::Read ? SHUT_RD : how == ShutdownHow::Write ? SHUT_WR : SHUT_RDWR;
    return check(::shutdown(fd_of(handle), h));
}

SocketResult socket_set_nonblocking(SocketHandle handle, bool on) {
    // The present flags are read first because F_SETFL replaces the whole set; only O_NONBLOCK may
    // change.
    const int flags = ::fcntl(fd_of(handle), F_GETFL);
    if (flags < 0)
        return failure();
    return check(::fcntl(fd_of(handle), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
}

SocketResult socket_set_reuse(SocketHandle handle, ReuseMode mode) {
    // SO_REUSEADDR lets a restarted server bind its port while old connections are still in
    // TIME_WAIT.
    SocketResult r = set_int(handle, SOL_SOCKET, SO_REUSEADDR, 1);
    // SO_REUSEPORT would let a second live listener share a TCP port; only receivers get it.
    if (r.ok() && mode == ReuseMode::Shared)
        r = set_int(handle, SOL_SOCKET, SO_REUSEPORT, 1);
    return r;
}

SocketResult socket_set_nodelay(SocketHandle handle, bool on) {
    return set_int(handle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

SocketResult socket_set_keepalive(SocketHandle handle, bool on) {
    return set_int(handle, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

SocketResult socket_set_receive_buffer(SocketHandle handle, int bytes) {
    return set_int(handle, SOL_SOCKET, SO_RCVBUF, bytes);
}

SocketResult socket_set_v6only(SocketHandle handle, bool on) {
    return set_int(handle, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0);
}

SocketResult socket_bind(SocketHandle handle, const SocketAddress& address) {
    sockaddr_storage native;
    const socklen_t len = to_native(address, native);
    return check(::bind(fd_of(handle), reinterpret_cast<const sockaddr*>(&native), len));
}

SocketResult socket_listen(SocketHandle handle, int backlog) {
    return check(::listen(fd_of(handle), backlog));
}

// `peer` may be null.
SocketResult socket_accept(SocketHandle handle, SocketAddress* peer) {
    sockaddr_storage native{};
    socklen_t len = sizeof native;
    // The accepted descriptor does not take over close-on-exec from the listener, so it is
    // prepared like a new one. Linux and macOS differ on whether O_NONBLOCK carries over; a caller
    // that depends on the mode should set it.
    const int fd = ::accept(fd_of(handle), reinterpret_cast<sockaddr*>(&native), &len);
    if (fd < 0)
        return failure();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    socket_prepare(fd);
    if (peer)
        *peer = from_native(native);
    return done(fd);
}

SocketResult socket_connect(SocketHandle handle, const SocketAddress& address) {
    sockaddr_storage native;
    const socklen_t len = to_native(address, native);
    return check(::connect(fd_of(handle), reinterpret_cast<const sockaddr*>(&native), len));
}

// The call succeeds even when the socket has an error: a refused connection gives an ok result
// whose value is ECONNREFUSED, and 0 means no error. Reading SO_ERROR also clears it, so a second
// call does not report it again.
SocketResult socket_pending_error(SocketHandle handle) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_of(handle), SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return failure();
    return done(err);
}

SocketResult socket_local_address(SocketHandle handle, SocketAddress* address) {
    sockaddr_storage native{};
    socklen_t len = sizeof native;
    if (::getsockname(fd_of(handle), reinterpret_cast<sockaddr*>(&native), &len) < 0)
        return failure();
    *address = from_native(native);
    return done();
}

// A stream socket may take fewer bytes than offered. The value is the count taken, and the caller
// has to send the rest.
SocketResult socket_send(SocketHandle handle, const void* data, std::size_t size) {
    const ssize_t n = ::send(fd_of(handle), data, size, socket_send_flags());
    return n < 0 ? failure() : done(n);
}

SocketResult socket_send_to(SocketHandle handle, const void* data, std::size_t size,
                            const SocketAddress& address) {
    sockaddr_storage native;
    const socklen_t len = to_native(address, native);
    const ssize_t n = ::sendto(fd_of(handle), data, size, socket_send_flags(),
                               reinterpret_cast<const sockaddr*>(&native), len);
    return n < 0 ? failure() : done(n);
}

// On a stream, a value of 0 for a non-empty buffer means the peer has finished sending; on a
// datagram socket it is an empty datagram.
SocketResult socket_receive(SocketHandle handle, void* buffer, std::size_t size) {
    const ssize_t n = ::recv(fd_of(handle), buffer, size, 0);
    return n < 0 ? failure() : done(n);
}

// Uses recvmsg because its flags tell whether the datagram was cut. A 2000-byte datagram read into
// 1500 bytes gives 1500 with `truncated` set, and the other 500 bytes are lost. `from` and
// `truncated` may be null.
SocketResult socket_receive_from(SocketHandle handle, void* buffer, std::size_t size, SocketAddress* from,
                                 bool* truncated) {
    sockaddr_storage native{};
    iovec io{buffer, size};
    msghdr msg{};
    msg.msg_name = &native;
    msg.msg_namelen = sizeof native;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_of(handle), &msg, 0);
    if (n < 0)
        return failure();
    if (from)
        *from = from_native(native);
    if (truncated)
        *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    return done(n);
}

SocketResult socket_join_group_v4(SocketHandle handle, const SocketAddress& group,
                                  const SocketAddress& iface) {
    ip_mreq req{};
    std::memcpy(&req.imr_multiaddr, group.bytes.data(), 4);
    std::memcpy(&req.imr_interface, iface.bytes.data(), 4);
    return check(::setsockopt(fd_of(handle), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req));
}

// IPv6 names the interface by index, not by address; index 0 leaves the choice to the system.
SocketResult socket_join_group_v6(SocketHandle handle, const SocketAddress& group, std::uint32_t ifindex) {
    ipv6_mreq req{};
    std::memcpy(&req.ipv6mr_multiaddr, group.bytes.data(), 16);
    req.ipv6mr_interface = ifindex;
    return check(::setsockopt(fd_of(handle), IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req));
}

SocketResult socket_set_multicast_interface_v4(SocketHandle handle, const SocketAddress& iface) {
    in_addr addr{};
    std::memcpy(&addr, iface.bytes.data(), 4);
    return check(::setsockopt(fd_of(handle), IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr));
}

SocketResult socket_set_multicast_interface_v6(SocketHandle handle, std::uint32_t ifindex) {
    const unsigned int index = ifindex;
    return check(::setsockopt(fd_of(handle), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index));
}

// `hops` must lie between 0 and 255: the IPv4 branch narrows it to one byte, so 256 would become
// 0.
SocketResult socket_set_multicast_hops(SocketHandle handle, AddressFamily family, int hops) {
    if (family == AddressFamily::V4) {
        // The IPv4 multicast options take a single byte on both systems, while the IPv6 ones take
        // an int, hence the two paths here and in socket_set_multicast_loop.
        const unsigned char ttl = static_cast<unsigned char>(hops);
        return check(::setsockopt(fd_of(handle), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl));
    }
    return set_int(handle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}

SocketResult socket_set_multicast_loop(SocketHandle handle, AddressFamily family, bool on) {
    if (family == AddressFamily::V4) {
        const unsigned char loop = on ? 1 : 0;
        return check(::setsockopt(fd_of(handle), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop));
    }
    return set_int(handle, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0);
}

// On Linux and macOS a socket bound to an interface's own address does not get datagrams sent to
// the group, so the interface is chosen when joining instead.
bool multicast_receiver_binds_interface_address() {
    return false;
}

// The value is the number of items with an event; 0 means the time ran out, with all three flags
// false in each item. On failure the items keep their old flags.
SocketResult socket_poll(std::vector<PollItem>& items, int timeout_ms) {
    std::vector<pollfd> fds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = fd_of(items[i].handle);
        fds[i].events =
            static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0));
    }
    // Any negative timeout becomes -1, the value POSIX defines for waiting without limit.
    const int rc = ::poll(fds.data(), fds.size(), timeout_ms < 0 ? -1 : timeout_ms);
    if (rc < 0)
        return failure();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const short got = fds[i].revents;
        // A hang-up counts as readable so that the caller goes on to receive and finds the end of
        // the stream. It is reported only to those who asked to read.
        items[i].readable = (got & (POLLIN | POLLHUP)) != 0 && items[i].want_read;
        items[i].writable = (got & POLLOUT) != 0;
        // poll reports these conditions without being asked, so `error` can be set on an item that
        // wanted neither reading nor writing.
        items[i].error = (got & (POLLERR | POLLNVAL)) != 0;
    }
    return done(rc);
}

// Takes numeric addresses only and does no name lookup. inet_pton wants all four IPv4 parts, so
// "127.1" is refused. Port, flow info and scope stay at their defaults.
std::optional<SocketAddress> parse_ip(const std::string& text) {
    SocketAddress a;
    if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = AddressFamily::V4;
        return a;
    }
    if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.family = AddressFamily::V6;
        return a;
    }
    return std::nullopt;
}

// Gives the address alone, without port or scope; empty when it cannot be converted.
std::string format_ip(const SocketAddress& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    const int family = address.family == AddressFamily::V4 ? AF_INET : AF_INET6;
    if (!::inet_ntop(family, address.bytes.data(), buffer, sizeof buffer))
        return {};
    return buffer;
}

std::optional<std::uint32_t> interface_index_from_name(const std::string& name, std::string* error) {
    const unsigned index = ::if_nametoindex(name.c_str());
    // Index 0 is never a real interface, so it can serve as the failure value.
    if (index == 0) {
        if (error)
            *error = socket_error_text(errno);
        return std::nullopt;
    }
    return index;
}

} // namespace platform
