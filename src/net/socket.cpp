/*
 * Turns the native calls' results into return values or exceptions and builds per-call time limits
 * on top of non-blocking handles. The calls that wait try the native call first and sleep in a
 * poll only when it would block, against a deadline fixed at entry. They rely on the handle's
 * blocking mode and the stored time-out changing together, which set_timeout ensures. Failures
 * leave as SocketError with the system's code, while an empty optional means that nothing could be
 * done right now.
 */
#include "net/socket.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

namespace net {

namespace {

// Steady rather than wall-clock time, so that setting the computer's clock neither stretches nor
// cuts a running deadline. Only differences between two values mean anything.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void fail(const platform::SocketResult& r, const char* what) {
    throw SocketError(std::string(what) + ": " + platform::socket_error_text(r.code), r.code);
}

} // namespace

Socket::Socket(AddressFamily family, SocketKind kind) : m_family(family), m_kind(kind) {
    const platform::SocketResult r = platform::socket_open(family, kind);
    require(r, "socket");
    // Reached only when the system gave a handle. If require throws, the destructor does not run,
    // and there is nothing to close.
    m_handle = static_cast<platform::SocketHandle>(r.value);
}

void Socket::close() {
    if (!valid())
        return;
    platform::socket_close(m_handle);
    // Forgetting the handle makes a second close, such as the destructor's after an explicit one,
    // do nothing. Otherwise it could close an unrelated socket that had been given the same number
    // since.
    m_handle = platform::kInvalidSocket;
}

bool Socket::shutdown(platform::ShutdownHow how) {
    return valid() && platform::socket_shutdown(m_handle, how).ok();
}

void Socket::require(const platform::SocketResult& r, const char* what) const {
    if (!r.ok())
        fail(r, what);
}

void Socket::set_timeout(std::optional<double> seconds) {
    if (seconds && *seconds < 0)
        throw SocketError("Timeout value out of range");
    // Zero and positive time-outs both make the handle non-blocking; only an absent one leaves it
    // blocking. With 2.5 seconds the system call returns at once and wait supplies the 2.5
    // seconds.
    require(platform::socket_set_nonblocking(m_handle, seconds.has_value()), "set_timeout");
    // Stored only after the system accepted the mode, so a failure leaves the old time-out
    // together with the old mode.
    m_timeout = seconds;
}

void Socket::set_reuse(platform::ReuseMode mode) {
    require(platform::socket_set_reuse(m_handle, mode), "reuse");
}
void Socket::set_nodelay(bool on) {
    require(platform::socket_set_nodelay(m_handle, on), "TCP_NODELAY");
}
void Socket::set_keepalive(bool on) {
    require(platform::socket_set_keepalive(m_handle, on), "SO_KEEPALIVE");
}
void Socket::set_receive_buffer(int bytes) {
    require(platform::socket_set_receive_buffer(m_handle, bytes), "SO_RCVBUF");
}
void Socket::set_v6only(bool on) {
    require(platform::socket_set_v6only(m_handle, on), "IPV6_V6ONLY");
}

void Socket::bind(const SocketAddress& address) {
    require(platform::socket_bind(m_handle, address), "bind");
}

void Socket::listen(int backlog) {
    require(platform::socket_listen(m_handle, backlog), "listen");
}

bool Socket::wait(bool for_write, long long deadline_ms) const {
    for (;;) {
        // LLONG_MAX stands for no deadline and becomes -1, poll's endless wait. The clamp to 0
        // keeps a passed deadline from looking like that: deadline 5000 at time 5200 gives 0, not
        // -200.
        const long long left = deadline_ms == LLONG_MAX ? -1 : std::max(0LL, deadline_ms - now_ms());
        std::vector<platform::PollItem> items(1);
        items[0].handle = m_handle;
        items[0].want_read = !for_write;
        items[0].want_write = for_write;
        const platform::SocketResult r =
            platform::socket_poll(items, static_cast<int>(std::min<long long>(left, INT_MAX)));
        // Going round again recomputes the time left, so repeated signals cannot lengthen the
        // wait.
        if (r.status == platform::SocketStatus::Interrupted)
            continue;
        require(r, "poll");
        if (r.value > 0)
            return true; // errors too: the next call reports them
        // A wait longer than INT_MAX milliseconds, about 24.8 days, is polled in slices, so an
        // empty poll alone does not prove that the deadline has passed.
        if (left == 0 || now_ms() >= deadline_ms)
            return false;
    }
}

