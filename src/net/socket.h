#pragma once
// A thin RAII socket over the native calls of platform/socket_api.h, with the time-out model of
// the protocols: no time-out blocks, a time-out of 0 never waits (non-blocking), a positive
// time-out waits at most that long per call and then fails with SocketTimeout.
#include "frame/errors.h"
#include "platform/socket_api.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace net {

using platform::AddressFamily;
using platform::SocketAddress;
using platform::SocketKind;

/// A failing socket call; `code` is the system's error code (0 when none).
class SocketError : public frame::KolvraneError {
public:
    explicit SocketError(const std::string& message, int code = 0) : KolvraneError(message), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

/// A call with a time-out that passed without the socket getting ready.
class SocketTimeout : public SocketError {
public:
    SocketTimeout() : SocketError("timed out") {}
};

/// A call on a non-blocking socket that would have to wait.
class SocketWouldBlock : public SocketError {
public:
    explicit SocketWouldBlock(int code) : SocketError("operation would block", code) {}
};

class Socket {
public:
    Socket() = default;
    /// A new socket; SocketError when the system refuses one.
    Socket(AddressFamily family, SocketKind kind);
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept { swap(other); }
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            swap(other);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const { return m_handle != platform::kInvalidSocket; }
    platform::SocketHandle handle() const { return m_handle; }
    AddressFamily family() const { return m_family; }
    SocketKind kind() const { return m_kind; }

    /// Closes the socket (owner thread only: another thread may shut it down, never close it).
    void close();
    /// Ends the connection in one or both directions; a blocked reader then sees the end.
    /// Errors (not connected, already shut) are ignored; true when the system accepted it.
    bool shutdown(platform::ShutdownHow how = platform::ShutdownHow::Both);

    /// None: blocking; 0: non-blocking; a positive number of seconds: per-call limit.
    void set_timeout(std::optional<double> seconds);
    std::optional<double> timeout() const { return m_timeout; }
    void set_nonblocking(bool on) { set_timeout(on ? std::optional<double>(0.0) : std::nullopt); }

    void set_reuse(platform::ReuseMode mode);
    void set_nodelay(bool on);
    void set_keepalive(bool on);
    void set_receive_buffer(int bytes);
    void set_v6only(bool on);

    void bind(const SocketAddress& address);
    void listen(int backlog);
    /// The next connection with its peer; none when a non-blocking socket has none waiting.
    std::optional<std::pair<Socket, SocketAddress>> accept();
    /// Connects within the socket's time-out (SocketTimeout when it passes).
    void connect(const SocketAddress& address);
    SocketAddress local_address() const;

    /// Bytes sent (at least 1 for a non-empty buffer). SocketTimeout, SocketWouldBlock or
    /// SocketError otherwise.
    std::size_t send(const void* data, std::size_t size);
    /// As `send`, but none instead of SocketWouldBlock.
    std::optional<std::size_t> try_send(const void* data, std::size_t size);
    /// Bytes received; 0 when the peer has closed the connection.
    std::size_t receive(void* buffer, std::size_t size);
    std::optional<std::size_t> try_receive(void* buffer, std::size_t size);
    /// Waits at most `seconds` until data, the end of the connection or an error can be read;
    /// false when none came. Reads nothing.
    bool wait_readable(double seconds) const;

    void send_to(const void* data, std::size_t size, const SocketAddress& address);
    struct Datagram {
        std::size_t size = 0;
        SocketAddress from;
        bool truncated = false;
    };
    /// One datagram; none when a non-blocking socket has none waiting.
    std::optional<Datagram> receive_from(void* buffer, std::size_t size);

    void join_group_v4(const SocketAddress& group, const SocketAddress& iface);
    void join_group_v6(const SocketAddress& group, std::uint32_t ifindex);
    void set_multicast_interface_v4(const SocketAddress& iface);
    void set_multicast_interface_v6(std::uint32_t ifindex);
    void set_multicast_hops(int hops);
    void set_multicast_loop(bool on);
    void restrict_to_own_groups();

private:
    void swap(Socket& other) noexcept {
        std::swap(m_handle, other.m_handle);
        std::swap(m_family, other.m_family);
        std::swap(m_kind, other.m_kind);
        std::swap(m_timeout, other.m_timeout);
    }
    /// Waits for readiness until `deadline_ms` (steady milliseconds); false when it passed.
    bool wait(bool for_write, long long deadline_ms) const;
    void require(const platform::SocketResult& r, const char* what) const;

    platform::SocketHandle m_handle = platform::kInvalidSocket;
    AddressFamily m_family = AddressFamily::V4;
    SocketKind m_kind = SocketKind::Stream;
    std::optional<double> m_timeout;
};

/// The address of `ip` (no scope) and `port`; SocketError for a text that is no address.
SocketAddress make_address(const std::string& ip, int port);

} // namespace net
