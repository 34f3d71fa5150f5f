// Windows adapter: Win32 and standard headers only.
#include "platform/socket_api.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// Reverses the cast that socket_open and socket_accept make when they put a SOCKET into the
// result's value.
SOCKET sock_of(SocketHandle handle) {
    return static_cast<SOCKET>(handle);
}

// Winsock needs one start-up per process; it stays up until the process ends.
void ensure_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Must run straight after the failed call, because the next Winsock call can overwrite the
// thread's last error. A non-blocking operation that cannot finish yet, such as a connect that
// gives WSAEWOULDBLOCK, becomes WouldBlock, so callers can tell waiting from a real failure. The
// raw code is kept in all three cases.
SocketResult failure() {
    const int code = WSAGetLastError();
    SocketResult r;
    r.code = code;
    if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS || code == WSAEALREADY)
        r.status = SocketStatus::WouldBlock;
    else if (code == WSAEINTR)
        r.status = SocketStatus::Interrupted;
    else
        r.status = SocketStatus::Failed;
    return r;
}

SocketResult done(long long value = 0) {
    SocketResult r;
    r.value = value;
    return r;
}

// Meant for calls that return 0 or SOCKET_ERROR, so a success carries the value 0.
SocketResult check(int rc) {
    return rc == SOCKET_ERROR ? failure() : done(rc);
}

SocketResult set_int(SocketHandle handle, int level, int name, int value) {
    return check(
        setsockopt(sock_of(handle), level, name, reinterpret_cast<const char*>(&value), sizeof value));
}