bool Socket::wait_readable(double seconds) const {
    // Uses its own limit, not the socket's time-out. Negative seconds count as 0, which checks
    // once without sleeping; 0.25 gives 250 ms.
    return wait(false, now_ms() + static_cast<long long>(std::max(0.0, seconds) * 1000));
}

std::optional<std::pair<Socket, SocketAddress>> Socket::accept() {
    // Taken once before the loop so that all retries share one budget. A time-out of 1.5 ends 1500
    // ms from now, however often the loop runs.
    const long long deadline = m_timeout ? now_ms() + static_cast<long long>(*m_timeout * 1000) : LLONG_MAX;
    for (;;) {
        SocketAddress peer;
        const platform::SocketResult r = platform::socket_accept(m_handle, &peer);
        if (r.ok()) {
            // Starts without a time-out, whatever the listening socket has, which matches the
            // blocking mode set below.
            Socket s;
            s.m_handle = static_cast<platform::SocketHandle>(r.value);
            s.m_family = peer.family;
            s.m_kind = m_kind;
            // Accepted sockets may inherit non-blocking mode; start from blocking.
            platform::socket_set_nonblocking(s.m_handle, false);
            return std::make_pair(std::move(s), peer);
        }
        if (r.status == platform::SocketStatus::Interrupted)
            continue;
        if (r.status != platform::SocketStatus::WouldBlock)
            fail(r, "accept");
        if (!m_timeout || *m_timeout == 0)
            return std::nullopt;
        // Readiness is only a hint: the waiting connection may vanish before the next accept,
        // which then would block again and waits for the remainder.
        if (!wait(false, deadline))
            throw SocketTimeout();
    }
}

void Socket::connect(const SocketAddress& address) {
    platform::SocketResult r = platform::socket_connect(m_handle, address);
    // An interrupted connect is not repeated as in the other calls, because the attempt goes on in
    // the system and a second call would report it as already under way. Both cases wait for the
    // socket to become writable instead.
    if (r.status == platform::SocketStatus::Interrupted || r.status == platform::SocketStatus::WouldBlock) {
        if (m_timeout && *m_timeout == 0)
            throw SocketWouldBlock(r.code);
        const long long deadline =
            m_timeout ? now_ms() + static_cast<long long>(*m_timeout * 1000) : LLONG_MAX;
        if (!wait(true, deadline))
            throw SocketTimeout();
        // A failed attempt makes the socket writable too, so only the pending error tells success
        // from failure. The require below checks the query itself; r.value holds the connection's
        // own result.
        r = platform::socket_pending_error(m_handle);
        require(r, "connect");
        if (r.value != 0) {
            // Repackages the error number so that fail can word it: a value of 111, connection
            // refused on Linux, becomes a SocketError with code 111.
            platform::SocketResult pending;
            pending.status = platform::SocketStatus::Failed;
            pending.code = static_cast<int>(r.value);
            fail(pending, "connect");
        }
        return;
    }
    require(r, "connect");
}

SocketAddress Socket::local_address() const {
    SocketAddress a;
    require(platform::socket_local_address(m_handle, &a), "getsockname");
    return a;
}

// May take fewer bytes than given, so a caller with more to send must continue from the returned
// count.
std::optional<std::size_t> Socket::try_send(const void* data, std::size_t size) {
    const long long deadline = m_timeout ? now_ms() + static_cast<long long>(*m_timeout * 1000) : LLONG_MAX;
    for (;;) {
        const platform::SocketResult r = platform::socket_send(m_handle, data, size);
        if (r.ok())
            return static_cast<std::size_t>(r.value);
        if (r.status == platform::SocketStatus::Interrupted)
            continue;
        if (r.status != platform::SocketStatus::WouldBlock)
            fail(r, "send");
        if (!m_timeout || *m_timeout == 0)
            return std::nullopt;
        if (!wait(true, deadline))
            throw SocketTimeout();
    }
}

