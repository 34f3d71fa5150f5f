#pragma once
// Native socket calls behind one seam: BSD sockets on Linux and macOS, Winsock on Windows.
// The RAII wrapper net::Socket is the only caller; everything here reports failures as a
// SocketResult and never throws.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

/// A native socket: an int on POSIX, a SOCKET on Windows.
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle(0);

enum class AddressFamily { V4, V6 };
enum class SocketKind { Stream, Datagram };

/// An IPv4 or IPv6 socket address in host terms.
struct SocketAddress {
    AddressFamily family = AddressFamily::V4;
    std::array<std::uint8_t, 16> bytes{}; ///< the first 4 for IPv4
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;
};

enum class SocketStatus {
    Ok,
    WouldBlock,  ///< non-blocking call that would have to wait
    Interrupted, ///< a signal cut the call short; try again
    Failed,
};

/// Outcome of one call: `value` is the count, handle or flag the call produces.
struct SocketResult {
    SocketStatus status = SocketStatus::Ok;
    long long value = 0;
    int code = 0; ///< errno or WSA error code when not Ok
    bool ok() const { return status == SocketStatus::Ok; }
};

/// The system's text for an error code of a SocketResult.
std::string socket_error_text(int code);
/// True when `code` means "connection refused", "reset" or "not connected".
bool socket_error_is_disconnect(int code);

SocketResult socket_open(AddressFamily family, SocketKind kind);
/// Closes the handle; errors are ignored.
void socket_close(SocketHandle handle);
enum class ShutdownHow { Read, Write, Both };
SocketResult socket_shutdown(SocketHandle handle, ShutdownHow how);

SocketResult socket_set_nonblocking(SocketHandle handle, bool on);
/// How an address may be shared: `Shared` for multicast receivers of one port (SO_REUSEADDR and
/// SO_REUSEPORT where present), `Listener` for a TCP server (quick rebinding after a restart,
/// but never two live listeners on one address and port).
enum class ReuseMode { Shared, Listener };
SocketResult socket_set_reuse(SocketHandle handle, ReuseMode mode);
SocketResult socket_set_nodelay(SocketHandle handle, bool on);
SocketResult socket_set_keepalive(SocketHandle handle, bool on);
SocketResult socket_set_receive_buffer(SocketHandle handle, int bytes);
/// IPV6_V6ONLY; our IPv6 sockets never carry IPv4.
SocketResult socket_set_v6only(SocketHandle handle, bool on);

SocketResult socket_bind(SocketHandle handle, const SocketAddress& address);
SocketResult socket_listen(SocketHandle handle, int backlog);
/// `value` is the new handle; `peer` receives the peer address.
SocketResult socket_accept(SocketHandle handle, SocketAddress* peer);
/// Starts or completes a connect; on a non-blocking socket WouldBlock means "in progress".
SocketResult socket_connect(SocketHandle handle, const SocketAddress& address);
/// The pending error of the socket (SO_ERROR) in `value`.
SocketResult socket_pending_error(SocketHandle handle);
SocketResult socket_local_address(SocketHandle handle, SocketAddress* address);

/// `value` is the number of bytes moved. Sending never raises SIGPIPE.
SocketResult socket_send(SocketHandle handle, const void* data, std::size_t size);
SocketResult socket_send_to(SocketHandle handle, const void* data, std::size_t size,
                            const SocketAddress& address);
SocketResult socket_receive(SocketHandle handle, void* buffer, std::size_t size);
/// A datagram larger than `size` is cut and `truncated` set.
SocketResult socket_receive_from(SocketHandle handle, void* buffer, std::size_t size, SocketAddress* from,
                                 bool* truncated);

// Multicast. IPv4 names interfaces by address, IPv6 by index.
SocketResult socket_join_group_v4(SocketHandle handle, const SocketAddress& group,
                                  const SocketAddress& iface);
SocketResult socket_join_group_v6(SocketHandle handle, const SocketAddress& group, std::uint32_t ifindex);
SocketResult socket_set_multicast_interface_v4(SocketHandle handle, const SocketAddress& iface);
SocketResult socket_set_multicast_interface_v6(SocketHandle handle, std::uint32_t ifindex);
/// TTL (IPv4) or hop limit (IPv6) of outgoing multicast.
SocketResult socket_set_multicast_hops(SocketHandle handle, AddressFamily family, int hops);
SocketResult socket_set_multicast_loop(SocketHandle handle, AddressFamily family, bool on);
/// Where the system would otherwise hand a socket every group joined by any socket of the
/// host (Linux), limit it to its own memberships; elsewhere nothing.
void socket_restrict_to_own_groups(SocketHandle handle, AddressFamily family);

/// Whether a multicast receiver binds to its interface's own address (Windows) or to the
/// wildcard address (BSD and Linux sockets bound to a unicast address never see group traffic).
bool multicast_receiver_binds_interface_address();

/// One entry of a readiness wait.
struct PollItem {
    SocketHandle handle = kInvalidSocket;
    bool want_read = false;
    bool want_write = false;
    bool readable = false;
    bool writable = false;
    bool error = false; ///< error, hang-up or invalid handle
};
/// Waits up to `timeout_ms` (negative: no limit) until an item is ready; `value` is the number
/// of ready items.
SocketResult socket_poll(std::vector<PollItem>& items, int timeout_ms);

/// Strict address parsing (dotted quad, RFC 4291 text) without scope; none for anything else.
std::optional<SocketAddress> parse_ip(const std::string& text);
/// The normal text form of the address part.
std::string format_ip(const SocketAddress& address);

/// The system's index of an interface name. Windows takes the interface GUID text. None when
/// the name is unknown; `error` receives the system's message where it gives one.
std::optional<std::uint32_t> interface_index_from_name(const std::string& name, std::string* error);

} // namespace platform