int to_native(const SocketAddress& a, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (a.family == AddressFamily::V4) {
        auto* s = reinterpret_cast<sockaddr_in*>(&out);
        s->sin_family = AF_INET;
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

// Storage of another family, such as zeroed storage that a call left unfilled, gives a default
// SocketAddress.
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

// Returns empty text when the system has no message, as n is then 0. Inserts are ignored because
// no arguments are passed for the placeholders that some messages contain. The loop trims the line
// end that system messages carry.
std::string system_message(DWORD code) {
    char buffer[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with or without the braces.
bool parse_guid(const std::string& text, GUID* guid) {
    unsigned long d1 = 0;
    unsigned int d2 = 0, d3 = 0, b[8] = {};
    const char* s = text.c_str();
    if (*s == '{')
        ++s;
    // The widths stop each field at its group: 8, 4 and 4 digits, then eight bytes of two digits
    // with a dash after the second. All eleven fields must be read. The scan ends there, so a
    // closing brace is not looked at.
    const int n = std::sscanf(s, "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                              &b[3], &b[4], &b[5], &b[6], &b[7]);
    if (n != 11)
        return false;
    guid->Data1 = d1;
    guid->Data2 = static_cast<unsigned short>(d2);
    guid->Data3 = static_cast<unsigned short>(d3);
    for (int i = 0; i < 8; ++i)
        guid->Data4[i] = static_cast<unsigned char>(b[i]);
    return true;
}

} // namespace

std::string socket_error_text(int code) {
    return "[WinError " + std::to_string(code) + "] " + system_message(static_cast<DWORD>(code));
}

bool socket_error_is_disconnect(int code) {
    return code == WSAECONNREFUSED || code == WSAECONNRESET || code == WSAENOTCONN ||
           code == WSAECONNABORTED || code == WSAESHUTDOWN;
}

// Starts Winsock first, since a socket cannot be created before that. The new handle comes back in
// value and belongs to the caller, who ends it with socket_close.
SocketResult socket_open(AddressFamily family, SocketKind kind) {
    ensure_started();
    const int domain = family == AddressFamily::V4 ? AF_INET : AF_INET6;
    const int type = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    // The no-inherit flag keeps the socket out of child processes, which could otherwise hold the
    // port or connection open after this process closed it.
    const SOCKET s =
        WSASocketW(domain, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return failure();
    return done(static_cast<long long>(s));
}

void socket_close(SocketHandle handle) {
    if (handle != kInvalidSocket)
        closesocket(sock_of(handle));
}

SocketResult socket_shutdown(SocketHandle handle, ShutdownHow how) {
    const int h = how == ShutdownHow::Read ? SD_RECEIVE : how == ShutdownHow::Write ? SD_SEND : SD_BOTH;
    return check(shutdown(sock_of(handle), h));
}

SocketResult socket_set_nonblocking(SocketHandle handle, bool on) {
    u_long mode = on ? 1 : 0;
    return check(ioctlsocket(sock_of(handle), FIONBIO, &mode));
}

// Either option influences the bind itself, so this has to come before socket_bind.
SocketResult socket_set_reuse(SocketHandle handle, ReuseMode mode) {
    // Windows' SO_REUSEADDR lets another socket take a bound port over; listeners claim theirs.
    if (mode == ReuseMode::Listener)
        return set_int(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
    return set_int(handle, SOL_SOCKET, SO_REUSEADDR, 1);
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

// Windows has this on by default, so an IPv6 socket takes IPv4 traffic too only when it is
// switched off before the bind.
SocketResult socket_set_v6only(SocketHandle handle, bool on) {
    return set_int(handle, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0);
}

SocketResult socket_bind(SocketHandle handle, const SocketAddress& address) {
    sockaddr_storage native;
    const int len = to_native(address, native);
    return check(bind(sock_of(handle), reinterpret_cast<const sockaddr*>(&native), len));
}

SocketResult socket_listen(SocketHandle handle, int backlog) {
    return check(listen(sock_of(handle), backlog));
}

// The result is a new socket that the caller must close; the listening one stays open. peer may be
// null.
SocketResult socket_accept(SocketHandle handle, SocketAddress* peer) {
    sockaddr_storage native{};
    int len = sizeof native;
    const SOCKET s = accept(sock_of(handle), reinterpret_cast<sockaddr*>(&native), &len);
    if (s == INVALID_SOCKET)
        return failure();
    if (peer)
        *peer = from_native(native);
    return done(static_cast<long long>(s));
}

// On a non-blocking socket the usual first answer is WouldBlock: wait for writability with
// socket_poll, then read the outcome with socket_pending_error.
SocketResult socket_connect(SocketHandle handle, const SocketAddress& address) {
    sockaddr_storage native;
    const int len = to_native(address, native);
    return check(connect(sock_of(handle), reinterpret_cast<const sockaddr*>(&native), len));
}

// There are two levels of error here. A failed status means the query itself failed, while a
// successful one carries the socket's pending error in value, with 0 for none.
SocketResult socket_pending_error(SocketHandle handle) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(sock_of(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) ==
        SOCKET_ERROR)
        return failure();
    return done(err);
}

// After a bind to port 0 this tells which port the system picked. Unlike peer in socket_accept,
// address must not be null.
SocketResult socket_local_address(SocketHandle handle, SocketAddress* address) {
    sockaddr_storage native{};
    int len = sizeof native;
    if (getsockname(sock_of(handle), reinterpret_cast<sockaddr*>(&native), &len) == SOCKET_ERROR)
        return failure();
    *address = from_native(native);
    return done();
}

SocketResult socket_send(SocketHandle handle, const void* data, std::size_t size) {
    // Winsock takes the length as an int, so a larger size is capped. For 3221225472 bytes chunk
    // is 2147483647, and the caller has to send the remainder, going by the count in value.
    const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    const int n = send(sock_of(handle), static_cast<const char*>(data), chunk, 0);
    return n == SOCKET_ERROR ? failure() : done(n);
}

SocketResult socket_send_to(SocketHandle handle, const void* data, std::size_t size,
                            const SocketAddress& address) {
    sockaddr_storage native;
    const int len = to_native(address, native);
    const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    const int n = sendto(sock_of(handle), static_cast<const char*>(data), chunk, 0,
                         reinterpret_cast<const sockaddr*>(&native), len);
    return n == SOCKET_ERROR ? failure() : done(n);
}

// On a stream, value 0 for a non-empty buffer is a success and means that the peer has finished
// sending.
SocketResult socket_receive(SocketHandle handle, void* buffer, std::size_t size) {
    const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    const int n = recv(sock_of(handle), static_cast<char*>(buffer), chunk, 0);
    return n == SOCKET_ERROR ? failure() : done(n);
}

SocketResult socket_receive_from(SocketHandle handle, void* buffer, std::size_t size, SocketAddress* from,
                                 bool* truncated) {
    sockaddr_storage native{};
    int len = sizeof native;
    const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    const int n = recvfrom(sock_of(handle), static_cast<char*>(buffer), chunk, 0,
                           reinterpret_cast<sockaddr*>(&native), &len);
    if (truncated)
        *truncated = false;
    if (n == SOCKET_ERROR) {
        // Winsock reports a cut datagram as an error after filling the buffer.
        if (WSAGetLastError() == WSAEMSGSIZE) {
            if (truncated)
                *truncated = true;
            if (from)
                *from = from_native(native);
            // The buffer is full, so its size is the count: a 1500-byte datagram read into 512
            // bytes gives value 512, and the other 988 bytes are lost. A caller that passed no
            // truncated pointer cannot tell this from a whole datagram.
            return done(static_cast<long long>(size));
        }
        return failure();
    }
    if (from)
        *from = from_native(native);
    return done(n);
}

SocketResult socket_join_group_v4(SocketHandle handle, const SocketAddress& group,
                                  const SocketAddress& iface) {
    ip_mreq req{};
    std::memcpy(&req.imr_multiaddr, group.bytes.data(), 4);
    std::memcpy(&req.imr_interface, iface.bytes.data(), 4);
    return check(setsockopt(sock_of(handle), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                            reinterpret_cast<const char*>(&req), sizeof req));
}

// IPv6 names the interface by index instead of by address, as interface_index_from_name returns
// it; 0 lets the system choose.
SocketResult socket_join_group_v6(SocketHandle handle, const SocketAddress& group, std::uint32_t ifindex) {
    ipv6_mreq req{};
    std::memcpy(&req.ipv6mr_multiaddr, group.bytes.data(), 16);
    req.ipv6mr_interface = ifindex;
    return check(setsockopt(sock_of(handle), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP,
                            reinterpret_cast<const char*>(&req), sizeof req));
}

SocketResult socket_set_multicast_interface_v4(SocketHandle handle, const SocketAddress& iface) {
    in_addr addr{};
    std::memcpy(&addr, iface.bytes.data(), 4);
    return check(setsockopt(sock_of(handle), IPPROTO_IP, IP_MULTICAST_IF,
                            reinterpret_cast<const char*>(&addr), sizeof addr));
}

SocketResult socket_set_multicast_interface_v6(SocketHandle handle, std::uint32_t ifindex) {
    const DWORD index = ifindex;
    return check(setsockopt(sock_of(handle), IPPROTO_IPV6, IPV6_MULTICAST_IF,
                            reinterpret_cast<const char*>(&index), sizeof index));
}

SocketResult socket_set_multicast_hops(SocketHandle handle, AddressFamily family, int hops) {
    if (family == AddressFamily::V4)
        return set_int(handle, IPPROTO_IP, IP_MULTICAST_TTL, hops);
    return set_int(handle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}

// On Windows this option acts on the receiving socket, while Unix systems apply it to the sender.
// Set it on the socket that should, or should not, hear this machine's own packets.
SocketResult socket_set_multicast_loop(SocketHandle handle, AddressFamily family, bool on) {
    if (family == AddressFamily::V4)
        return set_int(handle, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
    return set_int(handle, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0);
}

// Windows sockets only receive the groups they joined themselves.
void socket_restrict_to_own_groups(SocketHandle, AddressFamily) {}

// Windows refuses to bind a socket to a group address, so a receiver binds to the interface's
// address and then joins the group.
bool multicast_receiver_binds_interface_address() {
    return true;
}

// A negative timeout waits without end, with or without items. fds runs parallel to items, so
// results go back by index. The returned value counts sockets with events, and 0 means the time
// ran out.
SocketResult socket_poll(std::vector<PollItem>& items, int timeout_ms) {
    if (items.empty()) {
        // WSAPoll refuses an empty set; a plain wait keeps the caller's pace.
        Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        return done(0);
    }
    std::vector<WSAPOLLFD> fds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = sock_of(items[i].handle);
        fds[i].events = static_cast<SHORT>((items[i].want_read ? POLLRDNORM : 0) |
                                           (items[i].want_write ? POLLWRNORM : 0));
    }
    const int rc = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
    if (rc == SOCKET_ERROR)
        return failure();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const SHORT got = fds[i].revents;
        // A hang-up counts as readable, so that a reader calls receive and finds the end of the
        // stream there.
        items[i].readable = (got & (POLLRDNORM | POLLHUP)) != 0 && items[i].want_read;
        items[i].writable = (got & POLLWRNORM) != 0;
        // These bits are reported without being asked for, so error can be set on an item that
        // wanted neither reading nor writing.
        items[i].error = (got & (POLLERR | POLLNVAL)) != 0;
    }
    return done(rc);
}

// Accepts numeric addresses only and looks up no host names. The text is tried as IPv4 first, and
// the port keeps its default. Winsock has to be up because inet_pton fails without it.
std::optional<SocketAddress> parse_ip(const std::string& text) {
    ensure_started();
    SocketAddress a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = AddressFamily::V4;
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.family = AddressFamily::V6;
        return a;
    }
    return std::nullopt;
}

// Writes the address alone, without port or scope id, and returns empty text when the conversion
// fails.
std::string format_ip(const SocketAddress& address) {
    ensure_started();
    char buffer[INET6_ADDRSTRLEN] = {};
    const int family = address.family == AddressFamily::V4 ? AF_INET : AF_INET6;
    if (!inet_ntop(family, const_cast<std::uint8_t*>(address.bytes.data()), buffer, sizeof buffer))
        return {};
    return buffer;
}

// Interfaces are named by their GUID here: GUID -> locally unique id -> index.
std::optional<std::uint32_t> interface_index_from_name(const std::string& name, std::string* error) {
    GUID guid{};
    if (!parse_guid(name, &guid)) {
        if (error)
            *error = "not an interface GUID: " + name;
        return std::nullopt;
    }
    NET_LUID luid{};
    // Both conversions return their error code directly, so rc is what goes to system_message, not
    // the last-error value.
    DWORD rc = ConvertInterfaceGuidToLuid(&guid, &luid);
    if (rc != NO_ERROR) {
        if (error)
            *error = system_message(rc);
        return std::nullopt;
    }
    NET_IFINDEX index = 0;
    rc = ConvertInterfaceLuidToIndex(&luid, &index);
    if (rc != NO_ERROR) {
        if (error)
            *error = system_message(rc);
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(index);
}

} // namespace platform