std::size_t Socket::send(const void* data, std::size_t size) {
    if (auto n = try_send(data, size))
        return *n;
    // The empty optional carries no system code, hence 0.
    throw SocketWouldBlock(0);
}

// An empty optional means no data yet, while a count of 0 is the end of the stream; callers must
// keep the two apart.
std::optional<std::size_t> Socket::try_receive(void* buffer, std::size_t size) {
    const long long deadline = m_timeout ? now_ms() + static_cast<long long>(*m_timeout * 1000) : LLONG_MAX;
    for (;;) {
        const platform::SocketResult r = platform::socket_receive(m_handle, buffer, size);
        if (r.ok())
            return static_cast<std::size_t>(r.value);
        if (r.status == platform::SocketStatus::Interrupted)
            continue;
        if (r.status != platform::SocketStatus::WouldBlock)
            fail(r, "recv");
        if (!m_timeout || *m_timeout == 0)
            return std::nullopt;
        if (!wait(false, deadline))
            throw SocketTimeout();
    }
}

std::size_t Socket::receive(void* buffer, std::size_t size) {
    if (auto n = try_receive(buffer, size))
        return *n;
    throw SocketWouldBlock(0);
}

void Socket::send_to(const void* data, std::size_t size, const SocketAddress& address) {
    for (;;) {
        const platform::SocketResult r = platform::socket_send_to(m_handle, data, size, address);
        if (r.status == platform::SocketStatus::Interrupted)
            continue;
        if (r.status == platform::SocketStatus::WouldBlock)
            throw SocketWouldBlock(r.code);
        require(r, "sendto");
        return;
    }
}

std::optional<Socket::Datagram> Socket::receive_from(void* buffer, std::size_t size) {
    const long long deadline = m_timeout ? now_ms() + static_cast<long long>(*m_timeout * 1000) : LLONG_MAX;
    for (;;) {
        // Fresh in each round, so nothing a failed try wrote into the sender or the truncated flag
        // reaches the caller.
        Datagram d;
        const platform::SocketResult r =
            platform::socket_receive_from(m_handle, buffer, size, &d.from, &d.truncated);
        if (r.ok()) {
            d.size = static_cast<std::size_t>(r.value);
            return d;
        }
        if (r.status == platform::SocketStatus::Interrupted)
            continue;
        if (r.status != platform::SocketStatus::WouldBlock)
            fail(r, "recvfrom");
        if (!m_timeout || *m_timeout == 0)
            return std::nullopt;
        if (!wait(false, deadline))
            throw SocketTimeout();
    }
}

void Socket::join_group_v4(const SocketAddress& group, const SocketAddress& iface) {
    require(platform::socket_join_group_v4(m_handle, group, iface), "IP_ADD_MEMBERSHIP");
}
void Socket::join_group_v6(const SocketAddress& group, std::uint32_t ifindex) {
    require(platform::socket_join_group_v6(m_handle, group, ifindex), "IPV6_JOIN_GROUP");
}
void Socket::set_multicast_interface_v4(const SocketAddress& iface) {
    require(platform::socket_set_multicast_interface_v4(m_handle, iface), "IP_MULTICAST_IF");
}
void Socket::set_multicast_interface_v6(std::uint32_t ifindex) {
    require(platform::socket_set_multicast_interface_v6(m_handle, ifindex), "IPV6_MULTICAST_IF");
}
void Socket::set_multicast_hops(int hops) {
    // The family goes along because IPv4 and IPv6 have separate options for this, as for the loop
    // setting below.
    require(platform::socket_set_multicast_hops(m_handle, m_family, hops), "multicast hops");
}
void Socket::set_multicast_loop(bool on) {
    require(platform::socket_set_multicast_loop(m_handle, m_family, on), "multicast loop");
}
void Socket::restrict_to_own_groups() {
    platform::socket_restrict_to_own_groups(m_handle, m_family);
}

SocketAddress make_address(const std::string& ip, int port) {
    auto a = platform::parse_ip(ip);
    if (!a)
        throw SocketError("illegal IP address string: " + ip);
    // The port must lie within 0 to 65535, as the cast keeps only the low 16 bits: 65537 would
    // become 1.
    a->port = static_cast<std::uint16_t>(port);
    return *a;
}

} // namespace net
